#pragma once

#include "platform/async/Clock.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qv {

class Executor;

/// One number that moves to its target on the program's clock, frame by frame, the way the drawing strip
/// and the burn controls animate their changes. A new target while moving starts from where the value is
/// (a timing curve runs its full duration again; a spring keeps its speed), so a change reversed midway
/// never jumps. Without a clock or executor a new target is taken at once. Main thread.
class ValueAnimation {
public:
    enum class Curve {
        linear,    // even speed
        easeIn,    // slow start, fast end
        easeOut,   // fast start, slow end
        easeInOut, // slow start and end
        spring,    // critically damped: no overshoot; `duration` is the spring's response (one period)
    };
    struct Timing {
        Curve curve = Curve::easeOut;
        Clock::Duration duration{};
    };

    /// 100 frames a second: the middles of the 0.1, 0.12 and 0.22 s changes fall on a frame.
    static constexpr Clock::Duration kFrameInterval = std::chrono::milliseconds(10);

    /// `changed` runs after every frame that moved the value.
    ValueAnimation(Clock* clock, Executor* mainExecutor, Timing timing, double initial,
                   std::function<void()> changed);
    ~ValueAnimation();
    ValueAnimation(const ValueAnimation&) = delete;
    ValueAnimation& operator=(const ValueAnimation&) = delete;

    void animateTo(double target);
    double value() const { return value_; }
    double target() const { return target_; }
    bool isRunning() const { return timer_.has_value(); }

    /// The curves, for t in [0, 1].
    static double easeIn(double t);
    static double easeOut(double t);
    static double easeInOut(double t);

private:
    void scheduleNextFrame();
    void frame();
    /// The value `elapsed` after the current segment's start.
    double valueAt(Clock::Duration elapsed, double* velocity) const;

    Clock* clock_;
    Executor* mainExecutor_;
    const Timing timing_;
    std::function<void()> changed_;
    double value_;
    double target_;
    // The running segment: where it started, with which speed (spring only), and when.
    double from_ = 0;
    double fromVelocity_ = 0;
    double velocity_ = 0;
    Clock::ContinuousTime begin_{};
    int frames_ = 0;
    std::optional<Clock::TimerId> timer_;
    // Frames posted for an earlier segment find a newer generation and do nothing.
    std::shared_ptr<unsigned> generation_ = std::make_shared<unsigned>(0);
};

} // namespace qv
