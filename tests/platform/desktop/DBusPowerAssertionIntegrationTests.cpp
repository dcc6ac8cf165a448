// The display-sleep assertion against small fake services on a private bus: the session's screen saver, and
// logind's idle inhibitor for a desktop without one.

#include "platform/desktop/DBus.h"
#include "platform/desktop/DBusPowerAssertion.h"
#include "support/DBusDaemon.h"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <cerrno>
#include <mutex>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace qv {
namespace {

// org.freedesktop.ScreenSaver: Inhibit hands out cookies from 7 on; UnInhibit records the cookie.
struct FakeScreenSaver {
    // Guards the fields below, as the handler runs off the test's thread while the test reads
    // them.
    std::mutex mutex;
    std::vector<std::string> calls;
    // Starting at 7 keeps cookies apart from the assertion's own ids 1 and 2, so mixing up the two
    // would show in the recorded calls.
    std::uint32_t nextCookie = 7;

    static int inhibit(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeScreenSaver*>(userdata);
        const char* app = nullptr;
        const char* reason = nullptr;
        if (sd_bus_message_read(message, "ss", &app, &reason) < 0) {
            return -EINVAL;
        }
        std::uint32_t cookie = 0;
        {
            std::lock_guard lock(self->mutex);
            // Taking the cookie and recording it under one lock keeps the record in cookie order:
            // the first call gets 7, the next 8.
            cookie = self->nextCookie++;
            self->calls.push_back(std::string("Inhibit ") + app + " | " + reason + " -> " +
                                  std::to_string(cookie));
        }
        return sd_bus_reply_method_return(message, "u", cookie);
    }
    static int uninhibit(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeScreenSaver*>(userdata);
        std::uint32_t cookie = 0;
        if (sd_bus_message_read(message, "u", &cookie) < 0) {
            return -EINVAL;
        }
        {
            std::lock_guard lock(self->mutex);
            self->calls.push_back("UnInhibit " + std::to_string(cookie));
        }
        // The empty signature matches the vtable's "" result; the caller still gets a reply, just
        // without a value.
        return sd_bus_reply_method_return(message, "");
    }
    // Returns a copy made under the lock, so the test can compare it while the service goes on
    // answering.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

const sd_bus_vtable kScreenSaverVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ss", "u", FakeScreenSaver::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("UnInhibit", "u", "", FakeScreenSaver::uninhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// org.freedesktop.login1.Manager.Inhibit: answers with the write end of a pipe whose read end the test keeps,
// so the test sees when the last copy of the inhibitor descriptor is closed.
struct FakeLogind {
    std::mutex mutex;
    std::vector<std::string> calls;
    // Stays -1 until Inhibit is called, then holds the read end from the latest call. The service
    // does not close it; that is left to the test.
    int readEnd = -1;

    static int inhibit(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeLogind*>(userdata);
        const char* what = nullptr;
        const char* who = nullptr;
        const char* why = nullptr;
        const char* mode = nullptr;
        if (sd_bus_message_read(message, "ssss", &what, &who, &why, &mode) < 0) {
            return -EINVAL;
        }
        int fds[2];
        if (::pipe(fds) != 0) {
            // sd-bus turns a negative errno returned by a handler into an error reply to the
            // caller.
            return -errno;
        }
        {
            std::lock_guard lock(self->mutex);
            self->calls.push_back(std::string(what) + " | " + who + " | " + why + " | " + mode);
            // Stored before the reply is sent, so it is already set when the caller has its
            // descriptor.
            self->readEnd = fds[0];
        }
        // Type "h" duplicates the descriptor into the message. The service's own write end must
        // then be closed, or the pipe would never report a hang-up after the client lets go. The
        // result is kept in r so that the close happens on failure too.
        const int r = sd_bus_reply_method_return(message, "h", fds[1]);
        ::close(fds[1]); // the reply holds its own copy
        return r;
    }
};

const sd_bus_vtable kLogindVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", FakeLogind::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

const std::string kReason = "Quorvia is preventing sleep only while recording";

TEST(DBusPowerAssertionIntegrationTests, TheScreenSaverInhibitsUntilTheCookieIsReleased) {
    DBusDaemon daemon;
    auto service = DBusConnection::openAddress(daemon.address());
    FakeScreenSaver saver;
    auto object = service->addObject(DBusPowerAssertion::kScreenSaverPath,
                                     DBusPowerAssertion::kScreenSaverInterface, kScreenSaverVtable, &saver);
    service->requestName(DBusPowerAssertion::kScreenSaverService);

    // The first function supplies the session bus and the second the system bus. A null system bus
    // leaves the screen saver as the one service that can answer here.
    DBusPowerAssertion power([&] { return DBusConnection::openAddress(daemon.address()); },
                             [] { return std::shared_ptr<DBusConnection>(); });
    const auto first = power.create(PowerAssertion::kNoDisplaySleepType, PowerAssertion::kLevelOn, kReason);
    const auto second = power.create(PowerAssertion::kNoDisplaySleepType, PowerAssertion::kLevelOn, kReason);
    // These ids are the assertion's own count, not the service's cookies: id 1 stands for cookie 7
    // and id 2 for cookie 8.
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    // Releasing in reverse order proves that the id picks the cookie: release(2) must send 8 and
    // release(1) must send 7.
    EXPECT_EQ(power.release(second), 0);
    EXPECT_EQ(power.release(first), 0);
    // A second release of the same id finds nothing and must not reach the service, so the list
    // below holds a single "UnInhibit 7".
    EXPECT_EQ(power.release(first), ENOENT);
    EXPECT_EQ(saver.snapshot(), (std::vector<std::string>{
                                    "Inhibit Quorvia | " + kReason + " -> 7",
                                    "Inhibit Quorvia | " + kReason + " -> 8",
                                    "UnInhibit 8",
                                    "UnInhibit 7",
                                }));
}

// Follows the fallback from a session bus without a screen saver to logind, where the inhibitor is
// an open descriptor rather than a cookie. The pipe shows its lifetime: silent while a write end
// is open, hung up once the last is closed.
TEST(DBusPowerAssertionIntegrationTests, WithoutAScreenSaverLogindsIdleInhibitorIsHeldUntilRelease) {
    DBusDaemon sessionBus; // no screen saver on it
    DBusDaemon systemBus;
    auto service = DBusConnection::openAddress(systemBus.address());
    FakeLogind logind;
    auto object = service->addObject(DBusPowerAssertion::kLogindPath, DBusPowerAssertion::kLogindInterface,
                                     kLogindVtable, &logind);
    service->requestName(DBusPowerAssertion::kLogindService);

    DBusPowerAssertion power([&] { return DBusConnection::openAddress(sessionBus.address()); },
                             [&] { return DBusConnection::openAddress(systemBus.address()); });
    const auto id = power.create(PowerAssertion::kNoDisplaySleepType, PowerAssertion::kLevelOn, kReason);
    ASSERT_NE(id, 0u);
    int readEnd = -1;
    {
        std::lock_guard lock(logind.mutex);
        // Must be fatal: with readEnd still -1, poll would ignore the entry and return 0, and the
        // check that the inhibitor is held would pass without proving anything.
        ASSERT_EQ(logind.calls, (std::vector<std::string>{"idle | Quorvia | " + kReason + " | block"}));
        readEnd = logind.readEnd;
    }
    pollfd held{readEnd, POLLIN, 0};
    // Nobody writes to the pipe, so 0 with no waiting means that a write end is still open.
    EXPECT_EQ(::poll(&held, 1, 0), 0) << "the inhibitor is still held";

    EXPECT_EQ(power.release(id), 0);
    pollfd released{readEnd, POLLIN, 0};
    // The hang-up is reported even though POLLIN alone was requested, so poll returns 1. The wait
    // of up to 5 seconds leaves time for copies closed outside this thread.
    EXPECT_EQ(::poll(&released, 1, 5000), 1) << "releasing closes the last copy of the inhibitor";
    ::close(readEnd);
}

TEST(DBusPowerAssertionIntegrationTests, NoServiceAtAllTakesNothing) {
    DBusDaemon sessionBus;
    DBusPowerAssertion power([&] { return DBusConnection::openAddress(sessionBus.address()); },
                             [] { return std::shared_ptr<DBusConnection>(); });
    // The session bus runs but has no screen saver, and the system bus is null, so both ways fail
    // and create returns 0, the id that means nothing is held.
    EXPECT_EQ(power.create(PowerAssertion::kNoDisplaySleepType, PowerAssertion::kLevelOn, kReason), 0u);
}

} // namespace
} // namespace qv
