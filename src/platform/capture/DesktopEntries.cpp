/*
 * Finds the desktop entry that belongs to a window class or an executable. The constructor fixes
 * the list of folders; nothing is read until the first lookup. Each lookup takes the mutex,
 * compares the folders' modification times with those of the last read, and rebuilds both indexes
 * from the files when they differ. It then tries the class index and, failing that, the executable
 * index.
 */
#include "platform/capture/DesktopEntries.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qv {

namespace {

std::string lower(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::vector<std::filesystem::path> defaultFolders() {
    std::vector<std::filesystem::path> folders;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // An empty variable counts as unset. With neither variable usable there is no per-user folder,
    // and the list starts with the system ones.
    if (dataHome != nullptr && *dataHome != '\0') {
        folders.emplace_back(std::filesystem::path(dataHome) / "applications");
    } else if (home != nullptr && *home != '\0') {
        folders.emplace_back(std::filesystem::path(home) / ".local/share/applications");
    }
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::stringstream dirs(dataDirs != nullptr && *dataDirs != '\0' ? dataDirs
                                                                    : "/usr/local/share:/usr/share");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty()) {
            folders.emplace_back(std::filesystem::path(dir) / "applications");
        }
    }
    return folders;
}

// The first word of an Exec line, without its folder; quoting is rare in the first word and ignored.
std::string executableOf(const std::string& exec) {
    // "/usr/bin/foo %U" gives "foo". Without a space, find returns npos and the whole line is
    // taken; an empty line gives an empty name, which the caller does not index.
    std::string first = exec.substr(0, exec.find(' '));
    first.erase(std::remove(first.begin(), first.end(), '"'), first.end());
    return std::filesystem::path(first).filename().string();
}

} // namespace

DesktopEntries::DesktopEntries() : DesktopEntries(defaultFolders()) {}

DesktopEntries::DesktopEntries(std::vector<std::filesystem::path> folders) : folders_(std::move(folders)) {}

std::optional<DesktopEntries::Entry> DesktopEntries::find(const std::string& windowClass,
                                                          const std::string& executableName) {
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    // An empty class or executable name skips its index. The executable is compared with its case
    // kept, unlike the class.
    if (!windowClass.empty()) {
        if (const auto it = byClass_.find(lower(windowClass)); it != byClass_.end()) {
            return it->second;
        }
    }
    if (!executableName.empty()) {
        if (const auto it = byExecutable_.find(executableName); it != byExecutable_.end()) {
            return it->second;
        }
    }
    return std::nullopt;
}

// The caller must hold the mutex, since this replaces the indexes that find reads.
void DesktopEntries::reloadIfChanged() {
    std::vector<std::filesystem::file_time_type> stamps;
    for (const auto& folder : folders_) {
        std::error_code error;
        // A folder that cannot be read yields an error and a fixed minimum time instead of an
        // exception, so a missing folder compares equal on each check until it appears.
        stamps.push_back(std::filesystem::last_write_time(folder, error));
    }
    if (stamps == stamps_ && !stamps_.empty()) {
        return;
    }
    stamps_ = std::move(stamps);
    byClass_.clear();
    byExecutable_.clear();
    for (const auto& folder : folders_) {
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            const auto& path = it->path();
            if (path.extension() != ".desktop" || !it->is_regular_file(error)) {
                continue;
            }
            // The id comes from the path below the folder: "kde/viewer.desktop" becomes
            // "kde/viewer" and then "kde-viewer".
            std::string id = std::filesystem::relative(path, folder, error).replace_extension().string();
            std::replace(id.begin(), id.end(), '/', '-');
            std::ifstream in(path);
            std::string line;
            bool inMainGroup = false;
            std::string name;
            std::string exec;
            std::string wmClass;
            bool hidden = false;
            while (std::getline(in, line)) {
                if (!line.empty() && line.front() == '[') {
                    // Other groups, such as the desktop actions, have Name and Exec keys of their
                    // own, which must not replace the entry's.
                    inMainGroup = line == "[Desktop Entry]";
                    continue;
                }
                if (!inMainGroup) {
                    continue;
                }
                const auto eq = line.find('=');
                if (eq == std::string::npos) {
                    continue;
                }
                const std::string key = line.substr(0, eq);
                const std::string value = line.substr(eq + 1);
                // Keys must match exactly, so a translated "Name[de]" is passed over and the
                // untranslated name is kept.
                if (key == "Name") {
                    name = value;
                } else if (key == "Exec") {
                    exec = value;
                } else if (key == "StartupWMClass") {
                    wmClass = value;
                } else if (key == "Hidden" && value == "true") {
                    hidden = true;
                }
            }
            if (hidden || name.empty()) {
                continue;
            }
            const Entry entry{id, name};
            // emplace keeps the first folder's entry: earlier folders override later ones.
            if (!wmClass.empty()) {
                byClass_.emplace(lower(wmClass), entry);
            }
            byClass_.emplace(lower(id), entry);
            if (const std::string executable = executableOf(exec); !executable.empty()) {
                byExecutable_.emplace(executable, entry);
            }
        }
    }
}

} // namespace qv
