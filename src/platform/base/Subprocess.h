#pragma once

#include "platform/async/Task.h"
#include "platform/base/Bytes.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qv {

// How a child process ended.
struct ExitStatus {
    bool exited = false; // ended by exit(); exitCode is valid
    int exitCode = 0;    // when exited
    int signal = 0;      // the terminating signal when !exited
    bool success() const { return exited && exitCode == 0; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct SubprocessResult {
    ExitStatus status;
    Bytes standardOutput;  // everything the child wrote to stdout, up to maxOutputBytes
    bool timedOut = false; // the time-out ran out before stdout ended, and the child's group was terminated
};

struct SubprocessOptions {
    // Zero means no time-out. When it runs out the child gets SIGTERM, then SIGKILL after terminationGrace.
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds terminationGrace{std::chrono::seconds(2)};
    // Output beyond this is read and dropped (so the child never blocks on a full pipe).
    std::size_t maxOutputBytes = 64 * 1024 * 1024;
    // Working directory of the child; the parent's when unset.
    std::optional<std::filesystem::path> workingDirectory{};
};

// A child process started from an absolute executable path and an argument vector: no shell, so arguments
// such as
// "$(x)" or "a; b" reach the child literally. stdin and stderr are /dev/null; stdout is a pipe read through
// this object. The executable is not searched in PATH. All descriptors except the three standard ones are
// closed in the child.
//
// The child runs in its own process group and signals go to that group, so helpers it started (which would
// keep stdout open) end with it.
//
// Time-out and termination are carried out by whichever thread is blocked in readStandardOutput() or
// waitForExit() (they wake at least every 50 ms): the options' time-out counts from launch; once it passes
// the child gets SIGTERM and, if still running after terminationGrace, SIGKILL. terminate() and isRunning()
// may be called from any thread while another thread is blocked in those calls, so a child ignoring SIGTERM
// is killed after the grace period even while its output is being read. The child is reaped exactly once.
//
// Destruction: a child still running gets SIGKILL and is reaped (no zombie left behind).
class Subprocess {
public:
    // Starts the child. Throws qv::Error (kPOSIXErrorDomain, code = errno) when it cannot be started (missing
    // or non-executable file, relative path (EINVAL), resource limits).
    static std::unique_ptr<Subprocess> launch(const std::filesystem::path& executable,
                                              const std::vector<std::string>& arguments,
                                              const SubprocessOptions& options = {});

    // Runs to completion: starts, reads all of stdout, waits for exit, applying options.timeout. The exit
    // status is returned, not judged: a tool that fails but writes output still yields that output. Throws
    // like launch().
    static SubprocessResult run(const std::filesystem::path& executable,
                                const std::vector<std::string>& arguments,
                                const SubprocessOptions& options = {});

    // run() on a blocking-work pool (ThreadPool::io() by default), resuming the caller on its own executor.
    // Not interruptible by cancellation: the time-out bounds it.
    static Task<SubprocessResult> runAsync(std::filesystem::path executable,
                                           std::vector<std::string> arguments,
                                           SubprocessOptions options = {});
    static Task<SubprocessResult> runAsync(Executor& pool, std::filesystem::path executable,
                                           std::vector<std::string> arguments,
                                           SubprocessOptions options = {});

    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    pid_t pid() const { return pid_; }
    // False once the child has ended (reaps it if it just did).
    bool isRunning();
    // Sends SIGTERM now (if still running) and arranges SIGKILL after grace if it has not ended by then.
    void terminate(std::chrono::milliseconds grace = std::chrono::seconds(2));
    // Sends SIGKILL now (if still running).
    void kill();
    // Reads stdout to its end (the child closing it, normally by exiting) and returns what it wrote, up to
    // maxOutputBytes. Call once.
    Bytes readStandardOutput();
    // Blocks until the child ends and returns how.
    ExitStatus waitForExit();
    // The exit status once known.
    std::optional<ExitStatus> exitStatus() const;
    // True once the time-out of the options ran out (the child still running or its stdout still open) and
    // the group was sent SIGTERM because of it.
    bool timedOut() const;

private:
    using SteadyTime = std::chrono::steady_clock::time_point;
    Subprocess() = default;
    bool pollExitLocked();
    void applyDeadlinesLocked();
    void signalLocked(int signal);
    std::chrono::milliseconds pollIntervalLocked() const;

    mutable std::mutex mutex_;
    pid_t pid_ = -1;
    int pidFd_ = -1;
    int stdoutFd_ = -1;
    std::size_t maxOutputBytes_ = 0;
    std::chrono::milliseconds grace_{0};
    std::optional<SteadyTime> timeoutDeadline_;
    std::optional<SteadyTime> killDeadline_;
    bool timedOut_ = false;
    std::optional<ExitStatus> status_;
};

} // namespace qv
