#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <unistd.h>

#include "core/foundation/ProcessSignals.h"

namespace qv {
namespace {

TEST(ProcessSignalsTest, WritingToAPipeWithoutReaderFailsInsteadOfEndingTheProcess) {
    std::signal(SIGPIPE, SIG_DFL); // so that only the call below can make the write survivable
    ProcessSignals::ignoreSIGPIPE();

    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    errno = 0;
    EXPECT_EQ(::write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);
}

} // namespace
} // namespace qv
