/*
 * Asks an X server about its pointer, cursor, focus and windows, and fakes clicks on it. The
 * functions that take a display name open a connection for the one call and close it on return, so
 * they keep no state between calls. Requests that have a reply are waited for on the spot; those
 * without one are followed by a round trip before the connection closes.
 */
#include "support/XServerQueries.h"

#include "platform/base/XDisplayConnect.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

namespace qv {
namespace {

// Owns one connection and the root window of its first screen.
struct Connection {
    explicit Connection(const std::string& display) {
        xcb = connectToDisplay(display);
        if (xcb_connection_has_error(xcb)) {
            // xcb_connect returns an object even when it fails, and that must be released too. The
            // destructor does not run for a constructor that throws, so it happens here.
            xcb_disconnect(xcb);
            throw std::runtime_error("cannot connect to X display " + display);
        }
        root = xcb_setup_roots_iterator(xcb_get_setup(xcb)).data->root;
    }
    ~Connection() { xcb_disconnect(xcb); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The server handles one client's requests in order, so the reply to this cheap query shows
    // that the earlier ones have been processed.
    void sync() { std::free(xcb_get_input_focus_reply(xcb, xcb_get_input_focus(xcb), nullptr)); }

    xcb_connection_t* xcb = nullptr;
    xcb_window_t root = XCB_NONE;
};

// xcb hands out replies allocated with malloc, and the caller must free them; a null reply is fine
// here.
template <class T> using Reply = std::unique_ptr<T, decltype(&std::free)>;

} // namespace

xcb_connection_t* connectToDisplay(const std::string& display) {
    std::lock_guard lock(xDisplayConnectMutex());
    return xcb_connect(display.c_str(), nullptr);
}

// Finds out by trying: the server refuses the grab while another client holds one.
bool pointerIsFree(const std::string& display) {
    Connection c(display);
    Reply<xcb_grab_pointer_reply_t> reply(
        xcb_grab_pointer_reply(c.xcb,
                               xcb_grab_pointer(c.xcb, 0, c.root, XCB_EVENT_MASK_BUTTON_PRESS,
                                                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                                                XCB_CURRENT_TIME),
                               nullptr),
        &std::free);
    const bool free = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
    if (free) {
        xcb_ungrab_pointer(c.xcb, XCB_CURRENT_TIME);
        // Makes sure the grab is gone before the caller acts on the answer.
        c.sync();
    }
    return free;
}

std::string shownCursorName(const std::string& display) {
    Connection c(display);
    // XFixes expects a client to negotiate the version before other requests, and cursor names
    // need version 2.
    Reply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c.xcb, xcb_xfixes_query_version(c.xcb, 2, 0), nullptr), &std::free);
    if (!version) {
        throw std::runtime_error("no XFixes on " + display);
    }
    Reply<xcb_xfixes_get_cursor_image_and_name_reply_t> reply(
        xcb_xfixes_get_cursor_image_and_name_reply(c.xcb, xcb_xfixes_get_cursor_image_and_name(c.xcb),
                                                   nullptr),
        &std::free);
    if (!reply) {
        throw std::runtime_error("no cursor image from " + display);
    }
    // The name in the reply is not null-terminated, so its length has to be passed along.
    return std::string(xcb_xfixes_get_cursor_image_and_name_name(reply.get()),
                       std::size_t(xcb_xfixes_get_cursor_image_and_name_name_length(reply.get())));
}

std::uint32_t inputFocus(const std::string& display) {
    Connection c(display);
    Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(c.xcb, xcb_get_input_focus(c.xcb), nullptr), &std::free);
    if (!reply) {
        throw std::runtime_error("no input focus from " + display);
    }
    return reply->focus;
}

bool listedAsClient(xcb_connection_t* connection, xcb_window_t window) {
    const char name[] = "_NET_CLIENT_LIST";
    // The length leaves out the closing null: 16 characters. The 0 asks the server to create the
    // atom if it is unknown, in which case the property is simply absent below.
    Reply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr),
        &std::free);
    if (!atom) {
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    Reply<xcb_get_property_reply_t> list(
        xcb_get_property_reply(connection,
                               xcb_get_property(connection, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1 << 16),
                               nullptr),
        &std::free);
    // An absent property comes back with format 0, so this also covers a root without a client
    // list.
    if (!list || list->format != 32) {
        return false;
    }
    const auto* clients = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
    // The length is in bytes and a window id takes four: 12 bytes are three windows.
    const int count = xcb_get_property_value_length(list.get()) / 4;
    return std::find(clients, clients + count, window) != clients + count;
}

// Climbs from the window towards the root, testing each step. A window destroyed on the way gives
// no tree reply and counts as not managed.
bool managedByWindowManager(const std::string& display, std::uint32_t window) {
    Connection c(display);
    while (window != XCB_NONE && window != c.root) {
        if (listedAsClient(c.xcb, window)) {
            return true;
        }
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(c.xcb, xcb_query_tree(c.xcb, window), nullptr), &std::free);
        if (!tree) {
            return false;
        }
        window = tree->parent;
    }
    return false;
}

// Descends from the root: each reply names the child that holds the pointer, and the window
// without such a child is the innermost.
std::uint32_t windowUnderPointer(const std::string& display) {
    Connection c(display);
    xcb_window_t window = c.root;
    for (;;) {
        Reply<xcb_query_pointer_reply_t> reply(
            xcb_query_pointer_reply(c.xcb, xcb_query_pointer(c.xcb, window), nullptr), &std::free);
        if (!reply || !reply->same_screen) {
            return XCB_NONE;
        }
        if (reply->child == XCB_NONE) {
            return window;
        }
        window = reply->child;
    }
}

void fakeClick(const std::string& display, std::uint8_t button) {
    Connection c(display);
    xcb_test_fake_input(c.xcb, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c.xcb, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    c.sync();
}

} // namespace qv
