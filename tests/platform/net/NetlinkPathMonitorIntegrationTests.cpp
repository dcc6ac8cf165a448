#include <gtest/gtest.h>

#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "platform/async/SerialQueue.h"
#include "platform/async/SyncWait.h"
#include "platform/base/Subprocess.h"
#include "platform/net/CurlHttpSession.h"
#include "platform/net/NetlinkPathMonitor.h"

extern char** environ;

namespace qv {
namespace {

constexpr const char* kScenarioVariable = "QV_NETNS_SCENARIO";
constexpr int kCannotRunHere = 77;

// The paths a monitor delivered, for waiting on the one a change should bring.
class PathLog {
public:
    void add(const NetworkPath& path) {
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
        changed_.notify_all();
    }
    // Waits until the latest path matches; false after 10 s.
    bool waitFor(const std::function<bool(const NetworkPath&)>& matches) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return !paths_.empty() && matches(paths_.back()); });
    }
    NetworkPath latest() {
        std::lock_guard lock(mutex_);
        return paths_.empty() ? NetworkPath{} : paths_.back();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<NetworkPath> paths_;
};

std::filesystem::path ipTool() {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

void ip(const std::vector<std::string>& arguments) {
    auto result = Subprocess::run(ipTool(), arguments);
    std::string line;
    for (const auto& a : arguments) {
        line += " " + a;
    }
    ASSERT_TRUE(result.status.success()) << "ip" << line;
}

bool isUnsatisfied(const NetworkPath& path) {
    return path.status == NetworkPathStatus::unsatisfied && path.interfaces.empty();
}

// Runs this test binary again, filtered to the scenario below, in a child that moves into a private network
// namespace. A fresh process keeps the namespace and the sysfs remount away from this one (and forking a
// process with threads running is unsafe).
TEST(NetlinkPathMonitorNamespaceTest, FollowsLinksAndRoutesOfAPrivateNamespace) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a private network namespace";
    }
    if (ipTool().empty()) {
        GTEST_SKIP() << "needs the ip tool (iproute2)";
    }
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=NetlinkPathMonitorInNamespace.*";
    std::vector<char*> argv{self.data(), filter.data(), nullptr};
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        environment.emplace_back(*e);
    }
    environment.push_back(std::string(kScenarioVariable) + "=1");
    std::vector<char*> envp;
    for (auto& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the scenario child ended by a signal";
    if (WEXITSTATUS(status) == kCannotRunHere) {
        GTEST_SKIP() << "this machine does not allow a private network namespace with its own sysfs";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the scenario failed in the namespace (its output is above)";
}

TEST(NetlinkPathMonitorInNamespace, Scenario) {
    if (std::getenv(kScenarioVariable) == nullptr) {
        GTEST_SKIP() << "runs only inside the namespace child of FollowsLinksAndRoutesOfAPrivateNamespace";
    }
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
        std::perror("private network namespace");
        std::_Exit(kCannotRunHere);
    }
    ip({"link", "set", "lo", "up"});

    PathLog log;
    SerialQueue queue("NetworkPathTest");
    NetlinkPathMonitor monitor;
    monitor.setPathUpdateHandler([&](const NetworkPath& path) {
        EXPECT_TRUE(queue.isCurrent());
        log.add(path);
    });
    monitor.start(queue);

    // Only loopback: not a usable path.
    ASSERT_TRUE(log.waitFor(isUnsatisfied));

    // Without a route the session fails at once as offline rather than waiting.
    CurlHttpSession session;
    try {
        syncWait(session.data(HttpRequest("http://10.255.255.1/")));
        ADD_FAILURE() << "a request without a route succeeded";
    } catch (const Error& error) {
        EXPECT_TRUE(URLError::is(error, URLError::notConnectedToInternet)) << error.domainAndCode();
    }

    // A wired link with carrier and a default route.
    ip({"link", "add", "qv0", "type", "veth", "peer", "name", "qv1"});
    ip({"link", "set", "qv1", "up"});
    ip({"link", "set", "qv0", "up"});
    ip({"address", "add", "10.9.0.1/24", "dev", "qv0"});
    ip({"route", "add", "default", "via", "10.9.0.2", "dev", "qv0"});
    ASSERT_TRUE(log.waitFor([](const NetworkPath& path) {
        return path.status == NetworkPathStatus::satisfied && path.interfaces.size() == 1 &&
               path.interfaces[0].name == "qv0";
    })) << "no satisfied path over qv0";
    auto connected = log.latest();
    EXPECT_EQ(connected.interfaces[0].type, NetworkInterfaceType::wiredEthernet);
    EXPECT_EQ(NetlinkPathMonitor::readPath(), connected);
    EXPECT_EQ(monitor.currentPath(), connected);

    // Taking the link down takes its route away.
    ip({"link", "set", "qv0", "down"});
    ASSERT_TRUE(log.waitFor(isUnsatisfied)) << "the path stayed satisfied after the link went down";

    // A default route over a link without carrier does not count either.
    ip({"link", "set", "qv1", "down"});
    ip({"link", "set", "qv0", "up"});
    ip({"route", "add", "default", "dev", "qv0"});
    EXPECT_TRUE(isUnsatisfied(NetlinkPathMonitor::readPath()));

    monitor.cancel();
    queue.sync([] {}); // every delivery posted before the cancel has run
}

} // namespace
} // namespace qv
