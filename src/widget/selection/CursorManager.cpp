#include "widget/selection/CursorManager.h"

#include <memory>

namespace qv {

void CursorManager::forceCursor(std::function<void()> apply, std::optional<Clock::Duration> duration) {
    cancel(reapplyTimer_);
    cancel(endTimer_);
    const std::uint64_t generation = ++generation_;
    apply_ = std::move(apply);
    apply_();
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
    apply_ = nullptr;
}

void CursorManager::scheduleReapply() {
    reapplyTimer_ = after(kReapplyInterval, [this] {
        reapplyTimer_.reset();
        if (apply_) {
            apply_();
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
    std::weak_ptr<bool> alive = alive_;
    Executor* main = &main_;
    auto shared = std::make_shared<std::function<void()>>(std::move(action));
    return clock_.scheduleAfter(delay, [alive, main, shared] {
        main->post([alive, shared] {
            if (alive.lock()) {
                (*shared)();
            }
        });
    });
}

} // namespace qv
