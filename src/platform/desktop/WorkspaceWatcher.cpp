#include "platform/desktop/WorkspaceWatcher.h"

#include "platform/base/Error.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <xcb/xcb.h>

namespace qv {

struct WorkspaceWatcher::Connection {
    xcb_connection_t* xcb = nullptr;
    xcb_atom_t currentDesktop = XCB_ATOM_NONE;

    ~Connection() {
        if (xcb) {
            xcb_disconnect(xcb);
        }
    }
};

std::unique_ptr<WorkspaceWatcher> WorkspaceWatcher::open(const std::string& display,
                                                         std::function<void()> onChange) {
    auto connection = std::make_unique<Connection>();
    int screenNumber = 0;
    connection->xcb = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
    if (xcb_connection_has_error(connection->xcb)) {
        throw Error("WorkspaceWatcher", 1, "cannot connect to the X display");
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection->xcb));
    for (int i = 0; i < screenNumber && screens.rem; ++i) {
        xcb_screen_next(&screens);
    }
    if (!screens.rem) {
        throw Error("WorkspaceWatcher", 1, "the X display has no such screen");
    }
    constexpr const char* kName = "_NET_CURRENT_DESKTOP";
    auto* atom = xcb_intern_atom_reply(
        connection->xcb, xcb_intern_atom(connection->xcb, 0, std::strlen(kName), kName), nullptr);
    connection->currentDesktop = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(atom);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection->xcb, screens.data->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection->xcb);
    return std::unique_ptr<WorkspaceWatcher>(
        new WorkspaceWatcher(std::move(connection), std::move(onChange)));
}

WorkspaceWatcher::WorkspaceWatcher(std::unique_ptr<Connection> connection, std::function<void()> onChange)
    : connection_(std::move(connection)), onChange_(std::move(onChange)) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        throw posixError(errno, "eventfd");
    }
    thread_ = std::thread([this] { run(); });
}

WorkspaceWatcher::~WorkspaceWatcher() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(wakeFd_, &one, sizeof one);
    if (thread_.joinable()) {
        thread_.join();
    }
    close(wakeFd_);
}

void WorkspaceWatcher::run() {
    pthread_setname_np(pthread_self(), "qv.workspaces");
    xcb_connection_t* xcb = connection_->xcb;
    pollfd fds[2] = {{xcb_get_file_descriptor(xcb), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    while (true) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(xcb)) {
            const bool changed =
                (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == connection_->currentDesktop;
            std::free(event);
            if (changed) {
                onChange_();
            }
        }
        if (xcb_connection_has_error(xcb) || (poll(fds, 2, -1) < 0 && errno != EINTR) ||
            (fds[1].revents & POLLIN)) {
            return;
        }
    }
}

} // namespace qv
