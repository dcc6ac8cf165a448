#pragma once

#include "platform/async/Task.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

/// Places the recording packages on disk: every take is a package folder ("yyyy-MM-dd_HHmmss" plus the
/// package extension) inside the recordings folder "Quorvia" of the user's Movies folder (the XDG videos
/// folder). Stateless; every operation may be called from any thread or task, and the file-system work runs
/// on the blocking pool while the caller is suspended.
struct FileSystemService {
    static constexpr std::string_view errorDomain = "FileSystemService";
    /// No Movies folder is known ("Could not locate Movies directory").
    static constexpr std::int64_t noMoviesFolderCode = 1;
    /// A package name that is not a single plain path component ("Invalid recording package name").
    static constexpr std::int64_t invalidPackageNameCode = 2;
    static constexpr std::string_view recordingsFolderName = "Quorvia";

    /// ".quorviadev" in the development build, ".quorvia" otherwise.
    static std::string packageExtension();

    /// The package folder `name` inside the recordings folder, created (with every missing folder above it)
    /// when missing; the empty name gives the recordings folder itself. Folders this creates for recordings
    /// are private to the user (0700). The recordings folder is marked as excluded from backups at every call
    /// (a failure of the marking is ignored). Throws qv::Error: domain "FileSystemService" code 1 without a
    /// Movies folder, code 2 for a name that is not one plain path component (names come back from stored
    /// records and must not lead out of the recordings folder), or the platform's error when creation fails.
    static Task<std::filesystem::path> recordingFolder(std::string name);

    /// The file names (with extension) of the ten most recently modified packages of the running build,
    /// newest first. Empty when the recordings folder is missing or unreadable; when an entry's date cannot
    /// be read it logs "[FileSystemProvider] Issue using Filesystem <error>" (category "FileSystemService")
    /// and gives the empty list. Never throws.
    static Task<std::vector<std::string>> recentPackageNames();

    /// recentPackageNames as the domain's listing records: `Recent` is an aggregate of three texts (id,
    /// filename, friendlyFilename), filled with the file name twice and its displayName.
    template <class Recent> static Task<std::vector<Recent>> recentRecordings() {
        std::vector<Recent> result;
        std::vector<std::string> names = co_await recentPackageNames();
        for (auto& name : names) {
            auto friendly = displayName(name);
            result.push_back(Recent{name, name, std::move(friendly)});
        }
        co_return result;
    }

    /// A friendlier package name: the last "_" (and, if another remains, the last one again) becomes ":", the
    /// running build's package extension is removed, and every other "_" becomes a blank. A name without "_"
    /// comes back unchanged. "2025-03-04_15_30_12.quorvia" -> "2025-03-04 15:30:12".
    static std::string displayName(std::string_view packageName);

    /// The path of the recordings folder, or the empty text when no Movies folder is known. Creates nothing.
    static std::string recordingsFolderPath();

    /// The extended attribute that tells backup tools to skip a folder, and its value.
    static constexpr const char* backupExclusionAttribute = "user.xdg.robots.backup";
    static constexpr std::string_view backupExclusionValue = "false";
};

} // namespace qv
