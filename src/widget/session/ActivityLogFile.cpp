/*
 * Buffers text lines in memory and writes them to one file descriptor in batches. Lines taken by
 * append() reach the file only through flush(). The descriptor is opened by create() and released
 * by close() or the destructor, and neither of those flushes, so a caller that wants its last
 * lines kept must flush first.
 */
#include "widget/session/ActivityLogFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

namespace qv {

ActivityLogFile::ActivityLogFile(std::string category) : logger_(category), category_(std::move(category)) {}

ActivityLogFile::~ActivityLogFile() {
    close();
}

bool ActivityLogFile::create(const std::filesystem::path& path) {
    close();
    buffer_.clear();
    failed_ = false;
    path_ = path;
    std::error_code ignored;
    // Unlinked first because the mode 0600 applies only to a file that open() creates, not to one
    // it truncates.
    std::filesystem::remove(path, ignored);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return fd_ >= 0;
}

void ActivityLogFile::append(std::string line) {
    buffer_.push_back(std::move(line));
}

void ActivityLogFile::flush() {
    if (buffer_.empty() || fd_ < 0) {
        return;
    }
    std::string bytes;
    for (const auto& line : buffer_) {
        bytes += line;
        bytes += '\n';
    }
    // Emptied even after a failure, so lines do not pile up once writing has stopped.
    buffer_.clear();
    if (failed_) {
        return;
    }
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // Once: a full disk would otherwise log at every batch. The rest of the take is not logged.
            failed_ = true;
            // A write() that returns 0 sets no errno, so that case is reported as a full disk.
            logger_.error(fmt::format("[{}] Writing {} failed ({}) — activity logging stops for this take",
                                      category_, path_.filename().string(),
                                      std::strerror(written < 0 ? errno : ENOSPC)));
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

void ActivityLogFile::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace qv
