/*
 * Tests starting a fresh copy of a program and having that copy wait for its predecessor to exit.
 * The two sides share an environment variable holding the old process id: launching sets it for
 * the child, and waiting reads it and removes it. Real processes are used, with a shell script
 * reporting what it was given and a forked child playing the predecessor.
 */
#include "app/Relaunch.h"
#include "support/ProcessHelpers.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

// A file that does not exist yet reads as an empty string, which lets the caller poll before the
// child has written anything.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RelaunchTests, TheNewCopyIsANewProcessInItsOwnSessionGivenTheArgumentsAsTheyAre) {
    TempDir dir("qv-relaunch");
    const auto out = dir / "out";
    // After -c and the script, "sh" becomes $0, so the text with the space and $(id) is $1 and the
    // output path is $2. The sixth field of the stat file is the session id.
    const pid_t pid = Relaunch::launch(
        "/bin/sh", {"-c", "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat) $QV_RELAUNCH_WAIT_PID $1\" > \"$2\"",
                    "sh", "a b; $(id)", out.string()});
    EXPECT_NE(pid, ::getpid());
    // The newline is the last thing echo writes, so waiting for it avoids parsing half a line.
    ASSERT_TRUE(test::waitUntil(10s, [&] { return readFile(out).ends_with("\n"); }));
    std::istringstream fields(readFile(out));
    std::string childPid, session, waitFor;
    fields >> childPid >> session >> waitFor;
    std::string rest;
    std::getline(fields, rest);
    EXPECT_EQ(childPid, std::to_string(pid));
    EXPECT_EQ(session, std::to_string(pid)); // the session leader: no signal for us reaches it
    EXPECT_EQ(waitFor, std::to_string(::getpid()));
    // Extraction stops before the separating space, which getline then keeps. The $(id) arriving
    // literally shows that no shell expanded the argument.
    EXPECT_EQ(rest, " a b; $(id)");
    ::waitpid(pid, nullptr, 0);
}

TEST(RelaunchTests, AProgramThatCannotBeStartedThrows) {
    EXPECT_ANY_THROW(Relaunch::launch("/nonexistent/quorvia", {}));
}

TEST(RelaunchTests, TheNewCopyWaitsUntilTheOldOneHasGone) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ::setenv(Relaunch::kWaitForPidVariable, std::to_string(child).c_str(), 1);
    EXPECT_FALSE(Relaunch::waitForPredecessor(0ms)); // still there
    // The variable is removed even when the wait gives up, so it has to be set again below.
    EXPECT_EQ(std::getenv(Relaunch::kWaitForPidVariable), nullptr);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::setenv(Relaunch::kWaitForPidVariable, std::to_string(child).c_str(), 1);
    // The child was killed and also reaped; an unreaped child would still occupy its process id.
    EXPECT_TRUE(Relaunch::waitForPredecessor(0ms));
    EXPECT_TRUE(Relaunch::waitForPredecessor(0ms)); // nothing to wait for once the variable is gone
}

} // namespace
} // namespace qv
