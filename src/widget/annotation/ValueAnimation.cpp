/*
 * Moves a number to its target in timed frames, along an eased curve or a critically damped
 * spring. animateTo starts a segment from the present value; scheduleNextFrame sets a clock timer
 * that posts frame to the main executor, and frame computes the value from elapsed time, reports
 * it and schedules the next. The generation counter ties each posted frame to its segment, so a
 * retarget or destruction leaves late frames without effect.
 */
#include "widget/annotation/ValueAnimation.h"

#include "platform/async/Executor.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <QEasingCurve>
#include <QPointF>

namespace qv {

namespace {

QEasingCurve bezier(QPointF c1, QPointF c2) {
    // The spline starts at (0, 0) by itself; the segment fixes its end at (1, 1), so c1 and c2
    // alone shape the curve.
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(c1, c2, QPointF(1, 1));
    return curve;
}

/// A spring counts as settled once within this fraction of a unit move of its target, and as slow.
constexpr double kSpringRest = 1e-3;

} // namespace

ValueAnimation::ValueAnimation(Clock* clock, Executor* mainExecutor, Timing timing, double initial,
                               std::function<void()> changed)
    : clock_(clock), mainExecutor_(mainExecutor), timing_(timing), changed_(std::move(changed)),
      value_(initial), target_(initial) {}

ValueAnimation::~ValueAnimation() {
    // Cancelling the timer does not recall a frame already posted; that one fails its generation
    // check and never reaches the destroyed object.
    ++*generation_;
    if (timer_ && clock_) {
        clock_->cancelTimer(*timer_);
    }
}

double ValueAnimation::easeIn(double t) {
    static const QEasingCurve curve = bezier(QPointF(0.42, 0), QPointF(1, 1));
    return curve.valueForProgress(std::clamp(t, 0.0, 1.0));
}

double ValueAnimation::easeOut(double t) {
    static const QEasingCurve curve = bezier(QPointF(0, 0), QPointF(0.58, 1));
    return curve.valueForProgress(std::clamp(t, 0.0, 1.0));
}

double ValueAnimation::easeInOut(double t) {
    static const QEasingCurve curve = bezier(QPointF(0.42, 0), QPointF(0.58, 1));
    return curve.valueForProgress(std::clamp(t, 0.0, 1.0));
}

void ValueAnimation::animateTo(double target) {
    // The same target again does not restart the running segment, so repeated calls cannot hold
    // the value back.
    if (target == target_) {
        return;
    }
    target_ = target;
    ++*generation_;
    if (timer_) {
        clock_->cancelTimer(*timer_);
        timer_.reset();
    }
    if (!clock_ || !mainExecutor_ || timing_.duration.count() <= 0) {
        value_ = target;
        velocity_ = 0;
        if (changed_) {
            changed_();
        }
        return;
    }
    // The segment starts from the last reported value, so what is drawn does not jump.
    from_ = value_;
    fromVelocity_ = velocity_;
    begin_ = clock_->continuousNow();
    frames_ = 0;
    scheduleNextFrame();
}

double ValueAnimation::valueAt(Clock::Duration elapsed, double* velocity) const {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double duration = std::chrono::duration<double>(timing_.duration).count();
    if (timing_.curve == Curve::spring) {
        // x(t) = (a + b t) e^(-w t) about the target, w = 2 pi / response: the critically damped solution
        // that starts at the segment's displacement and speed.
        const double w = 2 * std::numbers::pi / duration;
        // At zero elapsed time this gives from_ as value and b - w * a = fromVelocity_ as speed,
        // so a retargeted spring carries on smoothly.
        const double a = from_ - target_;
        const double b = fromVelocity_ + w * a;
        const double decay = std::exp(-w * seconds);
        *velocity = (b - w * (a + b * seconds)) * decay;
        return target_ + (a + b * seconds) * decay;
    }
    *velocity = 0;
    // A frame that runs late stays at the end of the curve instead of passing it.
    const double t = std::min(1.0, seconds / duration);
    double eased = t;
    switch (timing_.curve) {
    case Curve::linear:
        break;
    case Curve::easeIn:
        eased = easeIn(t);
        break;
    case Curve::easeOut:
        eased = easeOut(t);
        break;
    case Curve::easeInOut:
    case Curve::spring:
        eased = easeInOut(t);
        break;
    }
    return from_ + (target_ - from_) * eased;
}

void ValueAnimation::scheduleNextFrame() {
    ++frames_;
    // Frames on a fixed grid from the segment's start; a timing curve's last one exactly at its end.
    Clock::ContinuousTime deadline = begin_ + frames_ * kFrameInterval;
    if (timing_.curve != Curve::spring) {
        // A 25 ms curve has frames at 10, 20 and 25 ms, not 30.
        deadline = std::min(deadline, begin_ + timing_.duration);
    }
    std::weak_ptr<unsigned> generation = generation_;
    const unsigned mine = *generation_;
    timer_ = clock_->scheduleAt(deadline, [this, generation, mine, main = mainExecutor_->ref()] {
        main.post([this, generation, mine] {
            const auto current = generation.lock();
            if (current && *current == mine) {
                frame();
            }
        });
    });
}

void ValueAnimation::frame() {
    // This timer has fired; clearing it first means an animateTo called from changed_ has nothing
    // old to cancel.
    timer_.reset();
    const auto elapsed = clock_->continuousNow() - begin_;
    double velocity = 0;
    double value = valueAt(elapsed, &velocity);
    // A move from 0 to 200 settles within 0.2 of the target at a speed below 2 per second; moves
    // shorter than 1 use the limits for 1.
    const double scale = std::max(1.0, std::abs(target_ - from_));
    const bool done = timing_.curve == Curve::spring ? std::abs(value - target_) < kSpringRest * scale &&
                                                           std::abs(velocity) < kSpringRest * scale * 10
                                                     : elapsed >= timing_.duration;
    if (done) {
        value = target_;
        velocity = 0;
    }
    value_ = value;
    velocity_ = velocity;
    const unsigned mine = *generation_;
    if (changed_) {
        changed_();
    }
    // changed_ may have called animateTo, which schedules its own frames; going on here would run
    // two timer chains.
    if (!done && *generation_ == mine) {
        scheduleNextFrame();
    }
}

} // namespace qv
