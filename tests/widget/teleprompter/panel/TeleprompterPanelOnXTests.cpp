// The teleprompter's controller, panel and docker with real windows on a private X server with a window
// manager: showing and hiding, the shortcuts, the widget window docked beside the panel on each side and
// following a drag of either window, the panel's look, and a display take that leaves the panel out.

#include "ScreenTakeSupport.h"
#include "core/hotkeys/QuorviaShortcuts.h"
#include "platform/async/ManualExecutor.h"
#include "platform/async/ThreadPool.h"
#include "platform/capture/X11ShareableContent.h"
#include "platform/desktop/ShortcutRegistry.h"
#include "platform/ui/WindowLayer.h"
#include "support/ForeignWindow.h"
#include "support/LogCapture.h"
#include "support/ui/QtTestApp.h"
#include "support/ui/ReferenceImage.h"
#include "widget/targets/CaptureEnvironment.h"
#include "widget/targets/CaptureWindowLayer.h"
#include "widget/targets/OwnWindowRegistry.h"
#include "widget/teleprompter/TeleprompterModel.h"
#include "widget/teleprompter/panel/QtTeleprompterController.h"
#include "widget/teleprompter/panel/TeleprompterView.h"
#include "widget/teleprompter/panel/WidgetDocker.h"
#include "widget/teleprompter/views/TeleprompterLook.h"
#include "widget/viewmodel/ViewModelTestSupport.h"
#include "widget/viewmodel/WidgetViewModel.h"

#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <map>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Colour of the backdrop behind the panel in the display take. A recorded pixel that comes out
// this colour shows that the panel was left out of the picture.
constexpr std::uint32_t kMagenta = 0xFF00FF;

/// The recording widget's window as the docker sees it: a borderless floating window that, like the
/// program's, hands a drag of its background to the window manager once the pointer moved 3 points, after
/// telling its content the press ended.
class WidgetWindow final : public QWidget {
public:
    WidgetWindow() : QWidget(nullptr, Qt::FramelessWindowHint) {
        QPalette palette = this->palette();
        palette.setColor(QPalette::Window, QColor(40, 120, 220));
        setPalette(palette);
        setAutoFillBackground(true);
        setProperty("qvMovableByBackground", true);
        resize(240, 160);
    }

protected:
    // The press is kept in global coordinates, so the distance measured in the move handler does
    // not depend on where the window stands.
    void mousePressEvent(QMouseEvent* event) override { pressAt_ = event->globalPosition(); }
    // Does nothing without a remembered press or below the threshold, which adds both axes: a move
    // by (1, 1) counts 2 and is ignored, one by (2, 1) counts 3 and starts the drag.
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!pressAt_ || (event->globalPosition() - *pressAt_).manhattanLength() < 3) {
            return;
        }
        // Forgotten before the drag is handed over, so that further move events of the same press
        // cannot start a second system move.
        pressAt_.reset();
        // A point far outside the window, so the made-up release lands on no control and cannot
        // count as a click.
        const QPointF far(-100000, -100000);
        QMouseEvent release(QEvent::MouseButtonRelease, mapFromGlobal(far), far, Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QCoreApplication::sendEvent(windowHandle(), &release);
        // Comes after the release: once the window manager has taken the pointer for the move, the
        // window cannot count on getting the real one.
        windowHandle()->startSystemMove();
    }
    // A press that ends below the threshold is dropped here, so a later move without a button
    // cannot begin a drag.
    void mouseReleaseEvent(QMouseEvent*) override { pressAt_.reset(); }

private:
    // Set from a press until its release or until the drag is handed to the window manager, and
    // empty otherwise.
    std::optional<QPointF> pressAt_;
};

// Runs the real controller on a manual clock and executor, with a map in place of the system's
// shortcut registration and flags that decide what the controller hears about the widget and
// selection windows. The first show() creates what panel() returns, so a test shows the panel
// before it touches it.
class TeleprompterOnX : public testing::Test {
protected:
    void SetUp() override {
        // Written before the controller is built, so that its model starts with this script. The
        // two headings make the two sections that the shortcut test reads as "section=1/2".
        world.defaults->set(TeleprompterModel::kScriptKey,
                            std::string("# One\nFirst line\n# Two\nSecond line\n"));
        // Most of these entries are addresses of fixture members or lambdas over `this`, so the
        // controller must be gone before the fixture's members are.
        QtTeleprompterController::Environment environment;
        environment.defaults = world.defaults.get();
        environment.center = &world.center;
        environment.mainExecutor = &world.executor;
        environment.clock = &world.clock;
        environment.registry = &registry;
        environment.shortcuts = &shortcutRegistry;
        // Keeps the action by name so that a test can call it directly. The counter is separate
        // because a second registration under the same name would overwrite the map entry and go
        // unnoticed.
        environment.registerShortcut = [this](const ShortcutName& name, std::function<void()> action) {
            ++registrations;
            shortcuts[name.rawValue] = std::move(action);
        };
        // Asks the flag at each call, so a test can take the widget away after the controller has
        // been built.
        environment.widgetWindow = [this]() -> QWidget* {
            return widgetOpen ? &widget : nullptr;
        };
        environment.isSelectionWindowOpen = [this] {
            return selectionOpen;
        };
        controller = std::make_unique<QtTeleprompterController>(std::move(environment));
        // Without an animation the docked window goes straight to its place, and the tests can
        // wait for the final position.
        controller->docker().animationDuration = 0;
        controller->setOnVisibilityChanged([this](bool visible) { visibility.push_back(visible); });

        // The start position is on the right of the screen, which makes the trailing side the
        // preferred one for tests that do not move the widget.
        widget.move(900, 300);
        widget.show();
        ASSERT_TRUE(runUntil([&] { return widget.isVisible() && widget.pos() == QPoint(900, 300); }));
    }

    // The button goes up first, since a drag that failed halfway would leave it held down on the X
    // server. The controller then goes before the world whose defaults, executor and clock it
    // points to.
    void TearDown() override {
        privateX().run({"xdotool", "mouseup", "1"});
        controller.reset();
        world.close();
        settleEvents();
    }

    // Dereferences without a check, so a show() has to come first. Hiding keeps the panel: tests
    // move it and read its position after hide().
    TeleprompterPanel& panel() { return *controller->panel(); }

    /// The widget's origin beside the panel on `side`, tops aligned, 8 points apart.
    QPoint besidePanel(WidgetDocker::Side side) {
        // Computed from both windows' present frames, so a wait that calls this in its condition
        // follows windows that are still moving.
        return WidgetDocker::dockedOrigin(side, WidgetDocker::frameOf(&widget),
                                          WidgetDocker::frameOf(&panel()), 8);
    }

    /// Where `window` stands once the X server agrees with Qt: a move still on its way to the window manager
    /// is not yet where a drag starts from.
    QPoint settledPos(QWidget& window) {
        // A timeout records a failure but does not end the test; the caller then goes on with Qt's
        // own idea of the position.
        EXPECT_TRUE(runUntil([&] { return controller->docker().serverOrigin(&window) == window.pos(); }));
        return window.pos();
    }

    // Moves the X server's real pointer, so the windows get their events by the same road as from
    // a mouse.
    void moveTo(QPoint global) {
        privateX().run({"xdotool", "mousemove", std::to_string(global.x()), std::to_string(global.y())});
    }

    /// Drags `window` by its background towards `by`, as a person would, and lets the press watch see the
    /// button go up.
    void drag(QWidget& window, QPoint grab, QPoint by) {
        // The press must land where the X server has the window, not where Qt last heard it was.
        ASSERT_TRUE(runUntil([&] { return controller->docker().serverOrigin(&window) == window.pos(); }));
        // Taken before the press, because the end of the drag is recognised partly by the window
        // having left this place.
        const QPoint before = window.pos();
        // Worked out once and kept: the window moves under the pointer, so mapping the grab point
        // again later would add the distance already covered.
        const QPoint start = window.mapToGlobal(grab);
        moveTo(start);
        privateX().run({"xdotool", "mousedown", "1"});
        // The docker has to know of the press before the pointer moves, or the window's first
        // moves would not be seen as part of a drag.
        EXPECT_TRUE(runUntil([&] { return controller->docker().pressed().has_value(); }));
        // Five points sideways pass the 3-point threshold, so the window manager takes over the
        // drag before the longer steps begin. The sign follows `by`, to start in the direction of
        // the drag.
        moveTo(start + QPoint(by.x() > 0 ? 5 : -5, 0));
        settleEvents();
        // Four steps let the other window follow along the way. Multiplying before dividing makes
        // the last step exactly `by`: for (60, 50) it is (240, 200) / 4.
        for (int step = 1; step <= 4; ++step) {
            moveTo(start + by * step / 4);
            settleEvents();
        }
        privateX().run({"xdotool", "mouseup", "1"});
        EXPECT_TRUE(runUntil([&] {
            // The manual clock stands still by itself, so each poll moves it on and runs what has
            // come due; otherwise a timed check for the button's release would never run.
            world.clock.advance(100ms);
            world.executor.runUntilIdle();
            return !controller->docker().pressed().has_value() && window.pos() != before;
        })) << "the press ended and the window moved";
    }

    // Declared first because the shortcut registry below is built from its defaults, and so
    // destroyed last.
    viewmodel_test::DoNothingModelWorld world;
    OwnWindowRegistry registry;
    ShortcutRegistry shortcutRegistry{world.defaults};
    std::map<std::string, std::function<void()>> shortcuts;
    int registrations = 0;
    WidgetWindow widget;
    bool widgetOpen = true;
    bool selectionOpen = false;
    std::unique_ptr<QtTeleprompterController> controller;
    std::vector<bool> visibility;
};

TEST(TeleprompterPanelFrames, TheFirstFrameIsCentredBelowTheTopAndEveryShowMakesItThePanelsHeight) {
    // The width stops at 620 and is centred: (1440 - 620) / 2 = 410. The top is 12 points below
    // the visible area's own top, 25 + 12 = 37, not below the screen's.
    EXPECT_EQ(QtTeleprompterController::defaultFrame(QRect(0, 25, 1440, 875)), QRect(410, 37, 620, 383));
    // On a narrower screen the width is a share of it, here 450 of 1000, which leaves (1000 - 450)
    // / 2 = 275 on each side.
    EXPECT_EQ(QtTeleprompterController::defaultFrame(QRect(0, 0, 1000, 800)), QRect(275, 12, 450, 383));

    const QRect visible(0, 0, 1280, 800);
    EXPECT_EQ(QtTeleprompterController::normalizedHeightFrame(QRect(100, 50, 500, 500), visible),
              QRect(100, 50, 500, 383))
        << "the top edge stays";
    // Keeping the top at 600 would put the bottom at 983, past 800, so the top becomes 800 - 383 =
    // 417.
    EXPECT_EQ(QtTeleprompterController::normalizedHeightFrame(QRect(100, 600, 500, 180), visible),
              QRect(100, 417, 500, 383))
        << "a bottom below the visible area is moved up to its bottom edge";
    // With no visible area there is no bottom to keep to, so only the height changes and the top
    // stays at 600.
    EXPECT_EQ(QtTeleprompterController::normalizedHeightFrame(QRect(100, 600, 500, 180), std::nullopt),
              QRect(100, 600, 500, 383));
}

TEST(TeleprompterDockerSides, TheWidgetGoesToItsSideOfThePanelUnlessOnlyTheOtherFits) {
    using Side = WidgetDocker::Side;
    const QRect visible(0, 0, 1280, 800);
    const QRect widget(0, 0, 240, 160);
    struct Case {
        const char* name;
        QRect widget;
        QRect prompter;
        Side side;
    };
    // A side fits when the widget's 240 points and the gap of 8 lie within 0 to 1280. A prompter
    // at 400 leaves 400 - 248 = 152 on the left; one at 100 would need -148 there, but ends at 600
    // and has room up to 848 on the right. One from 700 to 1200 would need 1448 on the right.
    for (const Case& c : {
             Case{"left of centre, room on the left", widget.translated(10, 0), QRect(400, 0, 500, 383),
                  Side::leading},
             Case{"left of centre, room only on the right", widget.translated(10, 0), QRect(100, 0, 500, 383),
                  Side::trailing},
             Case{"right of centre, room only on the left", widget.translated(1000, 0),
                  QRect(700, 0, 500, 383), Side::leading},
             Case{"room on neither side: the preferred one", widget.translated(10, 0),
                  QRect(100, 0, 1100, 383), Side::leading},
         }) {
        EXPECT_EQ(WidgetDocker::chooseSide(visible, c.widget, c.prompter, 8), c.side) << c.name;
    }
    // The same frames as in the third case, which gave the leading side. Without screen edges
    // nothing rules out the right, so the preference stands.
    EXPECT_EQ(WidgetDocker::chooseSide(std::nullopt, widget.translated(1000, 0), QRect(700, 0, 500, 383), 8),
              Side::trailing)
        << "without a screen, the preferred side";
}

TEST_F(TeleprompterOnX, AShowRewindsDocksPublishesTheFrameAndAHideUndoesIt) {
    controller->show(*world.model);
    ASSERT_TRUE(runUntil([&] {
        return panel().isVisible() && widget.pos() == besidePanel(WidgetDocker::Side::trailing);
    })) << "widget at "
        << widget.pos().x() << "," << widget.pos().y();
    EXPECT_EQ(panel().height(), 383);
    EXPECT_EQ(widget.y(), panel().y()) << "tops aligned";
    EXPECT_TRUE(controller->isVisible());
    // The setting for own windows has not been written yet, so this is what the panel does by
    // default.
    EXPECT_EQ(panel().property("sharingType").toString(), "none");
    EXPECT_TRUE(registry.isPointInOwnWindow(Point{panel().x() + 5.0, panel().y() + 5.0}));
    EXPECT_EQ(visibility, std::vector<bool>{true});

    // Gives playback a height to scroll through, so that the offset can grow once the clock moves.
    controller->model().contentTextHeight.set(1000);
    controller->model().play();
    world.clock.advance(500ms);
    world.executor.runUntilIdle();
    EXPECT_GT(controller->model().offset.get(), 0);
    // Shown again while still visible and playing. This call also reports visibility, which is the
    // second `true` in the list checked at the end.
    controller->show(*world.model);
    EXPECT_FALSE(controller->model().isPlaying.get()) << "a second show stops and rewinds";
    EXPECT_EQ(controller->model().offset.get(), 0);

    world.defaults->set(QtTeleprompterController::kIncludeOwnWindowsKey, true);
    EXPECT_EQ(panel().property("sharingType").toString(), "readOnly") << "without reopening the panel";

    // Set by hand, because the panel need not have the keyboard focus here; the hide must clear it
    // either way.
    registry.setTeleprompterHasKeyFocus(true);
    controller->hide();
    EXPECT_FALSE(panel().isVisible());
    EXPECT_FALSE(registry.isPointInOwnWindow(Point{panel().x() + 5.0, panel().y() + 5.0}));
    EXPECT_FALSE(registry.teleprompterHasKeyFocus());
    EXPECT_FALSE(controller->docker().isDocked());
    controller->hide();
    EXPECT_EQ(visibility, (std::vector<bool>{true, true, false})) << "a hide while hidden tells nobody";
}

TEST_F(TeleprompterOnX, AClosedWidgetIsAskedForUnlessATakeIsPreparedOrASelectionIsOpen) {
    int asked = 0;
    ObserverToken token =
        world.center.addObserver(WidgetNotification::openWidgetWindow, [&](const Notification&) { ++asked; });
    // The controller now gets null for the widget window, so it has nothing to dock and has to ask
    // for the window instead.
    widgetOpen = false;
    selectionOpen = true;
    controller->show(*world.model);
    EXPECT_EQ(asked, 0);
    selectionOpen = false;
    // The panel is already visible at this point: a repeated show asks too, once nothing stands in
    // the way.
    controller->show(*world.model);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(controller->docker().isDocked());
}

TEST_F(TeleprompterOnX, TheWidgetDocksBesideThePanelAtEachEdgeOfTheScreen) {
    // Shown once and hidden again so that the panel exists, has its width for this screen and can
    // be placed while hidden.
    controller->show(*world.model);
    ASSERT_TRUE(runUntil([&] { return panel().isVisible(); }));
    controller->hide();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const int w = panel().width();
    using Side = WidgetDocker::Side;
    struct Case {
        const char* name;
        QPoint panel;
        QPoint widget;
        Side side;
    };
    // QRect's right() and bottom() name the last pixel inside, hence the + 1 to make the panel's
    // edge meet the screen's: with a screen from 0 to 1279 and a width of 576, the left edge is
    // 1280 - 576 = 704.
    for (const Case& c : {
             Case{"left edge: no room on the left", QPoint(screen.left(), 200), QPoint(20, 500),
                  Side::trailing},
             Case{"right edge: no room on the right", QPoint(screen.right() + 1 - w, 200), QPoint(1000, 500),
                  Side::leading},
             Case{"top edge", QPoint(300, screen.top()), QPoint(1000, 500), Side::trailing},
             Case{"bottom edge", QPoint(300, screen.bottom() + 1 - 383), QPoint(20, 100), Side::leading},
         }) {
        SCOPED_TRACE(c.name);
        panel().move(c.panel);
        widget.move(c.widget);
        // The side is chosen from where the widget stands, so its move must have arrived before
        // the panel is shown.
        ASSERT_TRUE(runUntil([&] { return widget.pos() == c.widget; }));
        controller->show(*world.model);
        // Also checks that a show leaves a panel that was placed by hand where it is.
        ASSERT_TRUE(runUntil([&] { return panel().isVisible() && panel().pos() == c.panel; }));
        EXPECT_EQ(controller->docker().side(), c.side);
        EXPECT_TRUE(runUntil([&] { return widget.pos() == besidePanel(c.side); }))
            << "widget at " << widget.pos().x() << "," << widget.pos().y();
        EXPECT_EQ(widget.y(), panel().y());
        // Undocks the two, so that the next case can place each without the other following.
        controller->hide();
    }
}

TEST_F(TeleprompterOnX, DraggingEitherWindowTakesTheOtherAlong) {
    controller->show(*world.model);
    ASSERT_TRUE(runUntil(
        [&] { return panel().isVisible() && widget.pos() == besidePanel(WidgetDocker::Side::trailing); }));

    // The window manager moves the widget from where its move began, a few points into the drag.
    QPoint panelBefore = settledPos(panel());
    // Read only after the panel has settled as well, since both positions are the base for
    // comparing how far each window went.
    QPoint widgetBefore = settledPos(widget);
    // Grabbed at the middle of the 240 by 160 widget and pulled left and down.
    drag(widget, QPoint(120, 80), QPoint(-120, 90));
    EXPECT_TRUE(runUntil([&] {
        // The exact distance is left open because the move begins a few points late. The drag
        // covers 120 + 90 = 210, so more than 100 proves a real move, and the equal shifts prove
        // that the panel came along.
        return (widget.pos() - widgetBefore).manhattanLength() > 100 &&
               panel().pos() - panelBefore == widget.pos() - widgetBefore &&
               widget.pos() == besidePanel(WidgetDocker::Side::trailing);
    })) << "the panel at "
        << panel().pos().x() << "," << panel().pos().y() << " followed the widget at " << widget.pos().x()
        << "," << widget.pos().y();
    EXPECT_EQ(controller->docker().grouping(), WidgetDocker::Grouping::widgetUnderPrompter);

    panelBefore = settledPos(panel());
    widgetBefore = settledPos(widget);
    // Grabbed by the controls bar's empty middle: the background, not a button.
    drag(panel(), QPoint(330, 20), QPoint(60, 50));
    EXPECT_TRUE(runUntil([&] {
        // Unlike the widget's drag, this one must cover the full distance, and both windows must
        // shift by the same (60, 50).
        return panel().pos() == panelBefore + QPoint(60, 50) && widget.pos() == widgetBefore + QPoint(60, 50);
    })) << "the widget at "
        << widget.pos().x() << "," << widget.pos().y() << " followed the panel at " << panel().pos().x()
        << "," << panel().pos().y() << ", dragged from " << panelBefore.x() << "," << panelBefore.y();
    EXPECT_TRUE(registry.isPointInOwnWindow(Point{panel().x() + 5.0, panel().y() + 5.0}))
        << "the registry follows the panel";
}

TEST_F(TeleprompterOnX, ClosingTheWidgetHidesThePanel) {
    LogCapture logs;
    controller->show(*world.model);
    ASSERT_TRUE(runUntil([&] { return controller->docker().isDocked(); }));
    // The checks below do not wait, so undocking and hiding have to happen within the close
    // itself.
    widget.close();
    EXPECT_TRUE(logs.contains("[WidgetDocker] widget closed — closing the prompter"));
    EXPECT_FALSE(controller->docker().isDocked());
    EXPECT_FALSE(controller->isVisible());
}

TEST_F(TeleprompterOnX, TheShortcutsShowThePanelAndDriveThePlayback) {
    LogCapture logs;
    std::shared_ptr<WidgetViewModel> resolved;
    // Captures `resolved` by reference and it is still empty: the model is looked up when a
    // shortcut fires, not when it is installed.
    controller->installGlobalShortcuts([&] { return resolved; });
    // A second install must change nothing. Had its resolver replaced the first, the play shortcut
    // below would find a model and show the panel.
    controller->installGlobalShortcuts([&] { return world.model; });
    EXPECT_EQ(registrations, 4);
    EXPECT_EQ(logs.count("[Teleprompter] global shortcuts installed"), 1u);

    shortcuts[QuorviaShortcuts::teleprompterPlayPause().rawValue]();
    EXPECT_FALSE(controller->isVisible());
    EXPECT_TRUE(logs.contains("[Teleprompter] shortcut playPause ignored: no widget model"));
    shortcuts[QuorviaShortcuts::toggleTeleprompter().rawValue]();
    EXPECT_FALSE(controller->isVisible()) << "the toggle does nothing without a widget model";

    resolved = world.model;
    // With the panel hidden, one press both shows it and starts playback; the next press stops
    // playback and leaves the panel up.
    shortcuts[QuorviaShortcuts::teleprompterPlayPause().rawValue]();
    EXPECT_TRUE(controller->isVisible());
    EXPECT_TRUE(controller->model().isPlaying.get());
    EXPECT_TRUE(logs.contains("[Teleprompter] shortcut playPause → playing=true section=1/2 offset=0"))
        << logs.dump();

    shortcuts[QuorviaShortcuts::teleprompterPlayPause().rawValue]();
    EXPECT_FALSE(controller->model().isPlaying.get());
    shortcuts[QuorviaShortcuts::toggleTeleprompter().rawValue]();
    EXPECT_FALSE(controller->isVisible());
    shortcuts[QuorviaShortcuts::toggleTeleprompter().rawValue]();
    EXPECT_TRUE(controller->isVisible());
}

TEST_F(TeleprompterOnX, TheTakesNoticesReachTheModel) {
    // Lets the start of a recording start playback, which the first notice below relies on.
    controller->model().autoStartWithRecording.set(true);
    controller->show(*world.model);
    world.center.post(WidgetNotification::menuStateChanged, {{"isRecording", true}});
    EXPECT_TRUE(controller->model().isPlaying.get());
    world.center.post(WidgetNotification::recordingTransportChanged, {{"event", "paused"}});
    EXPECT_FALSE(controller->model().isPlaying.get());
    world.center.post(WidgetNotification::recordingTransportChanged, {{"event", "resumed"}});
    EXPECT_TRUE(controller->model().isPlaying.get());
    // A wrong capital, a number in place of text and a missing key are each ignored: playback goes
    // on, and nothing throws.
    for (const nlohmann::json& ignored :
         {nlohmann::json{{"event", "Paused"}}, nlohmann::json{{"event", 1}}, nlohmann::json::object()}) {
        world.center.post(WidgetNotification::recordingTransportChanged, ignored);
        EXPECT_TRUE(controller->model().isPlaying.get()) << ignored.dump();
    }
    // Here a malformed value does have an effect: it is read as false, so playback stops as at the
    // end of a recording.
    world.center.post(WidgetNotification::menuStateChanged, {{"isRecording", "yes"}});
    EXPECT_FALSE(controller->model().isPlaying.get()) << "not a Boolean counts as not recording";
}

TEST_F(TeleprompterOnX, EscapeClosesTheHelpBeforeItEndsEditing) {
    controller->show(*world.model);
    controller->model().isShowingHelp.set(true);
    // Sent straight to the panel, so the test does not depend on which window has the keyboard
    // focus.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(&panel(), &escape);
    EXPECT_FALSE(controller->model().isShowingHelp.get());
    EXPECT_TRUE(panel().isVisible()) << "Escape never hides the panel";

    using P = TeleprompterPanel;
    EXPECT_STREQ(*P::keyEquivalentAction(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier), "redo");
    EXPECT_STREQ(*P::keyEquivalentAction(Qt::Key_A, Qt::ControlModifier), "selectAll");
    // The modifiers must match exactly: an added Alt, or a Shift that the action does not have,
    // gives no action at all.
    EXPECT_FALSE(P::keyEquivalentAction(Qt::Key_Z, Qt::ControlModifier | Qt::AltModifier));
    EXPECT_FALSE(P::keyEquivalentAction(Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier));
    EXPECT_FALSE(P::keyEquivalentAction(Qt::Key_Q, Qt::ControlModifier));
}

TEST_F(TeleprompterOnX, ThePanelLooksRightDarkAndLight) {
    // Text must be drawn with the same fonts on each machine, or the comparison with the stored
    // pictures would fail.
    pinFonts();
    controller->model().script.set(
        QStringLiteral("# Welcome\nRead this line.\n---\n# Next\nAnd this one.\n"));
    controller->show(*world.model);
    ASSERT_TRUE(runUntil([&] { return panel().isVisible(); }));
    // Checked before the pictures, so that another screen size shows up as a wrong size and not as
    // a puzzling difference between images.
    ASSERT_EQ(panel().size(), QSize(576, 383)) << "the first frame on this screen";
    // The playback state is set by hand: a quarter of the way down, 50 of 200, and marked as
    // ended, so the dark picture includes the end state and the light one does not.
    controller->model().contentTextHeight.set(200);
    controller->model().offset.set(50);
    controller->model().reachedEnd.set(true);
    settleEvents();
    EXPECT_TRUE(matchesReference(panel().grab().toImage(), "widget/teleprompter/panel", "panel_dark"));

    controller->model().lightTheme.set(true);
    controller->model().reachedEnd.set(false);
    settleEvents();
    EXPECT_TRUE(matchesReference(panel().grab().toImage(), "widget/teleprompter/panel", "panel_light"));
}

TEST_F(TeleprompterOnX, ADisplayTakeLeavesThePanelOutUnlessOwnWindowsAreIncluded) {
    const XvfbSession& server = privateX();
    // Short of the screen's size: a window as large as the screen is raised above every other by the window
    // manager, and would hide the panel whatever the capture did.
    ForeignWindow::Options look;
    look.frame = Rect{Point{0, 0}, Size{1200, 760}};
    look.title = "Backdrop";
    look.className = "Backdrop";
    look.rgb = kMagenta;
    ForeignWindow backdrop(server.display(), look);
    // The window manager must have taken the backdrop on before the panel is raised above it.
    ASSERT_TRUE(runUntil([&] { return backdrop.isManaged(); }));
    X11ShareableContent provider(server.display(), screen_take::kOwnBundleIdentifier);
    // The take runs on real threads and the system clock, unlike the controller, whose manual
    // clock moves only when told to.
    auto cache =
        makeShareableContentCache(provider, ThreadPool::shared(), ThreadPool::shared(), Clock::system());
    auto inventory =
        std::make_shared<CaptureInventory>(cache, screen_take::kOwnBundleIdentifier, ThreadPool::shared());

    for (const bool includeOwnWindows : {false, true}) {
        SCOPED_TRACE(includeOwnWindows ? "own windows included" : "own windows left out");
        // Set before the show, so the panel already has the right sharing state when the take
        // begins.
        world.defaults->set(QtTeleprompterController::kIncludeOwnWindowsKey, includeOwnWindows);
        controller->model().lightTheme.set(true);
        controller->show(*world.model);
        ASSERT_TRUE(runUntil([&] { return panel().isVisible(); }));
        // Without this the backdrop could cover the panel, and the first round would pass even if
        // the capture had not left the panel out.
        orderFront(&panel());
        const QRect frame =
            QtTeleprompterController::defaultFrame(QGuiApplication::primaryScreen()->availableGeometry());
        ASSERT_TRUE(runUntil([&] { return WidgetDocker::frameOf(&panel()) == frame; }))
            << "the panel at " << panel().x() << "," << panel().y();
        settleEvents();

        // Asked for only once the panel is on screen and settled, so that the inventory can know
        // its window.
        std::optional<CaptureEnvironment> environment =
            screen_take::finish(inventory->environment(Freshness{}));
        ASSERT_TRUE(environment && !environment->displays.empty());
        const Display display = environment->displays.front();
        screen_take::Take take;
        take.display = server.display();
        take.inventory = inventory;
        take.layer = std::make_shared<QtCaptureWindowLayer>();
        // Recording at the display's own size makes a picture pixel the same as a screen point, so
        // the panel's coordinates can be used below as they are.
        take.renderSize = display.frame.size;
        take.defaults = world.defaults;
        // Holds the last picture of the last segment that decoded at least one frame; segments
        // without frames are passed over.
        std::optional<ReadBack::Picture> last;
        for (const ReadBack& segment :
             screen_take::record(CaptureTarget::display(std::make_shared<const ShareableDisplay>(display)),
                                 take)
                 .segments) {
            if (segment.decodedFrames > 0) {
                last = segment.lastPicture;
            }
        }
        ASSERT_TRUE(last) << "no decoded frame";
        // The light panel's plain colour where its script area is empty, or the backdrop behind it.
        const auto magenta = screen_take::videoYuv(kMagenta);
        // rgb() carries the alpha in its top byte, and the mask drops it to leave the same 24-bit
        // form as kMagenta.
        const auto panelColour = screen_take::videoYuv(
            TeleprompterLook::panelPalette(true).color(QPalette::Window).rgb() & 0xFFFFFF);
        for (const QPoint p : {frame.bottomRight() - QPoint(60, 60), frame.topLeft() + QPoint(300, 60)}) {
            const auto got = last->yuvAt(p.x(), p.y());
            const auto& wanted = includeOwnWindows ? panelColour : magenta;
            // Video coding is lossy, so each of the three components may be off by up to 10 and
            // still count as the same colour.
            bool near = true;
            for (int i = 0; i < 3; ++i) {
                near = near && std::abs(got[i] - wanted[i]) <= 10;
            }
            EXPECT_TRUE(near) << (includeOwnWindows ? "the panel" : "the backdrop") << " shows at " << p.x()
                              << "," << p.y() << ": Y " << got[0] << " Cb " << got[1] << " Cr " << got[2];
        }
        controller->hide();
        // Waits until the panel is gone, so that the next round starts from a fresh show with the
        // other setting.
        ASSERT_TRUE(runUntil([&] { return !panel().isVisible(); }));
    }
}

} // namespace
} // namespace qv

namespace qv {
namespace {

// Checks texts and numbers worked out from the model alone, with defaults in memory and no window.
class TeleprompterViewValues : public testing::Test {
protected:
    /// Lines 0 and 2 open the two sections, 200 points apart.
    void layOut() {
        model.paragraphFrames.set(ParagraphFrames{{0, Rect{Point{0, 0}, Size{300, 40}}},
                                                  {1, Rect{Point{0, 40}, Size{300, 40}}},
                                                  {2, Rect{Point{0, 200}, Size{300, 40}}}});
    }

    ManualExecutor executor;
    ManualClock clock;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    // Built from the three members above, so it has to stay declared after them.
    TeleprompterModel model{*defaults, executor, clock};
};

TEST_F(TeleprompterViewValues, TheHoldMessageNamesTheSectionAndThePlayShortcut) {
    model.script.set(QStringLiteral("# Intro\nText\n# How it works\nMore\n"));
    // Nothing is laid out yet, so the first section is named, and without a shortcut the "or" part
    // is left out.
    EXPECT_EQ(teleprompterHoldMessage(model, std::nullopt),
              QStringLiteral("Intro (1 of 2) \u00B7 press play to continue"));
    layOut();
    model.offset.set(200);
    EXPECT_EQ(teleprompterHoldMessage(model, QStringLiteral("Ctrl+Alt+Space")),
              QStringLiteral("How it works (2 of 2) \u00B7 press play or Ctrl+Alt+Space to continue"));
}

TEST_F(TeleprompterViewValues, SectionMarksAreFractionsOfTheTextsHeight) {
    model.script.set(QStringLiteral("# Intro\nText\n# How it works\nMore\n"));
    model.contentTextHeight.set(400);
    EXPECT_TRUE(teleprompterSectionMarks(model).empty()) << "no section start laid out yet";
    layOut();
    // The starts at 0 and 200 over a height of 400 give 0 and 0.5.
    EXPECT_EQ(teleprompterSectionMarks(model), (std::vector<double>{0.0, 0.5}));
    // A height of zero must not be divided by; each mark then falls to 0, and the number of marks
    // stays the same.
    model.contentTextHeight.set(0);
    EXPECT_EQ(teleprompterSectionMarks(model), (std::vector<double>{0.0, 0.0}));
}

TEST(TeleprompterResizeGrip, ADragKeepsTheTopAndRightEdgesAndStopsAtTheMinimumSize) {
    const QRect start(100, 50, 600, 383);
    const QSize minimum(380, 180);
    // The left edge goes 50 points out and the bottom 40 down: the width becomes 650, the height
    // 423, and the right edge stays at 50 + 650 = 700.
    EXPECT_EQ(resizedFromBottomLeft(start, QPoint(-50, 40), minimum), QRect(50, 50, 650, 423));
    // The drag asks for 100 by -17 and gets the minimum of 380 by 180. The left edge is then set
    // back from the fixed right one, 700 - 380 = 320, so the window does not slide along with the
    // pointer.
    EXPECT_EQ(resizedFromBottomLeft(start, QPoint(500, -400), minimum), QRect(320, 50, 380, 180));
}

} // namespace
} // namespace qv
