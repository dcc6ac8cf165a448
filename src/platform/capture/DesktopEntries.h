#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv {

/// The installed applications' .desktop files, for naming a process the way the desktop does: the desktop
/// entry id (file name without ".desktop", sub-folders joined by "-") and the entry's Name.
///
/// Looked up by the window's class (StartupWMClass, or an entry id equal to the class, case-insensitively)
/// and then by the executable's file name (the first word of Exec). The folders are
/// $XDG_DATA_HOME/applications and $XDG_DATA_DIRS/applications (defaults ~/.local/share and
/// /usr/local/share:/usr/share); earlier folders win. Re-read when a folder's modification time changes.
/// Thread-safe.
class DesktopEntries {
public:
    struct Entry {
        std::string id;
        std::string name;
    };

    DesktopEntries();
    explicit DesktopEntries(std::vector<std::filesystem::path> folders);

    std::optional<Entry> find(const std::string& windowClass, const std::string& executableName);

private:
    void reloadIfChanged();

    std::mutex mutex_;
    std::vector<std::filesystem::path> folders_;
    std::vector<std::filesystem::file_time_type> stamps_;
    std::map<std::string, Entry> byClass_;      // lower-case StartupWMClass and entry id
    std::map<std::string, Entry> byExecutable_; // executable file name
};

} // namespace qv
