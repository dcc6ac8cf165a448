/*
 * Closes the held descriptor before taking another, unless both are the same.
 */
#include "platform/base/FileDescriptor.h"

#include <unistd.h>

namespace qv {

void FileDescriptor::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) {
        ::close(fd_);
    }
    fd_ = fd;
}

} // namespace qv
