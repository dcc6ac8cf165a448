#pragma once

#include "platform/desktop/PowerAssertion.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qv {

class DBusConnection;

/// The power manager of a Linux desktop: the session's screen saver (org.freedesktop.ScreenSaver Inhibit and
/// UnInhibit), or, when no screen saver answers, logind's idle inhibitor on the system bus (an inhibitor
/// descriptor kept open until release).
///
/// - Each bus is opened on first use and kept for the object's life: the screen saver drops an inhibition
///   when the connection that took it closes.
/// - create() returns an identifier of its own (counting from 1), whatever the service's cookie; 0 when
///   neither service took the assertion. The type and level are not passed on: both services know only
///   "keep the display awake".
/// - release() returns 0, ENOENT for an unknown identifier, or EIO when the screen saver refused.
/// - Thread-safe; calls block while the bus answers (at most the bus's call time-out).
class DBusPowerAssertion : public PowerAssertion {
public:
    using BusFactory = std::function<std::shared_ptr<DBusConnection>()>;

    static constexpr const char* kScreenSaverService = "org.freedesktop.ScreenSaver";
    static constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";
    static constexpr const char* kScreenSaverInterface = "org.freedesktop.ScreenSaver";
    static constexpr const char* kLogindService = "org.freedesktop.login1";
    static constexpr const char* kLogindPath = "/org/freedesktop/login1";
    static constexpr const char* kLogindInterface = "org.freedesktop.login1.Manager";

    /// The factories open the session and the system bus (the defaults open the user's); `applicationName`
    /// is the name the services show beside the reason.
    explicit DBusPowerAssertion(BusFactory sessionBus = {}, BusFactory systemBus = {},
                                std::string applicationName = "Quorvia");
    ~DBusPowerAssertion() override;

    std::uint32_t create(const std::string& type, int level, const std::string& reason) override;
    int release(std::uint32_t id) override;

private:
    struct Held {
        bool viaScreenSaver = false;
        std::uint32_t cookie = 0; // the screen saver's
        int fd = -1;              // logind's inhibitor
    };

    std::shared_ptr<DBusConnection> bus(std::shared_ptr<DBusConnection>& slot, const BusFactory& factory);

    std::mutex mutex_;
    BusFactory sessionFactory_;
    BusFactory systemFactory_;
    std::string applicationName_;
    std::shared_ptr<DBusConnection> session_;
    std::shared_ptr<DBusConnection> system_;
    std::map<std::uint32_t, Held> held_;
    std::uint32_t nextId_ = 1;
};

} // namespace qv
