/*
 * Finds a display name for the browser that handles https links. defaultBrowserName asks xdg-mime
 * for a desktop entry id, then looks for that entry's Name in the XDG data folders, and falls back
 * to the bare id or a neutral text. Failures travel as empty optionals, so each step can give way
 * to the next fallback. The id becomes part of a path, so isEntryId checks it both when it is
 * received and before a file is opened.
 */
#include "authentication/DefaultBrowser.h"

#include "platform/base/Subprocess.h"

#include <cstdlib>
#include <fstream>

namespace qv {

namespace {

constexpr std::string_view kDesktopSuffix = ".desktop";

// Returns an empty string for text that is empty or all whitespace. The set includes "\r" and
// "\n", so a command's final newline and CRLF line ends go too.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// What xdg-mime answered, if it names one desktop file: it becomes a file name below, so nothing that could
// leave the applications folder.
bool isEntryId(std::string_view id) {
    // The id must be longer than the suffix, so ".desktop" alone fails. That test also guarantees
    // that id[0] exists when it is read last.
    return endsWith(id, kDesktopSuffix) && id.size() > kDesktopSuffix.size() &&
           id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos && id[0] != '.';
}

} // namespace

std::optional<std::string> defaultWebBrowserEntry() {
    try {
        SubprocessOptions options;
        // xdg-mime is a long shell script: seconds on a busy machine. Only a child that hangs is ended.
        options.timeout = std::chrono::seconds(20);
        // A desktop file name is short, so a small limit on the child's output is enough.
        options.maxOutputBytes = 4096;
        const SubprocessResult result =
            Subprocess::run("/usr/bin/xdg-mime", {"query", "default", "x-scheme-handler/https"}, options);
        if (!result.status.success()) {
            return std::nullopt;
        }
        const std::string id =
            trimmed(std::string(result.standardOutput.begin(), result.standardOutput.end()));
        if (!isEntryId(id)) {
            return std::nullopt;
        }
        // For example, the output "firefox.desktop\n" is returned as "firefox.desktop".
        return id;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> desktopEntryName(std::string_view entryId,
                                            const std::vector<std::filesystem::path>& dataFolders) {
    if (!isEntryId(entryId)) {
        return std::nullopt;
    }
    for (const auto& folder : dataFolders) {
        std::ifstream in(folder / "applications" / std::string(entryId));
        if (!in) {
            continue;
        }
        bool inMainGroup = false;
        std::string line;
        while (std::getline(in, line)) {
            const std::string text = trimmed(line);
            if (!text.empty() && text.front() == '[') {
                // Each group header switches the flag, so a Name under a later group such as
                // "[Desktop Action new-window]" is not taken for the browser's.
                inMainGroup = text == "[Desktop Entry]";
            } else if (inMainGroup && text.rfind("Name", 0) == 0) {
                // "Name=..." only: "Name[de]=..." is a translation, "NameX=" another key.
                const auto equals = text.find('=');
                // Trimming the key accepts "Name = Firefox" as well. In "Name[de]=..." the key is
                // "Name[de]", so the scan goes on to the next line.
                if (equals != std::string::npos && trimmed(text.substr(0, equals)) == "Name") {
                    const std::string name = trimmed(text.substr(equals + 1));
                    return name.empty() ? std::nullopt : std::optional<std::string>(name);
                }
            }
        }
        return std::nullopt; // the first folder that has the entry decides, as for the handler itself
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> desktopDataFolders() {
    std::vector<std::filesystem::path> folders;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // Relative paths are passed over, as the XDG base directory specification asks; a relative
    // XDG_DATA_HOME falls back to HOME.
    if (dataHome != nullptr && *dataHome == '/') {
        folders.emplace_back(dataHome);
    } else if (home != nullptr && *home == '/') {
        folders.emplace_back(std::filesystem::path(home) / ".local" / "share");
    }
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::string_view dirs =
        dataDirs != nullptr && *dataDirs != '\0' ? dataDirs : "/usr/local/share:/usr/share";
    // Takes one folder per turn, keeping the order because earlier folders win. "/a::b:/c" yields
    // "/a" and "/c": the empty and the relative items are dropped.
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            folders.emplace_back(std::string(dir));
        }
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    }
    return folders;
}

std::string defaultBrowserName() {
    const auto entry = defaultWebBrowserEntry();
    if (!entry) {
        return std::string(kNeutralBrowserName);
    }
    if (auto name = desktopEntryName(*entry, desktopDataFolders())) {
        return *name;
    }
    // The entry passed isEntryId, so it is longer than the suffix and the subtraction cannot wrap:
    // "firefox.desktop" becomes "firefox".
    return entry->substr(0, entry->size() - kDesktopSuffix.size());
}

} // namespace qv
