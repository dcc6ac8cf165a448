#include "DBusDaemon.h"

#include "ProcessHelpers.h"
#include "platform/base/Subprocess.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace qv {

using namespace std::chrono_literals;

namespace {

// The socket file appears at bind(), before the daemon listens: only a connection that succeeds says it is
// up.
bool accepts(const std::filesystem::path& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

} // namespace

DBusDaemon::DBusDaemon() {
    const auto socket = folder_ / "bus";
    address_ = "unix:path=" + socket.string();
    daemon_ = Subprocess::launch("/usr/bin/dbus-daemon",
                                 {"--session", "--nofork", "--nopidfile", "--address=" + address_});
    const bool up = test::waitUntil(10s, [&] { return !daemon_->isRunning() || accepts(socket); });
    if (!up || !daemon_->isRunning()) {
        throw std::runtime_error("DBusDaemon: dbus-daemon did not start");
    }
}

DBusDaemon::~DBusDaemon() {
    daemon_->terminate(2s);
    daemon_->waitForExit();
}

} // namespace qv
