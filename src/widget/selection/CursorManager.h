#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/async/WeakToken.h"
#include "widget/targets/PickerCursor.h"

namespace qv {

/// Keeps one cursor forced over the select view: applies it at once and again every 0.1 s (something else may
/// have set another), until stopped or, when given, until its duration has passed. A forcing pushes its
/// cursor once and pops it exactly once when it ends, however it ends; forcing while forcing replaces the
/// cursor without pushing again. Main executor only.
class CursorManager final : public PickerCursor {
public:
    static constexpr Clock::Duration kReapplyInterval = std::chrono::milliseconds(100);

    CursorManager(Clock& clock, Executor& mainExecutor, CursorStack stack)
        : clock_(clock), main_(mainExecutor), stack_(std::move(stack)) {}
    ~CursorManager() override { stop(); }
    CursorManager(const CursorManager&) = delete;
    CursorManager& operator=(const CursorManager&) = delete;

    /// Forces the cursor `name`, replacing any forced before. A duration ends this forcing only: each forcing
    /// has its own generation, so the delayed end of an earlier one never ends a later one.
    void forceCursor(const std::string& name, std::optional<Clock::Duration> duration);
    void forceCursor(const std::string& name) override { forceCursor(name, std::nullopt); }
    /// Ends the forcing (pops its cursor); nothing when none runs.
    void stop() override;
    bool isForcing() const { return forced_.has_value(); }
    const std::optional<std::string>& forcedCursor() const { return forced_; }

private:
    void scheduleReapply();
    void cancel(std::optional<Clock::TimerId>& timer);
    // Runs `action` on the main executor after `delay` while this manager lives.
    Clock::TimerId after(Clock::Duration delay, std::function<void()> action);

    Clock& clock_;
    Executor& main_;
    CursorStack stack_;
    std::optional<std::string> forced_;
    std::uint64_t generation_ = 0;
    std::optional<Clock::TimerId> reapplyTimer_;
    std::optional<Clock::TimerId> endTimer_;
    WeakToken alive_;
};

} // namespace qv
