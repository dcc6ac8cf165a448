/*
 * Builds package paths and deletes recording folders while keeping both inside the recordings
 * folder. A deletion first passes a check on the path, which resolves links in the parent folder
 * and refuses a link as the target. It then stops using full paths: the parent is opened once, and
 * everything below is reached by a single name relative to an open descriptor. That way a folder
 * swapped for a link during the work is refused, not followed. Contents go before their folder,
 * depth first, and the first error ends the run with part of the tree possibly gone.
 */
#include "core/upload/RecordingPaths.h"

#include "core/foundation/FileSystemService.h"
#include "platform/base/Error.h"
#include "platform/base/FileDescriptor.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qv::RecordingPaths {

namespace fs = std::filesystem;

// "/" and the dot names could lead out of the folder the name is joined to, and a NUL would cut
// the name short in a C call. Longer dotted names such as "..a" pass.
bool isSinglePathComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// An empty root is turned down first, since joining it with the name would give a path relative to
// the working directory.
std::optional<fs::path> packageFolder(const std::string& packageName) {
    const std::string root = FileSystemService::recordingsFolderPath();
    if (root.empty() || !isSinglePathComponent(packageName)) {
        return std::nullopt;
    }
    return fs::path(root) / packageName;
}

std::optional<std::string> removalRefusal(const fs::path& path) {
    const std::string root = FileSystemService::recordingsFolderPath();
    if (root.empty()) {
        return "Could not locate Movies directory";
    }
    // Works on the text alone: "rec/a/../b/" becomes "rec/b/", which has no file name, and then
    // "rec/b". "rec/.." collapses to "." and is refused below, as is "/".
    fs::path target = path.lexically_normal();
    if (!target.has_filename() && target.has_parent_path()) {
        target = target.parent_path(); // "folder/" names the folder
    }
    if (!target.has_filename() || target.filename() == ".." || target.filename() == ".") {
        return "Not a removable item: " + path.string();
    }
    struct stat st {};
    // lstat examines the entry itself, so a link is seen as a link, even a dangling one.
    if (::lstat(target.c_str(), &st) != 0) {
        return "No such item: " + target.filename().string();
    }
    if (S_ISLNK(st.st_mode)) {
        return "Refusing to remove a symbolic link: " + target.filename().string();
    }
    std::error_code ec;
    // Only the parent is resolved, as the last component was just checked without following it. A
    // bare name has an empty parent, which cannot be resolved and is refused.
    const fs::path folder = fs::canonical(target.parent_path(), ec);
    if (ec) {
        return "Cannot resolve the folder of " + target.filename().string();
    }
    const fs::path recordings = fs::canonical(root, ec);
    if (ec) {
        return "Cannot resolve the recordings folder";
    }
    // The folder must be the recordings folder or lie below it, component by component.
    auto inner = folder.begin();
    // Comparing components keeps "/m/rec2" from passing as part of "/m/rec", which a text prefix
    // would allow. The recordings folder itself is refused too: its parent runs out of components
    // first, so the end test must come before the dereference.
    for (auto outer = recordings.begin(); outer != recordings.end(); ++outer, ++inner) {
        if (inner == folder.end() || *inner != *outer) {
            return "Refusing to remove outside the recordings folder: " + target.string();
        }
    }
    return std::nullopt;
}

namespace {

// O_NOFOLLOW guards only the last component, which suffices because openFolderAt is given one
// plain name at a time.
constexpr int kOpenFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Error linkRefusal(const std::string& name) {
    return Error("ProjectService", -1, "Refusing to remove a symbolic link: " + name);
}

// The folder `name` in `parent`, opened without following a link.
FileDescriptor openFolderAt(int parent, const std::string& name) {
    FileDescriptor folder(::openat(parent, name.c_str(), kOpenFolderFlags));
    if (!folder) {
        if (errno == ELOOP || errno == ENOTDIR) {
            throw linkRefusal(name); // the folder was swapped for a link (or a file) after it was listed
        }
        throw posixError(errno, "Could not open " + name);
    }
    return folder;
}

// Collects the names before the caller deletes anything, so removals cannot disturb the listing.
// closedir closes the duplicate and leaves the caller's descriptor open. The two share one read
// position, so a folder should be listed through a freshly opened descriptor.
std::vector<std::string> entryNames(int folder) {
    FileDescriptor listing(::dup(folder));
    if (!listing) {
        throw posixError(errno, "Could not list a folder");
    }
    DIR* dir = ::fdopendir(listing.get());
    if (dir == nullptr) {
        throw posixError(errno, "Could not list a folder");
    }
    listing.release(); // closedir closes it
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

// Removes everything inside `folder`: sub-folders are entered only through descriptors opened without
// following links; links and files are unlinked themselves.
void removeContents(int folder) {
    for (const auto& name : entryNames(folder)) {
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished since the listing is already gone as wanted, so it is no
            // error; the removals below treat ENOENT alike.
            if (errno == ENOENT) {
                continue;
            }
            throw posixError(errno, "Could not examine " + name);
        }
        if (S_ISDIR(st.st_mode)) {
            // The child must be emptied first, as AT_REMOVEDIR removes only empty folders. Each
            // level keeps one descriptor open, so depth is bounded by the process's descriptor
            // limit.
            const FileDescriptor child = openFolderAt(folder, name);
            removeContents(child.get());
            if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                throw posixError(errno, "Could not remove " + name);
            }
        } else if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
            throw posixError(errno, "Could not remove " + name);
        }
    }
}

} // namespace

// A plain file gets past removalRefusal but is refused by openFolderAt, so only folders are
// removed here.
void removeFolderTree(const fs::path& path) {
    if (const auto refusal = removalRefusal(path)) {
        throw Error("ProjectService", -1, *refusal);
    }
    fs::path target = path.lexically_normal();
    if (!target.has_filename()) {
        target = target.parent_path();
    }
    const std::string name = target.filename().string();
    // Held open to the end, so that opening the folder and finally removing it both look up the
    // name in the same parent, even if that parent is renamed meanwhile.
    FileDescriptor parent(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        throw posixError(errno, "Could not open the folder of " + name);
    }
    const FileDescriptor folder = openFolderAt(parent.get(), name);
    removeContents(folder.get());
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) {
        throw posixError(errno, "Could not remove " + name);
    }
}

} // namespace qv::RecordingPaths
