#include "platform/desktop/XcbEventThread.h"

#include "platform/base/Error.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qv {

struct XcbEventThread::State {
    State(xcb_connection_t* connection, std::function<void(const xcb_generic_event_t&)> onEvent)
        : connection(connection), onEvent(std::move(onEvent)) {}
    ~State() {
        if (wakeFd >= 0) {
            close(wakeFd);
        }
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = write(wakeFd, &one, sizeof one);
    }

    xcb_connection_t* const connection;
    const std::function<void(const xcb_generic_event_t&)> onEvent;
    // Wakes the reader: to look at the queue, or (with `stopping`) to end.
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
};

XcbEventThread::XcbEventThread(xcb_connection_t* connection, const char* threadName,
                               std::function<void(const xcb_generic_event_t&)> onEvent)
    : state_(std::make_shared<State>(connection, std::move(onEvent))) {
    state_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->wakeFd < 0) {
        throw posixError(errno, "eventfd");
    }
    thread_ = std::thread([state = state_, threadName] { run(state, threadName); });
}

XcbEventThread::~XcbEventThread() {
    state_->stopping.store(true, std::memory_order_release);
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Destroyed from its own handler: the thread cannot wait for itself. It sees `stopping` as soon as
        // the handler returns and ends with its own share of the state.
        thread_.detach();
        return;
    }
    state_->wake();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void XcbEventThread::drain() {
    state_->wake();
}

void XcbEventThread::run(const std::shared_ptr<State>& state, const char* threadName) {
    pthread_setname_np(pthread_self(), threadName);
    xcb_connection_t* const connection = state->connection;
    pollfd fds[2] = {{xcb_get_file_descriptor(connection), POLLIN, 0}, {state->wakeFd, POLLIN, 0}};
    for (;;) {
        // Checked before each event: a handler may have destroyed the reader, and the owner its connection.
        while (!state->stopping.load(std::memory_order_acquire)) {
            xcb_generic_event_t* event = xcb_poll_for_event(connection);
            if (event == nullptr) {
                break;
            }
            state->onEvent(*event);
            std::free(event);
        }
        if (state->stopping.load(std::memory_order_acquire) || xcb_connection_has_error(connection)) {
            return;
        }
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto read = ::read(state->wakeFd, &count, sizeof count);
        }
    }
}

} // namespace qv
