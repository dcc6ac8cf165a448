/*
 * Works out where the user's home, data, config, video and temporary folders are. current()
 * returns the process-wide override when one is set, else resolves from the environment, with the
 * passwd entry and fixed defaults as fallbacks. The override sits behind one mutex; ScopedOverride
 * swaps it in on construction and puts the previous one back on destruction.
 */
#include "platform/base/UserFolders.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace qv {

namespace {

struct OverrideState {
    std::mutex mutex;
    std::optional<UserFolderPaths> paths;
};

OverrideState& overrideState() {
    static OverrideState state;
    return state;
}

std::optional<std::filesystem::path> absoluteValue(const std::optional<std::string>& value) {
    if (value && !value->empty() && (*value)[0] == '/') {
        return std::filesystem::path(*value);
    }
    return std::nullopt;
}

std::filesystem::path passwdHome() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // A missing user is reported as 0 with a null result, hence both checks. pw_dir points into
    // buffer, so it is copied into a path before buffer goes away.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_dir) {
        return result->pw_dir;
    }
    return "/";
}

// XDG_VIDEOS_DIR from a user-dirs.dirs file: XDG_VIDEOS_DIR="$HOME/Videos" or an absolute path in double
// quotes.
std::optional<std::filesystem::path> videosDirFrom(const std::filesystem::path& file,
                                                   const std::filesystem::path& home) {
    std::ifstream in(file);
    std::string line;
    std::optional<std::filesystem::path> found;
    // A file that cannot be opened ends the loop at once and gives nullopt. The last usable
    // assignment wins; an unusable one leaves the earlier value in place.
    while (std::getline(in, line)) {
        auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') {
            continue;
        }
        constexpr std::string_view kPrefix = "XDG_VIDEOS_DIR=\"";
        if (line.compare(start, kPrefix.size(), kPrefix) != 0) {
            continue;
        }
        std::string value;
        bool closed = false;
        for (std::size_t i = start + kPrefix.size(); i < line.size(); ++i) {
            // A backslash takes the next character literally, so an escaped quote does not end the
            // value.
            if (line[i] == '\\' && i + 1 < line.size()) {
                value += line[++i];
            } else if (line[i] == '"') {
                closed = true;
                break;
            } else {
                value += line[i];
            }
        }
        if (!closed) {
            continue;
        }
        if (value == "$HOME") {
            found = home;
        } else if (value.rfind("$HOME/", 0) == 0) {
            // Six is the length of "$HOME/": with home /home/u, "$HOME/Clips" gives /home/u/Clips.
            found = home / value.substr(6);
        } else if (!value.empty() && value[0] == '/') {
            found = std::filesystem::path(value);
        }
    }
    return found;
}

} // namespace

UserFolderPaths UserFolders::resolve(const EnvironmentLookup& environment) {
    UserFolderPaths paths;
    // Home comes first because later defaults build on it, and config must be known before movies
    // reads its file there.
    paths.home = absoluteValue(environment("HOME")).value_or(passwdHome());
    paths.library = absoluteValue(environment("XDG_DATA_HOME")).value_or(paths.home / ".local" / "share");
    paths.config = absoluteValue(environment("XDG_CONFIG_HOME")).value_or(paths.home / ".config");
    paths.movies = videosDirFrom(paths.config / "user-dirs.dirs", paths.home).value_or(paths.home / "Videos");
    paths.temporary = absoluteValue(environment("TMPDIR")).value_or("/tmp");
    return paths;
}

UserFolderPaths UserFolders::current() {
    {
        auto& state = overrideState();
        // The lock covers only the copy of the override; resolve() reads the file after its
        // release.
        std::lock_guard lock(state.mutex);
        if (state.paths) {
            return *state.paths;
        }
    }
    return resolve([](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    });
}

UserFolders::ScopedOverride::ScopedOverride(UserFolderPaths paths) {
    auto& state = overrideState();
    std::lock_guard lock(state.mutex);
    previous_ = std::exchange(state.paths, std::move(paths));
}

// Nested overrides must end in reverse order of creation, since each puts back the value it found.
UserFolders::ScopedOverride::~ScopedOverride() {
    auto& state = overrideState();
    std::lock_guard lock(state.mutex);
    state.paths = std::move(previous_);
}

} // namespace qv
