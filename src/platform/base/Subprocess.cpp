/*
 * Runs a child program in its own process group, captures its standard output through a pipe, and
 * enforces a time-out that goes from SIGTERM to SIGKILL. launch() starts the child, and run() then
 * reads the output to its end before it collects the exit status. No timer thread exists:
 * deadlines are acted on by the loops in readStandardOutput() and waitForExit(), which wake at
 * least every 50 ms. Methods ending in Locked expect mutex_ to be held, while the blocking polls
 * run without it so that other threads can call terminate() or kill().
 */
#include "platform/base/Subprocess.h"

#include "platform/async/RunBlocking.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Error.h"

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qv {

namespace {

using namespace std::chrono_literals;

// Upper bound of one blocking wait, so deadlines and terminate() from another thread are acted on promptly.
constexpr std::chrono::milliseconds kMaxPollInterval = 50ms;

// An exit with code 3 gives exited true and exitCode 3; a death by SIGKILL sets only signal, to 9.
ExitStatus statusFrom(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw)) {
        status.exited = true;
        status.exitCode = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        status.signal = WTERMSIG(raw);
    }
    return status;
}

// Ties the two spawn objects to the scope, so they are destroyed also when launch() throws.
struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnResources() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnResources() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

} // namespace

std::unique_ptr<Subprocess> Subprocess::launch(const std::filesystem::path& executable,
                                               const std::vector<std::string>& arguments,
                                               const SubprocessOptions& options) {
    // The program is executed after the file actions, so with a working directory set a relative
    // path would be resolved there and not in the parent's directory.
    if (!executable.is_absolute()) {
        throw posixError(EINVAL, "Cannot launch " + executable.string() + " (not an absolute path)");
    }
    int pipeFds[2];
    // Close-on-exec keeps children started by other threads from inheriting the write end, which
    // would hold back end of file for the reader.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw posixError(errno, "Cannot create a pipe for " + executable.string());
    }

    SpawnResources spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Must come after the dup2: it closes the child's remaining descriptors from 3 up, and
    // standard output has to be a copy of the pipe by then.
    posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
    if (options.workingDirectory) {
        posix_spawn_file_actions_addchdir_np(&spawn.actions, options.workingDirectory->c_str());
    }
    // A clean signal state (the parent may block or ignore signals) and a process group of its own.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&spawn.attributes, &none);
    posix_spawnattr_setsigdefault(&spawn.attributes, &all);
    // Group 0 means a new group whose id is the child's pid; signalLocked() depends on this when
    // it signals -pid_.
    posix_spawnattr_setpgroup(&spawn.attributes, 0);
    // The attributes set above take effect only when their flags are given here.
    posix_spawnattr_setflags(&spawn.attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    std::string program = executable.string();
    argv.push_back(program.data());
    // posix_spawn takes pointers to non-const characters, so the arguments are copied. argv points
    // into args and program, which must stay unchanged until the call returns.
    std::vector<std::string> args(arguments);
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // The parent's write end is closed after the spawn whether or not it worked. If it stayed
    // open, readStandardOutput() would never see end of file.
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attributes, argv.data(), environ);
    ::close(pipeFds[1]);
    // posix_spawn returns the error number itself, so rc is used instead of errno.
    if (rc != 0) {
        ::close(pipeFds[0]);
        throw posixError(rc, "Cannot launch " + program);
    }

    std::unique_ptr<Subprocess> process(new Subprocess());
    process->pid_ = pid;
    process->stdoutFd_ = pipeFds[0];
    // -1 where unsupported: waits then fall back to polling.
    process->pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    process->maxOutputBytes_ = options.maxOutputBytes;
    process->grace_ = options.terminationGrace;
    // A zero or negative time-out sets no deadline, and the child may then run without limit.
    if (options.timeout > 0ms) {
        process->timeoutDeadline_ = std::chrono::steady_clock::now() + options.timeout;
    }
    return process;
}

SubprocessResult Subprocess::run(const std::filesystem::path& executable,
                                 const std::vector<std::string>& arguments,
                                 const SubprocessOptions& options) {
    auto process = launch(executable, arguments, options);
    SubprocessResult result;
    // Reading comes first: a child that fills the pipe blocks until someone reads, so waiting for
    // its exit before that could last forever.
    result.standardOutput = process->readStandardOutput();
    result.status = process->waitForExit();
    result.timedOut = process->timedOut();
    return result;
}

// Plain functions returning the task (not coroutines themselves): the job owns copies of the arguments.
Task<SubprocessResult> Subprocess::runAsync(std::filesystem::path executable,
                                            std::vector<std::string> arguments, SubprocessOptions options) {
    return runAsync(ThreadPool::io(), std::move(executable), std::move(arguments), std::move(options));
}

Task<SubprocessResult> Subprocess::runAsync(Executor& pool, std::filesystem::path executable,
                                            std::vector<std::string> arguments, SubprocessOptions options) {
    // The job occupies one pool thread until the child has ended.
    return runBlocking(pool, [executable = std::move(executable), arguments = std::move(arguments),
                              options = std::move(options)] { return run(executable, arguments, options); });
}

// Kills the whole group if the exit was not yet collected, then waits for the child so that no
// zombie remains. The wait is repeated when a signal interrupts it.
Subprocess::~Subprocess() {
    std::lock_guard lock(mutex_);
    if (!status_) {
        signalLocked(SIGKILL);
        int raw = 0;
        while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
    }
    if (stdoutFd_ >= 0) {
        ::close(stdoutFd_);
    }
    if (pidFd_ >= 0) {
        ::close(pidFd_);
    }
}

// Collects the exit without blocking and remembers it. The system may reuse a pid once it has been
// waited for, so after status_ is set waitpid() is not called again.
bool Subprocess::pollExitLocked() {
    if (status_) {
        return true;
    }
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
        status_ = statusFrom(raw);
        return true;
    }
    return false;
}

void Subprocess::signalLocked(int signal) {
    // The group outlives the child only while a helper it started still holds stdout; past that, stay silent
    // so a reused process-group id is never hit.
    if (!status_ || stdoutFd_ >= 0) {
        ::kill(-pid_, signal);
    }
}

// Each deadline is cleared as it fires, so its signal is sent once. With a time-out of 10 s and a
// grace of 2 s, SIGTERM goes out at about 10 s and SIGKILL at about 12 s; with a grace of 0 both
// are sent in the same call.
void Subprocess::applyDeadlinesLocked() {
    auto now = std::chrono::steady_clock::now();
    if (timeoutDeadline_ && now >= *timeoutDeadline_) {
        timeoutDeadline_.reset();
        // Also when the child has exited but a helper it left behind still holds stdout open.
        if (!pollExitLocked() || stdoutFd_ >= 0) {
            timedOut_ = true;
            signalLocked(SIGTERM);
            killDeadline_ = now + grace_;
        }
    }
    if (killDeadline_ && now >= *killDeadline_) {
        killDeadline_.reset();
        signalLocked(SIGKILL);
    }
}

std::chrono::milliseconds Subprocess::pollIntervalLocked() const {
    auto interval = kMaxPollInterval;
    auto now = std::chrono::steady_clock::now();
    for (const auto& deadline : {timeoutDeadline_, killDeadline_}) {
        if (deadline) {
            // Rounding up avoids a busy loop just before a deadline: 0.4 ms left becomes 1 ms
            // rather than 0. With 200 ms left the interval stays 50 ms, and an overdue deadline
            // gives 0.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
            interval = std::clamp(left, 0ms, interval);
        }
    }
    return interval;
}

bool Subprocess::isRunning() {
    std::lock_guard lock(mutex_);
    return !pollExitLocked();
}

void Subprocess::terminate(std::chrono::milliseconds grace) {
    std::lock_guard lock(mutex_);
    // An exited child is still signalled while stdout is open, because a helper in its group may
    // be holding it.
    if (pollExitLocked() && stdoutFd_ < 0) {
        return;
    }
    signalLocked(SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    // The earlier deadline wins: with a kill due in 500 ms, a grace of 2 s changes nothing. The
    // SIGKILL itself is sent by applyDeadlinesLocked(), so it needs a thread in
    // readStandardOutput() or waitForExit().
    if (!killDeadline_ || deadline < *killDeadline_) {
        killDeadline_ = deadline;
    }
}

void Subprocess::kill() {
    std::lock_guard lock(mutex_);
    // Refreshes status_ first, since signalLocked() decides by it whether the group may still be
    // signalled.
    pollExitLocked();
    signalLocked(SIGKILL);
}

// Reads until every holder of the write end has closed it, which can be later than the child's own
// exit. A second call finds the descriptor at -1 and returns empty.
Bytes Subprocess::readStandardOutput() {
    Bytes out;
    std::uint8_t buffer[65536];
    for (;;) {
        int fd;
        std::chrono::milliseconds interval;
        {
            std::lock_guard lock(mutex_);
            applyDeadlinesLocked();
            fd = stdoutFd_;
            interval = pollIntervalLocked();
        }
        if (fd < 0) {
            return out;
        }
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(interval.count()));
        if (ready <= 0) {
            continue; // time-out or EINTR: re-check the deadlines
        }
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        // End of file and a lasting read error both finish the output. The descriptor is reset
        // under the lock because signalLocked() and terminate() test it.
        if (n <= 0) {
            std::lock_guard lock(mutex_);
            ::close(stdoutFd_);
            stdoutFd_ = -1;
            return out;
        }
        // Output past the limit is still read but dropped, so the child does not block on a full
        // pipe. With a limit of 100000 and 65536 bytes held, a further 65536 adds only 34464.
        std::size_t room = maxOutputBytes_ > out.size() ? maxOutputBytes_ - out.size() : 0;
        out.insert(out.end(), buffer, buffer + std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
}

ExitStatus Subprocess::waitForExit() {
    for (;;) {
        std::chrono::milliseconds interval;
        {
            std::lock_guard lock(mutex_);
            // Checked before the deadlines, so a child that has already exited is not marked as
            // timed out here.
            if (pollExitLocked()) {
                return *status_;
            }
            applyDeadlinesLocked();
            interval = pollIntervalLocked();
        }
        // A pidfd becomes readable when the process exits, so the poll ends at once; without one
        // the loop sleeps at most 5 ms between checks.
        if (pidFd_ >= 0) {
            pollfd p{pidFd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(interval.count()));
        } else {
            std::this_thread::sleep_for(std::min(interval, 5ms));
        }
    }
}

// Does not look for a new exit: it stays empty until a call such as isRunning() or waitForExit()
// has collected the status.
std::optional<ExitStatus> Subprocess::exitStatus() const {
    std::lock_guard lock(mutex_);
    return status_;
}

// Set when the launch time-out fires, not by terminate() or kill().
bool Subprocess::timedOut() const {
    std::lock_guard lock(mutex_);
    return timedOut_;
}

} // namespace qv
