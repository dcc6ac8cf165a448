/*
 * Keeps one entry on the cursor stack while a cursor is forced, and refreshes it through a timer
 * that re-arms itself. Delayed work passes from the clock to the main executor before it runs, so
 * cancelling a timer does not recall an action already posted there.
 */
#include "widget/selection/CursorManager.h"

#include <memory>

namespace qv {

void CursorManager::forceCursor(const std::string& name, std::optional<Clock::Duration> duration) {
    cancel(reapplyTimer_);
    cancel(endTimer_);
    const std::uint64_t generation = ++generation_;
    // Read before forced_ is overwritten: it tells whether the stack already holds this manager's
    // entry, which stop() pops once.
    const bool pushed = forced_.has_value();
    forced_ = name;
    if (pushed) {
        stack_.replaceTop(name);
    } else {
        stack_.push(name);
    }
    scheduleReapply();
    if (duration) {
        endTimer_ = after(*duration, [this, generation] {
            // The end may already be on its way when a newer forcing replaces this one: it acts only on its
            // own.
            if (generation == generation_) {
                endTimer_.reset();
                stop();
            }
        });
    }
}

void CursorManager::stop() {
    cancel(reapplyTimer_);
    cancel(endTimer_);
    if (forced_) {
        forced_.reset();
        stack_.pop();
    }
}

void CursorManager::scheduleReapply() {
    reapplyTimer_ = after(kReapplyInterval, [this] {
        reapplyTimer_.reset();
        if (forced_) {
            stack_.replaceTop(*forced_);
            scheduleReapply();
        }
    });
}

void CursorManager::cancel(std::optional<Clock::TimerId>& timer) {
    if (timer) {
        clock_.cancelTimer(*timer);
        timer.reset();
    }
}

Clock::TimerId CursorManager::after(Clock::Duration delay, std::function<void()> action) {
    // The token is tested just before the action runs, because the manager may be destroyed while
    // the action waits; no member is touched before that.
    const WeakToken::Handle alive = alive_.weak();
    ExecutorRef main = main_.ref();
    auto shared = std::make_shared<std::function<void()>>(std::move(action));
    return clock_.scheduleAfter(delay, [alive, main, shared] {
        main.post([alive, shared] {
            if (alive) {
                (*shared)();
            }
        });
    });
}

} // namespace qv
