/*
 * Turns recording names into folders on disk and back into text for display. The folder path is
 * derived afresh from the user's Movies folder at each call, so no state is shared between calls.
 * Blocking calls such as mkdir, lstat and the directory listing are packed into lambdas and
 * awaited on the I/O pool, while name checks and text work run in the coroutine itself. Creating a
 * folder reports failure by throwing, whereas listing recent packages turns a failed listing or
 * sort into an empty result.
 */
#include "core/foundation/FileSystemService.h"

#include "core/foundation/DirectoryListing.h"
#include "core/foundation/QuorviaLogger.h"
#include "platform/async/RunBlocking.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Bundle.h"
#include "platform/base/Error.h"
#include "platform/base/UserFolders.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <sys/stat.h>
#include <sys/xattr.h>

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRecentLimit = 10;

// A package name is joined to the recordings folder, and names come back from stored records: only one plain
// path component may stay inside the folder.
bool isSinglePlainComponent(std::string_view name) {
    // Both names are plain text but resolve to the folder itself or its parent, so they are
    // refused before the character checks. The empty name passes here; recordingFolder takes it to
    // mean the recordings folder.
    if (name == "." || name == "..")
        return false;
    // A NUL would end the path early once it reaches mkdir as a C string, so the folder made would
    // differ from the name that was checked.
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Creates `folder` private to the user; an existing folder is fine, whatever its mode.
void makePrivateFolder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0)
        return;
    // Saved at once, because later library calls may overwrite errno.
    const int error = errno;
    if (error == EEXIST) {
        // EEXIST also arises when a file holds the name. is_directory follows links, so a link to
        // a folder is accepted.
        std::error_code ec;
        if (fs::is_directory(folder, ec))
            return;
        throw posixError(ENOTDIR, "Could not create the folder " + folder.string());
    }
    throw posixError(error, "Could not create the folder " + folder.string());
}

void markExcludedFromBackups(const fs::path& folder) {
    const auto value = FileSystemService::backupExclusionValue;
    // Best effort: file systems without user attributes simply keep the folder in backups.
    (void)::setxattr(folder.c_str(), FileSystemService::backupExclusionAttribute, value.data(), value.size(),
                     0);
}

struct DatedEntry {
    fs::path path;
    std::int64_t modifiedNanos;
};

std::vector<DatedEntry> sortedNewestFirst(const std::vector<fs::path>& entries) {
    std::vector<DatedEntry> dated;
    dated.reserve(entries.size());
    for (const auto& path : entries) {
        struct stat info {};
        // lstat dates the entry itself, so a symbolic link is ranked by its own modification time.
        // A single failure abandons the whole sort.
        if (::lstat(path.c_str(), &info) != 0)
            throw posixError(errno, "Could not read the modification date of " + path.filename().string());
        // Seconds and nanoseconds merge into one sortable integer: 1,700,000,000 s becomes 1.7e18,
        // within the 64-bit limit of about 9.2e18.
        dated.push_back(
            {path, static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec});
    }
    // Stable, so entries with equal times keep the order of the listing.
    std::stable_sort(dated.begin(), dated.end(), [](const DatedEntry& a, const DatedEntry& b) {
        return a.modifiedNanos > b.modifiedNanos;
    });
    return dated;
}

} // namespace

std::string FileSystemService::packageExtension() {
    return isDevelopmentBuild() ? ".quorviadev" : ".quorvia";
}

std::string FileSystemService::recordingsFolderPath() {
    auto movies = UserFolders::movies();
    if (movies.empty())
        return {};
    return (movies / recordingsFolderName).string();
}

Task<fs::path> FileSystemService::recordingFolder(std::string name) {
    const fs::path movies = UserFolders::movies();
    if (movies.empty())
        throw Error(std::string(errorDomain), noMoviesFolderCode, "Could not locate Movies directory");
    if (!isSinglePlainComponent(name))
        throw Error(std::string(errorDomain), invalidPackageNameCode, "Invalid recording package name");
    const fs::path recordings = movies / recordingsFolderName;
    fs::path result = recordings;
    if (!name.empty())
        result /= name;

    auto create = [movies, recordings, result] {
        std::error_code ec;
        fs::create_directories(movies, ec);
        if (ec)
            throw posixError(ec.value(), "Could not create the folder " + movies.string());
        // mkdir makes one level at a time, so the order is Movies, recordings, package. An empty
        // name leaves `result` equal to `recordings`, and the second call is skipped.
        makePrivateFolder(recordings);
        if (result != recordings)
            makePrivateFolder(result);
        markExcludedFromBackups(recordings);
        return result;
    };
    // The work is a named local: g++ 12 destroys the captures of a lambda temporary inside a co_await twice.
    fs::path created = co_await runBlocking(ThreadPool::io(), std::move(create));
    co_return created;
}

Task<std::vector<std::string>> FileSystemService::recentPackageNames() {
    const fs::path folder = recordingsFolderPath();
    // The listing is asked for the extension without its leading dot.
    const std::string extension = packageExtension().substr(1);
    // Work handed to co_await is kept in named locals (see recordingFolder).
    auto list = [folder, extension] {
        return urlsWithExtension(extension, folder);
    };
    auto listing = co_await runBlocking(ThreadPool::io(), std::move(list));
    if (!listing)
        co_return std::vector<std::string>{};

    std::vector<DatedEntry> sorted;
    std::optional<std::string> failure;
    auto sort = [entries = std::move(*listing)] {
        return sortedNewestFirst(entries);
    };
    try {
        sorted = co_await runBlocking(ThreadPool::io(), std::move(sort));
    } catch (const std::exception& error) {
        failure = describeError(error);
    }
    if (failure) {
        QuorviaLogger("FileSystemService").log("[FileSystemProvider] Issue using Filesystem " + *failure);
        co_return std::vector<std::string>{};
    }

    std::vector<std::string> names;
    for (std::size_t i = 0; i < sorted.size() && i < kRecentLimit; ++i)
        names.push_back(sorted[i].path.filename().string());
    co_return names;
}

std::string FileSystemService::displayName(std::string_view packageName) {
    std::string name(packageName);
    auto last = name.rfind('_');
    if (last == std::string::npos)
        return name;
    // Replacing the last "_" first lets the second search find the one before it: "d_15_30_12"
    // becomes "d_15_30:12", then "d_15:30:12".
    name[last] = ':';
    last = name.rfind('_');
    if (last != std::string::npos)
        name[last] = ':';

    const std::string extension = packageExtension();
    // The search resumes at the erase position, since the following text has moved there.
    for (auto at = name.find(extension); at != std::string::npos; at = name.find(extension, at))
        name.erase(at, extension.size());
    std::replace(name.begin(), name.end(), '_', ' ');
    return name;
}

} // namespace qv
