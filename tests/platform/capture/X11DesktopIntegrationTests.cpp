// What the widget asks of the X display without xcb, on a private X server: a window's full-screen state, the
// work area and the pointer's position; and what each answers without the display.

#include "platform/capture/X11Desktop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <xcb/xcb.h>

#include "support/ForeignWindow.h"
#include "support/ProcessHelpers.h"
#include "support/XServerQueries.h"
#include "support/XvfbSession.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;

ForeignWindow::Options windowAt(Rect frame, std::string title) {
    ForeignWindow::Options options;
    options.frame = frame;
    options.title = std::move(title);
    return options;
}

// Asks the window manager to show `window` full screen, as a program asks for its own window.
void askFullScreen(const std::string& display, xcb_window_t window) {
    xcb_connection_t* c = connectToDisplay(display);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    auto atom = [c](const std::string& name) {
        auto* reply = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return value;
    };
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom("_NET_WM_STATE");
    message.data.data32[0] = 1; // add
    message.data.data32[1] = atom("_NET_WM_STATE_FULLSCREEN");
    message.data.data32[3] = 1; // asked by the window's program
    xcb_send_event(c, 0, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

TEST(X11DesktopOnX, AnswersWhatTheWidgetAsksOfTheDisplay) {
    XvfbSession xvfb(XvfbOptions{800, 600, true});
    const std::string& display = xvfb.display();
    EXPECT_TRUE(X11Desktop::displayReachable(display));
    // No panel: the work area is the whole screen.
    const std::optional<Rect> area = X11Desktop::workArea(display);
    ASSERT_TRUE(area);
    EXPECT_EQ(*area, Rect(0, 0, 800, 600));

    ForeignWindow first(display, windowAt(Rect(20, 20, 200, 120), "First"));
    ForeignWindow second(display, windowAt(Rect(300, 200, 200, 120), "Second"));
    ASSERT_TRUE(test::waitUntil(kPatience, [&] { return first.isManaged() && second.isManaged(); }));

    EXPECT_EQ(X11Desktop::windowFullScreen(display, first.id()), false);
    askFullScreen(display, first.id());
    EXPECT_TRUE(test::waitUntil(kPatience, [&] {
        return X11Desktop::windowFullScreen(display, first.id()) == std::optional<bool>(true);
    }));
    EXPECT_EQ(X11Desktop::windowFullScreen(display, second.id()), false);
    std::uint32_t gone = 0;
    {
        ForeignWindow closed(display, windowAt(Rect(50, 50, 100, 100), "Closed"));
        gone = closed.id();
    }
    EXPECT_EQ(X11Desktop::windowFullScreen(display, gone), std::nullopt);

    // The locator keeps its connection from one question to the next.
    X11Desktop::PointerLocator pointer(display);
    for (const Point& to : {Point{321, 123}, Point{5, 590}}) {
        ASSERT_EQ(xvfb.run({"xdotool", "mousemove", std::to_string(int(to.x)), std::to_string(int(to.y))}),
                  0);
        EXPECT_EQ(pointer.location(), std::optional<Point>(to));
    }
}

TEST(X11DesktopOnX, SaysSoWhenItCannotAsk) {
    // A display name nobody can hold, so that no other test's server answers in its place.
    const std::string nowhere = ":no-display";
    EXPECT_FALSE(X11Desktop::displayReachable(nowhere));
    EXPECT_EQ(X11Desktop::windowFullScreen(nowhere, 1), std::nullopt);
    EXPECT_EQ(X11Desktop::workArea(nowhere), std::nullopt);
    EXPECT_FALSE(X11Desktop::activateWindow(nowhere, 1));
    EXPECT_EQ(X11Desktop::PointerLocator(nowhere).location(), std::nullopt);
    // Without a window manager nobody sets the work area.
    XvfbSession bare(XvfbOptions{640, 480, false});
    EXPECT_TRUE(X11Desktop::displayReachable(bare.display()));
    EXPECT_EQ(X11Desktop::workArea(bare.display()), std::nullopt);
}

} // namespace
} // namespace qv
