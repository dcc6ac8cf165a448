#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The user's standard folders. None is created here; callers create what they write into (e.g. the "Quorvia"
// folder inside movies() and library()).
struct UserFolderPaths {
    std::filesystem::path home;    // $HOME (else the passwd entry)
    std::filesystem::path movies;  // the XDG videos dir: XDG_VIDEOS_DIR of user-dirs.dirs, else <home>/Videos
    std::filesystem::path library; // $XDG_DATA_HOME, else <home>/.local/share
    std::filesystem::path config;  // $XDG_CONFIG_HOME, else <home>/.config
    std::filesystem::path temporary; // $TMPDIR, else /tmp
};

class UserFolders {
public:
    // The folders of this process: the active override if any, else resolved from the environment at each
    // call.
    static UserFolderPaths current();
    static std::filesystem::path home() { return current().home; }
    static std::filesystem::path movies() { return current().movies; }
    static std::filesystem::path library() { return current().library; }
    static std::filesystem::path config() { return current().config; }
    static std::filesystem::path temporary() { return current().temporary; }

    // Resolution rules, with the environment given as a lookup (nullopt = unset). Relative or empty XDG
    // values are ignored as the XDG base-directory rules require. user-dirs.dirs is read from
    // <config>/user-dirs.dirs; a value there must be "$HOME/..." or an absolute path, else it is ignored.
    using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
    static UserFolderPaths resolve(const EnvironmentLookup& environment);

    // While alive, current() returns paths (tests point every folder into a temporary directory). Nesting
    // restores the outer override on destruction. Not for concurrent use from several threads' tests at once.
    class ScopedOverride {
    public:
        explicit ScopedOverride(UserFolderPaths paths);
        ~ScopedOverride();
        ScopedOverride(const ScopedOverride&) = delete;
        ScopedOverride& operator=(const ScopedOverride&) = delete;

    private:
        std::optional<UserFolderPaths> previous_;
    };
};

} // namespace qv
