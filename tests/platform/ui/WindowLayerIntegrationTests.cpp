#include "platform/base/Bundle.h"
#include "platform/desktop/PointerGrab.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/Panel.h"
#include "platform/ui/WindowLayer.h"

#include "support/XvfbSession.h"
#include "support/ui/QtTestApp.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

namespace qv {
namespace {

xcb_connection_t* connection() {
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(connection(),
                                        xcb_intern_atom(connection(), 0, std::strlen(name), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

std::vector<std::uint32_t> property(xcb_window_t window, const char* name, xcb_atom_t type) {
    auto* reply = xcb_get_property_reply(
        connection(), xcb_get_property(connection(), 0, window, atom(name), type, 0, 1024), nullptr);
    std::vector<std::uint32_t> values;
    if (reply && reply->format == 32) {
        const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        values.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return values;
}

bool hasState(QWidget* window, const char* state) {
    const auto states = property(static_cast<xcb_window_t>(window->winId()), "_NET_WM_STATE", XCB_ATOM_ATOM);
    return std::find(states.begin(), states.end(), atom(state)) != states.end();
}

xcb_window_t root() {
    return xcb_setup_roots_iterator(xcb_get_setup(connection())).data->root;
}

// The position of `window` in the window manager's stacking order (higher is nearer the top), or -1.
int stackingIndex(QWidget* window) {
    const auto order = property(root(), "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
    auto found = std::find(order.begin(), order.end(), static_cast<std::uint32_t>(window->winId()));
    return found == order.end() ? -1 : static_cast<int>(found - order.begin());
}

std::string diagnose(QWidget* window) {
    auto id = static_cast<xcb_window_t>(window->winId());
    auto* attributes =
        xcb_get_window_attributes_reply(connection(), xcb_get_window_attributes(connection(), id), nullptr);
    auto* tree = xcb_query_tree_reply(connection(), xcb_query_tree(connection(), id), nullptr);
    std::string text =
        "id " + std::to_string(id) + " map_state " + std::to_string(attributes ? attributes->map_state : -1) +
        " parent " + std::to_string(tree ? tree->parent : 0) + " root " + std::to_string(root()) +
        " stacking " + std::to_string(property(root(), "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW).size()) +
        " visible " + std::to_string(window->isVisible());
    std::free(attributes);
    std::free(tree);
    return text;
}

// A top-level window that counts the presses it receives.
class Probe final : public QWidget {
public:
    explicit Probe(const QRect& geometry) {
        setGeometry(geometry);
        setAttribute(Qt::WA_DeleteOnClose, false);
    }
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent* event) override {
        ++presses;
        QWidget::mousePressEvent(event);
    }
};

bool exposed(QWidget* window) {
    return window->windowHandle() && window->windowHandle()->isExposed();
}

void clickAt(const QPoint& global) {
    ASSERT_EQ(privateX().run({"xdotool", "mousemove", std::to_string(global.x()), std::to_string(global.y()),
                              "click", "1"}),
              0);
}

TEST(WindowLayerOnX, FloatingLevelsStayAboveNormalWindowsAndDropBackAtLevelZero) {
    Probe floating(QRect(100, 100, 200, 150));
    setWindowLevel(&floating, WindowLevel::status);
    floating.show();
    // Managed (listed by the window manager) and above; exposure is not needed for either.
    ASSERT_TRUE(runUntil([&] {
        return stackingIndex(&floating) >= 0 && hasState(&floating, "_NET_WM_STATE_ABOVE");
    })) << diagnose(&floating);
    Probe normal(QRect(150, 150, 200, 150));
    normal.show();
    normal.activateWindow();
    ASSERT_TRUE(runUntil([&] { return stackingIndex(&normal) >= 0; }));
    EXPECT_GT(stackingIndex(&floating), stackingIndex(&normal))
        << "a newer, active normal window stays below";
    EXPECT_EQ(windowLevel(&floating), WindowLevel::status);

    setWindowLevel(&floating, WindowLevel::normal);
    EXPECT_TRUE(floating.isVisible()) << "changing the level keeps the window shown";
    ASSERT_TRUE(runUntil(
        [&] { return stackingIndex(&floating) >= 0 && !hasState(&floating, "_NET_WM_STATE_ABOVE"); }));
}

TEST(WindowLayerOnX, ClickThroughWindowsLetTheClickReachTheWindowBelow) {
    Probe below(QRect(400, 300, 300, 200));
    below.show();
    ASSERT_TRUE(runUntil([&] { return exposed(&below); }));
    Probe over(QRect(400, 300, 300, 200));
    setWindowLevel(&over, WindowLevel::screenSaver);
    setClickThrough(&over, true);
    over.show();
    ASSERT_TRUE(runUntil([&] { return exposed(&over); }));
    EXPECT_TRUE(isClickThrough(&over));
    const QPoint target = over.mapToGlobal(over.rect().center());
    ASSERT_TRUE(below.frameGeometry().contains(target));
    clickAt(target);
    ASSERT_TRUE(runUntil([&] { return below.presses == 1; }));
    EXPECT_EQ(over.presses, 0);

    setClickThrough(&over, false);
    ASSERT_TRUE(runUntil([&] { return exposed(&over); }));
    clickAt(target);
    ASSERT_TRUE(runUntil([&] { return over.presses == 1; }));
    EXPECT_EQ(below.presses, 1);
}

TEST(WindowLayerOnX, ANonActivatingPanelTakesClicksButNeverTheFocus) {
    Probe main(QRect(60, 60, 240, 160));
    main.show();
    main.activateWindow();
    ASSERT_TRUE(runUntil([&] { return main.isActiveWindow(); }));
    Probe panel(QRect(700, 100, 240, 160));
    makeNonActivatingPanel(&panel);
    setWindowLevel(&panel, WindowLevel::floating);
    setOnAllWorkspaces(&panel, true);
    panel.show();
    ASSERT_TRUE(runUntil([&] { return exposed(&panel); }));
    clickAt(panel.mapToGlobal(panel.rect().center()));
    ASSERT_TRUE(runUntil([&] { return panel.presses == 1; }));
    settleEvents();
    EXPECT_TRUE(main.isActiveWindow());
    EXPECT_FALSE(panel.isActiveWindow());
    ASSERT_TRUE(runUntil([&] {
        const auto desktop =
            property(static_cast<xcb_window_t>(panel.winId()), "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL);
        return desktop == std::vector<std::uint32_t>{0xFFFFFFFF};
    })) << "shown on every workspace";
    EXPECT_NE(ownWindowId(&panel), 0u);
}

// The top-level window (a window manager's frame, or the window itself when unmanaged) that holds `window`.
xcb_window_t topLevelOf(xcb_window_t window) {
    for (;;) {
        auto* tree = xcb_query_tree_reply(connection(), xcb_query_tree(connection(), window), nullptr);
        if (!tree) {
            return XCB_NONE;
        }
        const xcb_window_t parent = tree->parent;
        std::free(tree);
        if (parent == root() || parent == XCB_NONE) {
            return window;
        }
        window = parent;
    }
}

// The windows' positions in the server's stacking order of the root's children, bottom first (-1: not found).
std::vector<int> serverStacking(const std::vector<QWidget*>& windows) {
    auto* tree = xcb_query_tree_reply(connection(), xcb_query_tree(connection(), root()), nullptr);
    std::vector<int> positions;
    if (!tree) {
        return positions;
    }
    const xcb_window_t* children = xcb_query_tree_children(tree);
    const int count = xcb_query_tree_children_length(tree);
    for (QWidget* window : windows) {
        const xcb_window_t top = topLevelOf(static_cast<xcb_window_t>(window->winId()));
        const auto found = std::find(children, children + count, top);
        positions.push_back(found == children + count ? -1 : static_cast<int>(found - children));
    }
    std::free(tree);
    return positions;
}

bool strictlyAscending(const std::vector<int>& positions) {
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (positions[i] < 0 || (i > 0 && positions[i] <= positions[i - 1])) {
            return false;
        }
    }
    return true;
}

std::string describe(const std::vector<int>& positions) {
    std::string text;
    for (int position : positions) {
        text += std::to_string(position) + " ";
    }
    return text;
}

// Two above-windows (the status level and the drawing widget's), the selection hints and a popup menu: after
// any order-front, the program's windows stand in level order, the latest of a level on top of that level.
TEST(WindowLayerOnX, OrderFrontKeepsTheProgramsWindowsInLevelOrder) {
    Probe normal(QRect(40, 40, 300, 200));
    normal.show();
    Probe status(QRect(60, 60, 300, 200));
    Probe raised(QRect(80, 80, 300, 200));
    Probe hints(QRect(100, 100, 300, 200));
    Probe menu(QRect(120, 120, 300, 200));
    const std::vector<std::pair<Probe*, int>> levels{{&status, WindowLevel::status},
                                                     {&raised, WindowLevel::statusRaised},
                                                     {&hints, WindowLevel::screenSaver},
                                                     {&menu, WindowLevel::panelMenu}};
    for (auto [window, level] : levels) {
        makeNonActivatingPanel(window);
        setWindowLevel(window, level);
    }
    const std::vector<QWidget*> expected{&normal, &status, &raised, &hints, &menu};
    // Highest first, so that each order-front of a lower level would end on top without the restacking.
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
        orderFront(it->first);
    }
    ASSERT_TRUE(runUntil([&] { return strictlyAscending(serverStacking(expected)); }))
        << describe(serverStacking(expected));
    for (QWidget* again : std::vector<QWidget*>{&status, &hints, &raised, &status}) {
        orderFront(again);
        ASSERT_TRUE(runUntil([&] { return strictlyAscending(serverStacking(expected)); }))
            << "after ordering " << again->geometry().x() << " front: " << describe(serverStacking(expected));
    }
    // The window manager's own raise of a clicked window is undone by the next order-front.
    normal.raise();
    status.raise();
    orderFront(&raised);
    ASSERT_TRUE(runUntil([&] { return strictlyAscending(serverStacking(expected)); }))
        << describe(serverStacking(expected));

    // Within one level the latest order-front is on top.
    Probe secondStatus(QRect(140, 140, 300, 200));
    makeNonActivatingPanel(&secondStatus);
    setWindowLevel(&secondStatus, WindowLevel::status);
    orderFront(&secondStatus);
    orderFront(&status);
    const std::vector<QWidget*> withSecond{&secondStatus, &status, &raised, &hints, &menu};
    ASSERT_TRUE(runUntil([&] { return strictlyAscending(serverStacking(withSecond)); }))
        << describe(serverStacking(withSecond));
}

// An alert on the widget window (a sheet) stands above it, however the widget is ordered front after it.
// Opened while the widget is hidden (the display picker's moment), it is centred on the screen instead, clear
// of the widget when that comes back. Either way a person can click its default button.
TEST(WindowLayerOnX, AnAlertOnAWindowAboveOthersIsNeverCoveredByIt) {
    for (const bool hiddenAtTheAlert : {false, true}) {
        SCOPED_TRACE(hiddenAtTheAlert ? "opened while the window was hidden" : "opened on the shown window");
        Probe widget(QRect(1300, 60, 400, 300));
        makeNonActivatingPanel(&widget);
        setWindowLevel(&widget, WindowLevel::status);
        orderFront(&widget);
        ASSERT_TRUE(runUntil([&] { return exposed(&widget); }));
        if (hiddenAtTheAlert) {
            widget.hide();
        }
        QtAlertPresenter presenter;
        int answer = -1;
        presenter.present({"Recording Warning",
                           "The machine is busy.",
                           Alert::Style::critical,
                           {"Continue Anyway", "Cancel"}},
                          &widget, [&](int response) { answer = response; });
        QMessageBox* box = nullptr;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (auto* found = qobject_cast<QMessageBox*>(window); found && found->isVisible()) {
                box = found;
            }
        }
        ASSERT_NE(box, nullptr);
        ASSERT_TRUE(runUntil([&] { return exposed(box); }));
        widget.show();
        orderFront(&widget);
        if (hiddenAtTheAlert) {
            const QRect screen = QGuiApplication::primaryScreen()->geometry();
            // The box itself, not Qt's idea of its frame: under load Qt can read the frame while the window
            // manager is still reparenting the window and keep a 1x1 frame for it.
            ASSERT_TRUE(runUntil([&] { return box->geometry().contains(screen.center()); }))
                << box->geometry().x() << "," << box->geometry().y();
            EXPECT_FALSE(box->frameGeometry().intersects(widget.frameGeometry()));
        } else {
            ASSERT_TRUE(runUntil([&] {
                return strictlyAscending(serverStacking({&widget, box}));
            })) << describe(serverStacking({&widget, box}));
        }
        QAbstractButton* proceed = nullptr;
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == "Continue Anyway") {
                proceed = button;
            }
        }
        ASSERT_NE(proceed, nullptr);
        clickAt(proceed->mapToGlobal(proceed->rect().center()));
        EXPECT_TRUE(runUntil([&] { return answer == kAlertFirstButtonReturn; })) << "answer " << answer;
    }
}

xcb_window_t focusWindow() {
    auto* reply = xcb_get_input_focus_reply(connection(), xcb_get_input_focus(connection()), nullptr);
    const xcb_window_t focus = reply ? reply->focus : XCB_NONE;
    std::free(reply);
    return focus;
}

// The window system's title of a top-level window (WM_NAME, or _NET_WM_NAME when set).
std::string windowName(QWidget* window) {
    const auto id = static_cast<xcb_window_t>(window->winId());
    for (const auto& [name, type] : {std::pair{"_NET_WM_NAME", atom("UTF8_STRING")},
                                     std::pair{"WM_NAME", xcb_atom_t(XCB_ATOM_STRING)}}) {
        auto* reply = xcb_get_property_reply(
            connection(), xcb_get_property(connection(), 0, id, atom(name), type, 0, 256), nullptr);
        std::string text;
        if (reply) {
            text.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                        std::size_t(xcb_get_property_value_length(reply)));
        }
        std::free(reply);
        if (!text.empty()) {
            return text;
        }
    }
    return {};
}

QMessageBox* shownAlert() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* found = qobject_cast<QMessageBox*>(window); found && found->isVisible()) {
            return found;
        }
    }
    return nullptr;
}

// The program's overlays (the display picker's tile, the area hint, a popup menu) are placed by the program
// above every managed window. An alert opened while they show stands above them all, where a person can read
// it, click it and answer it with the keys; it carries the program's name.
TEST(WindowLayerOnX, AnAlertOpenedOverTheProgramsOverlaysStandsAboveThemAndAnswers) {
    const auto previousBundle =
        Bundle::setMain(Bundle::fromInfo(nlohmann::json::object({{"CFBundleName", "Quorvia"}})));
    struct Restore {
        std::shared_ptr<const Bundle> bundle;
        ~Restore() { Bundle::setMain(bundle); }
    } restore{previousBundle};
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    Probe widget(QRect(1300, 60, 400, 300));
    makeNonActivatingPanel(&widget);
    setWindowLevel(&widget, WindowLevel::status);
    orderFront(&widget);
    Probe tile(screen);
    Probe hint(QRect(screen.center() - QPoint(300, 150), QSize(600, 300)));
    for (auto [window, level] :
         {std::pair{&tile, WindowLevel::screenSaver}, {&hint, WindowLevel::panelMenu}}) {
        makeNonActivatingPanel(window);
        setWindowLevel(window, level);
        orderFront(window);
    }
    ASSERT_TRUE(runUntil([&] { return exposed(&tile) && exposed(&hint); }));
    struct Case {
        const char* answer;
        int expected;
    };
    for (const Case c : {Case{"click", kAlertFirstButtonReturn}, Case{"Escape", kAlertSecondButtonReturn}}) {
        SCOPED_TRACE(c.answer);
        // The display picker holds the pointer while it shows, as it does when the pre-flight warning opens.
        std::atomic<int> grabbedPresses{0};
        auto grab = PointerGrab::acquire(privateX().display(), [&](const GrabbedPointerEvent& event) {
            if (event.kind == GrabbedPointerEvent::Kind::buttonPress) {
                ++grabbedPresses;
            }
        });
        QtAlertPresenter presenter;
        int answer = -1;
        // On the widget window, as the pre-flight warning asks.
        presenter.present({"Recording Warning",
                           "The machine is busy.",
                           Alert::Style::critical,
                           {"Continue Anyway", "Cancel"}},
                          &widget, [&](int response) { answer = response; });
        QMessageBox* box = shownAlert();
        ASSERT_NE(box, nullptr);
        ASSERT_TRUE(runUntil([&] { return exposed(box); }));
        EXPECT_EQ(windowName(box), "Quorvia");
        ASSERT_TRUE(runUntil([&] {
            return strictlyAscending(serverStacking({&tile, &hint, box}));
        })) << describe(serverStacking({&tile, &hint, box}));
        // Ordering an overlay front again leaves the alert on top.
        orderFront(&hint);
        ASSERT_TRUE(runUntil([&] {
            return strictlyAscending(serverStacking({&tile, &hint, box}));
        })) << describe(serverStacking({&tile, &hint, box}));
        EXPECT_TRUE(box->frameGeometry().intersects(hint.geometry())) << "the test covers nothing";
        if (std::string(c.answer) == "click") {
            QAbstractButton* proceed = nullptr;
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == "Continue Anyway") {
                    proceed = button;
                }
            }
            ASSERT_NE(proceed, nullptr);
            clickAt(proceed->mapToGlobal(proceed->rect().center()));
        } else {
            // The server's focus, where XTest keys go, and the program's: both take a moment under load.
            ASSERT_TRUE(runUntil([&] {
                return box->isActiveWindow() && focusWindow() == xcb_window_t(box->winId());
            })) << "the alert does not have the keys";
            ASSERT_EQ(privateX().run({"xdotool", "key", c.answer}), 0);
        }
        EXPECT_TRUE(runUntil([&] { return answer == c.expected; }))
            << "answer " << answer << ", focus on " << focusWindow() << ", the alert is " << box->winId();
        EXPECT_EQ(tile.presses + hint.presses, 0) << "the click went to an overlay";
        EXPECT_EQ(grabbedPresses.load(), 0) << "the picker's grab took the alert's click";
        // Once the alert is answered the picker has the pointer again.
        ASSERT_TRUE(runUntil([] {
            const QWidgetList windows = QApplication::topLevelWidgets();
            return std::none_of(windows.begin(), windows.end(), [](QWidget* window) {
                return qobject_cast<QMessageBox*>(window) != nullptr;
            });
        })) << "the answered alert is still there";
        clickAt(screen.center() + QPoint(0, 250));
        EXPECT_TRUE(runUntil([&] { return grabbedPresses.load() == 1; })) << "the grab did not come back";
    }
}

// A panel that counts Escape runs of its action and the keys that reach the usual handling after it.
class KeyProbe final : public Panel {
public:
    explicit KeyProbe(const QRect& geometry) { setGeometry(geometry); }
    int escapes = 0;
    int keysAfter = 0;
    int escapeActions = 0;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        Panel::keyPressEvent(event);
        ++keysAfter;
        if (event->key() == Qt::Key_Escape) {
            ++escapes;
        }
    }
};

TEST(WindowLayerOnX, ANonActivatingPanelTakesTheKeysOnlyWhenAsked) {
    Probe main(QRect(60, 60, 240, 160));
    main.show();
    ASSERT_TRUE(runUntil([&] { return exposed(&main); }));
    // Focused directly, not through the window manager: a late activation request would take the focus back
    // from the panel later in the test.
    makeKeyWindow(&main);
    ASSERT_TRUE(runUntil([&] { return main.isActiveWindow(); }));
    struct Case {
        int level;
        bool clickThrough;
    };
    // A panel made click-through while shown passes the pointer on, yet listens for keys once it asked for
    // them.
    for (const auto [level, clickThrough] :
         {Case{WindowLevel::status, false}, Case{WindowLevel::screenSaver, false},
          Case{WindowLevel::status, true}}) {
        SCOPED_TRACE(clickThrough ? "click-through" : "takes clicks");
        KeyProbe panel(QRect(700, 100, 240, 160));
        panel.setEscapeKeyAction([&] { ++panel.escapeActions; });
        setWindowLevel(&panel, level);
        orderFront(&panel);
        ASSERT_TRUE(runUntil([&] { return exposed(&panel); })) << level;
        setClickThrough(&panel, clickThrough);
        settleEvents();
        EXPECT_TRUE(main.isActiveWindow())
            << "ordering a panel front keeps the focus where it was, " << level;

        makeKeyWindow(&panel);
        ASSERT_TRUE(runUntil([&] { return panel.isActiveWindow(); })) << level;
        ASSERT_EQ(privateX().run({"xdotool", "key", "Escape"}), 0);
        ASSERT_TRUE(runUntil([&] { return panel.escapes == 1; }))
            << level << " focus on " << focusWindow() << ", panel " << panel.winId() << ", main "
            << main.winId() << ", keys " << panel.keysAfter << ", active " << panel.isActiveWindow();
        EXPECT_EQ(panel.escapeActions, 1) << "the action runs once per Escape, " << level;
        ASSERT_EQ(privateX().run({"xdotool", "key", "a"}), 0);
        ASSERT_TRUE(runUntil([&] { return panel.keysAfter == 2; })) << level;
        EXPECT_EQ(panel.escapeActions, 1) << "other keys only reach the usual handling, " << level;

        // The focus goes back to the main window when the panel goes.
        panel.close();
        ASSERT_TRUE(runUntil([&] { return main.isActiveWindow(); })) << level;
    }
}

TEST(WindowLayerOnX, ScreensCarryTheirRandROutputIds) {
    const auto all = screens();
    ASSERT_FALSE(all.empty());
    const ScreenInfo& first = all.front();
    EXPECT_EQ(first.frame, QRect(0, 0, 1280, 800));
    EXPECT_EQ(displayIdOf(QGuiApplication::primaryScreen()), first.displayId);
    ASSERT_TRUE(screenWithDisplayId(first.displayId));
    EXPECT_EQ(screenWithDisplayId(first.displayId)->screen, first.screen);
    EXPECT_FALSE(screenWithDisplayId(0xDEAD));
}

// What the screen shows at the centre of `window`, read from the root window as a person would see it.
QRgb screenPixelAtCentre(QWidget* window) {
    const QPoint centre = window->mapToGlobal(window->rect().center());
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, centre.x(), centre.y(), 1, 1)
        .toImage()
        .pixel(0, 0);
}

// Paints itself opaque red, as the widget's controls cover their window.
class Painted final : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Qt::red); }
};

// A translucent window hidden (opacity first) while its level and size change, then shown again: the window
// system may give it a new native window, which must still be painted.
TEST(WindowLayerOnX, AWindowHiddenWhileItsLevelChangesIsPaintedWhenShownAgain) {
    struct Case {
        const char* name;
        int hiddenLevel;
        QSize hiddenSize;
    };
    const Case cases[] = {
        {"level raised", WindowLevel::status, QSize(240, 383)},
        {"level raised and resized", WindowLevel::status, QSize(240, 240)},
        {"level dropped and resized", WindowLevel::normal, QSize(240, 240)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Painted window;
        window.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
        window.setGeometry(300, 200, 240, 383);
        setWindowLevel(&window,
                       c.hiddenLevel == WindowLevel::normal ? WindowLevel::status : WindowLevel::normal);
        window.show();
        // Made translucent once it has its native window, as the widget window is styled after it is made.
        window.setAttribute(Qt::WA_TranslucentBackground);
        ASSERT_TRUE(runUntil([&] { return exposed(&window) && qRed(screenPixelAtCentre(&window)) > 200; }))
            << diagnose(&window);

        window.setWindowOpacity(0.0);
        window.hide();
        window.resize(c.hiddenSize);
        setWindowLevel(&window, c.hiddenLevel);
        window.setWindowOpacity(1.0);
        window.show();
        window.raise();
        ASSERT_TRUE(runUntil([&] { return exposed(&window); })) << diagnose(&window);
        EXPECT_TRUE(runUntil([&] { return screenPixelAtCentre(&window) == qRgb(255, 0, 0); }))
            << std::hex << screenPixelAtCentre(&window) << " " << diagnose(&window);
    }
}

} // namespace
} // namespace qv

int main(int argc, char** argv) {
    return qv::runTestsOnPrivateX(argc, argv);
}
