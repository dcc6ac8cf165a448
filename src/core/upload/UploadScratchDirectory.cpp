/*
 * Creates, checks and empties a private folder for scratch files. Creating a file and sweeping
 * both start with open(), which makes the folder if needed, and then work through a descriptor
 * that openDirectory() has checked for type, owner and mode. Files are created, examined and
 * removed by name relative to that descriptor, so these steps stay in the checked folder even if
 * its path comes to name another one. Only the date lookup goes by full path.
 */
#include "core/upload/UploadScratchDirectory.h"

#include "platform/base/Error.h"
#include "platform/base/UserFolders.h"
#include "platform/base/Uuid.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qv {

namespace {

constexpr int kOpenDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Error notPrivate(const std::filesystem::path& path) {
    return Error("ProjectService", -1,
                 "The upload scratch folder is not private to this user: " + path.string());
}

// The last component must be a directory of ours reached without a link; one we own that others can read is
// narrowed to 0700.
void checkPrivate(int fd, const std::filesystem::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throw posixError(errno, "stat " + path.string());
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        throw notPrivate(path);
    }
    // Mode 0755 masked with 077 gives 055, so it is narrowed; 0700 gives 0 and fchmod is not
    // called.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        throw posixError(errno, "chmod " + path.string());
    }
}

std::optional<Date> dateOf(const struct statx_timestamp& ts) {
    return Date::fromUnix(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
}

} // namespace

std::filesystem::path UploadScratchDirectory::defaultPath() {
    std::filesystem::path cache;
    // A relative or empty value is passed over, so the folder never depends on the working
    // directory through this variable.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
        cache = xdg;
    } else {
        cache = UserFolders::home() / ".cache";
    }
    return cache / "Quorvia" / "quorvia-uploads";
}

void UploadScratchDirectory::File::write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // write may take fewer bytes than asked: if 4096 of 10000 are taken, the loop goes on with
        // the remaining 5904. An interrupted call is repeated with nothing advanced.
        const auto written = ::write(fd_.get(), bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw posixError(errno, "write " + path_.string());
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

FileDescriptor UploadScratchDirectory::openDirectory() const {
    FileDescriptor fd(::open(path_.c_str(), kOpenDirectoryFlags));
    if (!fd) {
        // With these flags, a link or a non-directory in the last component makes the open itself
        // fail; both are reported as a folder that is not private.
        if (errno == ELOOP || errno == ENOTDIR) {
            throw notPrivate(path_);
        }
        throw posixError(errno, "open " + path_.string());
    }
    checkPrivate(fd.get(), path_);
    return fd;
}

void UploadScratchDirectory::open() const {
    std::error_code ec;
    if (path_.has_parent_path()) {
        std::filesystem::create_directories(path_.parent_path(), ec);
        if (ec) {
            throw posixError(ec.value(), "create " + path_.parent_path().string());
        }
    }
    // An existing entry of any kind passes here, because the check that follows decides whether it
    // can be used.
    if (::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) {
        throw posixError(errno, "create " + path_.string());
    }
    // Opened only for its checks; the descriptor closes at once.
    openDirectory();
}

UploadScratchDirectory::File UploadScratchDirectory::createFile() const {
    open();
    const FileDescriptor dir = openDirectory();
    const std::string name = "upload-" + makeUUIDString() + ".dat";
    FileDescriptor fd(
        ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        throw posixError(errno, "create " + (path_ / name).string());
    }
    return File(path_ / name, std::move(fd));
}

std::optional<Date> UploadScratchDirectory::fileCreationDate(const std::filesystem::path& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &st) != 0) {
        return std::nullopt;
    }
    // The mask tells which times the file system really supplied; a field whose bit is missing
    // must not be read as a date.
    if ((st.stx_mask & STATX_BTIME) != 0) {
        return dateOf(st.stx_btime);
    }
    if ((st.stx_mask & STATX_MTIME) != 0) {
        return dateOf(st.stx_mtime);
    }
    return std::nullopt;
}

std::size_t UploadScratchDirectory::sweep(Date cutoff, const CreationDateReader& creationDate) const {
    FileDescriptor owned;
    try {
        open();
        owned = openDirectory();
    } catch (...) {
        return 0;
    }
    const int dirFd = owned.get();
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
        return 0;
    }
    // The stream owns the descriptor only once fdopendir has succeeded, so on failure `owned`
    // still closes it. dirFd stays usable until closedir.
    owned.release(); // closedir closes it
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.') {
            continue; // hidden files, "." and ".."
        }
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue; // only regular files; links, folders and the rest stay
        }
        const auto created = creationDate ? creationDate(path_ / name) : fileCreationDate(path_ / name);
        // A file dated exactly at the cutoff is kept.
        if (!created || !(*created < cutoff)) {
            continue;
        }
        // A failed removal is not counted and does not end the sweep.
        if (::unlinkat(dirFd, name.c_str(), 0) == 0) {
            ++removed;
        }
    }
    ::closedir(dir);
    return removed;
}

} // namespace qv
