#include "platform/desktop/RawInputListener.h"

#include "platform/base/Error.h"
#include "platform/base/XDisplayConnect.h"

#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xinput.h>

namespace qv {
namespace {

constexpr std::string_view kDomain = "RawInputListener";

Error listenerError(std::int64_t code, std::string description) {
    return Error(std::string(kDomain), code, std::move(description));
}

} // namespace

struct RawInputListener::Connection {
    xcb_connection_t* xcb = nullptr;
    xcb_key_symbols_t* symbols = nullptr;
    std::uint8_t xinputOpcode = 0;
    xcb_window_t root = XCB_NONE;

    /// A connection to `display` that offers XInput 2; throws qv::Error when there is none.
    static std::unique_ptr<Connection> open(const std::string& display);

    ~Connection() {
        if (symbols) {
            xcb_key_symbols_free(symbols);
        }
        if (xcb) {
            xcb_disconnect(xcb);
        }
    }
};

std::unique_ptr<RawInputListener::Connection> RawInputListener::Connection::open(const std::string& display) {
    auto connection = std::make_unique<Connection>();
    int screenNumber = 0;
    {
        std::lock_guard lock(xDisplayConnectMutex());
        connection->xcb = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
    }
    if (xcb_connection_has_error(connection->xcb)) {
        throw listenerError(1, "cannot connect to the X display");
    }
    const auto* extension = xcb_get_extension_data(connection->xcb, &xcb_input_id);
    if (!extension || !extension->present) {
        throw listenerError(2, "the X display has no XInput extension");
    }
    connection->xinputOpcode = extension->major_opcode;
    auto* version = xcb_input_xi_query_version_reply(
        connection->xcb, xcb_input_xi_query_version(connection->xcb, 2, 0), nullptr);
    const bool hasXi2 = version && version->major_version >= 2;
    std::free(version);
    if (!hasXi2) {
        throw listenerError(2, "the X display has no XInput 2");
    }

    const xcb_setup_t* setup = xcb_get_setup(connection->xcb);
    auto screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && screens.rem; ++i) {
        xcb_screen_next(&screens);
    }
    if (!screens.rem) {
        throw listenerError(1, "the X display has no such screen");
    }
    connection->root = screens.data->root;
    return connection;
}

bool RawInputListener::available(const std::string& display) {
    try {
        Connection::open(display);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::unique_ptr<RawInputListener> RawInputListener::open(const std::string& display, unsigned kinds,
                                                         Handler handler) {
    auto connection = Connection::open(display);
    std::uint32_t mask = 0;
    if (kinds & kKeys) {
        mask |= XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE;
    }
    if (kinds & kButtons) {
        mask |= XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE;
    }
    if (kinds & kMotion) {
        mask |= XCB_INPUT_XI_EVENT_MASK_RAW_MOTION;
    }
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t bits;
    } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, mask};
    auto* selectError = xcb_request_check(
        connection->xcb,
        xcb_input_xi_select_events_checked(connection->xcb, connection->root, 1, &selection.head));
    if (selectError) {
        std::free(selectError);
        throw listenerError(3, "the X display refused the raw input selection");
    }
    connection->symbols = xcb_key_symbols_alloc(connection->xcb);
    return std::unique_ptr<RawInputListener>(new RawInputListener(std::move(connection), std::move(handler)));
}

RawInputListener::RawInputListener(std::unique_ptr<Connection> connection, Handler handler)
    : connection_(std::move(connection)), handler_(std::move(handler)) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        throw posixError(errno, "eventfd");
    }
    thread_ = std::thread([this] { run(); });
}

RawInputListener::~RawInputListener() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(wakeFd_, &one, sizeof one);
    if (thread_.joinable()) {
        thread_.join();
    }
    close(wakeFd_);
}

void RawInputListener::run() {
    pthread_setname_np(pthread_self(), "qv.rawinput");
    xcb_connection_t* xcb = connection_->xcb;
    pollfd fds[2] = {{xcb_get_file_descriptor(xcb), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    while (true) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(xcb)) {
            const std::uint8_t type = event->response_type & 0x7f;
            if (type == XCB_MAPPING_NOTIFY) {
                xcb_refresh_keyboard_mapping(connection_->symbols,
                                             reinterpret_cast<xcb_mapping_notify_event_t*>(event));
            } else if (type == XCB_GE_GENERIC) {
                auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
                if (generic->extension == connection_->xinputOpcode) {
                    // Every raw event shares the layout of the raw key press event.
                    auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(event);
                    RawInputEvent out;
                    out.detail = raw->detail;
                    out.time = raw->time;
                    bool known = true;
                    switch (generic->event_type) {
                    case XCB_INPUT_RAW_KEY_PRESS:
                        out.kind = RawInputEvent::Kind::keyPress;
                        break;
                    case XCB_INPUT_RAW_KEY_RELEASE:
                        out.kind = RawInputEvent::Kind::keyRelease;
                        break;
                    case XCB_INPUT_RAW_BUTTON_PRESS:
                        out.kind = RawInputEvent::Kind::buttonPress;
                        break;
                    case XCB_INPUT_RAW_BUTTON_RELEASE:
                        out.kind = RawInputEvent::Kind::buttonRelease;
                        break;
                    case XCB_INPUT_RAW_MOTION:
                        out.kind = RawInputEvent::Kind::motion;
                        out.detail = 0;
                        break;
                    default:
                        known = false;
                    }
                    if (known && (out.kind == RawInputEvent::Kind::keyPress ||
                                  out.kind == RawInputEvent::Kind::keyRelease)) {
                        out.keysym = xcb_key_symbols_get_keysym(connection_->symbols,
                                                                static_cast<xcb_keycode_t>(raw->detail), 0);
                    }
                    if (known) {
                        handler_(out);
                    }
                }
            }
            std::free(event);
        }
        if (xcb_connection_has_error(xcb)) {
            connected_.store(false, std::memory_order_release);
            return;
        }
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (fds[1].revents & POLLIN) {
            return;
        }
    }
}

} // namespace qv
