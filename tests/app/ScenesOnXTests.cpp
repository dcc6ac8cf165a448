/*
 * Runs the application's windows on a private X server and checks that they follow the flow state.
 * Three observables (signed in, permissions granted, take active) feed one function that computes
 * that state; when one changes, the scenes object is notified, asks for the state again and, if it
 * differs, stores it, switches the shortcuts and changes the main window. The window turns
 * transparent during the change and is shown again after a delay on a manual clock, so tests wait
 * for the stored state first and advance the clock second. Window level and position are read from
 * the X server with command-line tools, since the window manager applies them asynchronously.
 */
#include "app/Scenes.h"
#include "app/WidgetWindowBinding.h"

#include "coreui/UpdateState.h"
#include "platform/async/MainExecutor.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/Observable.h"
#include "platform/base/Subprocess.h"
#include "platform/ui/WindowLayer.h"
#include "support/LogCapture.h"
#include "support/XvfbSession.h"
#include "support/ui/QtTestApp.h"

#include <QLabel>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace qv {
namespace {

// These strings become the label text that shownRoot() reads back, so a test can tell which
// content is installed by comparing text.
const char* rootName(RootContent content) {
    switch (content) {
    case RootContent::criticalUpdate:
        return "critical update";
    case RootContent::permissions:
        return "permissions";
    case RootContent::authentication:
        return "sign in";
    case RootContent::widget:
        return "widget";
    }
    return "";
}

/// Runs an X client on the test's server and returns what it printed.
std::string xOutput(const std::string& tool, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"-display", privateX().display()});
    return toString(
        Subprocess::run("/usr/bin/" + tool, arguments, {std::chrono::seconds(10)}).standardOutput);
}

// Asks the server and not Qt, so the answer includes what the window manager has really applied.
// Callers poll it, because that happens some time after the request.
std::string netWmState(QWidget* window) {
    return xOutput("xprop", {"-id", std::to_string(window->winId()), "_NET_WM_STATE"});
}

/// The work area openbox publishes on the root window: x, y, width, height of the first desktop.
QRect workArea() {
    const std::string text = xOutput("xprop", {"-root", "_NET_WORKAREA"});
    std::smatch match;
    // The property repeats four numbers per desktop and the search stops at the first group: "= 0,
    // 0, 1280, 800" gives a 1280 by 800 area at the origin. Without a match the result is an empty
    // rectangle, so a caller has to check isEmpty() before computing positions from it.
    if (!std::regex_search(text, match, std::regex(R"(= (\d+), (\d+), (\d+), (\d+))"))) {
        return {};
    }
    return QRect(std::stoi(match[1]), std::stoi(match[2]), std::stoi(match[3]), std::stoi(match[4]));
}

/// Where the X server has the window (root coordinates of its top-left corner).
QPoint serverPosition(QWidget* window) {
    std::istringstream text(xOutput("xwininfo", {"-id", std::to_string(window->winId())}));
    // A coordinate missing from the output stays at -1, so a failed query shows up as a position
    // mismatch and not as the plausible 0,0.
    QPoint position(-1, -1);
    for (std::string line; std::getline(text, line);) {
        std::smatch match;
        if (std::regex_search(line, match, std::regex(R"(Absolute upper-left X:\s+(-?\d+))"))) {
            position.setX(std::stoi(match[1]));
        } else if (std::regex_search(line, match, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))"))) {
            position.setY(std::stoi(match[1]));
        }
    }
    return position;
}

class ScenesOnX : public testing::Test {
protected:
    // Some tests call this again in their body to get a new Scenes. Only the scenes object is
    // rebuilt: the observables, the clock and the recorded lists keep what they held.
    void SetUp() override {
        ScenesDependencies deps;
        deps.mainExecutor = &MainExecutor::get();
        deps.clock = &clock;
        deps.notificationCenter = &center;
        deps.services.updateManager = updates;
        deps.computeAppState = [this] {
            return flowState();
        };
        // The new value is dropped and only the fact of a change is passed on, so the receiver has
        // to ask computeAppState for the result. The same holds for the two observers below.
        deps.observeAuthentication = [this](std::function<void()> changed) {
            return signedIn.observe([changed](const bool&) { changed(); });
        };
        deps.observePermissions = [this](std::function<void()> changed) {
            return permissionsGranted.observe([changed](const bool&) { changed(); });
        };
        deps.observeTakeActivity = [this](std::function<void()> changed) {
            return takeActive.observe([changed](const bool&) { changed(); });
        };
        deps.storeAppState = [this](AppState state) {
            stored.push_back(state);
        };
        deps.startHotKeys = [this] {
            hotKeys.push_back("start");
        };
        deps.stopHotKeys = [this] {
            hotKeys.push_back("stop");
        };
        // The coroutine reaches the fixture through the closure's captured pointer, so the stored
        // function object must stay alive until the body has run.
        deps.requestNotificationAuthorization = [this]() -> Task<bool> {
            ++notificationRequests;
            co_return true;
        };
        deps.makeRootView = [](RootContent content) {
            auto* view = new QLabel(rootName(content));
            // shownRoot() finds the view by this object name. The fixed 240 by 160 size keeps the
            // window's size from depending on its text.
            view->setObjectName("root");
            view->setFixedSize(240, 160);
            return view;
        };
        deps.bindMainWindow = [this](QWidget* window) {
            bound.push_back(window);
        };
        scenes = std::make_unique<Scenes>(deps);
        // The state passed here is the baseline: starting from it stores nothing and does not
        // touch the shortcuts; only a later difference does.
        scenes->startObserving(flowState());
    }

    // Windows are deleted while the scenes object still exists, and the events left over are run
    // last, so they do not spill into the next test or into a SetUp() called straight after this.
    void TearDown() override {
        for (QWidget* window : applicationWindows()) {
            delete window;
        }
        scenes.reset();
        settleEvents();
    }

    // Sign-in is decided first; after that, either granted permissions or a running take is enough
    // for the widget. Signed in with permissions withdrawn and a take active therefore still gives
    // the widget, and the permission screen appears once the take ends.
    AppState flowState() const {
        if (!signedIn.get()) {
            return AppState::requestingAuthentication;
        }
        return permissionsGranted.get() || takeActive.get() ? AppState::widget
                                                            : AppState::requestingPermissions;
    }

    /// The main window, shown and mapped.
    QWidget* openMainWindow() {
        // The expectation does not stop the test, but on return the window has normally been
        // exposed, which checks of server state and focus rely on.
        QWidget* window = scenes->windows().openWindow(WindowID::main);
        EXPECT_TRUE(runUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
        return window;
    }

    static std::string shownRoot(QWidget* window) {
        auto* view = window->findChild<QLabel*>("root");
        return view ? view->text().toStdString() : "";
    }

    /// Moves the manual clock to just before the re-show and checks the window is still transparent, then
    /// to the re-show and waits for the window to be opaque at `expected` on the server.
    void expectReshownAt(QWidget* window, QPoint expected) {
        clock.advance(kReshowDelay - std::chrono::milliseconds(1));
        settleEvents();
        // Events have been run one millisecond short of the delay, so an opacity still at 0 shows
        // that the re-show is not early. This holds only if the clock has not moved since the
        // window was hidden.
        EXPECT_EQ(window->windowOpacity(), 0.0);
        clock.advance(std::chrono::milliseconds(1));
        EXPECT_TRUE(runUntil([&] { return window->windowOpacity() == 1.0; }));
        // Polled apart from the opacity, because the server may report the new position later than
        // Qt reports the window opaque.
        EXPECT_TRUE(runUntil([&] { return serverPosition(window) == expected; }))
            << serverPosition(window).x() << "," << serverPosition(window).y();
    }

    ManualClock clock;
    NotificationCenter center;
    Observable<bool> signedIn{false};
    // Starts true, so setting signedIn alone leads straight from the sign-in screen to the widget.
    Observable<bool> permissionsGranted{true};
    Observable<bool> takeActive{false};
    std::shared_ptr<NullUpdateState> updates = std::make_shared<NullUpdateState>();
    std::vector<AppState> stored;
    std::vector<std::string> hotKeys;
    int notificationRequests = 0;
    std::vector<QWidget*> bound;
    // Declared last and so destroyed first, before the clock and the notification centre it was
    // given pointers to.
    std::unique_ptr<Scenes> scenes;
};

TEST_F(ScenesOnX, SigningInRaisesTheWidgetToTheTopRightAndSigningOutCentresItAtTheNormalLevel) {
    LogCapture logs;
    QWidget* window = openMainWindow();
    ASSERT_TRUE(runUntil([&] { return !bound.empty(); }));
    EXPECT_EQ(bound.front(), window);
    EXPECT_EQ(shownRoot(window), "sign in");
    const QRect area = workArea();
    ASSERT_FALSE(area.isEmpty());

    signedIn.set(true);
    ASSERT_TRUE(runUntil([&] { return !stored.empty(); }));
    // Already transparent when the new state is stored, so the exchange of content and the move to
    // a new place are not seen.
    EXPECT_EQ(window->windowOpacity(), 0.0);
    EXPECT_EQ(shownRoot(window), "widget");
    EXPECT_EQ(stored, std::vector<AppState>{AppState::widget});
    EXPECT_EQ(hotKeys, std::vector<std::string>{"start"});
    EXPECT_EQ(windowLevel(window), WindowLevel::status);
    EXPECT_TRUE(
        runUntil([&] { return netWmState(window).find("_NET_WM_STATE_ABOVE") != std::string::npos; }));
    EXPECT_TRUE(runUntil([&] {
        return logs.contains(LogLevel::error, "QuorviaApp",
                             "[ProjectService] Notification permission granted");
    }));
    EXPECT_EQ(notificationRequests, 1);
    // QRect::right() is the last column inside the rectangle, x + width - 1, hence the + 1. For an
    // area 1280 wide at x 0 and a window 240 wide, the left edge is 1279 + 1 - margin - 240, or
    // 1040 minus the margin.
    expectReshownAt(window, QPoint(area.right() + 1 - WidgetWindowBinding::kTopRightMargin - window->width(),
                                   area.top() + WidgetWindowBinding::kTopRightMargin));

    signedIn.set(false);
    ASSERT_TRUE(runUntil([&] { return stored.size() == 2; }));
    EXPECT_EQ(stored.back(), AppState::requestingAuthentication);
    EXPECT_EQ(window->windowOpacity(), 0.0);
    EXPECT_EQ(shownRoot(window), "sign in");
    EXPECT_EQ(hotKeys, (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(windowLevel(window), WindowLevel::normal);
    EXPECT_TRUE(
        runUntil([&] { return netWmState(window).find("_NET_WM_STATE_ABOVE") == std::string::npos; }));
    // Half the free space on each side: in a 1280 by 800 area, a 240 by 160 window lands at 520,
    // 320 from the area's corner.
    expectReshownAt(window, QPoint(area.left() + (area.width() - window->width()) / 2,
                                   area.top() + (area.height() - window->height()) / 2));
    // Signing out asks for no authorization, so the count stays where signing in left it.
    EXPECT_EQ(notificationRequests, 1);
}

TEST_F(ScenesOnX, AnInputThatLeavesTheFlowStateAsItWasKeepsTheWidgetVisible) {
    signedIn.set(true);
    takeActive.set(true);
    // The first scenes object began signed out. It is dropped before the event loop has run again,
    // so the two changes above leave no entry in stored or hotKeys, and the new one takes the
    // widget state as its baseline.
    scenes = nullptr;
    SetUp(); // observing from the widget state
    QWidget* window = openMainWindow();
    ASSERT_EQ(shownRoot(window), "widget");

    // A permission withdrawn during a take: the take keeps the widget, so its controls stay on screen.
    permissionsGranted.set(false);
    settleEvents();
    // The inputs changed but the computed state did not, so the transparent phase must be skipped
    // as well, not just the storing.
    EXPECT_EQ(window->windowOpacity(), 1.0);
    EXPECT_TRUE(stored.empty());
    EXPECT_TRUE(hotKeys.empty());

    // The take ends: now the flow state changes, and the permission screen comes centred at the normal level.
    takeActive.set(false);
    ASSERT_TRUE(runUntil([&] { return !stored.empty(); }));
    EXPECT_EQ(stored, std::vector<AppState>{AppState::requestingPermissions});
    EXPECT_EQ(shownRoot(window), "permissions");
    EXPECT_EQ(hotKeys, std::vector<std::string>{"stop"});
    EXPECT_EQ(windowLevel(window), WindowLevel::normal);
}

TEST_F(ScenesOnX, WithTheWidgetWindowClosedTheDelegateAndTheShortcutsStillFollowTheFlowState) {
    QWidget* window = openMainWindow();
    window->close(); // deleted on close, as a closed scene window is
    ASSERT_TRUE(runUntil([] { return findWindow(WindowID::main) == nullptr; }));

    signedIn.set(true);
    ASSERT_TRUE(runUntil([&] { return stored.size() == 1; }));
    EXPECT_EQ(stored.back(), AppState::widget);
    EXPECT_EQ(hotKeys, std::vector<std::string>{"start"});
    signedIn.set(false);
    ASSERT_TRUE(runUntil([&] { return stored.size() == 2; }));
    EXPECT_EQ(stored.back(), AppState::requestingAuthentication);
    EXPECT_EQ(hotKeys, (std::vector<std::string>{"start", "stop"}));
    // Passing the re-show delay with no window open must not create one: the change of state alone
    // does not bring a closed widget back.
    clock.advance(kReshowDelay);
    settleEvents();
    EXPECT_EQ(findWindow(WindowID::main), nullptr);
}

TEST_F(ScenesOnX, ACriticalUpdateReplacesTheContentWhileTheFlowStateGoesOnUnderneath) {
    QWidget* window = openMainWindow();
    updates->isCriticalUpdate().set(true);
    ASSERT_TRUE(runUntil([&] { return shownRoot(window) == "critical update"; }));
    signedIn.set(true);
    ASSERT_TRUE(runUntil([&] { return !stored.empty(); }));
    // The update content outranks the flow state, yet the state was stored and the shortcuts
    // started, so only what is displayed is held back.
    EXPECT_EQ(shownRoot(window), "critical update");
    EXPECT_EQ(hotKeys, std::vector<std::string>{"start"});
    updates->isCriticalUpdate().set(false);
    // No input changes between the flag being cleared and this check, so the widget comes from the
    // state reached while the update was on top.
    EXPECT_TRUE(runUntil([&] { return shownRoot(window) == "widget"; }));
}

TEST_F(ScenesOnX, SettingsAndUploadsOpenOnceAtTheirFixedSizeAndComeForwardAgain) {
    for (const auto& [notification, id, title] :
         {std::tuple{"OpenSettings", WindowID::settings, "Settings"},
          std::tuple{"OpenDebugUploads", WindowID::uploads, "Uploads"}}) {
        openMainWindow();
        center.post(notification);
        ASSERT_TRUE(runUntil([&] { return findWindow(id) != nullptr; })) << title;
        QWidget* window = findWindow(id);
        EXPECT_EQ(window->objectName().toStdString(), rawValue(id));
        EXPECT_EQ(window->windowTitle().toStdString(), title);
        // Equal size, minimum and maximum together are what make the window impossible to resize.
        EXPECT_EQ(window->size(), kAuxiliaryWindowSize);
        EXPECT_EQ(window->minimumSize(), kAuxiliaryWindowSize);
        EXPECT_EQ(window->maximumSize(), kAuxiliaryWindowSize);
        EXPECT_TRUE(runUntil([&] { return window->isActiveWindow(); })) << title;

        // Asked again while open: the same window comes forward, no second one is made.
        findWindow(WindowID::main)->activateWindow();
        // The main window must really hold the focus first, or the check after the second post
        // would pass on the activation from the first.
        ASSERT_TRUE(runUntil([&] { return findWindow(WindowID::main)->isActiveWindow(); }));
        center.post(notification);
        EXPECT_TRUE(runUntil([&] { return window->isActiveWindow(); })) << title;
        // Counts by object name over the open windows, since findWindow() returns a single one and
        // could not reveal a duplicate.
        int count = 0;
        for (QWidget* open : applicationWindows()) {
            count += open->objectName().toStdString() == rawValue(id) ? 1 : 0;
        }
        EXPECT_EQ(count, 1);
        EXPECT_EQ(window->size(), kAuxiliaryWindowSize);
        // Fresh windows and a fresh Scenes for the second pass, in this order because TearDown()
        // deletes the windows while the old object still exists.
        TearDown();
        SetUp();
    }
}

// After a take the widget window is closed; the status menu's rows still open the settings and the uploads.
TEST_F(ScenesOnX, TheStatusMenuOpensSettingsAndUploadsWhileTheWidgetWindowIsClosed) {
    for (const auto& [notification, id] :
         {std::pair{"OpenSettings", WindowID::settings}, std::pair{"OpenDebugUploads", WindowID::uploads}}) {
        openMainWindow();
        // Closes the main window for good here, and the wait below confirms it is gone before the
        // notification is posted.
        scenes->dismissPanel();
        ASSERT_TRUE(runUntil([] { return findWindow(WindowID::main) == nullptr; }));
        center.post(notification);
        EXPECT_TRUE(runUntil([&] { return findWindow(id) != nullptr; })) << notification;
        TearDown();
        SetUp();
    }
}

// The menu's shortcuts and the windows' own: Ctrl+, and Ctrl+K open the settings, Ctrl+Shift+U and Ctrl+U
// the uploads.
TEST_F(ScenesOnX, TheMenuAndWindowShortcutsOpenSettingsAndUploadsFromTheMainWindow) {
    QWidget* window = openMainWindow();
    for (const auto& [keys, id] :
         {std::pair{"ctrl+comma", WindowID::settings}, std::pair{"ctrl+k", WindowID::settings},
          std::pair{"ctrl+shift+u", WindowID::uploads}, std::pair{"ctrl+u", WindowID::uploads}}) {
        // Two shortcuts share each window, so one left over from the previous pass would satisfy
        // the wait below without the new key having done anything.
        if (QWidget* open = findWindow(id)) {
            delete open;
        }
        // The window opened in the previous pass took the focus, and the shortcut is meant to be
        // pressed with the main window active.
        window->activateWindow();
        ASSERT_TRUE(runUntil([&] { return window->isActiveWindow(); })) << keys;
        ASSERT_EQ(privateX().run({"xdotool", "key", "--window", std::to_string(window->winId()), keys}), 0);
        ASSERT_TRUE(runUntil([id = id] { return findWindow(id) != nullptr; })) << keys;
        EXPECT_TRUE(runUntil([id = id] { return findWindow(id)->isActiveWindow(); })) << keys;
        EXPECT_EQ(findWindow(id)->size(), kAuxiliaryWindowSize) << keys;
    }
}

// The settings row sends the widget window away; once the settings or uploads window closes, the widget comes
// back, made anew when it was closed. With the widget shown nothing else happens.
TEST_F(ScenesOnX, ClosingSettingsOrUploadsBringsBackAWidgetThatIsGone) {
    for (const auto id : {WindowID::settings, WindowID::uploads}) {
        openMainWindow();
        scenes->dismissPanel();
        ASSERT_TRUE(runUntil([] { return findWindow(WindowID::main) == nullptr; }));
        QWidget* window = scenes->windows().openAndFocus(id);
        ASSERT_TRUE(runUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
        settleEvents();
        // Checked after the events have settled, so a widget brought back by the opening rather
        // than by the closing would be caught.
        EXPECT_EQ(findWindow(WindowID::main), nullptr) << "not while the window is open";

        window->close();
        ASSERT_TRUE(runUntil([] { return findWindow(WindowID::main) != nullptr; })) << rawValue(id);
        QWidget* widget = findWindow(WindowID::main);
        EXPECT_TRUE(runUntil([&] { return widget->windowHandle() && widget->windowHandle()->isExposed(); }));

        // Hidden rather than closed: shown again, opaque.
        scenes->hidePanel();
        window = scenes->windows().openAndFocus(id);
        window->close();
        EXPECT_TRUE(runUntil([&] { return widget->isVisible() && widget->windowOpacity() == 1.0; }));

        // Shown: left as it is, no second widget window.
        window = scenes->windows().openAndFocus(id);
        window->close();
        settleEvents();
        // Counting shows both that the widget is still there and that closing the other window
        // made no second one.
        int widgets = 0;
        for (QWidget* open : applicationWindows()) {
            widgets += open->objectName() == "main-window" ? 1 : 0;
        }
        EXPECT_EQ(widgets, 1);
        TearDown();
        SetUp();
    }
}

} // namespace
} // namespace qv
