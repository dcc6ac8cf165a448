/*
 * Manages one autostart file that starts the program at login. The file itself is the only state:
 * status() looks for it, registerItem() writes it and unregisterItem() deletes it, so a change
 * made outside the program shows at the next call. The executable's path is validated and quoted
 * while the entry's text is built, before the disk is touched.
 */
#include "platform/desktop/LoginItem.h"

#include "platform/base/AtomicFile.h"
#include "platform/base/Bundle.h"
#include "platform/base/Error.h"
#include "platform/base/UserFolders.h"

#include <system_error>

namespace qv {
namespace {

// One Exec argument: double-quoted with `"`, '`', '$' and '\' escaped, '%' doubled (field codes), then the
// backslashes doubled again as every string value of a desktop entry requires.
std::string execArgument(const std::string& path) {
    // Two passes in a fixed order, first the Exec quoting and then the string escaping. The path
    // /a$b% becomes "/a\$b%%" and then "/a\\$b%%".
    std::string quoted = "\"";
    for (char c : path) {
        // A line break in the path would end the Exec line and start another key. The unsigned
        // cast keeps UTF-8 bytes from 0x80 up from counting as negative and being refused.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            throw Error("LoginItem", 1, "the executable's path cannot be written into an autostart entry");
        }
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c == '%' ? std::string("%%") : std::string(1, c);
    }
    quoted += '"';
    std::string escaped;
    for (char c : quoted) {
        escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    return escaped;
}

} // namespace

LoginItem::LoginItem(std::filesystem::path autostartFolder, std::string bundleIdentifier,
                     std::filesystem::path executable)
    : file_(std::move(autostartFolder) / (bundleIdentifier + ".desktop")),
      executable_(std::move(executable)) {}

LoginItem LoginItem::mainApp() {
    std::error_code error;
    // A failure leaves the path empty and is not reported here; desktopEntry() later throws, since
    // an empty path is not absolute.
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return LoginItem(UserFolders::config() / "autostart",
                     Bundle::main()->bundleIdentifier().value_or(std::string(kReleaseBundleId)), executable);
}

LoginItem::Status LoginItem::status() const {
    std::error_code error;
    // An error while checking also counts as not registered.
    return std::filesystem::is_regular_file(file_, error) ? Status::enabled : Status::notRegistered;
}

std::string LoginItem::desktopEntry() const {
    if (!executable_.is_absolute()) {
        throw Error("LoginItem", 1, "the executable's path cannot be written into an autostart entry");
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quorvia\n"
           "Exec=" +
           execArgument(executable_.string()) +
           "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

void LoginItem::registerItem() const {
    const std::string entry = desktopEntry();
    std::error_code error;
    std::filesystem::create_directories(file_.parent_path(), error);
    if (error) {
        throw posixError(error.value(), "create the autostart folder");
    }
    writeFileAtomically(file_, entry);
}

void LoginItem::unregisterItem() const {
    std::error_code error;
    // Removing a file that does not exist sets no error, so a repeated call succeeds.
    std::filesystem::remove(file_, error);
    if (error) {
        throw posixError(error.value(), "remove the autostart entry");
    }
}

} // namespace qv
