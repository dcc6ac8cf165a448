#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class Subprocess;

struct XvfbOptions {
    int width = 1920;
    int height = 1080;
    // Starts openbox too, for the window-manager properties (EWMH) and stacking that tests rely on.
    bool windowManager = true;
};

// A private X server for one test: Xvfb on a display number nobody else holds, optionally with openbox, both
// stopped on destruction. Never touches the user's DISPLAY. Throws std::runtime_error when Xvfb cannot start.
class XvfbSession {
public:
    explicit XvfbSession(XvfbOptions options = {});
    ~XvfbSession();
    XvfbSession(const XvfbSession&) = delete;
    XvfbSession& operator=(const XvfbSession&) = delete;

    // ":N", for xcb_connect or a child's DISPLAY.
    const std::string& display() const { return display_; }

    // Runs an X client (xdotool, xprop, ...) on this display to completion and returns its exit status
    // (-1 when it did not exit normally). argv[0] is looked up in /usr/bin when it is not absolute.
    int run(std::vector<std::string> argv) const;

    // Ends the server at once (SIGKILL), as a crash of the display would: every client's connection breaks.
    void kill();

    // Stops the window manager until resumed (after `atMost` at the latest), as a machine too busy to run it
    // would: what clients ask of it meanwhile waits in its queue. It is stopped outside a server grab.
    void pauseWindowManager(std::chrono::milliseconds atMost) const;
    void resumeWindowManager() const;

private:
    std::string display_;
    std::unique_ptr<Subprocess> server_;
    std::unique_ptr<Subprocess> windowManager_;
};

/// Points $DISPLAY at a private X server for a scope (what reads the display from the environment finds it
/// there), and puts back what was there before.
class ScopedDisplay {
public:
    explicit ScopedDisplay(const std::string& display) {
        if (const char* value = std::getenv("DISPLAY")) {
            previous_ = value;
        }
        setenv("DISPLAY", display.c_str(), 1);
    }
    ~ScopedDisplay() {
        if (previous_) {
            setenv("DISPLAY", previous_->c_str(), 1);
        } else {
            unsetenv("DISPLAY");
        }
    }
    ScopedDisplay(const ScopedDisplay&) = delete;
    ScopedDisplay& operator=(const ScopedDisplay&) = delete;

private:
    std::optional<std::string> previous_;
};

} // namespace qv
