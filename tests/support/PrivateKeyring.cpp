/*
 * Starts gnome-keyring on a private bus with a home and runtime folder of its own, waits until the
 * secrets name has an owner on that bus, and only then points this process's session bus variable
 * there. Checks and locking go through command-line tools run against the same bus, so this
 * process opens no bus connection here for them.
 */
#include "PrivateKeyring.h"

#include "ProcessHelpers.h"
#include "platform/base/Subprocess.h"

#include <cstdlib>
#include <stdexcept>

namespace qv {

using namespace std::chrono_literals;

PrivateKeyring::PrivateKeyring() {
    std::filesystem::create_directories(home_ / "home");
    std::filesystem::create_directories(home_ / "runtime");
    // The XDG base directory rules require a runtime directory that only its owner can access,
    // mode 0700.
    std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);
    // A non-empty password creates the login keyring unlocked, without a prompt. Its own process group: the
    // daemon ends with the shell's group on termination.
    daemon_ = Subprocess::launch(
        "/usr/bin/env", {"DBUS_SESSION_BUS_ADDRESS=" + bus_.address(), "HOME=" + (home_ / "home").string(),
                         "XDG_RUNTIME_DIR=" + (home_ / "runtime").string(), "/bin/sh", "-c",
                         "printf %s quorvia-test | exec /usr/bin/gnome-keyring-daemon --foreground --unlock "
                         "--components=secrets"});
    // Asked of the bus, not of the service: a call to the service's name would have the bus start another
    // keyring of its own.
    const bool up = test::waitUntil(10s, [&] {
        // Stops waiting as soon as the daemon has exited; the check below tells that case from
        // success.
        return !daemon_->isRunning() ||
               run("/usr/bin/dbus-send",
                   {"--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"})
                       .find("true") != std::string::npos;
    });
    if (!up || !daemon_->isRunning()) {
        throw std::runtime_error("PrivateKeyring: gnome-keyring-daemon did not start");
    }
    // Changed only after the daemon is up, so a constructor that throws leaves the environment as
    // it was. An unset variable is remembered as an empty optional, distinct from one set to an
    // empty string.
    if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        previousAddress_ = previous;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
}

PrivateKeyring::~PrivateKeyring() {
    if (previousAddress_) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_->c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    // The daemon must be gone before the members are destroyed: its home folder goes first and the
    // bus, declared before it, last.
    daemon_->terminate(2s);
    daemon_->waitForExit();
}

// env sets the address for the tool alone, so this works before the process's own variable is
// changed. Only standard output is returned; the exit status is not looked at.
std::string PrivateKeyring::run(const std::string& tool, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"DBUS_SESSION_BUS_ADDRESS=" + bus_.address(), tool};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    SubprocessOptions options;
    options.timeout = 10s;
    const Bytes out = Subprocess::run("/usr/bin/env", argv, options).standardOutput;
    return std::string(out.begin(), out.end());
}

void PrivateKeyring::lockDefaultCollection() {
    const std::string reply =
        run("/usr/bin/dbus-send", {"--print-reply", "--dest=org.freedesktop.secrets",
                                   "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                                   "array:objpath:/org/freedesktop/secrets/aliases/default"});
    // Lock answers with the objects it locked, so the alias path in the reply is the proof of
    // success.
    if (reply.find("/org/freedesktop/secrets/aliases/default") == std::string::npos) {
        throw std::runtime_error("PrivateKeyring: the default collection did not lock: " + reply);
    }
}

bool PrivateKeyring::holds(const std::string& service, const std::string& account) {
    // Lists locked items too (without their secrets).
    const std::string found =
        run("/usr/bin/secret-tool", {"search", "--all", "service", service, "account", account});
    // secret-tool prints a label line for each item it finds, so output without one counts as not
    // held.
    return found.find("label = ") != std::string::npos;
}

} // namespace qv
