#include <gtest/gtest.h>

#include "core/foundation/NetworkMonitor.h"
#include "platform/async/ManualExecutor.h"
#include "support/doubles/FakeNetworkPathMonitor.h"

namespace qv {
namespace {

NetworkPath satisfiedOver(std::vector<NetworkInterfaceType> types) {
    NetworkPath path{NetworkPathStatus::satisfied, {}};
    int index = 2;
    for (auto type : types) {
        path.interfaces.push_back(NetworkInterface{"if" + std::to_string(index), index, type});
        ++index;
    }
    return path;
}

const NetworkPath kUnsatisfied{NetworkPathStatus::unsatisfied, {}};
const NetworkPath kWifi = satisfiedOver({NetworkInterfaceType::wifi});
const NetworkPath kEthernet = satisfiedOver({NetworkInterfaceType::wiredEthernet});

struct Flags {
    bool isConnected, onWifi, onCellular, onEthernet, onOther;
    friend bool operator==(const Flags&, const Flags&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Flags& f) {
        return out << "{connected " << f.isConnected << ", wifi " << f.onWifi << ", cellular " << f.onCellular
                   << ", ethernet " << f.onEthernet << ", other " << f.onOther << "}";
    }
};

class NetworkMonitorTest : public ::testing::Test {
protected:
    NetworkMonitorTest() {
        auto path = std::make_unique<FakeNetworkPathMonitor>();
        pathMonitor = path.get();
        monitor = NetworkMonitor::create(std::move(path), queue);
    }

    void deliver(const NetworkPath& path) {
        pathMonitor->deliver(path);
        queue->runUntilIdle();
    }

    void recordCallbacks() {
        monitor->onConnectivityChange().setAlways([this](bool connected) {
            EXPECT_TRUE(queue->isCurrent());
            callbacks.push_back(connected);
        });
    }

    Flags flags() const {
        return {monitor->isConnected().get(), monitor->onWifi().get(), monitor->onCellular().get(),
                monitor->onEthernet().get(), monitor->onOther().get()};
    }

    std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
    FakeNetworkPathMonitor* pathMonitor = nullptr;
    std::shared_ptr<NetworkMonitor> monitor;
    std::vector<bool> callbacks;
};

// Before the first path the interfaces are assumed usable, but no "other" (VPN) interface is claimed: the
// uploads window would otherwise warn of a VPN at every start.
TEST_F(NetworkMonitorTest, BeforeTheFirstPathItIsNotConnectedButHasAUsableInterfaceAndNoOther) {
    EXPECT_TRUE(pathMonitor->isStarted());
    EXPECT_EQ(flags(), (Flags{false, true, true, true, false}));
    EXPECT_TRUE(monitor->hasUsableInterface());
}

TEST_F(NetworkMonitorTest, FlagsAndCallbacksFollowEachPath) {
    struct Step {
        const char* name;
        NetworkPath path;
        Flags expected;
        bool usable;
        std::vector<bool> callbacksSoFar;
    };
    struct Scenario {
        const char* name;
        std::vector<Step> steps;
    };
    const Scenario scenarios[] = {
        {"first path satisfied over Wi-Fi",
         {{"wifi", kWifi, {true, true, false, false, false}, true, {true}}}},
        {"first path unsatisfied",
         {{"unsatisfied", kUnsatisfied, {false, false, false, false, false}, false, {}}}},
        {"Wi-Fi to Ethernet while satisfied",
         {{"wifi", kWifi, {true, true, false, false, false}, true, {true}},
          {"ethernet", kEthernet, {true, false, false, true, false}, true, {true}}}},
        {"satisfied over no usable type (loopback only)",
         {{"no interfaces",
           NetworkPath{NetworkPathStatus::satisfied, {}},
           {true, false, false, false, false},
           false,
           {true}}}},
        {"requires connection is not connected",
         {{"requiresConnection",
           NetworkPath{NetworkPathStatus::requiresConnection, kWifi.interfaces},
           {false, true, false, false, false},
           true,
           {}}}},
        {"connect, lose, regain",
         {{"cellular",
           satisfiedOver({NetworkInterfaceType::cellular}),
           {true, false, true, false, false},
           true,
           {true}},
          {"lost", kUnsatisfied, {false, false, false, false, false}, false, {true, false}},
          {"other",
           satisfiedOver({NetworkInterfaceType::other, NetworkInterfaceType::wifi}),
           {true, true, false, false, true},
           true,
           {true, false, true}}}},
    };
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        auto path = std::make_unique<FakeNetworkPathMonitor>();
        pathMonitor = path.get();
        monitor = NetworkMonitor::create(std::move(path), queue);
        callbacks.clear();
        recordCallbacks();
        for (const auto& step : scenario.steps) {
            deliver(step.path);
            EXPECT_EQ(flags(), step.expected) << step.name;
            EXPECT_EQ(monitor->hasUsableInterface(), step.usable) << step.name;
            EXPECT_EQ(callbacks, step.callbacksSoFar) << step.name;
        }
    }
}

TEST_F(NetworkMonitorTest, OnlyRealChangesNotifyObservers) {
    deliver(kWifi);
    int changes = 0;
    std::vector<ObserverToken> tokens;
    for (auto* flag : {&monitor->isConnected(), &monitor->onWifi(), &monitor->onCellular(),
                       &monitor->onEthernet(), &monitor->onOther()}) {
        tokens.push_back(flag->observe([&](const bool&) { ++changes; }));
    }
    deliver(kWifi);
    EXPECT_EQ(changes, 0);
    monitor->onWifi().set(true);
    EXPECT_EQ(changes, 0);

    deliver(kEthernet); // onWifi and onEthernet change
    EXPECT_EQ(changes, 2);
}

TEST_F(NetworkMonitorTest, SettingTheCallbackAlwaysNotifies) {
    int notified = 0;
    auto token = monitor->onConnectivityChange().observe(
        [&](const NetworkMonitor::ConnectivityCallback&) { ++notified; });
    recordCallbacks();
    recordCallbacks();
    EXPECT_EQ(notified, 2);
}

TEST_F(NetworkMonitorTest, FlipWithoutACallbackOnlyUpdatesTheFlags) {
    deliver(kWifi);
    EXPECT_TRUE(monitor->isConnected().get());
    recordCallbacks();
    deliver(kUnsatisfied);
    EXPECT_EQ(callbacks, std::vector<bool>{false});
}

TEST_F(NetworkMonitorTest, APathArrivingAfterTheMonitorIsGoneDoesNothing) {
    recordCallbacks();
    pathMonitor->deliver(kWifi); // queued, not yet run
    monitor.reset();
    queue->runUntilIdle();
    EXPECT_TRUE(callbacks.empty());
}

} // namespace
} // namespace qv
