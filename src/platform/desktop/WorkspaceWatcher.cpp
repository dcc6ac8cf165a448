/*
 * Watches one root-window property over a private X connection and calls back when it changes. The
 * factory connects, picks the screen, interns the atom and subscribes to property events before
 * the constructor starts the reader thread, so setup failures throw before any thread exists. From
 * then on events are consumed only on that thread, which filters them down to the one atom.
 */
#include "platform/desktop/WorkspaceWatcher.h"

#include "platform/base/Error.h"
#include "platform/base/XDisplayConnect.h"
#include "platform/desktop/XcbEventThread.h"

#include <cstdlib>
#include <cstring>

#include <xcb/xcb.h>

namespace qv {

struct WorkspaceWatcher::Connection {
    xcb_connection_t* xcb = nullptr;
    xcb_atom_t currentDesktop = XCB_ATOM_NONE;

    // Also runs when open() throws, so a failed connection object, which xcb still requires to be
    // disconnected, is released too.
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
    {
        std::lock_guard lock(xDisplayConnectMutex());
        connection->xcb = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
    }
    if (xcb_connection_has_error(connection->xcb)) {
        throw Error("WorkspaceWatcher", 1, "cannot connect to the X display");
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection->xcb));
    // Screens come as a list, so the default screen is reached by stepping: screenNumber 1 takes
    // one step. If the list runs out first, rem is 0 and the check below throws.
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
    // Requests are buffered, and the reader only polls for events, so an unflushed subscription
    // might never reach the server.
    xcb_flush(connection->xcb);
    return std::unique_ptr<WorkspaceWatcher>(
        new WorkspaceWatcher(std::move(connection), std::move(onChange)));
}

WorkspaceWatcher::WorkspaceWatcher(std::unique_ptr<Connection> connection, std::function<void()> onChange)
    : connection_(std::move(connection)) {
    const xcb_atom_t currentDesktop = connection_->currentDesktop;
    reader_ = std::make_unique<XcbEventThread>(
        connection_->xcb, "qv.workspaces",
        [currentDesktop, onChange = std::move(onChange)](const xcb_generic_event_t& event) {
            // The mask drops the top bit, which marks events sent by another client, so 0x9c also
            // matches type 0x1c (28, PropertyNotify).
            if ((event.response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                reinterpret_cast<const xcb_property_notify_event_t&>(event).atom == currentDesktop) {
                onChange();
            }
        });
}

WorkspaceWatcher::~WorkspaceWatcher() {
    reader_.reset(); // before the connection it reads
}

} // namespace qv
