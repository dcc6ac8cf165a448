#pragma once

#include "DBusDaemon.h"
#include "TempDir.h"

#include <memory>
#include <optional>
#include <string>

namespace qv {

class Subprocess;

// A Secret Service of one test's own: gnome-keyring on a private D-Bus bus, with an unlocked login keyring
// in a private home, and this process's session bus pointed at it for the keyring's life (restored after).
// A test can lock it, as a screen lock does, without touching the keyring other tests share. The process
// must not have spoken to its session bus before, so such a test has a program of its own. Throws
// std::runtime_error when it cannot start.
class PrivateKeyring {
public:
    PrivateKeyring();
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    const std::string& address() const { return bus_.address(); }
    // Locks the default collection: its items stay, but can be neither read nor removed until unlocked.
    void lockDefaultCollection();
    // Whether an item with these attributes is in this keyring (locked or not).
    bool holds(const std::string& service, const std::string& account);

private:
    std::string run(const std::string& tool, const std::vector<std::string>& arguments);

    DBusDaemon bus_;
    TempDir home_{"qv-keyring"};
    std::unique_ptr<Subprocess> daemon_;
    std::optional<std::string> previousAddress_;
};

} // namespace qv
