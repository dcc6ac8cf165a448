// The menu panel on a real X server with a window manager: it opens beside the widget's label whichever
// screen edge the widget sits at, stays above the widget, and a click in another program's window (XTest)
// closes it while that click still reaches the window.

#include "widget/menus/PanelMenu.h"
#include "widget/menus/PanelMenuManager.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QWindow>

#include "platform/capture/X11Connection.h"
#include "platform/ui/WindowLayer.h"
#include "support/XvfbSession.h"
#include "support/ui/QtTestApp.h"

namespace qv {
namespace {

// A window of another X client that counts the presses it receives.
class OtherProgramWindow {
public:
    // A connection of its own makes this a separate client to the X server. Override-redirect
    // keeps the window manager from moving or framing the window, so it lies exactly at `frame`
    // and a click computed from that rectangle hits it.
    OtherProgramWindow(const std::string& display, QRect frame) : x11_(display) {
        xcb_connection_t* c = x11_.get();
        id_ = xcb_generate_id(c);
        // In the order of the value bits: background, override-redirect, event mask.
        const std::uint32_t values[] = {x11_.screen().white_pixel, 1, XCB_EVENT_MASK_BUTTON_PRESS};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id_, x11_.root(), std::int16_t(frame.x()),
                          std::int16_t(frame.y()), std::uint16_t(frame.width()),
                          std::uint16_t(frame.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          x11_.screen().root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, id_);
        // xcb buffers requests, so without the flush the window might not be there when the test
        // clicks.
        xcb_flush(c);
    }
    // Returns as soon as a round finds presses, or 0 once the timeout has passed. A check that
    // nothing arrives therefore costs the whole timeout, while a check for a press usually ends
    // early.
    int pressesWithin(std::chrono::milliseconds timeout) {
        QElapsedTimer timer;
        timer.start();
        int presses = 0;
        while (timer.elapsed() < timeout.count() && presses == 0) {
            // Empties the queue before polling, because events xcb has already read no longer make
            // the descriptor readable.
            while (xcb_generic_event_t* event = xcb_poll_for_event(x11_.get())) {
                // The top bit of the type only marks events sent by another client, so it is
                // masked off before comparing.
                presses += (event->response_type & 0x7f) == XCB_BUTTON_PRESS;
                // xcb hands over each event as malloc'd memory that the caller must free.
                std::free(event);
            }
            pollfd fd{xcb_get_file_descriptor(x11_.get()), POLLIN, 0};
            // Waits at most 20 ms, so the loop notices the deadline even if nothing arrives.
            poll(&fd, 1, 20);
        }
        return presses;
    }

private:
    X11Connection x11_;
    std::uint32_t id_ = 0;
};

class MenuPanelOnX : public ::testing::Test {
protected:
    // Relative to the widget: the label covers x 200 to 224 and y 10 to 34 of it.
    static constexpr QRect kLabel{200, 10, 25, 25};
    static constexpr QSize kContent{250, 394};

    MenuPanelOnX() {
        // Without a frame, the widget's position is also that of its content, so panel positions
        // can be worked out from it directly.
        widget_.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
        widget_.resize(240, 300);
        auto* label = new QLabel;
        label->setFixedSize(kLabel.size());
        // The default options leave the menu on the shared manager, the one manager() returns.
        menu_ = new PanelMenu(
            label,
            [] {
                auto* content = new QWidget;
                content->setFixedSize(kContent);
                return content;
            },
            {}, &widget_);
        menu_->setGeometry(kLabel);
    }
    // The shared manager outlives the fixture, so an open panel would otherwise stay for the next
    // test after its widget has gone.
    ~MenuPanelOnX() override { manager().dismiss(); }

    static PanelMenuManager& manager() { return PanelMenuManager::shared(); }
    // A failed ASSERT here ends only this helper, not the test that called it. The same holds for
    // click() and open(), so the tests check the panel again before using it.
    void showWidgetAt(QPoint position) {
        widget_.move(position);
        setWindowLevel(&widget_, WindowLevel::status);
        orderFront(&widget_);
        // The window manager applies a move in its own time, and a menu opened before that would
        // be placed against the old position.
        ASSERT_TRUE(runUntil([&] {
            return widget_.windowHandle()->isExposed() && widget_.pos() == position;
        })) << "the widget at "
            << position.x() << "," << position.y();
    }
    void click(QPoint global) {
        ASSERT_EQ(
            privateX().run({"xdotool", "mousemove", std::to_string(global.x()), std::to_string(global.y())}),
            0);
        settleEvents(); // the pointer's arrival reaches the window before the press does
        ASSERT_EQ(privateX().run({"xdotool", "click", "1"}), 0);
    }
    void open() {
        menu_->toggleMenu(); // what the label's click does
        // The manager has the panel before the server shows it, so the wait covers both; a click
        // sent earlier could miss it.
        ASSERT_TRUE(runUntil([&] {
            return manager().currentMenuPanel() && manager().currentMenuPanel()->windowHandle()->isExposed();
        }));
    }

    QWidget widget_;
    PanelMenu* menu_ = nullptr;
};

TEST_F(MenuPanelOnX, ThePanelOpensBesideTheLabelAtEachScreenEdge) {
    struct Case {
        const char* edge;
        QPoint widget;
        QRect panel;
    };
    // The panel is 250 by 402 (the content and 4 points above and below); the label sits at (200, 10) in the
    // 240 by 300 widget.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // For the right edge, the label starts at w - 40 and the panel would run past w, so it ends
    // with the label: w - 240 + 225 - 250 = w - 265. For the bottom edge, the label's top is h -
    // 290 and the panel ends two points above: h - 290 - 2 - 402 = h - 694.
    const int w = screen.width(), h = screen.height();
    const std::vector<Case> cases = {
        {"top", {400, 0}, {600, 37, 250, 402}},
        {"right: ends with the label", {w - 240, 0}, {w - 265, 37, 250, 402}},
        {"bottom: above the label", {400, h - 300}, {600, h - 694, 250, 402}},
        {"left", {0, 100}, {200, 137, 250, 402}},
    };
    for (const auto& c : cases) {
        showWidgetAt(c.widget);
        open();
        MenuPanel* panel = manager().currentMenuPanel();
        ASSERT_NE(panel, nullptr) << c.edge;
        EXPECT_EQ(panel->geometry(), c.panel) << c.edge;
        EXPECT_EQ(panel->level(), MenuPanel::kLevel);
        menu_->toggleMenu();
        EXPECT_EQ(manager().currentMenuPanel(), nullptr) << c.edge << ": its label closes it";
    }
}

TEST_F(MenuPanelOnX, AClickInAnotherProgramClosesThePanelAndStillReachesThatProgram) {
    showWidgetAt({800, 0});
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Covers x 50 to 349 near the bottom of the screen, well left of the widget at x 800, so the
    // click lands on the other window alone.
    const QRect elsewhere(50, screen.height() - 250, 300, 200);
    OtherProgramWindow other(privateX().display(), elsewhere);
    open();
    ASSERT_NE(manager().currentMenuPanel(), nullptr);
    click(manager().currentMenuPanel()->geometry().center());
    // The click inside must not fall through to the other program. 300 ms is kept short because
    // this wait runs to its end.
    EXPECT_EQ(other.pressesWithin(std::chrono::milliseconds(300)), 0);
    EXPECT_NE(manager().currentMenuPanel(), nullptr) << "a click inside the panel leaves it open";

    click(elsewhere.center());
    EXPECT_TRUE(runUntil([&] { return manager().currentMenuPanel() == nullptr; }));
    // Closing the panel must not swallow the click. The 5 s are only a limit, as the call returns
    // with the first press.
    EXPECT_EQ(other.pressesWithin(std::chrono::seconds(5)), 1);
    EXPECT_FALSE(manager().hasMonitors());
}

TEST_F(MenuPanelOnX, AClickWithXTestOnTheLabelOpensItsPanelAndAClickInAnotherProgramClosesIt) {
    showWidgetAt({400, 100});
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect elsewhere(50, screen.height() - 250, 300, 200);
    OtherProgramWindow other(privateX().display(), elsewhere);
    // Goes through the X server and the label's own event handling, unlike open(), which calls
    // toggleMenu() directly.
    ASSERT_TRUE(clickOnPrivateX(*menu_, menu_->rect().center()));
    ASSERT_TRUE(runUntil([&] {
        return manager().currentMenuPanel() && manager().currentMenuPanel()->windowHandle()->isExposed();
    })) << "the label's click opened no panel";
    // Below the label: 400 + 200 = 600 across and 100 + 10 + 25 + 2 = 137 down.
    EXPECT_EQ(manager().currentMenuPanel()->geometry(), QRect(600, 137, 250, 402));

    click(elsewhere.center());
    EXPECT_TRUE(runUntil([&] { return manager().currentMenuPanel() == nullptr; }));
    EXPECT_EQ(other.pressesWithin(std::chrono::seconds(5)), 1);
}

TEST_F(MenuPanelOnX, ThePanelOpensBesideTheLabelsOwnWindowWhileAnotherWindowHasTheFocus) {
    // The program's first window is the active one; the menu's label sits in a second window elsewhere.
    showWidgetAt({50, 50});
    widget_.activateWindow();
    ASSERT_TRUE(runUntil([&] { return widget_.isActiveWindow(); }));
    QWidget second;
    second.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    second.resize(300, 200);
    auto* label = new QLabel;
    label->setFixedSize(kLabel.size());
    auto* menu = new PanelMenu(
        label,
        [] {
            auto* content = new QWidget;
            content->setFixedSize(kContent);
            return content;
        },
        {}, &second);
    menu->setGeometry(20, 40, 25, 25);
    second.move(700, 300);
    setWindowLevel(&second, WindowLevel::status);
    orderFront(&second);
    ASSERT_TRUE(
        runUntil([&] { return second.windowHandle()->isExposed() && second.pos() == QPoint(700, 300); }));
    // Showing the second window must not have taken the focus; if it had, a panel placed against
    // the active window would pass as well.
    ASSERT_TRUE(widget_.isActiveWindow());

    menu->toggleMenu(); // what the label's click does, without moving the focus to its window
    ASSERT_TRUE(runUntil([&] { return manager().currentMenuPanel() != nullptr; }));
    EXPECT_EQ(manager().currentMenuID(), menu->menuID());
    // Below the label of the second window, 2 points clear: (700 + 20, 300 + 40 + 25 + 2).
    EXPECT_EQ(manager().currentMenuPanel()->geometry(), QRect(720, 367, 250, 402));
    // `second` and its menu go at the end of this body, before the fixture's destructor, so the
    // panel is closed here.
    manager().dismiss();
}

} // namespace
} // namespace qv
