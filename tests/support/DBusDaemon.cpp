/*
 * Runs dbus-daemon as a child process on a socket in a temporary folder and treats the socket
 * file's appearance as the sign that the bus is up. The wait also ends when the child exits, so a
 * failed start throws early.
 */
#include "DBusDaemon.h"

#include "ProcessHelpers.h"
#include "platform/base/Subprocess.h"

#include <filesystem>
#include <stdexcept>

namespace qv {

using namespace std::chrono_literals;

DBusDaemon::DBusDaemon() {
    const auto socket = folder_ / "bus";
    address_ = "unix:path=" + socket.string();
    daemon_ = Subprocess::launch("/usr/bin/dbus-daemon",
                                 {"--session", "--nofork", "--nopidfile", "--address=" + address_});
    const bool up =
        test::waitUntil(10s, [&] { return !daemon_->isRunning() || std::filesystem::exists(socket); });
    if (!up || !daemon_->isRunning()) {
        throw std::runtime_error("DBusDaemon: dbus-daemon did not start");
    }
}

DBusDaemon::~DBusDaemon() {
    daemon_->terminate(2s);
    daemon_->waitForExit();
}

} // namespace qv
