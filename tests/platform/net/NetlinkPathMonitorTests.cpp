/*
 * Checks how network interfaces are sorted into wifi, cellular, wired, loopback and other, and how
 * the fake path monitor hands paths to its handler. The first test lays out an imitation of sysfs
 * in a temporary folder, so the result doesn't depend on the machine's own interfaces. The second
 * takes the fake through its life in order: handler set, started on a queue that the test runs by
 * hand, path delivered, queue drained, cancelled.
 */
#include <gtest/gtest.h>

#include <net/if_arp.h>

#include <fstream>

#include "platform/async/ManualExecutor.h"
#include "platform/net/NetlinkPathMonitor.h"
#include "support/TempDir.h"
#include "support/doubles/FakeNetworkPathMonitor.h"

namespace qv {
namespace {

TEST(NetlinkPathMonitorTest, ClassifiesInterfacesFromSysfs) {
    TempDir sysfs("qv-sysfs");
    std::filesystem::create_directories(sysfs / "wlan0" / "wireless");
    std::filesystem::create_directories(sysfs / "wlp2s0" / "phy80211");
    std::filesystem::create_directories(sysfs / "wwan0");
    // The hardware type can't single out a cellular link: wwan0 and tun0 both have ARPHRD_NONE
    // below, yet tun0 must come out as other. The difference lies in this folder and its uevent.
    std::ofstream(sysfs / "wwan0" / "uevent") << "DEVTYPE=wwan\nINTERFACE=wwan0\nIFINDEX=5\n";
    std::filesystem::create_directories(sysfs / "usb0");
    std::ofstream(sysfs / "usb0" / "uevent") << "DEVTYPE=gadget\nINTERFACE=usb0\n";
    std::filesystem::create_directories(sysfs / "eth0");

    struct Case {
        std::string name;
        unsigned hardwareType;
        NetworkInterfaceType expected;
    };
    const Case cases[] = {
        {"wlan0", ARPHRD_ETHER, NetworkInterfaceType::wifi},
        {"wlp2s0", ARPHRD_ETHER, NetworkInterfaceType::wifi},
        {"wwan0", ARPHRD_NONE, NetworkInterfaceType::cellular},
        {"eth0", ARPHRD_ETHER, NetworkInterfaceType::wiredEthernet},
        {"usb0", ARPHRD_ETHER, NetworkInterfaceType::wiredEthernet},
        {"tun0", ARPHRD_NONE, NetworkInterfaceType::other}, // no sysfs folder at all
        {"ppp0", ARPHRD_PPP, NetworkInterfaceType::other},
        {"lo", ARPHRD_LOOPBACK, NetworkInterfaceType::loopback},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NetlinkPathMonitor::classifyInterface(sysfs.path(), c.name, c.hardwareType), c.expected)
            << c.name;
    }
}

TEST(FakeNetworkPathMonitorTest, DeliversOnTheQueueOnlyWhileStarted) {
    FakeNetworkPathMonitor monitor;
    std::vector<NetworkPath> seen;
    monitor.setPathUpdateHandler([&](const NetworkPath& path) { seen.push_back(path); });
    NetworkPath wifi{NetworkPathStatus::satisfied, {{"wlan0", 3, NetworkInterfaceType::wifi}}};

    monitor.deliver(wifi); // not started: dropped
    ManualExecutor queue;
    monitor.start(queue);
    monitor.deliver(wifi);
    EXPECT_TRUE(seen.empty()); // runs as a job of the queue
    queue.runUntilIdle();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].usesInterfaceType(NetworkInterfaceType::wifi));
    EXPECT_FALSE(seen[0].usesInterfaceType(NetworkInterfaceType::wiredEthernet));
    EXPECT_EQ(monitor.currentPath(), wifi);

    monitor.cancel();
    monitor.deliver(NetworkPath{});
    // Draining after the cancel matters: a path wrongly posted as a job would otherwise still be
    // waiting, and the count would stay at 1 unnoticed.
    queue.runUntilIdle();
    EXPECT_EQ(seen.size(), 1u);
}

} // namespace
} // namespace qv
