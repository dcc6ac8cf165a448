#pragma once

#include <functional>

#include "platform/async/Executor.h"

namespace qv {

/// The process-wide slot for the main (GUI) executor: the app installs the Qt main-loop executor at start-up;
/// tests install a ManualExecutor through MainExecutor::Scope. Main-actor state is touched only on it
/// (`co_await onMain()`).
///
/// The installed executor, like every executor, runs each posted job inside an ExecutorScope naming itself,
/// so that isCurrent() and the kit's resume-where-you-were rule work; the Qt adapter may instead keep one
/// ExecutorScope alive on the GUI thread for the life of the event loop.
class MainExecutor {
public:
    /// The installed executor; throws std::logic_error when none is installed.
    static Executor& get();
    /// The installed executor or nullptr.
    static Executor* tryGet() noexcept;
    /// Installs `executor` (nullptr uninstalls). It must outlive its installation.
    static void set(Executor* executor) noexcept;
    /// True when the calling thread is running main-executor work.
    static bool isCurrent() noexcept;
    /// Posts to the main executor (throws std::logic_error when none is installed).
    static void post(std::function<void()> fn) { get().post(std::move(fn)); }

    /// Installs an executor for the scope's life, then restores the previous one.
    class Scope {
    public:
        explicit Scope(Executor& executor) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Executor* previous_;
    };
};

} // namespace qv
