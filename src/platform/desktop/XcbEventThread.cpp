#include "platform/desktop/XcbEventThread.h"

#include "platform/base/Error.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qv {

XcbEventThread::XcbEventThread(xcb_connection_t* connection, const char* threadName,
                               std::function<void(const xcb_generic_event_t&)> onEvent)
    : connection_(connection), onEvent_(std::move(onEvent)) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        throw posixError(errno, "eventfd");
    }
    thread_ = std::thread([this, threadName] { run(threadName); });
}

XcbEventThread::~XcbEventThread() {
    stopping_.store(true, std::memory_order_release);
    drain();
    if (thread_.joinable()) {
        thread_.join();
    }
    close(wakeFd_);
}

void XcbEventThread::drain() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(wakeFd_, &one, sizeof one);
}

void XcbEventThread::run(const char* threadName) {
    pthread_setname_np(pthread_self(), threadName);
    pollfd fds[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    while (!stopping_.load(std::memory_order_acquire)) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            onEvent_(*event);
            std::free(event);
        }
        if (xcb_connection_has_error(connection_)) {
            return;
        }
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto read = ::read(wakeFd_, &count, sizeof count);
        }
    }
}

} // namespace qv
