#include "widget/capture/ConfigurationGuard.h"

#include <cassert>
#include <utility>

namespace qv {

bool ConfigurationGuard::isHeld() const noexcept {
    onStrand_.check();
    return held_;
}

Task<void> ConfigurationGuard::untilFree() {
    onStrand_.check();
    while (held_) {
        co_await FreeAwaiter{*this};
        onStrand_.check();
    }
}

Task<void> ConfigurationGuard::take() {
    co_await untilFree();
    takeNow();
}

void ConfigurationGuard::takeNow() {
    onStrand_.check();
    assert(!held_);
    held_ = true;
    show(true);
}

void ConfigurationGuard::release() {
    onStrand_.check();
    held_ = false;
    show(false);
    // Posted, not resumed here: the releasing operation finishes its turn first, and each waiter then runs
    // in its own turn of the strand.
    for (std::coroutine_handle<> waiter : std::exchange(waiters_, {})) {
        strand_.post([waiter] { detail::resumeInline(waiter); });
    }
}

void ConfigurationGuard::show(bool held) {
    if (shown_) {
        shown_->set(held);
    }
}

} // namespace qv
