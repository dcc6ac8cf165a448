#pragma once

#include "TempDir.h"

#include <memory>
#include <string>

namespace qv {

class Subprocess;

// A private D-Bus message bus for one test (the session configuration on a socket in a temporary folder),
// stopped on destruction. Tests hand its address to the code under test in place of the session or system
// bus, and serve fake services (logind, notifications, screen saver) on it. Throws std::runtime_error when it
// cannot start.
class DBusDaemon {
public:
    DBusDaemon();
    ~DBusDaemon();
    DBusDaemon(const DBusDaemon&) = delete;
    DBusDaemon& operator=(const DBusDaemon&) = delete;

    // "unix:path=...", for DBusConnection::openAddress.
    const std::string& address() const { return address_; }

private:
    TempDir folder_{"qv-dbus"};
    std::string address_;
    std::unique_ptr<Subprocess> daemon_;
};

} // namespace qv
