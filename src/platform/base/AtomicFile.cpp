/*
 * Replaces files in one step and reads them up to a size limit. A write fills a temporary file
 * beside the target, sets its permissions, flushes and closes it, and only then renames it over
 * the target, so the path leads to either the old contents or the new. A failure up to and
 * including the rename unlinks the temporary and is rethrown.
 */
#include "platform/base/AtomicFile.h"

#include "platform/base/Error.h"
#include "platform/base/FileDescriptor.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

// Empty until set; a hook that throws stops the write before the rename, leaving the target as it
// was.
std::function<void(const std::filesystem::path&)>& writeHook() {
    static std::function<void(const std::filesystem::path&)> hook;
    return hook;
}

void writeAll(int fd, std::span<const std::uint8_t> data, const std::string& what) {
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // write() may accept only part: if it takes 60 of 100 bytes, the next round offers the
        // remaining 40.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw posixError(errno, what);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace

void writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> contents,
                         std::filesystem::perms permissions) {
    // Staying in the target's folder keeps both names on one file system, which rename() needs.
    // mkostemp replaces the X's in place, so pattern then holds the real name.
    std::string pattern = path.string() + ".tmp.XXXXXX";
    int raw = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (raw < 0) {
        throw posixError(errno, "Cannot create a temporary file beside " + path.string());
    }
    std::filesystem::path temporary = pattern;
    FileDescriptor fd(raw);
    try {
        writeAll(fd.get(), contents, "Cannot write " + temporary.string());
        if (::fchmod(fd.get(), static_cast<mode_t>(permissions)) != 0) {
            throw posixError(errno, "Cannot set permissions of " + temporary.string());
        }
        // Flushed before the rename, or a crash could leave the target's name on incomplete data.
        if (::fsync(fd.get()) != 0) {
            throw posixError(errno, "Cannot flush " + temporary.string());
        }
        // Closed explicitly because close() can still report a write error.
        if (::close(fd.release()) != 0) {
            throw posixError(errno, "Cannot close " + temporary.string());
        }
        if (auto& hook = writeHook()) {
            hook(temporary);
        }
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            throw posixError(errno, "Cannot replace " + path.string());
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // Make the rename itself durable; the data is already safe, so a failure here is not an error of the
    // write.
    auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) {
        ::fsync(dir.get());
    }
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                         std::filesystem::perms permissions) {
    writeFileAtomically(path,
                        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(contents.data()),
                                                      contents.size()),
                        permissions);
}

Bytes readFile(const std::filesystem::path& path, std::size_t maxBytes) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        throw posixError(errno, "Cannot open " + path.string());
    }
    Bytes out;
    std::uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw posixError(errno, "Cannot read " + path.string());
        }
        if (n == 0) {
            return out;
        }
        // out never outgrows maxBytes, so the subtraction cannot wrap. With a limit of 10 and 8
        // bytes held, reading 2 more passes and 3 throws.
        if (static_cast<std::size_t>(n) > maxBytes - out.size()) {
            throw posixError(EFBIG, "Cannot read " + path.string() + ": it holds more than " +
                                        std::to_string(maxBytes) + " bytes");
        }
        out.insert(out.end(), buffer, buffer + n);
    }
}

void setAtomicWriteHookForTesting(std::function<void(const std::filesystem::path& temporary)> hook) {
    writeHook() = std::move(hook);
}

} // namespace qv
