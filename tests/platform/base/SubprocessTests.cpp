#include "platform/async/SyncWait.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Error.h"
#include "platform/base/Subprocess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string text(const Bytes& bytes) {
    return toString(bytes);
}

TEST(SubprocessTest, CapturesStdoutOnlyAndReportsTheExitStatus) {
    auto result = Subprocess::run("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(text(result.standardOutput), "out\n");
    EXPECT_EQ(result.status, (ExitStatus{.exited = true, .exitCode = 3}));
    EXPECT_FALSE(result.status.success());
    EXPECT_FALSE(result.timedOut);

    EXPECT_TRUE(Subprocess::run("/bin/true", {}).status.success());
    // stdin is empty, so a reader of stdin ends at once.
    EXPECT_EQ(text(Subprocess::run("/bin/cat", {}).standardOutput), "");
}

TEST(SubprocessTest, ArgumentsReachTheChildLiterally) {
    TempDir dir;
    auto marker = dir / "created";
    const std::vector<std::string> args = {"$(touch " + marker.string() + ")",
                                           "a; touch " + marker.string(),
                                           "*",
                                           "`id`",
                                           "two words",
                                           "",
                                           "'quoted'"};
    auto result = Subprocess::run("/usr/bin/printf", [&] {
        std::vector<std::string> v{"[%s]\\n"};
        v.insert(v.end(), args.begin(), args.end());
        return v;
    }());
    std::string expected;
    for (const auto& a : args) {
        expected += "[" + a + "]\n";
    }
    EXPECT_EQ(text(result.standardOutput), expected);
    EXPECT_FALSE(fs::exists(marker));
}

TEST(SubprocessTest, LaunchFailuresThrowWithErrno) {
    TempDir dir;
    auto plain = dir / "not-executable";
    writeFileAtomically(plain, "#!/bin/sh\necho hi\n");
    struct Case {
        fs::path executable;
        int code;
    };
    const Case cases[] = {{"sh", EINVAL}, {dir / "missing", ENOENT}, {plain, EACCES}};
    for (const auto& c : cases) {
        try {
            Subprocess::run(c.executable, {});
            ADD_FAILURE() << "launched " << c.executable;
        } catch (const Error& e) {
            EXPECT_EQ(e.domain(), kPOSIXErrorDomain);
            EXPECT_EQ(e.code(), c.code) << c.executable << ": " << e.description();
        }
    }
}

// The time-out is applied only by a thread waiting in the process's own calls. These tests launch with a
// time-out already due, wait for the child's readiness line in a FIFO (the child's path argument) without
// touching the process, and only then read: the child is ready when the time-out strikes, however slowly it
// started.
SubprocessResult runOnceReady(const std::string& script, const SubprocessOptions& options) {
    TempDir dir;
    const auto fifo = dir / "ready";
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
        ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
        return {};
    }
    auto process = Subprocess::launch("/bin/sh", {"-c", script, fifo.string()}, options);
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    pollfd ready{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 60'000), 1) << "the child never said it was ready";
    ::close(fd);
    SubprocessResult result;
    result.standardOutput = process->readStandardOutput();
    result.status = process->waitForExit();
    result.timedOut = process->timedOut();
    return result;
}

TEST(SubprocessTest, ATimeOutTerminatesTheChild) {
    SubprocessOptions options{.timeout = 1ms, .terminationGrace = 5s};
    auto result = runOnceReady("echo started; echo > \"$0\"; exec sleep 30", options);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.status, (ExitStatus{.signal = SIGTERM}));
    EXPECT_EQ(text(result.standardOutput), "started\n"); // what it wrote until then is kept
}

TEST(SubprocessTest, AChildIgnoringSigtermIsKilledAfterTheGracePeriod) {
    SubprocessOptions options{.timeout = 1ms, .terminationGrace = 200ms};
    auto result =
        runOnceReady("trap '' TERM; echo ready; echo > \"$0\"; while :; do sleep 0.05; done", options);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.status, (ExitStatus{.signal = SIGKILL}));
    EXPECT_EQ(text(result.standardOutput), "ready\n");
}

TEST(SubprocessTest, HelpersHoldingStdoutEndWithTheChild) {
    // The shell exits at once, but its background helper (ignoring SIGTERM) keeps stdout open; the time-out
    // ends the whole group. The deadline is applied only by a thread waiting in the process's own calls, so
    // the test first waits, without reaping, until the shell has exited: no budget for the shell to start.
    SubprocessOptions options{.timeout = 1ms, .terminationGrace = 50ms};
    auto process = Subprocess::launch("/bin/sh", {"-c", "trap '' TERM; sleep 30 & echo spawned"}, options);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(process->pid()), &info, WEXITED | WNOWAIT), 0)
        << std::strerror(errno);
    EXPECT_EQ(text(process->readStandardOutput()), "spawned\n");
    EXPECT_TRUE(process->waitForExit().success());
    EXPECT_TRUE(process->timedOut());
}

TEST(SubprocessTest, TerminateFromAnotherThreadWhileOutputIsRead) {
    TempDir dir;
    auto ready = dir / "ready";
    auto process = Subprocess::launch(
        "/bin/sh",
        {"-c", "trap '' TERM; echo a; touch \"$0\"; while :; do sleep 0.05; done", ready.string()});
    Bytes output;
    std::thread reader([&] { output = process->readStandardOutput(); });
    // Terminate only once the child ignores SIGTERM.
    while (!fs::exists(ready)) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(process->isRunning());
    process->terminate(100ms);
    reader.join();
    EXPECT_EQ(process->waitForExit(), (ExitStatus{.signal = SIGKILL}));
    EXPECT_FALSE(process->isRunning());
    EXPECT_FALSE(process->timedOut());
    EXPECT_EQ(text(output), "a\n");
}

TEST(SubprocessTest, DestroyingARunningChildKillsAndReapsIt) {
    pid_t pid;
    {
        auto process = Subprocess::launch("/bin/sleep", {"30"});
        pid = process->pid();
        EXPECT_TRUE(process->isRunning());
    }
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1); // gone, not a zombie
    EXPECT_EQ(errno, ESRCH);
}

TEST(SubprocessTest, OutputBeyondTheLimitIsDroppedWithoutBlockingTheChild) {
    SubprocessOptions options{.maxOutputBytes = 1000};
    auto result = Subprocess::run("/usr/bin/head", {"-c", "300000", "/dev/zero"}, options);
    EXPECT_EQ(result.standardOutput.size(), 1000u);
    EXPECT_TRUE(result.status.success());
}

TEST(SubprocessTest, RunsInTheGivenWorkingDirectory) {
    TempDir dir;
    SubprocessOptions options{.workingDirectory = dir.path()};
    EXPECT_EQ(text(Subprocess::run("/bin/pwd", {}, options).standardOutput), dir.path().string() + "\n");
}

TEST(SubprocessTest, RunsAsynchronouslyOnAPool) {
    ThreadPool pool(1, "qv.test");
    auto result = syncWait(Subprocess::runAsync(pool, "/bin/echo", {"async"}));
    EXPECT_EQ(text(result.standardOutput), "async\n");
    auto failed = [] {
        return syncWait(Subprocess::runAsync("relative", {}));
    };
    EXPECT_THROW(failed(), Error);
}

} // namespace
} // namespace qv
