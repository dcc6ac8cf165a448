#pragma once

#include <filesystem>
#include <string>

namespace qv {

/// Starting the program at login, as an XDG autostart entry: the file "<autostart folder>/<bundle
/// id>.desktop" whose Exec line runs the program's executable. Registering writes the file (atomically, mode
/// 0600); unregistering removes it; the status reads whether it is there. Errors are thrown as qv::Error.
class LoginItem {
public:
    enum class Status { notRegistered, enabled };

    LoginItem(std::filesystem::path autostartFolder, std::string bundleIdentifier,
              std::filesystem::path executable);

    /// The item of the running program: $XDG_CONFIG_HOME/autostart, the main bundle's identifier and the
    /// running executable.
    static LoginItem mainApp();

    Status status() const;
    /// Throws qv::Error when the file cannot be written, or (domain "LoginItem", code 1) when the
    /// executable's path cannot be written into an Exec line (a relative path or control characters).
    void registerItem() const;
    /// Does nothing when not registered.
    void unregisterItem() const;

    const std::filesystem::path& file() const { return file_; }
    /// The whole entry that registerItem() writes.
    std::string desktopEntry() const;

private:
    std::filesystem::path file_;
    std::filesystem::path executable_;
};

} // namespace qv
