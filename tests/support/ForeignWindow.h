#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include "platform/base/Geometry.h"

namespace qv {

class Subprocess;

/// A top-level window of another program on an X display: made through an X connection of its own and claimed
/// (_NET_WM_PID) by a child process that stands in for its owner, so the program under test sees it as
/// another process's window. It asks the window manager for no decorations and for its own position, so its
/// client area is where it was asked to be. Painted by the server alone: a solid colour, or `tiles` side by
/// side (a grid of `columns` equal child windows, row by row), a pattern a recording can be checked against.
class ForeignWindow {
public:
    struct Options {
        Rect frame;
        std::string title = "Other";
        std::string className = "Other";
        std::uint32_t rgb = 0xFFFFFF;
        std::vector<std::uint32_t> tiles;
        int columns = 2;
    };

    ForeignWindow(const std::string& display, Options options);
    /// Returns once the window manager has let the window go: a later connection may get the same id.
    ~ForeignWindow();
    ForeignWindow(const ForeignWindow&) = delete;
    ForeignWindow& operator=(const ForeignWindow&) = delete;

    xcb_window_t id() const { return id_; }
    pid_t ownerPid() const;
    /// Where the client area is on the screen now (the zero rectangle when the server does not say).
    Rect frame() const;
    /// Whether the window manager has taken the window in (listed in _NET_CLIENT_LIST).
    bool isManaged() const;

private:
    xcb_atom_t atom(const char* name) const;
    void setText(xcb_atom_t property, xcb_atom_t type, const std::string& text);

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
    xcb_window_t id_ = XCB_NONE;
    std::unique_ptr<Subprocess> owner_;
};

} // namespace qv
