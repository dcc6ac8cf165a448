#include "platform/desktop/PointerGrab.h"

#include "platform/base/Error.h"
#include "platform/base/XDisplayConnect.h"
#include "platform/desktop/XcbEventThread.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

namespace qv {
namespace {

constexpr std::string_view kDomain = "PointerGrab";
constexpr std::string_view kInitialCursor = "crosshair";
constexpr std::uint16_t kEventMask =
    XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION;

// Glyphs of the X core cursor font that the program shows, by their standard names. Each cursor's mask is the
// glyph after it.
std::optional<std::uint16_t> cursorGlyph(std::string_view name) {
    static const std::map<std::string_view, std::uint16_t> glyphs = {
        {"X_cursor", 0},
        {"arrow", 2},
        {"bottom_left_corner", 12},
        {"bottom_right_corner", 14},
        {"bottom_side", 16},
        {"crosshair", 34},
        {"fleur", 52},
        {"hand2", 60},
        {"left_ptr", 68},
        {"left_side", 70},
        {"right_side", 96},
        {"sb_h_double_arrow", 108},
        {"sb_v_double_arrow", 116},
        {"top_left_corner", 134},
        {"top_right_corner", 136},
        {"top_side", 138},
    };
    auto found = glyphs.find(name);
    return found == glyphs.end() ? std::nullopt : std::optional<std::uint16_t>(found->second);
}

// The grabs alive in the process and the pauses under way (see PointerGrab::Pause).
struct Registry {
    std::mutex mutex;
    std::set<PointerGrab*> grabs;
    int pauses = 0;
};

Registry& registry() {
    static Registry* shared = new Registry; // never destroyed: grabs may end during the program's exit
    return *shared;
}

Error grabError(std::int64_t code, std::string description) {
    return Error(std::string(kDomain), code, std::move(description));
}

const char* grabStatusText(std::uint8_t status) {
    switch (status) {
    case XCB_GRAB_STATUS_ALREADY_GRABBED:
        return "another client holds the pointer";
    case XCB_GRAB_STATUS_INVALID_TIME:
        return "the grab time is invalid";
    case XCB_GRAB_STATUS_NOT_VIEWABLE:
        return "the root window is not viewable";
    case XCB_GRAB_STATUS_FROZEN:
        return "the pointer is frozen by another grab";
    default:
        return "the grab was refused";
    }
}

} // namespace

struct PointerGrab::Connection {
    xcb_connection_t* xcb = nullptr;
    xcb_window_t root = XCB_NONE;
    // The cursors made so far, by name, and the one shown.
    std::map<std::string, xcb_cursor_t, std::less<>> cursors;
    std::string shown;
    bool hasXFixes = false;
    bool grabbed = false;

    // The font cursor `name`, made once. It carries its name (XFixes), which is how others read what shows.
    xcb_cursor_t cursorNamed(std::string_view name) {
        if (auto made = cursors.find(name); made != cursors.end()) {
            return made->second;
        }
        const std::optional<std::uint16_t> glyph = cursorGlyph(name);
        if (!glyph) {
            return XCB_NONE;
        }
        const xcb_font_t font = xcb_generate_id(xcb);
        xcb_open_font(xcb, font, 6, "cursor");
        const xcb_cursor_t cursor = xcb_generate_id(xcb);
        xcb_create_glyph_cursor(xcb, cursor, font, font, *glyph, std::uint16_t(*glyph + 1), 0, 0, 0, 0xffff,
                                0xffff, 0xffff);
        xcb_close_font(xcb, font);
        if (hasXFixes) {
            xcb_xfixes_set_cursor_name(xcb, cursor, std::uint16_t(name.size()), name.data());
        }
        cursors.emplace(std::string(name), cursor);
        return cursor;
    }

    ~Connection() {
        if (!xcb) {
            return;
        }
        if (grabbed) {
            xcb_ungrab_pointer(xcb, XCB_CURRENT_TIME);
        }
        for (const auto& [name, cursor] : cursors) {
            xcb_free_cursor(xcb, cursor);
        }
        // The round trip makes sure the server has released the grab before the owner goes on.
        free(xcb_get_input_focus_reply(xcb, xcb_get_input_focus(xcb), nullptr));
        xcb_disconnect(xcb);
    }
};

std::unique_ptr<PointerGrab> PointerGrab::acquire(const std::string& display, Handler handler) {
    auto connection = std::make_unique<Connection>();
    int screenNumber = 0;
    {
        std::lock_guard lock(xDisplayConnectMutex());
        connection->xcb = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
    }
    if (xcb_connection_has_error(connection->xcb)) {
        throw grabError(1, "cannot connect to the X display");
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection->xcb));
    for (int i = 0; i < screenNumber && screens.rem; ++i) {
        xcb_screen_next(&screens);
    }
    if (!screens.rem) {
        throw grabError(1, "the X display has no such screen");
    }
    xcb_connection_t* xcb = connection->xcb;
    connection->root = screens.data->root;

    // XFixes names the cursors; without it they show all the same.
    if (auto* xfixes = xcb_xfixes_query_version_reply(xcb, xcb_xfixes_query_version(xcb, 2, 0), nullptr)) {
        connection->hasXFixes = xfixes->major_version >= 2;
        std::free(xfixes);
    }
    const xcb_cursor_t cursor = connection->cursorNamed(kInitialCursor);
    connection->shown = kInitialCursor;

    Registry& live = registry();
    std::lock_guard paused(live.mutex);
    if (live.pauses > 0) {
        auto grab = std::unique_ptr<PointerGrab>(new PointerGrab(std::move(connection), std::move(handler)));
        live.grabs.insert(grab.get());
        return grab;
    }
    auto* reply =
        xcb_grab_pointer_reply(xcb,
                               xcb_grab_pointer(xcb, 0, connection->root, kEventMask, XCB_GRAB_MODE_ASYNC,
                                                XCB_GRAB_MODE_ASYNC, XCB_NONE, cursor, XCB_CURRENT_TIME),
                               nullptr);
    if (!reply) {
        throw grabError(2, "the X display did not answer the pointer grab");
    }
    const std::uint8_t status = reply->status;
    std::free(reply);
    if (status != XCB_GRAB_STATUS_SUCCESS) {
        throw grabError(3, grabStatusText(status));
    }
    connection->grabbed = true;
    auto grab = std::unique_ptr<PointerGrab>(new PointerGrab(std::move(connection), std::move(handler)));
    live.grabs.insert(grab.get());
    return grab;
}

void PointerGrab::letGo() {
    std::lock_guard lock(mutex_);
    Connection& connection = *connection_;
    if (!connection.grabbed) {
        return;
    }
    xcb_ungrab_pointer(connection.xcb, XCB_CURRENT_TIME);
    // The round trip makes sure the server has let go when the pause begins.
    std::free(xcb_get_input_focus_reply(connection.xcb, xcb_get_input_focus(connection.xcb), nullptr));
    connection.grabbed = false;
    reader_->drain();
}

void PointerGrab::takeAgain() {
    std::lock_guard lock(mutex_);
    Connection& connection = *connection_;
    if (connection.grabbed) {
        return;
    }
    auto* reply =
        xcb_grab_pointer_reply(connection.xcb,
                               xcb_grab_pointer(connection.xcb, 0, connection.root, kEventMask,
                                                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE,
                                                connection.cursorNamed(connection.shown), XCB_CURRENT_TIME),
                               nullptr);
    // Refused when another client took the pointer meanwhile: the grab stays without it.
    connection.grabbed = reply != nullptr && reply->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(reply);
    reader_->drain();
}

PointerGrab::Pause::Pause() {
    Registry& live = registry();
    std::lock_guard lock(live.mutex);
    if (live.pauses++ == 0) {
        for (PointerGrab* grab : live.grabs) {
            grab->letGo();
        }
    }
}

PointerGrab::Pause::~Pause() {
    Registry& live = registry();
    std::lock_guard lock(live.mutex);
    if (--live.pauses == 0) {
        for (PointerGrab* grab : live.grabs) {
            grab->takeAgain();
        }
    }
}

namespace {

// The grab's X events as pointer events.
void translate(const xcb_generic_event_t& event, const PointerGrab::Handler& handler) {
    const std::uint8_t type = event.response_type & 0x7f;
    GrabbedPointerEvent out;
    if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
        const auto& button = reinterpret_cast<const xcb_button_press_event_t&>(event);
        const bool press = type == XCB_BUTTON_PRESS;
        out.kind = press ? GrabbedPointerEvent::Kind::buttonPress : GrabbedPointerEvent::Kind::buttonRelease;
        out.button = button.detail;
        out.location = {double(button.root_x), double(button.root_y)};
        // The state is the one before this event.
        out.leftButtonDown = button.detail == 1 ? press : (button.state & XCB_BUTTON_MASK_1) != 0;
    } else if (type == XCB_MOTION_NOTIFY) {
        const auto& motion = reinterpret_cast<const xcb_motion_notify_event_t&>(event);
        out.kind = GrabbedPointerEvent::Kind::motion;
        out.location = {double(motion.root_x), double(motion.root_y)};
        out.leftButtonDown = (motion.state & XCB_BUTTON_MASK_1) != 0;
    } else {
        return;
    }
    handler(out);
}

} // namespace

PointerGrab::PointerGrab(std::unique_ptr<Connection> connection, Handler handler)
    : connection_(std::move(connection)) {
    reader_ = std::make_unique<XcbEventThread>(
        connection_->xcb, "qv.pointergrab",
        [handler = std::move(handler)](const xcb_generic_event_t& event) { translate(event, handler); });
}

bool PointerGrab::setCursor(const std::string& name) {
    std::lock_guard lock(mutex_);
    Connection& connection = *connection_;
    if (connection.shown == name) {
        return true;
    }
    const xcb_cursor_t cursor = connection.cursorNamed(name);
    if (cursor == XCB_NONE) {
        return false;
    }
    xcb_change_active_pointer_grab(connection.xcb, cursor, XCB_CURRENT_TIME, kEventMask);
    // The round trip makes the change shown when this returns.
    std::free(xcb_get_input_focus_reply(connection.xcb, xcb_get_input_focus(connection.xcb), nullptr));
    connection.shown = name;
    // Waiting for the reply may have read the grab's events into xcb's queue, behind the reader's back.
    reader_->drain();
    return true;
}

std::string PointerGrab::cursor() const {
    std::lock_guard lock(mutex_);
    return connection_->shown;
}

PointerGrab::~PointerGrab() {
    {
        Registry& live = registry();
        std::lock_guard lock(live.mutex);
        live.grabs.erase(this);
    }
    reader_.reset();
    connection_.reset(); // releases the grab
}

} // namespace qv
