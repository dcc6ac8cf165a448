/*
 * Emits shutdown signals on a private bus and checks which of them PowerEvents turns into a notice
 * on the NotificationCenter. Two connections send the same signal, but only one owns the
 * org.freedesktop.login1 name, so the sender alone tells them apart.
 */
#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "NoticeRecorder.h"
#include "platform/desktop/PowerEvents.h"
#include "support/DBusDaemon.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

void emitShutdown(DBusConnection& bus, bool starting) {
    // Flushing pushes the signal out before the helper returns; otherwise it could sit in this
    // connection's queue. A negative result from either step fails the assertion below.
    const int result = bus.run([&](sd_bus* raw) {
        const int emitted =
            sd_bus_emit_signal(raw, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               "PrepareForShutdown", "b", starting ? 1 : 0);
        return emitted < 0 ? emitted : sd_bus_flush(raw);
    });
    ASSERT_GE(result, 0);
}

TEST(PowerEventsIntegrationTests, OnlyLogindsAnnouncedShutdownBecomesTheWillPowerOffNotice) {
    DBusDaemon systemBus;
    auto logind = DBusConnection::openAddress(systemBus.address());
    logind->requestName("org.freedesktop.login1");
    auto forger = DBusConnection::openAddress(systemBus.address());
    NotificationCenter center;
    // The recorder observes the centre before PowerEvents exists, so no notice can slip by
    // unrecorded.
    NoticeRecorder notices(center);
    PowerEvents events(DBusConnection::openAddress(systemBus.address()), center);

    emitShutdown(*forger, true);  // not from logind: ignored
    emitShutdown(*logind, false); // a cancelled shutdown: nothing
    emitShutdown(*logind, true);
    // The bus delivers in order, so anything the first two had posted would come first.
    EXPECT_EQ(notices.waitForCount(1), (std::vector<std::string>{"workspaceWillPowerOff"}));
}

} // namespace
} // namespace qv
