#pragma once

#include "platform/async/Executor.h"
#include "platform/async/SequenceChecker.h"
#include "platform/async/Task.h"
#include "platform/base/Observable.h"

#include <coroutine>
#include <vector>

namespace qv {

/// The one configuration guard of a device controller: held while an operation reconfigures the capture
/// session, so that starts, switches and stops never overlap across the awaits of the actor.
///
/// Strand-confined: every member is called on `strand`, the controller's own. A waiter suspends until the
/// holder releases the guard and is then resumed on the strand, in the order the waiters came; it never
/// polls and never goes on while a configuration still runs. A waiter that wants the guard looks again when
/// it resumes, since an earlier waiter may have taken it first. `shown`, when given, mirrors whether the
/// guard is held (for observers of the controller's state); it is written only here.
class ConfigurationGuard {
public:
    explicit ConfigurationGuard(Executor& strand, Observable<bool>* shown = nullptr)
        : strand_(strand), shown_(shown) {}
    ConfigurationGuard(const ConfigurationGuard&) = delete;
    ConfigurationGuard& operator=(const ConfigurationGuard&) = delete;

    bool isHeld() const noexcept;
    /// Completes once no configuration runs; at once when none does. Does not take the guard.
    Task<void> untilFree();
    /// Waits as untilFree() does and takes the guard in the same turn of the strand.
    Task<void> take();
    /// Takes the guard, which must be free.
    void takeNow();
    /// Lets the guard go and resumes everyone waiting for it.
    void release();

private:
    struct FreeAwaiter {
        ConfigurationGuard& guard;
        bool await_ready() const noexcept { return !guard.held_; }
        void await_suspend(std::coroutine_handle<> handle) { guard.waiters_.push_back(handle); }
        void await_resume() const noexcept {}
    };
    void show(bool held);

    Executor& strand_;
    // Debug builds stop when the state below is touched off the strand.
    SequenceChecker onStrand_{strand_};
    Observable<bool>* shown_;
    bool held_ = false;
    std::vector<std::coroutine_handle<>> waiters_;
};

} // namespace qv
