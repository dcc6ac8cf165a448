/*
 * Creates an X window over a connection of its own and labels it with the process id of a sleeping
 * child, so that it does not appear to belong to the test process. Title, class, position and
 * decoration hints are all set before the window is mapped, so the window manager finds them when
 * it takes the window in. Later queries go over the same connection, which stays open until the
 * window manager has dropped the window.
 */
#include "ForeignWindow.h"

#include "ProcessHelpers.h"
#include "platform/base/Subprocess.h"
#include "support/XServerQueries.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Frees an xcb reply, which the library allocates with malloc, on every way out of the scope; a
// null reply is fine, as free ignores it.
template <class T> struct Freed {
    T* reply;
    ~Freed() { std::free(reply); }
};

} // namespace

// Returns without waiting for the window manager, so a caller that needs the window in place polls
// isManaged() first.
ForeignWindow::ForeignWindow(const std::string& display, Options options)
    : owner_(Subprocess::launch("/bin/sleep", {"600"})) {
    connection_ = connectToDisplay(display);
    if (xcb_connection_has_error(connection_)) {
        // Even a failed connection has to be disconnected to release it, and the destructor does
        // not run when the constructor throws.
        xcb_disconnect(connection_);
        throw std::runtime_error("ForeignWindow: cannot reach " + display);
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    root_ = screen->root;
    id_ = xcb_generate_id(connection_);
    const Rect& f = options.frame;
    const std::uint32_t background[] = {options.rgb};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, id_, root_, std::int16_t(f.origin.x),
                      std::int16_t(f.origin.y), std::uint16_t(f.size.width), std::uint16_t(f.size.height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, background);
    if (!options.tiles.empty()) {
        const int columns = std::max(1, options.columns);
        // Rounds up so that a partly filled last row still counts: 5 tiles in 2 columns give (5 +
        // 1) / 2 = 3 rows. Tile sizes round down, so a width of 301 gives two tiles of 150 and
        // leaves one pixel column in the background colour.
        const int rows = (int(options.tiles.size()) + columns - 1) / columns;
        const int width = int(f.size.width) / columns;
        const int height = int(f.size.height) / rows;
        for (std::size_t i = 0; i < options.tiles.size(); ++i) {
            const xcb_window_t tile = xcb_generate_id(connection_);
            const std::uint32_t colour[] = {options.tiles[i]};
            xcb_create_window(connection_, XCB_COPY_FROM_PARENT, tile, id_,
                              std::int16_t(int(i) % columns * width), std::int16_t(int(i) / columns * height),
                              std::uint16_t(width), std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                              screen->root_visual, XCB_CW_BACK_PIXEL, colour);
            xcb_map_window(connection_, tile);
        }
    }
    setText(XCB_ATOM_WM_NAME, XCB_ATOM_STRING, options.title);
    setText(atom("_NET_WM_NAME"), atom("UTF8_STRING"), options.title);
    // WM_CLASS holds two strings, instance and class, each ended by a null byte; the std::string
    // length counts both nulls, so setText sends them too.
    setText(XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, options.className + '\0' + options.className + '\0');
    const auto pid = static_cast<std::uint32_t>(owner_->pid());
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, id_, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32,
                        1, &pid);
    // The program's own position and size (USPosition | USSize), kept by the window manager.
    std::uint32_t hints[18] = {};
    hints[0] = 1 | 2;
    hints[1] = std::uint32_t(f.origin.x);
    hints[2] = std::uint32_t(f.origin.y);
    hints[3] = std::uint32_t(f.size.width);
    hints[4] = std::uint32_t(f.size.height);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    // No decorations (flags: decorations; decorations: none), so the client area is the whole frame.
    const std::uint32_t motif[5] = {2, 0, 0, 0, 0};
    const xcb_atom_t motifHints = atom("_MOTIF_WM_HINTS");
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, id_, motifHints, motifHints, 32, 5, motif);
    xcb_map_window(connection_, id_);
    xcb_flush(connection_);
}

ForeignWindow::~ForeignWindow() {
    xcb_destroy_window(connection_, id_);
    xcb_flush(connection_);
    // The connection stays open during this wait because isManaged() asks over it. After ten
    // seconds the teardown goes on regardless.
    test::waitUntil(10s, [this] { return !isManaged(); });
    xcb_disconnect(connection_);
    owner_->kill();
}

pid_t ForeignWindow::ownerPid() const {
    return owner_->pid();
}

// The geometry reply gives a position relative to the parent, which may be a window manager's
// frame, so only the size is taken from it; the window's own origin is translated to root
// coordinates for the position.
Rect ForeignWindow::frame() const {
    Freed<xcb_get_geometry_reply_t> geometry{
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, id_), nullptr)};
    Freed<xcb_translate_coordinates_reply_t> position{xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, id_, root_, 0, 0), nullptr)};
    if (!geometry.reply || !position.reply) {
        return Rect();
    }
    return Rect(position.reply->dst_x, position.reply->dst_y, geometry.reply->width, geometry.reply->height);
}

bool ForeignWindow::isManaged() const {
    return listedAsClient(connection_, id_);
}

// Passing 0 for only_if_exists makes the server create a name it does not know yet, so NONE comes
// back only when there is no reply.
xcb_atom_t ForeignWindow::atom(const char* name) const {
    Freed<xcb_intern_atom_reply_t> reply{xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, std::uint16_t(std::string_view(name).size()), name),
        nullptr)};
    return reply.reply ? reply.reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

void ForeignWindow::setText(xcb_atom_t property, xcb_atom_t type, const std::string& text) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, id_, property, type, 8,
                        std::uint32_t(text.size()), text.data());
}

} // namespace qv
