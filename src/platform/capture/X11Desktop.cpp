/*
 * Asks single questions of an X display, or sends it a single request, turning each failure into
 * false or an empty optional instead of an exception. The free functions open a connection, wait
 * for what they need and close it again on return. PointerLocator keeps its connection between
 * calls, since it is meant to be asked repeatedly, and guards it with a mutex. Coordinates are the
 * server's pixels, not divided by any scale.
 */
#include "platform/capture/X11Desktop.h"

#include <algorithm>
#include <exception>

#include "platform/capture/X11Connection.h"

namespace qv::X11Desktop {

bool displayReachable(const std::string& display) {
    try {
        X11Connection connection(display);
        return connection.isAlive();
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<bool> windowFullScreen(const std::string& display, std::uint32_t windowID) {
    try {
        X11Connection x11(display);
        const auto state =
            x11.readProperty(x11.requestProperty(windowID, x11.atom("_NET_WM_STATE"), XCB_ATOM_ATOM));
        if (!state) {
            // A managed window without the property simply has no state set.
            XcbReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
                x11.get(), xcb_get_window_attributes(x11.get(), windowID), nullptr));
            // No reply means the window is gone, which must stay distinct from a window that is
            // merely not full screen.
            return attributes ? std::optional<bool>(false) : std::nullopt;
        }
        const std::vector<std::uint32_t> atoms = X11Connection::words(state);
        const xcb_atom_t fullScreen = x11.atom("_NET_WM_STATE_FULLSCREEN");
        return std::find(atoms.begin(), atoms.end(), fullScreen) != atoms.end();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Rect> workArea(const std::string& display) {
    try {
        X11Connection x11(display);
        const auto area = X11Connection::words(
            x11.readProperty(x11.requestProperty(x11.root(), x11.atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL)));
        // The property holds x, y, width and height for each desktop in turn, so the first four
        // words are the first desktop's. An x of 4294965376 becomes -1920 through the signed cast
        // below.
        if (area.size() < 4) {
            return std::nullopt;
        }
        // The origin is signed: a work area may start left of or above the first screen.
        return Rect{static_cast<double>(static_cast<std::int32_t>(area[0])),
                    static_cast<double>(static_cast<std::int32_t>(area[1])), static_cast<double>(area[2]),
                    static_cast<double>(area[3])};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool activateWindow(const std::string& display, std::uint32_t windowID) {
    try {
        X11Connection x11(display);
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = windowID;
        message.type = x11.atom("_NET_ACTIVE_WINDOW");
        message.data.data32[0] =
            2; // source: a pager, which window managers obey without focus-stealing checks
        message.data.data32[1] = XCB_CURRENT_TIME;
        // The message names the target window but goes to the root, where the window manager
        // listens with these two masks.
        xcb_send_event(x11.get(), 0, x11.root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
        // xcb only buffers the event, so it must be written out before the connection closes on
        // return. True means the connection still works, not that the window manager obeyed.
        xcb_flush(x11.get());
        return x11.isAlive();
    } catch (const std::exception&) {
        return false;
    }
}

PointerLocator::PointerLocator(std::string display) : display_(std::move(display)) {}

PointerLocator::~PointerLocator() = default;

std::optional<Point> PointerLocator::location() {
    std::lock_guard lock(mutex_);
    try {
        if (!connection_ || !connection_->isAlive()) {
            // If connecting throws, the old pointer stays as it was and the next call tries again.
            connection_ = std::make_unique<X11Connection>(display_);
        }
        XcbReply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(
            connection_->get(), xcb_query_pointer(connection_->get(), connection_->root()), nullptr));
        if (!reply) {
            return std::nullopt;
        }
        return Point{double(reply->root_x), double(reply->root_y)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace qv::X11Desktop
