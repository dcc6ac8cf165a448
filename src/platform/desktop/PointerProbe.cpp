#include "platform/desktop/PointerProbe.h"

#include "platform/base/Error.h"
#include "platform/base/XDisplayConnect.h"

#include <algorithm>
#include <cstdlib>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

namespace qv {

struct PointerProbe::Connection {
    xcb_connection_t* xcb = nullptr;
    xcb_window_t root = XCB_NONE;
    bool hasXFixes = false;
    bool owned = true;

    ~Connection() {
        if (xcb && owned) {
            xcb_disconnect(xcb);
        }
    }
};

std::unique_ptr<PointerProbe> PointerProbe::open(const std::string& display) {
    auto connection = std::make_unique<Connection>();
    int screenNumber = 0;
    {
        std::lock_guard lock(xDisplayConnectMutex());
        connection->xcb = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
    }
    if (xcb_connection_has_error(connection->xcb)) {
        throw Error("PointerProbe", 1, "cannot connect to the X display");
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection->xcb));
    for (int i = 0; i < screenNumber && screens.rem; ++i) {
        xcb_screen_next(&screens);
    }
    if (!screens.rem) {
        throw Error("PointerProbe", 1, "the X display has no such screen");
    }
    connection->root = screens.data->root;
    const auto* extension = xcb_get_extension_data(connection->xcb, &xcb_xfixes_id);
    if (extension && extension->present) {
        // The cursor requests need the client to announce a version first.
        auto* version = xcb_xfixes_query_version_reply(
            connection->xcb, xcb_xfixes_query_version(connection->xcb, 4, 0), nullptr);
        connection->hasXFixes = version && version->major_version >= 2;
        std::free(version);
    }
    return std::unique_ptr<PointerProbe>(new PointerProbe(std::move(connection)));
}

std::unique_ptr<PointerProbe> PointerProbe::onConnection(xcb_connection_t* xcb) {
    auto connection = std::make_unique<Connection>();
    connection->xcb = xcb;
    connection->owned = false;
    connection->root = xcb_setup_roots_iterator(xcb_get_setup(xcb)).data->root;
    return std::unique_ptr<PointerProbe>(new PointerProbe(std::move(connection)));
}

PointerProbe::PointerProbe(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

PointerProbe::~PointerProbe() = default;

std::optional<PointerProbe::PointerState> PointerProbe::pointer() {
    std::lock_guard lock(mutex_);
    auto* reply = xcb_query_pointer_reply(connection_->xcb,
                                          xcb_query_pointer(connection_->xcb, connection_->root), nullptr);
    if (!reply) {
        return std::nullopt;
    }
    PointerState state;
    state.location = {static_cast<double>(reply->root_x), static_cast<double>(reply->root_y)};
    state.leftButtonDown = (reply->mask & XCB_BUTTON_MASK_1) != 0;
    state.rightButtonDown = (reply->mask & XCB_BUTTON_MASK_3) != 0;
    std::free(reply);
    return state;
}

std::optional<std::string> PointerProbe::cursorName() {
    std::lock_guard lock(mutex_);
    if (!connection_->hasXFixes) {
        return std::nullopt;
    }
    auto* reply = xcb_xfixes_get_cursor_image_and_name_reply(
        connection_->xcb, xcb_xfixes_get_cursor_image_and_name(connection_->xcb), nullptr);
    if (!reply) {
        return std::nullopt;
    }
    std::string name(xcb_xfixes_get_cursor_image_and_name_name(reply),
                     static_cast<std::size_t>(xcb_xfixes_get_cursor_image_and_name_name_length(reply)));
    std::free(reply);
    return name;
}

bool PointerProbe::pointerIsWithin(const std::vector<std::uint32_t>& windows) {
    std::lock_guard lock(mutex_);
    xcb_connection_t* xcb = connection_->xcb;
    const xcb_window_t root = connection_->root;
    xcb_window_t deepest = root;
    for (xcb_window_t window = root; window != XCB_NONE;) {
        auto* reply = xcb_query_pointer_reply(xcb, xcb_query_pointer(xcb, window), nullptr);
        if (!reply) {
            break;
        }
        deepest = window;
        window = reply->child;
        std::free(reply);
    }
    for (xcb_window_t window = deepest; window != XCB_NONE && window != root;) {
        if (std::find(windows.begin(), windows.end(), window) != windows.end()) {
            return true;
        }
        auto* tree = xcb_query_tree_reply(xcb, xcb_query_tree(xcb, window), nullptr);
        if (!tree) {
            break;
        }
        window = tree->parent;
        std::free(tree);
    }
    return false;
}

} // namespace qv
