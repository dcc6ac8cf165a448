#pragma once

#include "platform/base/Geometry.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace qv {

/// Reads where the pointer of an X display is, which buttons are held and which cursor it shows. Only reads:
/// it grabs and changes nothing. Thread-safe (one query at a time).
class PointerProbe {
public:
    struct PointerState {
        /// In the desktop's global coordinates (the root window's: origin top-left).
        Point location;
        bool leftButtonDown = false;
        bool rightButtonDown = false;
    };

    /// Connects to `display` (empty: $DISPLAY). Throws qv::Error (domain "PointerProbe") when the display
    /// cannot be reached.
    static std::unique_ptr<PointerProbe> open(const std::string& display);
    /// Reads through `connection`, which the caller made and keeps open for the probe's life (the
    /// application's own, so answers come in order with its other requests). It asks the connection's first
    /// screen and announces no extension on it, so it reads no cursor names.
    static std::unique_ptr<PointerProbe> onConnection(xcb_connection_t* connection);
    ~PointerProbe();
    PointerProbe(const PointerProbe&) = delete;
    PointerProbe& operator=(const PointerProbe&) = delete;

    /// Nothing when the query fails (the display went away).
    std::optional<PointerState> pointer();
    /// The name the current cursor was loaded under from the cursor theme ("left_ptr", "xterm", "hand2",
    /// ...); empty for a cursor made without a name; nothing when it cannot be read (no XFixes).
    std::optional<std::string> cursorName();
    /// Whether the deepest window under the pointer is one of `windows` or lies inside one (a window
    /// manager's frame lies around a window, not inside it). False when the query fails.
    bool pointerIsWithin(const std::vector<std::uint32_t>& windows);

private:
    struct Connection;
    explicit PointerProbe(std::unique_ptr<Connection> connection);

    std::mutex mutex_;
    std::unique_ptr<Connection> connection_;
};

} // namespace qv
