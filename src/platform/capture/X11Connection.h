#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <xcb/xcb.h>

namespace qv {

/// Frees an xcb reply.
struct XcbFree {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T> using XcbReply = std::unique_ptr<T, XcbFree>;

/// The error domain of failures to reach the X display.
inline constexpr std::string_view kX11ErrorDomain = "X11";

/// One connection to an X display, with the helpers the capture code shares: interned atoms, property reads
/// and extension checks. Safe to use from one thread at a time (atom() from any).
class X11Connection {
public:
    /// Connects to `displayName` (":N"), or to $DISPLAY when empty; throws qv::Error (domain X11) when the
    /// display cannot be reached.
    explicit X11Connection(const std::string& displayName);
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    xcb_connection_t* get() const noexcept { return connection_; }
    const xcb_screen_t& screen() const noexcept { return *screen_; }
    xcb_window_t root() const noexcept { return screen_->root; }
    /// False once the connection broke (the server went away).
    bool isAlive() const noexcept { return xcb_connection_has_error(connection_) == 0; }

    xcb_atom_t atom(std::string_view name);

    /// A property's raw items (format 8, 16 or 32 as the reply has it), or none when absent.
    struct Property {
        xcb_atom_t type = XCB_ATOM_NONE;
        std::uint8_t format = 0;
        std::string bytes;
    };
    static std::optional<Property> property(xcb_get_property_reply_t* reply);
    xcb_get_property_cookie_t requestProperty(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                              std::uint32_t maxWords = 4096);
    std::optional<Property> readProperty(xcb_get_property_cookie_t cookie);
    /// Items of a format-32 property (CARDINAL, WINDOW, ATOM).
    static std::vector<std::uint32_t> words(const std::optional<Property>& property);

    /// Whether the server offers the extension (queried once per connection).
    bool hasExtension(const xcb_extension_t* extension);

    /// The X server's connection file descriptor, for poll().
    int fileDescriptor() const noexcept { return xcb_get_file_descriptor(connection_); }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    std::mutex atomsMutex_;
    std::unordered_map<std::string, xcb_atom_t> atoms_;
};

} // namespace qv
