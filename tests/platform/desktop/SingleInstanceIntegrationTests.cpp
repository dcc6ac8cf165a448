// One instance per user, with later launches as real second processes (qv_instance_peer).

#include "platform/desktop/SingleInstance.h"

#include "platform/async/Clock.h"
#include "platform/base/Subprocess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace qv::test {
namespace {

using Kind = InstanceRequest::Kind;

class SingleInstanceTest : public ::testing::Test {
protected:
    TempDir runtime_{"qv-runtime"};
    std::mutex mutex_;
    std::vector<InstanceRequest> received_;

    // The request deadlines run on it: never advanced, no peer runs out of time.
    ManualClock clock_;

    SingleInstance::Options options() {
        SingleInstance::Options o;
        o.folder = runtime_.path() / "quorvia";
        o.name = "build.tarsel.quorvia.dev";
        o.clock = &clock_;
        return o;
    }

    // A later launch as a raw connection the test sends on piece by piece.
    static int connectTo(const std::filesystem::path& socket) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket.c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    }
    static void sendText(int fd, std::string_view text) {
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    // Everything until the instance closes the connection (bounded, so a hang fails instead of blocking).
    static std::string replyOn(int fd) {
        std::string reply;
        char buffer[64];
        pollfd entry{fd, POLLIN, 0};
        while (::poll(&entry, 1, 30'000) > 0) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            reply.append(buffer, static_cast<std::size_t>(got));
        }
        return reply;
    }

    std::unique_ptr<SingleInstance> startFirst() {
        auto launch = SingleInstance::launch(options(), {}, [this](InstanceRequest request) {
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(request));
        });
        EXPECT_FALSE(launch.handOver.has_value());
        EXPECT_TRUE(launch.primary && launch.primary->isListening());
        return std::move(launch.primary);
    }

    // Runs a later launch to its end and returns its exit code.
    int laterLaunch(std::vector<std::string> arguments) {
        std::vector<std::string> argv = {options().folder.string(), options().name};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        SubprocessOptions limits;
        limits.timeout = std::chrono::seconds(30);
        auto result = Subprocess::run(QV_INSTANCE_PEER, argv, limits);
        EXPECT_TRUE(result.status.exited) << "signal " << result.status.signal;
        return result.status.exitCode;
    }

    std::vector<InstanceRequest> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    static mode_t modeOf(const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 0777;
    }
};

TEST_F(SingleInstanceTest, ALaterLaunchHandsItsLinkOrAReopenToTheFirst) {
    auto first = startFirst();
    EXPECT_EQ(modeOf(options().folder), 0700u);
    EXPECT_EQ(modeOf(first->socketPath()), 0600u);

    EXPECT_EQ(laterLaunch({"quorvia://open?workspace_id=w2"}), 0);
    EXPECT_EQ(laterLaunch({"quorviadev://uploads"}), 0);
    EXPECT_EQ(laterLaunch({}), 0);
    // Received before the reply went out.
    EXPECT_EQ(received(), (std::vector<InstanceRequest>{{Kind::open, "quorvia://open?workspace_id=w2"},
                                                        {Kind::open, "quorviadev://uploads"},
                                                        {Kind::reopen, ""}}));
}

// A launch that connects and then sends slowly (or hangs) must not hold up the next one.
TEST_F(SingleInstanceTest, AConnectionThatHangsHoldsUpNoOtherLaunch) {
    auto first = startFirst();
    const int held = connectTo(first->socketPath());
    sendText(held, "QV");

    EXPECT_EQ(laterLaunch({"quorvia://open?workspace_id=w2"}), 0);
    EXPECT_EQ(received(), (std::vector<InstanceRequest>{{Kind::open, "quorvia://open?workspace_id=w2"}}));
    pollfd entry{held, POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 0), 0) << "the held connection was answered or closed first";

    // Its deadline still runs: once it passes, the held connection is turned away.
    clock_.advance(SingleInstance::kRequestDeadline);
    EXPECT_EQ(replyOn(held), "refused\n");
    ::close(held);
}

// The deadline is for the whole request: bytes trickling in do not extend it.
TEST_F(SingleInstanceTest, ARequestNotWholeWithinItsDeadlineIsNotHeardHoweverItTrickles) {
    using namespace std::chrono_literals;
    auto first = startFirst();
    const int slow = connectTo(first->socketPath());
    sendText(slow, "QV1\nquor");
    // The deadline starts when the instance takes the connection on.
    for (int i = 0; i < 30'000 && clock_.pendingTimers() == 0; ++i) {
        ::usleep(1000);
    }
    ASSERT_EQ(clock_.pendingTimers(), 1u);
    clock_.advance(1500ms);
    sendText(slow, "via://open");
    clock_.advance(600ms);
    // The rest arrives too late; the instance may already have closed its end.
    const std::string rest("\0", 1);
    (void)::send(slow, rest.data(), rest.size(), MSG_NOSIGNAL);
    (void)::shutdown(slow, SHUT_WR);
    EXPECT_NE(replyOn(slow), "accepted\n");
    ::close(slow);
    EXPECT_TRUE(received().empty());

    EXPECT_EQ(laterLaunch({"quorvia://uploads"}), 0) << "a launch that sends at once is still heard";
    EXPECT_EQ(received().size(), 1u);
}

TEST_F(SingleInstanceTest, ArgumentsThatAreNotOneOwnLinkAreRefused) {
    auto first = startFirst();
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"https://quorvia.example/auth"},
             {"Quorvia://open"},
             {"quorvia://open?a=b c"},
             {"quorvia://open\n"},
             {"quorvia://uploads", "quorvia://uploads"},
             {"--help"},
             {std::string(70000, 'q')},
         }) {
        EXPECT_EQ(laterLaunch(arguments), arguments[0].size() > 64 * 1024 ? 2 : 1)
            << arguments[0].substr(0, 40);
    }
    EXPECT_TRUE(received().empty());
}

TEST_F(SingleInstanceTest, AnotherUserIsKeptOutByTheModesAndByThePeerCheck) {
    auto first = startFirst();
    // The folder's mode alone keeps another user from the socket.
    EXPECT_EQ(laterLaunch({"--as-nobody", "quorvia://uploads"}), 2);
    EXPECT_EQ(first->refusedPeers(), 0);

    // With the modes loosened the connection gets through, and the peer's uid drops it unheard.
    ASSERT_EQ(::chmod(runtime_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(options().folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(first->socketPath().c_str(), 0666), 0);
    EXPECT_EQ(laterLaunch({"--as-nobody", "quorvia://uploads"}), 2);
    EXPECT_EQ(first->refusedPeers(), 1);
    EXPECT_TRUE(received().empty());

    EXPECT_EQ(laterLaunch({"quorvia://uploads"}), 0) << "this user still gets through";
    EXPECT_EQ(received().size(), 1u);
}

TEST_F(SingleInstanceTest, AStaleSocketIsReplacedAndALooseFolderTightened) {
    ASSERT_EQ(::mkdir(options().folder.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(options().folder.c_str(), 0777), 0);
    // A socket file nobody listens on, as a crashed instance leaves it.
    {
        const auto path = options().folder / (options().name + ".socket");
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    auto first = startFirst();
    EXPECT_EQ(modeOf(options().folder), 0700u);
    EXPECT_EQ(laterLaunch({}), 0);
    first.reset();
    // Once the first instance has gone, the next launch is the first.
    EXPECT_EQ(laterLaunch({}), 3);
}

TEST_F(SingleInstanceTest, AFolderThatIsALinkIsNotUsed) {
    TempDir elsewhere("qv-elsewhere");
    std::filesystem::create_directory_symlink(elsewhere.path(), options().folder);
    auto launch = SingleInstance::launch(options(), {}, nullptr);
    ASSERT_TRUE(launch.primary);
    EXPECT_FALSE(launch.primary->isListening());
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

} // namespace
} // namespace qv::test
