#include "XvfbSession.h"

#include "ProcessHelpers.h"
#include "platform/base/Subprocess.h"

#include <xcb/xcb.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

bool displayAnswers(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    const bool ok = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return ok;
}

// True once a window manager has announced itself on the root window (_NET_SUPPORTING_WM_CHECK).
bool windowManagerAnnounced(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    bool announced = false;
    if (xcb_connection_has_error(connection) == 0) {
        const char name[] = "_NET_SUPPORTING_WM_CHECK";
        auto* atom = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, sizeof(name) - 1, name),
                                           nullptr);
        if (atom && atom->atom != XCB_ATOM_NONE) {
            xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
            auto* property = xcb_get_property_reply(
                connection, xcb_get_property(connection, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1),
                nullptr);
            announced = property && xcb_get_property_value_length(property) > 0;
            free(property);
        }
        free(atom);
    }
    xcb_disconnect(connection);
    return announced;
}

// True once the window manager manages new windows. It announces itself before it has finished starting, and
// a map request that reaches it meanwhile is lost (the window then stays unmapped for good), so a probe
// window is mapped again until the manager lists it in _NET_CLIENT_LIST; then the probe is destroyed.
bool windowManagerManages(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return false;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const char name[] = "_NET_CLIENT_LIST";
    auto* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof(name) - 1, name), nullptr);
    const xcb_atom_t clientList = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(atom);
    const xcb_window_t probe = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    auto listed = [&] {
        auto* property = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, screen->root, clientList, XCB_ATOM_WINDOW, 0, 1024),
            nullptr);
        bool found = false;
        if (property) {
            const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(property));
            for (int i = 0; i < xcb_get_property_value_length(property) / 4; ++i) {
                found = found || windows[i] == probe;
            }
        }
        free(property);
        return found;
    };
    bool managed = false;
    for (int attempt = 0; attempt < 60 && !managed; ++attempt) {
        xcb_map_window(connection, probe);
        xcb_flush(connection);
        managed = test::waitUntil(500ms, listed);
    }
    xcb_destroy_window(connection, probe);
    xcb_disconnect(connection);
    return managed;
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
        if (!test::waitUntil(10s, [&] { return windowManagerAnnounced(display_); }) ||
            !windowManagerManages(display_)) {
            throw std::runtime_error("XvfbSession: openbox did not start on " + display_);
        }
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

int XvfbSession::run(std::vector<std::string> argv) const {
    return test::runWithEnvironment({"DISPLAY=" + display_}, std::move(argv));
}

} // namespace qv
