/*
 * Asks the X window manager to drop windows from the taskbar and pager, or list them again, with
 * one state message per window. No answer is awaited, so true means the request was sent, not that
 * it was honoured.
 */
#include "platform/ui/TaskbarEntry.h"

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace qv {
namespace {

// Waits for the server's reply, so each call costs a round trip; a failed request gives
// XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return value;
}

} // namespace

bool setTaskbarEntryHidden(QWidget* window, bool hidden) {
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // Without the created check, winId() below would make a native window as a side effect.
    if (!x11 || !window || !window->isWindow() || !window->testAttribute(Qt::WA_WState_Created)) {
        return false;
    }
    xcb_connection_t* connection = x11->connection();
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    // The window manager's state request: remove (0) or add (1) two states at once.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(window->winId());
    message.type = atom(connection, "_NET_WM_STATE");
    message.data.data32[0] = hidden ? 1 : 0;
    message.data.data32[1] = atom(connection, "_NET_WM_STATE_SKIP_TASKBAR");
    message.data.data32[2] = atom(connection, "_NET_WM_STATE_SKIP_PAGER");
    message.data.data32[3] = 1; // a normal application
    // Goes to the root window, where the window manager listens with these masks.
    xcb_send_event(connection, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
    return true;
}

void setTaskbarEntriesHidden(bool hidden) {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // A window hidden now gets no request, so one shown later needs another call.
        if (window->isVisible()) {
            setTaskbarEntryHidden(window, hidden);
        }
    }
}

} // namespace qv
