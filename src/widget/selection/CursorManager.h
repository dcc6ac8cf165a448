#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/async/Clock.h"
#include "platform/async/Executor.h"

namespace qv {

/// Keeps one cursor forced over the select view: applies it at once and again every 0.1 s (something else may
/// have set another), until stopped or, when given, until its duration has passed. Main executor only.
class CursorManager {
public:
    static constexpr Clock::Duration kReapplyInterval = std::chrono::milliseconds(100);

    CursorManager(Clock& clock, Executor& mainExecutor) : clock_(clock), main_(mainExecutor) {}
    ~CursorManager() { stop(); }
    CursorManager(const CursorManager&) = delete;
    CursorManager& operator=(const CursorManager&) = delete;

    /// Forces the cursor that `apply` sets, replacing any forced before. A duration ends this forcing only:
    /// each forcing has its own generation, so the delayed end of an earlier one never ends a later one.
    void forceCursor(std::function<void()> apply, std::optional<Clock::Duration> duration = std::nullopt);
    void stop();
    bool isForcing() const { return static_cast<bool>(apply_); }

private:
    void scheduleReapply();
    void cancel(std::optional<Clock::TimerId>& timer);
    // Runs `action` on the main executor after `delay` while this manager lives.
    Clock::TimerId after(Clock::Duration delay, std::function<void()> action);

    Clock& clock_;
    Executor& main_;
    std::function<void()> apply_;
    std::uint64_t generation_ = 0;
    std::optional<Clock::TimerId> reapplyTimer_;
    std::optional<Clock::TimerId> endTimer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace qv
