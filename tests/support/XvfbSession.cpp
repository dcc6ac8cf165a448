#include "XvfbSession.h"

#include "ProcessHelpers.h"
#include "platform/base/Subprocess.h"
#include "support/XServerQueries.h"

#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

bool displayAnswers(const std::string& display) {
    xcb_connection_t* connection = connectToDisplay(display);
    const bool ok = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return ok;
}

// True once the window manager is ready to manage windows: it has announced itself on the root window
// (_NET_SUPPORTING_WM_CHECK) and published its work area, which openbox does only at the end of its start-up.
// A window mapped between the two is never managed.
bool windowManagerAnnounced(const std::string& display) {
    xcb_connection_t* connection = connectToDisplay(display);
    bool announced = xcb_connection_has_error(connection) == 0;
    for (const std::string name : {"_NET_SUPPORTING_WM_CHECK", "_NET_WORKAREA"}) {
        if (!announced) {
            break;
        }
        auto* atom = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.c_str()),
            nullptr);
        announced = atom && atom->atom != XCB_ATOM_NONE;
        if (announced) {
            xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
            auto* property = xcb_get_property_reply(
                connection, xcb_get_property(connection, 0, root, atom->atom, XCB_ATOM_ANY, 0, 1), nullptr);
            announced = property && xcb_get_property_value_length(property) > 0;
            free(property);
        }
        free(atom);
    }
    xcb_disconnect(connection);
    return announced;
}

// True once the window manager manages a window mapped now: a probe window shows up in _NET_CLIENT_LIST.
// openbox announces itself before it is ready, and a window mapped in between is never managed, so a probe
// that is not managed within a moment is destroyed and the next attempt makes a new one.
bool windowManagerManages(const std::string& display) {
    xcb_connection_t* connection = connectToDisplay(display);
    bool managed = false;
    if (xcb_connection_has_error(connection) == 0) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        const xcb_window_t probe = xcb_generate_id(connection);
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(connection, probe);
        xcb_flush(connection);
        auto listed = [&] {
            return listedAsClient(connection, probe);
        };
        managed = test::waitUntil(500ms, listed);
        xcb_destroy_window(connection, probe);
        xcb_flush(connection);
        // Gone from the list before the next client may be given the same window id.
        managed = managed && test::waitUntil(2s, [&] { return !listed(); });
    }
    xcb_disconnect(connection);
    return managed;
}

// The first key a test fakes switches the server's keyboard from Xvfb's own to the XTest device, and the
// keymap switch that comes with it makes every client reload its key grabs: openbox's alt+F4 is ungrabbed
// for a moment then, and a key pressed in that moment reaches the focused window instead. One key pressed
// and released here makes the switch before any client of the test connects; waiting for the MappingNotify
// it sends puts it ahead of whatever the test asks of the server next.
void switchToTheFakeKeyboard(const std::string& display) {
    xcb_connection_t* connection = connectToDisplay(display);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return;
    }
    const xcb_setup_t* setup = xcb_get_setup(connection);
    auto* mapping = xcb_get_keyboard_mapping_reply(
        connection,
        xcb_get_keyboard_mapping(connection, setup->min_keycode,
                                 static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        nullptr);
    constexpr xcb_keysym_t kShiftL = 0xffe1; // bound to nothing by any client of the tests
    xcb_keycode_t shift = 0;
    if (mapping != nullptr) {
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
        const int count = xcb_get_keyboard_mapping_keysyms_length(mapping);
        for (int i = 0; i < count && shift == 0; ++i) {
            if (syms[i] == kShiftL) {
                shift = static_cast<xcb_keycode_t>(setup->min_keycode + i / mapping->keysyms_per_keycode);
            }
        }
        free(mapping);
    }
    if (shift != 0) {
        xcb_test_fake_input(connection, XCB_KEY_PRESS, shift, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(connection, XCB_KEY_RELEASE, shift, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(connection);
        test::waitUntil(2s, [&] {
            bool switched = false;
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
                switched = switched || (event->response_type & 0x7f) == XCB_MAPPING_NOTIFY;
                free(event);
            }
            return switched;
        });
    }
    xcb_disconnect(connection);
}

} // namespace

XvfbSession::XvfbSession(XvfbOptions options) {
    // Parallel test processes pick different numbers; a number already taken makes Xvfb exit, and we move on.
    std::mt19937 random{std::random_device{}()};
    int number = 200 + static_cast<int>(random() % 600);
    for (int attempt = 0; attempt < 20 && !server_; ++attempt, ++number) {
        if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) {
            continue;
        }
        const std::string display = ":" + std::to_string(number);
        const std::string screen =
            std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
        auto server = Subprocess::launch("/usr/bin/Xvfb", {display, "-screen", "0", screen, "-nolisten",
                                                           "tcp", "-noreset", "+extension", "COMPOSITE"});
        const bool up = test::waitUntil(10s, [&] { return !server->isRunning() || displayAnswers(display); });
        if (up && server->isRunning()) {
            display_ = display;
            server_ = std::move(server);
        }
    }
    if (!server_) {
        throw std::runtime_error("XvfbSession: Xvfb did not start");
    }
    if (options.windowManager) {
        windowManager_ = Subprocess::launch("/usr/bin/env", {"DISPLAY=" + display_, "/usr/bin/openbox"});
        // The switch goes to openbox before the probe window, so a managed probe means its keys are grabbed
        // anew.
        const bool announced = test::waitUntil(10s, [&] { return windowManagerAnnounced(display_); });
        if (announced) {
            switchToTheFakeKeyboard(display_);
        }
        if (!announced || !test::waitUntil(10s, [&] { return windowManagerManages(display_); })) {
            throw std::runtime_error("XvfbSession: openbox did not start on " + display_);
        }
    } else {
        switchToTheFakeKeyboard(display_);
    }
}

XvfbSession::~XvfbSession() {
    // Polite termination lets Xvfb remove its lock file and socket.
    for (auto* process : {windowManager_.get(), server_.get()}) {
        if (process) {
            process->terminate(2s);
            process->waitForExit();
        }
    }
}

void XvfbSession::kill() {
    if (!server_) {
        return;
    }
    server_->kill();
    server_->waitForExit();
    server_.reset();
    // What a killed server leaves behind would keep its display number from others.
    const std::string number = display_.substr(1);
    std::error_code ignored;
    std::filesystem::remove("/tmp/.X" + number + "-lock", ignored);
    std::filesystem::remove("/tmp/.X11-unix/X" + number, ignored);
}

namespace {

// Whether the server answers a round trip on `connection` within `limit`: it answers no other client while
// one holds a server grab.
bool answersWithin(xcb_connection_t* connection, std::chrono::milliseconds limit) {
    const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(connection);
    xcb_flush(connection);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(connection, cookie.sequence, &reply, &error) != 0 ||
            xcb_connection_has_error(connection) != 0) {
            std::free(reply);
            std::free(error);
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            xcb_discard_reply(connection, cookie.sequence);
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
}

} // namespace

void XvfbSession::pauseWindowManager(std::chrono::milliseconds atMost) const {
    if (!windowManager_) {
        return;
    }
    // Stopped inside a server grab, the window manager would freeze the display for every client: stop it
    // again until it is caught outside one.
    xcb_connection_t* probe = connectToDisplay(display_);
    const pid_t pid = windowManager_->pid();
    for (int attempt = 0; attempt < 200; ++attempt) {
        ::kill(pid, SIGSTOP);
        // A grab it had asked for just before is served after the stop: look twice, a moment apart.
        bool idle = answersWithin(probe, 500ms);
        if (idle) {
            std::this_thread::sleep_for(50ms);
            idle = answersWithin(probe, 500ms);
        }
        if (idle) {
            xcb_disconnect(probe);
            // Resumed at the latest after `atMost`, so that a grab caught all the same cannot hang the test.
            std::thread([pid, atMost] {
                std::this_thread::sleep_for(atMost);
                ::kill(pid, SIGCONT);
            }).detach();
            return;
        }
        ::kill(pid, SIGCONT);
        std::this_thread::sleep_for(20ms);
    }
    xcb_disconnect(probe);
    throw std::runtime_error("XvfbSession: the window manager never stood idle on " + display_);
}

void XvfbSession::resumeWindowManager() const {
    if (windowManager_) {
        ::kill(windowManager_->pid(), SIGCONT);
    }
}

int XvfbSession::run(std::vector<std::string> argv) const {
    return test::runWithEnvironment({"DISPLAY=" + display_}, std::move(argv));
}

} // namespace qv
