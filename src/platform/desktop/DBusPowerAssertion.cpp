/*
 * Keeps the display awake by asking the session's screen saver first and logind's idle inhibitor
 * second, and remembers which of the two agreed. create() gets a connection through bus(), takes
 * the inhibition and files a Held entry in held_; release() looks the entry up and undoes it the
 * same way, by cookie or by closing the descriptor. mutex_ is held for the whole of both calls,
 * D-Bus round trip included, and guards the connections, the entries and the counter.
 */
#include "platform/desktop/DBusPowerAssertion.h"

#include "platform/desktop/DBus.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace qv {

DBusPowerAssertion::DBusPowerAssertion(BusFactory sessionBus, BusFactory systemBus,
                                       std::string applicationName)
    : sessionFactory_(sessionBus ? std::move(sessionBus)
                                 : BusFactory([] { return DBusConnection::openSession(); })),
      systemFactory_(systemBus ? std::move(systemBus)
                               : BusFactory([] { return DBusConnection::openSystem(); })),
      applicationName_(std::move(applicationName)) {}

DBusPowerAssertion::~DBusPowerAssertion() {
    for (auto& [id, held] : held_) {
        // Closing the descriptor is what ends a logind inhibition; screen saver entries carry fd
        // -1 and have nothing to close.
        if (held.fd >= 0) {
            ::close(held.fd);
        }
    }
}

// Returns the cached connection, opening it on first use. A failed open leaves the slot empty, so
// the next create() tries again. Callers hold mutex_, since the slot is a shared member.
std::shared_ptr<DBusConnection> DBusPowerAssertion::bus(std::shared_ptr<DBusConnection>& slot,
                                                        const BusFactory& factory) {
    if (!slot) {
        try {
            slot = factory();
        } catch (...) {
            return nullptr; // no such bus: try the next service
        }
    }
    return slot;
}

std::uint32_t DBusPowerAssertion::create(const std::string& /*type*/, int /*level*/,
                                         const std::string& reason) {
    std::lock_guard lock(mutex_);
    std::optional<Held> held;

    if (auto session = bus(session_, sessionFactory_)) {
        held = session->run([&](sd_bus* raw) -> std::optional<Held> {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_message* reply = nullptr;
            std::optional<Held> result;
            if (sd_bus_call_method(raw, kScreenSaverService, kScreenSaverPath, kScreenSaverInterface,
                                   "Inhibit", &error, &reply, "ss", applicationName_.c_str(),
                                   reason.c_str()) >= 0) {
                std::uint32_t cookie = 0;
                if (sd_bus_message_read(reply, "u", &cookie) >= 0) {
                    result = Held{true, cookie, -1};
                }
            }
            // Reached on success and failure alike: after a failed call reply is still null, which
            // unref accepts.
            sd_bus_message_unref(reply);
            sd_bus_error_free(&error);
            return result;
        });
    }
    if (!held) {
        if (auto system = bus(system_, systemFactory_)) {
            held = system->run([&](sd_bus* raw) -> std::optional<Held> {
                sd_bus_error error = SD_BUS_ERROR_NULL;
                sd_bus_message* reply = nullptr;
                std::optional<Held> result;
                if (sd_bus_call_method(raw, kLogindService, kLogindPath, kLogindInterface, "Inhibit", &error,
                                       &reply, "ssss", "idle", applicationName_.c_str(), reason.c_str(),
                                       "block") >= 0) {
                    int fd = -1;
                    // The descriptor belongs to the reply: keep a duplicate of our own.
                    if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) {
                        // The copy has to outlive the reply, which closes its own descriptor when
                        // freed below. The argument 3 asks for a number of at least 3, clear of
                        // the standard streams, and CLOEXEC stops a program started later from
                        // keeping the inhibition open.
                        const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
                        if (own >= 0) {
                            result = Held{false, 0, own};
                        }
                    }
                }
                sd_bus_message_unref(reply);
                sd_bus_error_free(&error);
                return result;
            });
        }
    }
    if (!held) {
        return 0;
    }
    const std::uint32_t id = nextId_++;
    // Zero means failure to callers, so the counter skips it on wrapping: after 4294967295 comes
    // 1.
    if (nextId_ == 0) {
        nextId_ = 1;
    }
    held_.emplace(id, *held);
    return id;
}

int DBusPowerAssertion::release(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(id);
    if (it == held_.end()) {
        return ENOENT;
    }
    const Held held = it->second;
    // The entry goes before the service is asked, so an identifier is good for one release: even
    // after EIO, a second attempt gives ENOENT.
    held_.erase(it);
    if (!held.viaScreenSaver) {
        ::close(held.fd);
        return 0;
    }
    auto session = session_;
    if (!session) {
        return EIO;
    }
    return session->run([&](sd_bus* raw) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_call_method(raw, kScreenSaverService, kScreenSaverPath, kScreenSaverInterface,
                                         "UnInhibit", &error, nullptr, "u", held.cookie);
        sd_bus_error_free(&error);
        return r >= 0 ? 0 : EIO;
    });
}

} // namespace qv
