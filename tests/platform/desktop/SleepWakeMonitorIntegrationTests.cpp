/*
 * Checks that system sleep and screen lock signals on D-Bus turn into workspace notices, and that
 * a sender who doesn't own the service's name is ignored. Each test starts its own bus daemons,
 * puts a fake service on them, and connects the monitor through separate connections. A signal
 * goes from the fake over the daemon to the monitor, which posts to the NotificationCenter the
 * recorder watches. The recorder is made before the monitor and the signals are sent last, so no
 * notice can be missed.
 */
#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "NoticeRecorder.h"
#include "platform/desktop/SleepWakeMonitor.h"
#include "support/DBusDaemon.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A stand-in for logind and the desktop's screen saver on a private bus: it owns their names and emits their
// signals.
class FakeSessionServices {
public:
    explicit FakeSessionServices(const std::string& address) : bus_(DBusConnection::openAddress(address)) {
        bus_->requestName("org.freedesktop.login1");
        bus_->requestName("org.freedesktop.ScreenSaver");
    }
    void prepareForSleep(bool sleeping) {
        emit(*bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", sleeping);
    }
    void screenSaverActive(bool active) {
        emit(*bus_, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", active);
    }
    // Static and given its connection, so a test can also send the same signal from a connection
    // that owns no service name.
    static void emit(DBusConnection& bus, const char* path, const char* interface, const char* member,
                     bool value) {
        const int result = bus.run([&](sd_bus* raw) {
            // sd-bus reads a "b" argument as an int, hence 1 or 0. Emitting may leave the message
            // queued, so the flush pushes it out before the test starts waiting.
            const int emitted = sd_bus_emit_signal(raw, path, interface, member, "b", value ? 1 : 0);
            return emitted < 0 ? emitted : sd_bus_flush(raw);
        });
        ASSERT_GE(result, 0);
    }

private:
    std::shared_ptr<DBusConnection> bus_;
};

TEST(SleepWakeMonitorIntegrationTests, LogindAndScreenSaverSignalsBecomeWorkspaceNotices) {
    DBusDaemon systemBus;
    DBusDaemon sessionBus;
    FakeSessionServices logind(systemBus.address());
    FakeSessionServices screenSaver(sessionBus.address());
    NotificationCenter center;
    NoticeRecorder notices(center);
    SleepWakeMonitor monitor(DBusConnection::openAddress(systemBus.address()),
                             DBusConnection::openAddress(sessionBus.address()), center);

    logind.prepareForSleep(true);
    // Waiting after each signal fixes the order of the notices: the two buses give no order
    // between them.
    ASSERT_EQ(notices.waitForCount(1).size(), 1u);
    logind.prepareForSleep(false);
    ASSERT_EQ(notices.waitForCount(2).size(), 2u);
    screenSaver.screenSaverActive(true);
    ASSERT_EQ(notices.waitForCount(3).size(), 3u);
    screenSaver.screenSaverActive(false);
    EXPECT_EQ(notices.waitForCount(4),
              (std::vector<std::string>{"workspaceWillSleep", "workspaceDidWake", "workspaceScreensDidLock",
                                        "workspaceScreensDidUnlock"}));
}

TEST(SleepWakeMonitorIntegrationTests, SignalsFromAnyoneButTheServiceAreIgnored) {
    DBusDaemon systemBus;
    FakeSessionServices logind(systemBus.address());
    auto forger = DBusConnection::openAddress(systemBus.address());
    NotificationCenter center;
    NoticeRecorder notices(center);
    SleepWakeMonitor monitor(DBusConnection::openAddress(systemBus.address()), nullptr, center);

    FakeSessionServices::emit(*forger, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                              "PrepareForSleep", true);
    logind.prepareForSleep(false); // the bus delivers in order: a forged notice would come first
    EXPECT_EQ(notices.waitForCount(1), (std::vector<std::string>{"workspaceDidWake"}));
}

} // namespace
} // namespace qv
