#pragma once

#include <cstdint>
#include <string>

#include <xcb/xcb.h>

namespace qv {

// Connects to `display` as the program's own code does: under its lock on the X authority look-up (libXau's
// one static buffer), so a test's connection never races one that the code under test opens on another
// thread. The caller checks xcb_connection_has_error and disconnects.
xcb_connection_t* connectToDisplay(const std::string& display);

// Whether the window manager lists `window` among its clients (the root's _NET_CLIENT_LIST), asked on the
// caller's connection `connection`.
bool listedAsClient(xcb_connection_t* connection, xcb_window_t window);

// What an X server (":N") shows and holds right now, asked on a connection of the caller's own. Each throws
// std::runtime_error when the display cannot be reached.

// Whether another client could take the pointer now: nobody holds a grab (the test lets go at once).
bool pointerIsFree(const std::string& display);

// The name of the cursor on screen (XFixes); empty for a cursor without a name.
std::string shownCursorName(const std::string& display);

// The window that has the keyboard focus (XCB_NONE or PointerRoot (1) when no window has).
std::uint32_t inputFocus(const std::string& display);

// Whether the window manager has taken in the top-level window that holds `window` (it or one of its
// ancestors is listed in the root's _NET_CLIENT_LIST): until then a click on it may reach the manager as one
// on the desktop.
bool managedByWindowManager(const std::string& display, std::uint32_t window);

// The innermost window the pointer is in (XCB_NONE when the pointer is on another screen).
std::uint32_t windowUnderPointer(const std::string& display);

// Presses and releases `button` where the pointer is, through XTest, and returns once the server has done
// both.
void fakeClick(const std::string& display, std::uint8_t button);

} // namespace qv
