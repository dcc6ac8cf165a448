#pragma once

// The menus' small animations (a page sliding in, a row's hover fill fading) run on the program's clock and
// main executor rather than Qt's own animation timer, so they can be stepped frame by frame like any other
// timed behaviour.

#include <functional>
#include <memory>
#include <optional>

#include "platform/async/Clock.h"
#include "platform/async/Executor.h"

namespace qv {

/// One eased change from 0 to 1 over a duration. Main thread.
class MenuAnimation {
public:
    /// 80 frames a second: the half-way point of the menus' 0.25 s and 0.15 s changes falls on a frame.
    static constexpr Clock::Duration kFrameInterval = std::chrono::microseconds(12'500);

    MenuAnimation(Clock& clock, Executor& mainExecutor);
    ~MenuAnimation();
    MenuAnimation(const MenuAnimation&) = delete;
    MenuAnimation& operator=(const MenuAnimation&) = delete;

    /// Stops a change under way (its `finished` does not run), then runs `step` with 0 at once, with the
    /// eased progress on each frame, and last with 1, followed by `finished`.
    void start(Clock::Duration duration, std::function<void(double progress)> step,
               std::function<void()> finished = {});
    /// No more frames; `finished` does not run.
    void stop();
    bool isRunning() const { return timer_.has_value(); }

    /// The ease-in-out curve (slow start and end, symmetric about the middle), for t in [0, 1].
    static double easeInOut(double t);

private:
    void scheduleNextFrame();
    void frame();

    Clock& clock_;
    Executor& mainExecutor_;
    Clock::ContinuousTime begin_{};
    Clock::Duration duration_{};
    int frames_ = 0;
    std::optional<Clock::TimerId> timer_;
    std::function<void(double)> step_;
    std::function<void()> finished_;
    // Frames posted for an earlier start() (or before a stop) find a newer generation and do nothing.
    std::shared_ptr<unsigned> generation_ = std::make_shared<unsigned>(0);
};

} // namespace qv
