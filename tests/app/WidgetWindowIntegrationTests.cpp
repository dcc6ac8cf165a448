#include "app/Scenes.h"
#include "app/StatusMenu.h"
#include "app/WidgetPanelChrome.h"
#include "app/WidgetWindowBinding.h"
#include "app/WidgetWindowDragger.h"

#include "platform/async/MainExecutor.h"
#include "platform/base/Subprocess.h"
#include "platform/desktop/SleepWakeMonitor.h"
#include "platform/ui/WindowLayer.h"
#include "support/LogCapture.h"
#include "support/XServerQueries.h"
#include "support/XvfbSession.h"
#include "support/ui/QtTestApp.h"
#include "support/ui/ReferenceImage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

bool exposed(QWidget* window) {
    return window->windowHandle() && window->windowHandle()->isExposed();
}

// Where the server has the window's top-left corner now: the window manager tells the program of an
// interactive move only once it ends.
QPoint serverTopLeft(QWidget* window) {
    xcb_connection_t* c = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const auto id = xcb_window_t(window->windowHandle()->winId());
    auto* reply = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, root, 0, 0), nullptr);
    const QPoint at = reply ? QPoint(reply->dst_x, reply->dst_y) : QPoint(-1, -1);
    std::free(reply);
    return at;
}

// Whether the server shows the window (mapped, its frame too) and the window manager has framed it.
bool shownAndFramed(QWidget* window) {
    xcb_connection_t* c = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const auto id = xcb_window_t(window->windowHandle()->winId());
    auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr);
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, id), nullptr);
    const bool shown =
        attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && tree && tree->parent != root;
    std::free(attributes);
    std::free(tree);
    return shown;
}

// Records the pointer events one view receives: "press", "move", "release" with the global position.
class EventLog final : public QObject {
public:
    std::vector<std::string> events;
    std::vector<QPointF> releases;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
            events.push_back("press");
            break;
        case QEvent::MouseMove:
            events.push_back("move");
            break;
        case QEvent::MouseButtonRelease:
            events.push_back("release");
            releases.push_back(static_cast<QMouseEvent*>(event)->globalPosition());
            break;
        default:
            break;
        }
        return false;
    }
};

// A stand-in for the scenes' widget window: a background that takes presses, with one button on it.
class WidgetWindowStandIn final : public QWidget {
public:
    explicit WidgetWindowStandIn(bool named = true) {
        if (named) {
            setObjectName("main-window");
        }
        resize(240, 200);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        background = new QWidget(this);
        auto* inner = new QVBoxLayout(background);
        button = new QPushButton("Record", background);
        button->setFixedSize(100, 40);
        inner->addWidget(button, 0, Qt::AlignCenter);
        layout->addWidget(background);
        background->installEventFilter(&backgroundEvents);
        button->installEventFilter(&buttonEvents);
        QObject::connect(button, &QPushButton::clicked, [this] { ++clicks; });
    }
    QWidget* background;
    QPushButton* button;
    EventLog backgroundEvents;
    EventLog buttonEvents;
    int clicks = 0;
};

class WidgetWindowTest : public ::testing::Test {
protected:
    WidgetWindowTest() {
        // Windows left by the test program's start (the window manager probe) are not the widget's concern.
        for (QWidget* window : QApplication::topLevelWidgets()) {
            window->hide();
        }
        host.inWidgetState = [this] {
            return inWidget;
        };
        host.startHotKeys = [this] {
            ++hotKeyStarts;
        };
        host.cleanupWidget = [this] {
            ++cleanups;
        };
        host.activateApplication = [this] {
            ++activations;
        };
    }

    std::unique_ptr<WidgetWindowBinding> makeBinding(Clock& clock) {
        return std::make_unique<WidgetWindowBinding>(host, MainExecutor::get(), clock, center, workspace,
                                                     &sender);
    }

    static QRect workArea() { return QGuiApplication::primaryScreen()->availableGeometry(); }

    void xdotool(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "xdotool");
        ASSERT_EQ(privateX().run(arguments), 0);
    }
    void moveTo(QPoint global) {
        xdotool({"mousemove", std::to_string(global.x()), std::to_string(global.y())});
    }

    bool inWidget = true;
    int hotKeyStarts = 0;
    int cleanups = 0;
    int activations = 0;
    WidgetWindowBindingHost host;
    NotificationCenter center;
    NotificationCenter workspace;
    int sender = 0;
    ManualClock clock;
};

TEST_F(WidgetWindowTest, BoundInTheWidgetStateSitsTopRightAtTheStatusLevelElseCentred) {
    WidgetWindowStandIn window;
    window.show();
    auto binding = makeBinding(clock);
    binding->ensureWindowSetup(WidgetWindowBinding::kLaunchRetries);
    ASSERT_EQ(binding->window(), &window);
    EXPECT_TRUE(WidgetWindowBinding::isMarked(&window));
    const QPoint topRight(workArea().right() + 1 - 240 - 65, workArea().top() + 65);
    ASSERT_TRUE(runUntil([&] { return exposed(&window) && window.frameGeometry().topLeft() == topRight; }))
        << "exposed " << exposed(&window) << " at " << window.frameGeometry().x() << ","
        << window.frameGeometry().y();
    EXPECT_EQ(windowLevel(&window), WindowLevel::status);
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(hotKeyStarts, 1);

    // Bound once: a later key window "main-window" changes nothing.
    WidgetWindowStandIn second;
    binding->handleWindowDidBecomeKey(&second);
    EXPECT_EQ(binding->window(), &window);

    inWidget = false;
    binding->configureWidgetWindow(&window);
    const QPoint centred(workArea().x() + (workArea().width() - 240) / 2,
                         workArea().y() + (workArea().height() - 200) / 2);
    ASSERT_TRUE(runUntil([&] { return window.frameGeometry().topLeft() == centred; }))
        << "at " << window.frameGeometry().x() << "," << window.frameGeometry().y();
    EXPECT_EQ(windowLevel(&window), WindowLevel::normal);
    EXPECT_EQ(hotKeyStarts, 1);
}

// As the program's widget window: the window takes its content's size.
struct ContentSizedWindow {
    ContentSizedWindow() {
        window.setObjectName("main-window");
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSizeConstraint(QLayout::SetFixedSize);
        content = new QWidget(&window);
        content->setFixedSize(1, 1);
        layout->addWidget(content);
    }
    QWidget window;
    QWidget* content;
};

std::string describe(const QRect& frame) {
    return "at " + std::to_string(frame.x()) + "," + std::to_string(frame.y()) + " " +
           std::to_string(frame.width()) + "x" + std::to_string(frame.height());
}

TEST_F(WidgetWindowTest, AWindowSizedByItsContentStaysWhollyOnScreenWhenTheContentGrowsAfterThePlacing) {
    // The content is still tiny when the window is placed (a launch that binds the window before the widget's
    // views are in).
    ContentSizedWindow sized;
    QWidget& window = sized.window;
    window.show();
    auto binding = makeBinding(clock);
    binding->bindWidgetWindow(&window);
    ASSERT_TRUE(runUntil([&] {
        return exposed(&window) && window.frameGeometry().y() == workArea().top() + 65;
    })) << describe(window.frameGeometry());

    // The idle widget comes in, then the recording controls replace it.
    for (const QSize size : {QSize(240, 383), QSize(240, 240)}) {
        sized.content->setFixedSize(size);
        ASSERT_TRUE(runUntil([&] {
            return window.frameGeometry().size() == size && workArea().contains(window.frameGeometry());
        })) << size.width()
            << "x" << size.height() << ": " << describe(window.frameGeometry());
    }
}

TEST_F(WidgetWindowTest, AResizeWhileTheWindowSystemStillReportsAnEarlierPlaceStaysWhollyOnScreen) {
    // On a busy machine the window system's report of an earlier place can reach the platform window after
    // the widget has moved on, and the next resize goes out at that place. Moving the platform window alone,
    // past the right edge, stands in for that report.
    ContentSizedWindow sized;
    QWidget& window = sized.window;
    sized.content->setFixedSize(240, 383);
    window.show();
    auto binding = makeBinding(clock);
    binding->bindWidgetWindow(&window);
    const QPoint topRight(workArea().right() + 1 - 240 - 65, workArea().top() + 65);
    ASSERT_TRUE(runUntil([&] { return exposed(&window) && window.frameGeometry().topLeft() == topRight; }))
        << describe(window.frameGeometry());

    window.windowHandle()->setPosition(workArea().right() + 1 - 100, topRight.y());
    ASSERT_EQ(window.frameGeometry().topLeft(), topRight) << "the widget still reads its own place";
    sized.content->setFixedSize(240, 240);
    window.layout()->activate(); // the resize goes out now, before any report comes in
    const QPoint keptOn(workArea().right() + 1 - 240, topRight.y());
    ASSERT_TRUE(runUntil([&] {
        return window.frameGeometry().size() == QSize(240, 240) &&
               window.frameGeometry().topLeft() == keptOn &&
               window.windowHandle()->frameGeometry().topLeft() == keptOn;
    })) << describe(window.frameGeometry());
    settleEvents();
    EXPECT_EQ(window.frameGeometry().topLeft(), keptOn) << describe(window.frameGeometry());
}

TEST_F(WidgetWindowTest, AHiddenWindowTheToolkitStillCountsAsActiveIsShownWhenPlaced) {
    // The launch's race: the restyle hides the window it replaces while the toolkit still has it as the
    // active window (the window manager's focus change has not arrived yet).
    for (const bool widgetState : {true, false}) {
        SCOPED_TRACE(widgetState ? "the widget" : "the sign-in");
        WidgetWindowStandIn window;
        window.show();
        ASSERT_TRUE(runUntil([&] { return exposed(&window); }));
        window.hide();
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(window.isActiveWindow());
        if (widgetState) {
            WidgetWindowBinding::placeWidgetTopRight(&window);
        } else {
            WidgetWindowBinding::placeWidgetCentered(&window);
        }
        EXPECT_TRUE(runUntil([&] { return window.isVisible() && exposed(&window); }))
            << "visible " << window.isVisible() << ", exposed " << exposed(&window);
    }
}

TEST_F(WidgetWindowTest, AWindowRestyledWhileTheWindowManagerLagsBehindIsShownAndFramed) {
    // The launch on a busy machine: the window manager, framing the sign-in window, handles the restyle's
    // hide only after the placing has shown the window again.
    WidgetWindowStandIn window;
    window.setAttribute(Qt::WA_TranslucentBackground); // as the program's, from its making
    window.show();
    ASSERT_TRUE(runUntil([&] { return exposed(&window) && shownAndFramed(&window); }));
    settleEvents();

    privateX().pauseWindowManager(5s);
    auto binding = makeBinding(clock);
    binding->bindWidgetWindow(&window);
    settleEvents(); // styled and placed
    privateX().resumeWindowManager();
    const QPoint topRight(workArea().right() + 1 - 240 - 65, workArea().top() + 65);
    EXPECT_TRUE(runUntil([&] {
        return exposed(&window) && shownAndFramed(&window) && window.frameGeometry().topLeft() == topRight;
    })) << "visible "
        << window.isVisible() << " exposed " << exposed(&window) << " shown and framed "
        << shownAndFramed(&window) << " at " << window.frameGeometry().x() << ","
        << window.frameGeometry().y() << " on the server at " << serverTopLeft(&window).x() << ","
        << serverTopLeft(&window).y();
}

TEST_F(WidgetWindowTest, ALateWindowWithoutIdentifierIsRecoveredAfterTheRetries) {
    LogCapture logs;
    auto binding = makeBinding(clock);
    binding->ensureWindowSetup(WidgetWindowBinding::kLaunchRetries);
    std::unique_ptr<WidgetWindowStandIn> window;
    // Searches 2 to 20 by identifier, 0.1 s apart; the window appears about 1 s after launch.
    for (int step = 1; step < 20; ++step) {
        if (step == 10) {
            window = std::make_unique<WidgetWindowStandIn>(false);
            window->show();
            ASSERT_TRUE(runUntil([&] { return exposed(window.get()); }));
        }
        clock.advance(WidgetWindowBinding::kRetryInterval);
        settleEvents();
        ASSERT_EQ(binding->window(), nullptr) << "search " << step + 1 << " is by identifier";
    }
    // The 21st search by identifier finds nothing either, and the recovery search runs right after it.
    clock.advance(WidgetWindowBinding::kRetryInterval);
    ASSERT_TRUE(runUntil([&] { return binding->window() == window.get(); }));
    EXPECT_EQ(window->objectName(), "main-window");
    EXPECT_EQ(window->windowRole(), "main-window");
    EXPECT_TRUE(
        logs.contains("[AppDelegate] ensureWindowSetup: bound Widget window via identifier-independent "
                      "recovery after 20 retries"));
}

TEST_F(WidgetWindowTest, TwoCandidatesBindNothingAndTheLaterSearchListsEveryWindow) {
    LogCapture logs;
    WidgetWindowStandIn first(false);
    first.setWindowTitle("one");
    first.show();
    WidgetWindowStandIn second(false);
    second.setWindowTitle("two");
    second.show();
    ASSERT_TRUE(runUntil([&] { return exposed(&first) && exposed(&second); }));
    auto binding = makeBinding(clock);
    binding->ensureWindowSetup(0);
    binding->scheduleWindowRecovery();
    clock.advance(WidgetWindowBinding::kRecoveryDelay);
    ASSERT_TRUE(runUntil([&] { return logs.containsSubstring("still unbound 10s after launch"); }));
    EXPECT_EQ(binding->window(), nullptr);
    EXPECT_TRUE(logs.contains(
        "[AppDelegate] ensureWindowSetup: Widget window never appeared after 20 retries (~2s)"));
    EXPECT_TRUE(logs.containsSubstring(
        "{title=one, class=QWidget, id=nil, visible=true, onscreen=true}, {title=two, class=QWidget, id=nil, "
        "visible=true, onscreen=true}]"));
}

TEST_F(WidgetWindowTest, AnAlertIsNeverTakenForTheWidgetWindow) {
    QMessageBox alert(QMessageBox::Warning, "Move to Applications?", "Quorvia works best from its folder.");
    alert.setModal(false);
    alert.show();
    ASSERT_TRUE(runUntil([&] { return exposed(&alert); }));
    EXPECT_EQ(WidgetWindowBinding::findRecoverableWidgetWindow(applicationWindows(), nullptr), nullptr)
        << "the alert alone";

    WidgetWindowStandIn window(false);
    window.show();
    ASSERT_TRUE(runUntil([&] { return exposed(&window); }));
    auto binding = makeBinding(clock);
    binding->ensureWindowSetup(0);
    EXPECT_EQ(binding->window(), &window) << "the alert beside it is no second candidate";
    EXPECT_TRUE(alert.objectName().isEmpty());

    // Hidden windows and windows with another identifier are none either; the status item's window is
    // skipped.
    WidgetWindowStandIn hidden(false);
    WidgetWindowStandIn other(false);
    other.setObjectName("settings");
    other.show();
    ASSERT_TRUE(runUntil([&] { return exposed(&other); }));
    WidgetWindowStandIn tray(false);
    tray.show();
    ASSERT_TRUE(runUntil([&] { return exposed(&tray); }));
    EXPECT_EQ(WidgetWindowBinding::findRecoverableWidgetWindow({&hidden, &other, &tray, &alert}, &tray),
              nullptr);
}

TEST_F(WidgetWindowTest, SleepClosesTheWindowAndCleansUpAndToggleShowsItAgain) {
    WidgetWindowStandIn window;
    window.show();
    auto binding = makeBinding(clock);
    binding->bindWidgetWindow(&window);
    ASSERT_TRUE(runUntil([&] { return exposed(&window); }));
    workspace.post(std::string(kWorkspaceWillSleepNotification));
    ASSERT_TRUE(runUntil([&] { return !window.isVisible(); }));
    EXPECT_EQ(cleanups, 1);
    EXPECT_EQ(binding->window(), &window) << "stays bound";

    std::vector<std::string> posted;
    auto token = center.addObserver("appActivated", [&](const Notification& n) {
        posted.push_back(n.userInfo.dump() + (n.object == &sender ? " from delegate" : ""));
    });
    window.setWindowOpacity(0.0);
    binding->toggleWindow();
    ASSERT_TRUE(runUntil([&] { return exposed(&window); }));
    EXPECT_EQ(window.windowOpacity(), 1.0);
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(posted, (std::vector<std::string>{R"({"appActivated":true} from delegate)"}));
}

// The scenes' widget window with its panel chrome, bound as the program binds it: each window the scenes make
// for "main-window" reports itself to the binding.
class WidgetSceneWindowTest : public WidgetWindowTest {
protected:
    static constexpr std::uint32_t kWallpaper = 0x2060a0;

    void SetUp() override {
        ASSERT_EQ(privateX().run({"xsetroot", "-solid", "#2060a0"}), 0);
        host.openWidgetWindow = [this]() -> QWidget* {
            return scenes ? scenes->windows().openWindow(WindowID::main) : nullptr;
        };
        binding = makeBinding(clock);
        ScenesDependencies deps;
        deps.mainExecutor = &MainExecutor::get();
        deps.clock = &clock;
        deps.notificationCenter = &center;
        deps.computeAppState = [] {
            return AppState::widget;
        };
        deps.startHotKeys = [] {
        };
        deps.stopHotKeys = [] {
        };
        deps.makeRootView = [](RootContent) {
            auto* content = new QLabel("widget");
            content->setAlignment(Qt::AlignCenter);
            content->setFixedSize(240, 160);
            return new WidgetPanelChrome(content, true, {});
        };
        deps.bindMainWindow = [this](QWidget* window) {
            window->layout()->setSizeConstraint(QLayout::SetFixedSize);
            binding->bindWidgetWindow(window);
        };
        scenes = std::make_unique<Scenes>(deps);
    }
    void TearDown() override {
        for (QWidget* window : applicationWindows()) {
            delete window;
        }
        scenes.reset();
        binding.reset();
        settleEvents();
    }

    /// The screen's colour (0xRRGGBB) at a point.
    static std::uint32_t screenPixel(QPoint at) {
        return QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage().pixel(0, 0) &
               0xffffff;
    }
    /// The depth of the window's visual on the server: 32 with an alpha channel.
    static int serverDepth(QWidget* window) {
        xcb_connection_t* c = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
        // The handle's id: the widget's own may still name the platform window the restyle replaced.
        const auto id = xcb_window_t(window->windowHandle()->winId());
        auto* reply = xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr);
        const int depth = reply ? reply->depth : 0;
        std::free(reply);
        return depth;
    }
    /// The whole screen into the build tree's test-output/app/, to look at.
    static void keepScreenshot(const std::string& name) {
        const char* build = std::getenv("QV_BINARY_DIR");
        const std::string folder = std::string(build ? build : ".") + "/test-output/app";
        std::filesystem::create_directories(folder);
        QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(folder + "/" + name));
    }

    std::unique_ptr<WidgetWindowBinding> binding;
    std::unique_ptr<Scenes> scenes;
};

TEST_F(WidgetSceneWindowTest, AWindowMadeAnewAfterACloseStandsAndLooksLikeTheFirst) {
    const QPoint topRight(workArea().right() + 1 - 240 - 65, workArea().top() + 65);
    // A pixel outside the rounded panel, in its top-left corner, and one inside the panel.
    const QPoint corner(1, 1);
    const QPoint inside(120, 20);
    std::optional<std::uint32_t> firstCorner;
    for (const char* round : {"first", "anew"}) {
        SCOPED_TRACE(round);
        QWidget* window = scenes->windows().openWindow(WindowID::main);
        ASSERT_NE(window, nullptr);
        // Styled and placed before it was first shown: the window system is given one window, once, where
        // it belongs, rather than a plain one replaced and moved a turn later.
        ASSERT_NE(window->windowHandle(), nullptr);
        const WId platformWindow = window->windowHandle()->winId();
        EXPECT_TRUE(window->windowFlags().testFlag(Qt::Tool));
        EXPECT_EQ(window->pos(), topRight);
        EXPECT_TRUE(runUntil([&] {
            return exposed(window) && window->frameGeometry().topLeft() == topRight &&
                   screenPixel(topRight + inside) != kWallpaper;
        })) << "exposed "
            << exposed(window) << " at " << window->frameGeometry().x() << "," << window->frameGeometry().y();
        EXPECT_EQ(window->windowHandle()->winId(), platformWindow);
        keepScreenshot(std::string("widget-window-") + round + ".png");
        EXPECT_EQ(binding->window(), window);
        EXPECT_TRUE(WidgetWindowBinding::isMarked(window));
        EXPECT_EQ(windowLevel(window), WindowLevel::status);
        EXPECT_TRUE(window->windowFlags().testFlag(Qt::Tool));
        // With an alpha channel the panel's corners are see-through wherever a compositor runs; without one
        // (this server) they show as the first window's do.
        EXPECT_EQ(serverDepth(window), 32);
        const QPoint cornerOnScreen = window->frameGeometry().topLeft() + corner;
        if (!firstCorner) {
            firstCorner = screenPixel(cornerOnScreen);
        } else {
            EXPECT_EQ(screenPixel(cornerOnScreen), *firstCorner);
        }

        window->close(); // deleted on close, as a closed scene window is
        ASSERT_TRUE(runUntil([] { return findWindow(WindowID::main) == nullptr; }));
    }
}

// A closed widget window is gone (after a take, for the settings window, for sleep): bringing the widget back
// makes it anew, binds and places it, and tells the widget to set its devices up again.
TEST_F(WidgetSceneWindowTest, AToggleAfterTheWindowClosedMakesItAnewAndTheWidgetSetsUpAgain) {
    const QPoint topRight(workArea().right() + 1 - 240 - 65, workArea().top() + 65);
    QWidget* first = scenes->windows().openWindow(WindowID::main);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(runUntil([&] { return exposed(first); }));
    first->close();
    ASSERT_TRUE(runUntil([] { return findWindow(WindowID::main) == nullptr; }));
    EXPECT_EQ(cleanups, 1);

    std::vector<std::string> posted;
    auto token = center.addObserver("appActivated", [&](const Notification& n) {
        posted.push_back(n.userInfo.dump() + (n.object == &sender ? " from delegate" : ""));
    });
    binding->toggleWindow();
    QWidget* again = findWindow(WindowID::main);
    ASSERT_NE(again, nullptr) << "the widget did not come back";
    EXPECT_TRUE(runUntil([&] { return exposed(again) && again->frameGeometry().topLeft() == topRight; }))
        << "exposed " << exposed(again) << " at " << again->frameGeometry().x() << ","
        << again->frameGeometry().y();
    EXPECT_EQ(binding->window(), again);
    EXPECT_TRUE(WidgetWindowBinding::isMarked(again));
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(posted, (std::vector<std::string>{R"({"appActivated":true} from delegate)"}));
}

class WidgetWindowDragTest : public WidgetWindowTest {
protected:
    void SetUp() override {
        window.show();
        binding = makeBinding(clock);
        binding->bindWidgetWindow(&window);
        ASSERT_TRUE(runUntil([&] {
            return exposed(&window) && window.frameGeometry().y() == workArea().top() + 65;
        })) << "exposed "
            << exposed(&window) << " at " << window.frameGeometry().x() << "," << window.frameGeometry().y();
        ASSERT_TRUE(WidgetWindowDragger::shared().isInstalled());
        moves = WidgetWindowDragger::shared().movesStarted();
    }

    // A case that stops half way leaves no button held for the next.
    void TearDown() override { privateX().run({"xdotool", "mouseup", "1"}); }

    WidgetWindowStandIn window;
    std::unique_ptr<WidgetWindowBinding> binding;
    int moves = 0;
};

TEST_F(WidgetWindowDragTest, TheBackgroundDragsTheWindowOnceTheMoveReachesThreePixels) {
    const QRect before = window.frameGeometry();
    const QPoint start = window.mapToGlobal(QPoint(20, 20));
    moveTo(start);
    xdotool({"mousedown", "1"});
    ASSERT_TRUE(runUntil([&] { return !window.backgroundEvents.events.empty(); }));
    moveTo(start + QPoint(2, 0));
    ASSERT_TRUE(runUntil([&] { return window.backgroundEvents.events.size() >= 2; }));
    EXPECT_EQ(WidgetWindowDragger::shared().movesStarted(), moves) << "2 px is still a click";
    moveTo(start + QPoint(3, 0));
    ASSERT_TRUE(runUntil([&] { return WidgetWindowDragger::shared().movesStarted() == moves + 1; }));
    // The window manager takes the pointer once the move's message reaches it, on a busy machine after some
    // more motion: the hand goes on until the window follows, then lets go.
    bool follows = false;
    for (int step = 1; step <= 80 && !follows; ++step) {
        moveTo(start + QPoint(-5 * step, 3 * step));
        follows = runUntil([&] { return serverTopLeft(&window) != before.topLeft(); }, 250ms);
    }
    ASSERT_TRUE(follows) << "the window manager moved the window";
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(runUntil([&] { return window.frameGeometry().topLeft() == serverTopLeft(&window); }))
        << "the program learns where the move ended";
    settleEvents();
    EXPECT_EQ(window.backgroundEvents.events, (std::vector<std::string>{"press", "move", "release"}))
        << "the content saw the press, the move under 3 px and the release away from it, nothing after";
    ASSERT_EQ(window.backgroundEvents.releases.size(), 1u);
    EXPECT_EQ(window.backgroundEvents.releases[0], QPointF(-100000, -100000));
}

TEST_F(WidgetWindowDragTest, AClickOnAControlNeverDragsTheWindow) {
    const QRect before = window.frameGeometry();
    const QPoint start = window.button->mapToGlobal(window.button->rect().center());
    moveTo(start);
    xdotool({"mousedown", "1"});
    moveTo(start + QPoint(2, 0));
    moveTo(start + QPoint(6, 0));
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(runUntil([&] { return window.clicks == 1; }));
    settleEvents();
    EXPECT_EQ(WidgetWindowDragger::shared().movesStarted(), moves);
    EXPECT_EQ(window.frameGeometry(), before);
    ASSERT_EQ(window.buttonEvents.releases.size(), 1u);
    EXPECT_NE(window.buttonEvents.releases[0], QPointF(-100000, -100000));
}

TEST_F(WidgetWindowDragTest, EventsOfOtherWindowsPassUnchanged) {
    WidgetWindowStandIn other(false);
    other.move(100, 300);
    other.show();
    ASSERT_TRUE(runUntil([&] { return exposed(&other); }));
    const QRect before = other.frameGeometry();
    const QPoint start = other.mapToGlobal(QPoint(20, 20));
    moveTo(start);
    xdotool({"mousedown", "1"});
    moveTo(start + QPoint(10, 0));
    moveTo(start + QPoint(30, 0));
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(runUntil([&] { return !other.backgroundEvents.releases.empty(); }));
    EXPECT_EQ(other.backgroundEvents.events.front(), "press");
    EXPECT_GE(std::count(other.backgroundEvents.events.begin(), other.backgroundEvents.events.end(), "move"),
              1);
    EXPECT_EQ(other.backgroundEvents.releases[0], QPointF(start + QPoint(30, 0)));
    EXPECT_EQ(WidgetWindowDragger::shared().movesStarted(), moves);
    EXPECT_EQ(other.frameGeometry(), before);
}

TEST(WidgetPanelChromeOnX, RoundedDarkPanelOrNothingWhileTheCameraIsBurnedIn) {
    pinFonts();
    bool burned = false;
    auto* label = new QLabel(QString::fromUtf8("\u30C4 Quorvia"));
    label->setAlignment(Qt::AlignCenter);
    WidgetPanelChrome chrome(label, true, [&] { return burned; });
    chrome.resize(240, 120);
    EXPECT_TRUE(matchesReference(chrome.grab().toImage(), "app", "widget-panel-chrome"));

    burned = true;
    const QImage transparent = chrome.grab().toImage();
    EXPECT_TRUE(chrome.isTransparent());
    EXPECT_EQ(transparent.pixelColor(120, 2).alpha(), 0) << "no fill, no outline";
    EXPECT_EQ(transparent.pixelColor(1, 1).alpha(), 0);
    EXPECT_TRUE(label->mask().isEmpty()) << "the content is not cut";
}

// One real run through a tray host: the icon shows in the tray, its menu opens on a click and its rows act.
TEST(StatusMenuOnX, TheTrayIconOpensTheMenuAndARowPostsItsNotification) {
    auto tray = Subprocess::launch("/usr/bin/trayer", {"--edge", "top", "--align", "right", "--widthtype",
                                                       "request", "--height", "24", "--SetDockType", "true"});
    ASSERT_TRUE(runUntil([] { return StatusItem::isAvailable(); }, 30s)) << "trayer took no tray selection";
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::red);
    auto item = std::make_shared<StatusItem>(QIcon(pixmap), "Quorvia");
    NotificationCenter center;
    std::vector<std::string> posted;
    auto token = center.addObserver(
        "", [&](const Notification& n) { posted.push_back(n.name + " " + n.userInfo.dump()); });
    auto defaults = UserDefaults::inMemory();
    ShortcutRegistry shortcuts(defaults);
    StatusMenuHost host;
    host.inWidgetState = [] {
        return true;
    };
    int sender = 0;
    StatusMenu menu(host, item, center, *defaults, shortcuts, &sender);
    menu.build(false);
    item->setVisible(true);
    // The icon is a small window of its own that the tray host takes in and maps: it can be clicked once it
    // is exposed where the host put it.
    auto iconWindow = [] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (std::string(window->metaObject()->className()).find("QSystemTrayIcon") != std::string::npos) {
                return window;
            }
        }
        return static_cast<QWidget*>(nullptr);
    };
    ASSERT_TRUE(runUntil(
        [&] {
            return iconWindow() && exposed(iconWindow()) && item->geometry().width() > 0 &&
                   item->geometry().x() > 0;
        },
        30s))
        << "the icon was never embedded";

    // The click is made once the window manager has taken the host's panel in and the server has the pointer
    // over the icon: before that the manager may take a click on the panel for one on the desktop (and open
    // its own menu). Even then the host may still move its panel from under the pointer as it sizes it, and
    // the click reaches the panel or the desktop, not the icon: such a click is made again. Once the icon has
    // had the press, the menu must open.
    struct Presses : QObject {
        int count = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            count += event->type() == QEvent::MouseButtonPress ? 1 : 0;
            return false;
        }
    } presses;
    QWidget* icon = iconWindow();
    icon->installEventFilter(&presses);
    for (int attempt = 0; attempt < 5 && presses.count == 0; ++attempt) {
        ASSERT_TRUE(runUntil(
            [&] {
                privateX().run({"xdotool", "mousemove", "--window", std::to_string(icon->winId()),
                                std::to_string(icon->width() / 2), std::to_string(icon->height() / 2)});
                return managedByWindowManager(privateX().display(), icon->winId()) &&
                       windowUnderPointer(privateX().display()) == icon->winId();
            },
            30s))
            << "the pointer never got onto the icon";
        fakeClick(privateX().display(), 3);
        runUntil([&] { return presses.count > 0; });
    }
    ASSERT_EQ(presses.count, 1) << "the icon never had the click";
    QMenu* shown = item->menu();
    ASSERT_TRUE(runUntil([&] { return shown->isVisible(); }, 30s)) << "the menu did not open";
    QAction* recordScreen = shown->actions()[2];
    ASSERT_TRUE(recordScreen->text().startsWith("Record Screen"));
    ASSERT_TRUE(runUntil([&] { return !shown->actionGeometry(recordScreen).isEmpty(); }));
    const QPoint row = shown->mapToGlobal(shown->actionGeometry(recordScreen).center());
    ASSERT_EQ(privateX().run({"xdotool", "mousemove", std::to_string(row.x()), std::to_string(row.y())}), 0);
    ASSERT_TRUE(runUntil([&] { return shown->activeAction() == recordScreen; }));
    ASSERT_EQ(privateX().run({"xdotool", "click", "1"}), 0);
    ASSERT_TRUE(runUntil([&] { return !posted.empty(); }));
    EXPECT_EQ(posted, (std::vector<std::string>{R"(menuRecordDisplay {"menuRecordDisplay":true})"}));
    item->setVisible(false);
    tray->terminate();
}

} // namespace
} // namespace qv

int main(int argc, char** argv) {
    return qv::runTestsOnPrivateX(argc, argv);
}
