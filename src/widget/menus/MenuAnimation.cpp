/*
 * Drives one timed change by chaining single timers. start() reports 0 at once and schedules a
 * frame; each frame is posted from the clock to the main executor, reports the eased progress and
 * schedules the next, until the duration has passed and the finishing callback runs. A generation
 * number shared with the posted frames tells them whether they still count.
 */
#include "widget/menus/MenuAnimation.h"

#include <algorithm>

#include <QEasingCurve>
#include <QPointF>

namespace qv {

MenuAnimation::MenuAnimation(Clock& clock, Executor& mainExecutor)
    : clock_(clock), mainExecutor_(mainExecutor) {}

MenuAnimation::~MenuAnimation() {
    stop();
}

double MenuAnimation::easeInOut(double t) {
    // The usual ease-in-out timing curve: a cubic Bezier through (0.42, 0) and (0.58, 1).
    static const QEasingCurve curve = [] {
        QEasingCurve c(QEasingCurve::BezierSpline);
        c.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
        return c;
    }();
    return curve.valueForProgress(std::clamp(t, 0.0, 1.0));
}

void MenuAnimation::start(Clock::Duration duration, std::function<void(double)> step,
                          std::function<void()> finished) {
    stop();
    step_ = std::move(step);
    finished_ = std::move(finished);
    duration_ = duration;
    begin_ = clock_.continuousNow();
    frames_ = 0;
    if (step_) {
        step_(0);
    }
    scheduleNextFrame();
}

void MenuAnimation::stop() {
    // Cancelling the timer cannot call back a frame that is already posted; the new generation
    // makes that one do nothing.
    ++*generation_;
    if (timer_) {
        clock_.cancelTimer(*timer_);
        timer_.reset();
    }
}

void MenuAnimation::scheduleNextFrame() {
    ++frames_;
    // Frames on a fixed grid from the start, the last one exactly at the end.
    const Clock::ContinuousTime deadline = std::min(begin_ + frames_ * kFrameInterval, begin_ + duration_);
    std::weak_ptr<unsigned> generation = generation_;
    const unsigned mine = *generation_;
    timer_ = clock_.scheduleAt(deadline, [this, generation, mine, main = mainExecutor_.ref()] {
        main.post([this, generation, mine] {
            const auto current = generation.lock();
            if (current && *current == mine) {
                frame();
            }
        });
    });
}

void MenuAnimation::frame() {
    timer_.reset();
    const unsigned mine = *generation_;
    const auto elapsed = clock_.continuousNow() - begin_;
    // A zero duration ends here too, which avoids dividing by it.
    const bool last = duration_.count() <= 0 || elapsed >= duration_;
    const double t = last ? 1.0 : double(elapsed.count()) / double(duration_.count());
    // A copy: the step may stop this animation or start it over.
    auto step = step_;
    if (step) {
        step(easeInOut(t));
    }
    if (*generation_ != mine) {
        return;
    }
    if (!last) {
        scheduleNextFrame();
        return;
    }
    ++*generation_;
    // Moved out before the call, since the callback may call start() and set a new one.
    auto finished = std::move(finished_);
    finished_ = nullptr;
    step_ = nullptr;
    if (finished) {
        finished();
    }
}

} // namespace qv
