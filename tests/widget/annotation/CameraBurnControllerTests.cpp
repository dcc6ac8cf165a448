// The controls of a burned-in camera bubble: where the bar and the corner strip stand beside the bubble, when
// they show and hide, what the preferences change at run time, the published window number, and the strip's
// and the bar's own controls, over the view model's doubles on the manual clock.

#include "ViewModelWorld.h"

#include "coreui/ButtonStyles.h"
#include "platform/ui/Panel.h"
#include "platform/ui/WindowLayer.h"
#include "support/ui/QtTestApp.h"
#include "widget/annotation/CameraBubbleCornerControls.h"
#include "widget/annotation/CameraBurnController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <QApplication>
#include <QPointer>
#include <QWidget>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

/// The screen's usable part: 1280 x 800 from the top-left corner.
const QRect kVisible(0, 0, 1280, 800);

// Sets up a camera bubble on a manual clock and checks the controls placed around it. Some tests
// build the whole controller through make(); others build just the strip, the bar or the bar's
// window content over the same view model. The environment's callbacks read the fixture's fields
// when called, so a test can move the pointer, drop the camera or change the count-in between
// steps. Changes take effect through settle(), and anything timed needs advance(), which moves the
// clock and then settles.
class CameraBurnTest : public testing::Test {
protected:
    void SetUp() override {
        world.make();
        // Borderless, as the widget's window is: its frame is its geometry.
        bubble().setWindowFlag(Qt::FramelessWindowHint);
        bubble().show();
        // Leaves 800 - (300 + 180) = 320 points under the bubble, so the bar starts out with ample
        // room below it.
        bubble().setGeometry(500, 300, 180, 180);
        settle();
    }
    void TearDown() override {
        // The controller goes first and pending events are then run, so that work it left queued
        // is dealt with while the world still exists.
        controller.reset();
        settle();
    }

    QWidget& bubble() { return *world.widget; }
    void settle() {
        settleEvents();
        world.settle();
    }

    // The callbacks capture the fixture and the pointers lead into its world, so whatever is built
    // from this environment must be gone before the fixture is.
    CameraBurnEnvironment environment() {
        CameraBurnEnvironment env;
        env.bar.main = &world.main;
        env.bar.clock = &world.clock;
        env.bar.countInSeconds = [this] {
            return countIn;
        };
        env.bar.playClick = [this] {
            ++clicks;
        };
        env.defaults = world.defaults.get();
        env.cameraWindow = [this]() -> QWidget* {
            return withCamera ? world.widget.get() : nullptr;
        };
        env.pointer = [this] {
            return pointer;
        };
        env.visibleFrame = [](QWidget*) -> std::optional<QRect> {
            return kVisible;
        };
        // Equal to the height of the visible frame; it is what turns a y measured from the bottom
        // into one measured from the top, for example 116 into 684.
        env.primaryScreenHeight = [] {
            return 800;
        };
        return env;
    }
    CameraBurnController& make() {
        // The new controller is constructed before the assignment destroys the old one, so the two
        // exist together for a moment and both append to the same published list.
        controller = std::make_unique<CameraBurnController>(
            world.model, environment(), [this](std::optional<std::uint32_t> n) { published.push_back(n); });
        settle();
        return *controller;
    }
    /// Puts the bubble's bottom edge `gap` points above the visible frame's bottom.
    void bubbleAtGap(int gap) {
        // QRect::bottom() is the last row inside the rectangle, 799 here, hence the + 1. A gap of
        // 43 with a height of 180 gives y = 800 - 43 - 180 = 577.
        bubble().move(500, kVisible.bottom() + 1 - gap - bubble().frameGeometry().height());
        settle();
    }
    void advance(std::chrono::milliseconds step) {
        world.advance(step);
        settle();
    }

    // Declared ahead of the controller, so it is destroyed after it.
    ViewModelWorld world;
    std::unique_ptr<CameraBurnController> controller;
    // One entry for each call of the publishing callback, in order; an empty entry means the
    // number was withdrawn.
    std::vector<std::optional<std::uint32_t>> published;
    // Outside both the bubble and the bar, so the controls start without the pointer on them.
    QPoint pointer{5, 5};
    bool withCamera = true;
    int countIn = 3;
    int clicks = 0;
};

TEST_F(CameraBurnTest, TheBarGoesOverALowBubbleWhileRecordingAndComesBackOnlyWithRoomToSpare) {
    world.setSession(SessionState::recording(12));
    CameraBurnController& burn = make();
    // The order of the steps matters because the two limits differ. A bar below the bubble moves
    // over it at a gap of 43 but not at 44, and a bar over it stays there at 83 and returns at 84.
    // Between those limits the previous place is kept, so small moves do not make the bar jump.
    struct Step {
        int gap;
        bool pinned;
    };
    // Under the bubble 28 points overlap its bottom edge; over it, its top edge.
    for (const Step s :
         {Step{120, false}, Step{43, true}, Step{83, true}, Step{84, false}, Step{44, false}}) {
        SCOPED_TRACE(s.gap);
        bubbleAtGap(s.gap);
        advance(120ms);
        const QRect f = bubble().frameGeometry();
        EXPECT_EQ(burn.controlsPinnedToTop(), s.pinned);
        EXPECT_EQ(world.model->burnControlsOnTop.get(), s.pinned);
        const QRect bar = burn.controlsPanel()->geometry();
        EXPECT_EQ(bar.size(), QSize(210, 60));
        // The bar is wider than the bubble and is centred on it: 500 + (180 - 210) / 2 = 485.
        EXPECT_EQ(bar.x(), f.x() + (f.width() - 210) / 2);
        // At a gap of 43 the bubble's top is 577, so the bar spans 545 to 605 and covers the top
        // 28 points. At a gap of 120 the top is 500 and the bar starts at 500 + 180 - 28 = 652.
        EXPECT_EQ(bar.y(), s.pinned ? f.y() - 32 : f.y() + f.height() - 28);
        const QRect corner = burn.cornerPanel()->geometry();
        EXPECT_EQ(corner.x() + corner.width(), f.x() + f.width() - 10);
        // 17 is half the strip's height of 34, so its middle lies on the edge. It takes the edge
        // opposite the bar: the top while the bar is below, the bottom while the bar is above.
        EXPECT_EQ(corner.y() + 17, s.pinned ? f.y() + f.height() : f.y()) << "the strip sits on the edge";
    }

    world.setSession(SessionState::preparing());
    bubbleAtGap(5);
    advance(120ms);
    EXPECT_FALSE(burn.controlsPinnedToTop()) << "before the take runs the bar never goes over the bubble";
}

TEST_F(CameraBurnTest, TheControlsHideTwoSecondsAfterThePointerLeavesAndStayDuringARestart) {
    CameraBurnController& burn = make();
    // The two checks fall at 1920 ms and 2160 ms, either side of the 2 s limit, so the test does
    // not depend on the exact tick that notices it.
    advance(1920ms);
    EXPECT_TRUE(world.model->burnControlsVisible.get()) << "shown for 2 s from the start";
    advance(240ms);
    EXPECT_FALSE(world.model->burnControlsVisible.get());
    // The strip disappears at once, whereas the bar fades inside its window. Both windows already
    // let clicks through before that fade is over.
    EXPECT_EQ(burn.cornerPanel()->windowOpacity(), 0.0);
    EXPECT_FALSE(burn.cornerPanel()->isVisible()) << "a window's opacity alone needs a compositing manager";
    EXPECT_TRUE(isClickThrough(burn.cornerPanel()));
    EXPECT_TRUE(isClickThrough(burn.controlsPanel()));
    advance(CameraBurnControlsWindowContent::kFadeDuration); // the bar fades out
    EXPECT_EQ(burn.controlsContent()->barOpacity(), 0.0);

    // Setting this field notifies nobody. The controller finds the new position when it next asks
    // for it, so the clock has to move before the controls return.
    pointer = bubble().frameGeometry().center();
    advance(120ms);
    EXPECT_TRUE(world.model->burnControlsVisible.get());
    EXPECT_EQ(burn.cornerPanel()->windowOpacity(), 1.0);
    EXPECT_TRUE(burn.cornerPanel()->isVisible());
    EXPECT_FALSE(isClickThrough(burn.controlsPanel()));
    advance(CameraBurnControlsWindowContent::kFadeDuration);
    EXPECT_EQ(burn.controlsContent()->barOpacity(), 1.0);

    pointer = {5, 5};
    world.model->isRestarting.set(true);
    // Far beyond the 2 s limit with the pointer away, so the restart flag is what keeps the
    // controls up.
    advance(5000ms);
    EXPECT_TRUE(world.model->burnControlsVisible.get()) << "a restart keeps them shown";
}

TEST_F(CameraBurnTest, PreferencesChangedDuringTheTakeApplyAtOnce) {
    CameraBurnController& burn = make();
    EXPECT_EQ(burn.controlsPanel()->property("sharingType").toString(), "none");
    EXPECT_EQ(burn.cornerPanel()->property("sharingType").toString(), "none");
    EXPECT_EQ(burn.controlsPanel()->windowTitle(), "QuorviaCameraControls");
    EXPECT_EQ(windowLevel(burn.cornerPanel()), WindowLevel::status);
    // The strip's right end is 500 + 180 - 10 = 670. At a width of 34 it starts at 636, and at 63
    // it has to start at 607, growing to the left.
    const int right = bubble().frameGeometry().x() + bubble().frameGeometry().width() - 10;
    EXPECT_EQ(burn.cornerPanel()->width(), 34);

    // The first preference adds the pen button and so widens the strip; the second changes the
    // sharing type of both windows. The same controller must pick them up without being rebuilt.
    world.defaults->set("annotationEnabled", true);
    world.defaults->set("includeOwnWindowsInCapture", true);
    settle();
    EXPECT_EQ(burn.cornerPanel()->width(), 63);
    EXPECT_EQ(burn.cornerPanel()->geometry().x() + 63, right) << "the right end stays put";
    EXPECT_EQ(burn.controlsPanel()->property("sharingType").toString(), "readOnly");
    EXPECT_EQ(burn.cornerPanel()->property("sharingType").toString(), "readOnly");
}

TEST_F(CameraBurnTest, TheBubbleFollowsTheTargetCornerUntilItsWidthSettles) {
    CameraBurnController& burn = make();
    // The target in bottom-left coordinates: x 100..900, y 100..700 on an 800-point screen.
    burn.setAutoPositionTarget(Rect(100, 100, 800, 600));
    bubble().resize(120, 120);
    settle();
    // Bottom-right corner 16 points inside the target's: right 884, bottom (top-left) 800 - 116 = 684.
    EXPECT_EQ(bubble().frameGeometry().x() + 120, 884);
    EXPECT_EQ(bubble().frameGeometry().y() + 120, 684);
    // This resize is still steered: the right edge stays at 884, which puts x at 703. The move
    // after it is not pulled back, so the following has ended by then.
    bubble().resize(181, 181);
    settle();
    EXPECT_EQ(bubble().frameGeometry().x() + 181, 884);
    bubble().move(300, 200);
    settle();
    EXPECT_EQ(bubble().frameGeometry().topLeft(), QPoint(300, 200)) << "a settled bubble moves freely";
    EXPECT_EQ(burn.controlsPanel()->geometry().y(), 200 + 181 - 28) << "the bar follows it";
}

TEST_F(CameraBurnTest, TheWindowNumberIsPublishedAndClosingTwiceOrForgettingToCloseLeavesNothing) {
    make();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0], static_cast<std::uint32_t>(ownWindowId(&bubble())));
    // A QPointer becomes null when its object is deleted, so the panels can be checked after the
    // controller has let go of them.
    QPointer<Panel> bar = controller->controlsPanel();
    EXPECT_TRUE(bar->isVisible());
    controller->close();
    // The second close must publish nothing: the list below holds exactly the number and one
    // withdrawal.
    controller->close();
    EXPECT_EQ(published, (std::vector<std::optional<std::uint32_t>>{published[0], std::nullopt}));
    EXPECT_FALSE(bar->isVisible());

    // Raised by hand, as a bubble with 320 points below it gives the controller no reason to do
    // so. It must be down again once the controller is gone.
    world.model->burnControlsOnTop.set(true);
    make(); // a new take; the old controller goes
    QPointer<Panel> corner = controller->cornerPanel();
    controller.reset(); // never closed by its owner
    settle();
    EXPECT_EQ(published.back(), std::nullopt) << "the number does not outlive the controls";
    EXPECT_TRUE(corner.isNull());
    EXPECT_FALSE(world.model->burnControlsOnTop.get());
    advance(3000ms); // no tick of a gone controller
}

TEST_F(CameraBurnTest, WithoutACameraWindowTheBarStandsAtItsFallbackPlace) {
    // Must come before make(), because the window number is published while the controller is
    // being made. Without a window not even an empty value is published.
    withCamera = false;
    CameraBurnController& burn = make();
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(burn.controlsPanel()->geometry(), QRect(200, 200, 210, 60));
    // Inside the fallback bar, which covers x 200 to 410 and y 200 to 260. Without a bubble this
    // is what holds the controls for longer than 2 s.
    pointer = QPoint(250, 220);
    advance(3000ms);
    EXPECT_TRUE(world.model->burnControlsVisible.get()) << "the bar's own frame counts as hovered";
}

// ---- the corner strip ----

TEST_F(CameraBurnTest, TheShapeButtonSwitchesBetweenCircleAndSquircle) {
    // The symbol and the help text name the shape a click leads to, not the current one. A missing
    // value and a stored "square" both behave like "circle".
    struct Case {
        std::optional<const char*> stored;
        const char* symbol;
        const char* help;
        const char* afterClick;
    };
    for (const Case c : {Case{std::nullopt, "square", "Switch to a squircle", "squircle"},
                         Case{"circle", "square", "Switch to a squircle", "squircle"},
                         Case{"square", "square", "Switch to a squircle", "squircle"},
                         Case{"squircle", "circle", "Switch to a circle", "circle"}}) {
        SCOPED_TRACE(c.stored.value_or("(none)"));
        if (c.stored) {
            world.defaults->set("cameraBubbleShape", *c.stored);
        } else {
            world.defaults->remove("cameraBubbleShape");
        }
        // Built after the preference is in place, so each row tests the label a new strip starts
        // with.
        CameraBubbleCornerControls strip(world.model, *world.defaults, world.main);
        StyledButton* shape = strip.shapeButton();
        EXPECT_EQ(shape->property("symbol").toString(), c.symbol);
        EXPECT_EQ(shape->toolTip(), c.help);
        EXPECT_EQ(shape->focusPolicy(), Qt::NoFocus);
        shape->click();
        EXPECT_EQ(world.defaults->stringValue("cameraBubbleShape"), c.afterClick);
        // The click stores the preference at once, but the label changes in answer to the stored
        // value and needs the events to run.
        settle();
        EXPECT_NE(shape->property("symbol").toString(), c.symbol) << "the label follows the new shape";
    }
}

TEST_F(CameraBurnTest, ThePenButtonFollowsDrawingModeAndThePenColour) {
    CameraBubbleCornerControls strip(world.model, *world.defaults, world.main);
    // The pen button does not exist until the preference is on, so callers must expect null here.
    EXPECT_EQ(strip.penButton(), nullptr);
    EXPECT_EQ(strip.size(), QSize(34, 34));
    world.defaults->set("annotationEnabled", true);
    settle();
    ASSERT_NE(strip.penButton(), nullptr);
    EXPECT_EQ(strip.size(), QSize(63, 34));
    EXPECT_EQ(strip.penButton()->toolTip(), "Draw on screen");
    EXPECT_EQ(strip.penButton()->buttonStyle().foregroundColor, QColor(Qt::black));

    strip.penButton()->click();
    settle();
    EXPECT_TRUE(world.annotation->annotating.get()) << "the pen button turns drawing on";
    // Colours are packed as red, green, blue and alpha from the high byte down: 0xffcc00ff is ff,
    // cc, 00 with an alpha of ff. The button takes on a new colour without any settling.
    world.annotation->color.set(0xffcc00ff); // yellow
    EXPECT_EQ(strip.penButton()->toolTip(), "Stop drawing");
    EXPECT_EQ(strip.penButton()->buttonStyle().backgroundColor, QColor(0xff, 0xcc, 0x00));
    EXPECT_EQ(strip.penButton()->buttonStyle().foregroundColor, QColor(Qt::white));
    world.annotation->color.set(0x007affff); // blue
    EXPECT_EQ(strip.penButton()->buttonStyle().backgroundColor, QColor(0x00, 0x7a, 0xff));

    // Drawing is ended from outside the strip, and the button must still return to its resting
    // look.
    world.annotation->annotating.set(false); // Escape
    EXPECT_EQ(strip.penButton()->toolTip(), "Draw on screen");
    EXPECT_EQ(strip.penButton()->buttonStyle().foregroundColor, QColor(Qt::black));
}

// ---- the bar ----

TEST_F(CameraBurnTest, TheStatusSlotTellsTheTakesState) {
    // One bar goes through all the rows, so each row sets both the stopping flag and the session
    // and nothing carries over from the row before.
    CameraBurnControlsBar bar(world.model, environment().bar);
    struct Case {
        const char* name;
        SessionState session;
        bool stopping;
        const char* text;
        bool meter;
        // Expected while a live take still stands at zero seconds. The stopping flag alone does
        // not bring it up, as the last row shows.
        bool progress;
    };
    for (const Case c :
         {Case{"just live", SessionState::recording(0), false, "0:00", true, true},
          Case{"recording", SessionState::recording(75), false, "1:15", true, false},
          // Whole seconds gone by: a part-second never rounds up.
          Case{"part second", SessionState::recording(75.6), false, "1:15", true, false},
          Case{"just short of a minute", SessionState::recording(59.5), false, "0:59", true, false},
          Case{"ten minutes", SessionState::recording(600), false, "10:00", true, false},
          Case{"paused", SessionState::paused(), false, "", false, false},
          Case{"idle", SessionState::idle(), false, "", false, false},
          Case{"stopping", SessionState::recording(75), true, "Finalising", false, false}}) {
        SCOPED_TRACE(c.name);
        world.model->isStopping.set(c.stopping);
        world.setSession(c.session);
        EXPECT_EQ(bar.statusText(), c.text);
        EXPECT_EQ(bar.statusShown(), *c.text != 0);
        // The bar is never shown in this test, so isVisible() would be false in every row;
        // isVisibleTo() tells whether the meter would appear along with the bar.
        EXPECT_EQ(bar.levelMeter()->isVisibleTo(&bar), c.meter);
        EXPECT_EQ(bar.stopShowsProgress(), c.progress);
    }
    world.model->isPaused.set(true);
    EXPECT_EQ(bar.pauseButton()->property("symbol").toString(), "record.circle.fill");
    world.model->isPaused.set(false);
    EXPECT_EQ(bar.pauseButton()->property("symbol").toString(), "pause.circle.fill");

    bar.levelMeter()->setLevel(1.5);
    // The track is 38 wide and the level is limited to 1, so 1.5 fills 38 and 0.25 fills 38 * 0.25
    // = 9.5.
    EXPECT_EQ(bar.levelMeter()->fillWidth(), 38.0) << "a loud microphone fills the track, never more";
    bar.levelMeter()->setLevel(0.25);
    EXPECT_EQ(bar.levelMeter()->fillWidth(), 9.5);
}

TEST_F(CameraBurnTest, TheBarFadesInAndOutEaseInOutOverPointTwoTwoSecondsAndTurnsBackSmoothly) {
    // Set before the content is built, so that it starts fully opaque and the first row can expect
    // 1.0.
    world.model->burnControlsVisible.set(true);
    CameraBurnControlsWindowContent content(world.model, environment().bar);
    struct Step {
        const char* name;
        // Empty means no new command: the fade under way just continues. Each row starts from
        // where the previous one ended.
        std::optional<bool> show;
        std::chrono::milliseconds wait;
        double opacity;
    };
    // The ease-in-out curve is symmetric: half-way in time is half-way in opacity.
    for (const Step s : {Step{"hiding starts", false, 0ms, 1.0}, Step{"middle", std::nullopt, 110ms, 0.5},
                         Step{"end", std::nullopt, 110ms, 0.0}, Step{"showing, half-way", true, 110ms, 0.5},
                         Step{"hidden again midway: no jump", false, 0ms, 0.5},
                         Step{"from there, half-way", std::nullopt, 110ms, 0.25},
                         Step{"end", std::nullopt, 110ms, 0.0}, Step{"still", std::nullopt, 1000ms, 0.0}}) {
        SCOPED_TRACE(s.name);
        if (s.show) {
            world.model->burnControlsVisible.set(*s.show);
            // Clicks follow the visibility at once, not the fade.
            EXPECT_EQ(content.bar()->testAttribute(Qt::WA_TransparentForMouseEvents), !*s.show);
        }
        // A reversal starts from the current opacity and takes the full 220 ms again: hidden at
        // 0.5, the bar is at 0.25 after 110 ms and at 0 after 220 ms.
        advance(s.wait);
        EXPECT_NEAR(content.barOpacity(), s.opacity, 1e-3);
    }
}

TEST_F(CameraBurnTest, TheStopButtonsHoverRidesACriticallyDampedSpring) {
    CameraBurnControlsBar bar(world.model, environment().bar);
    world.setSession(SessionState::recording(20));
    // Enter and leave events are sent straight to the button, so the hover does not depend on a
    // real pointer.
    const auto hover = [&](bool inside) {
        QEvent event(inside ? QEvent::Enter : QEvent::Leave);
        QApplication::sendEvent(bar.stopButton(), &event);
    };
    // Response 0.15 s, damping 1: 1 - (1 + wt) e^(-wt) with w = 2 pi / 0.15.
    hover(true);
    // The waits add up, so the third row is read at 150 ms. With w = 41.89, 50 ms gives wt = 2.094
    // and 1 - 3.094 * 0.1231 = 0.619; 150 ms gives wt = 6.283 and 0.986.
    struct Step {
        std::chrono::milliseconds wait;
        double amount;
    };
    for (const Step s : {Step{0ms, 0}, Step{50ms, 0.61894}, Step{100ms, 0.98640}, Step{500ms, 1.0}}) {
        advance(s.wait);
        EXPECT_NEAR(bar.stopHoverAmount(), s.amount, 1e-3);
    }
    // Exact equality holds only if the spring lands on its target, since the formula by itself
    // just comes close to 1. The button's side is then 32 * 1.1 = 35.2, rounded to 35.
    EXPECT_EQ(bar.stopScale(), 1.1);
    EXPECT_EQ(bar.stopShadowOpacity(), 0.25);
    EXPECT_EQ(bar.stopSymbolSide(), 14.0);
    EXPECT_EQ(bar.stopButton()->size(), QSize(35, 35));
    EXPECT_EQ(bar.stopButton()->iconSize(), QSize(14, 14));

    // Left midway through the next rise: the spring keeps its speed, rises a little more, then settles at
    // rest without going below it.
    hover(false);
    // Long enough to come fully to rest, so the next rise starts from zero with no speed.
    advance(1000ms);
    hover(true);
    advance(50ms);
    hover(false);
    std::vector<double> amounts;
    for (int i = 0; i < 40; ++i) {
        advance(10ms);
        amounts.push_back(bar.stopHoverAmount());
    }
    // At 50 ms the amount is 0.619 and still growing by about 10.8 per second. That speed is
    // carried into the way back, so 10 ms later the amount is higher, not lower.
    EXPECT_NEAR(amounts[0], 0.64873, 1e-3) << "still rising 10 ms after the pointer left";
    EXPECT_NEAR(amounts[2], 0.48976, 1e-3);
    EXPECT_GE(*std::min_element(amounts.begin(), amounts.end()), 0.0);
    EXPECT_EQ(amounts.back(), 0.0);
    EXPECT_EQ(bar.stopScale(), 1.0);
    EXPECT_EQ(bar.stopShadowOpacity(), 0.0);
    EXPECT_EQ(bar.stopButton()->size(), QSize(32, 32));
}

TEST_F(CameraBurnTest, TheStopButtonTurnsItsProgressWhileTheStopIsCarriedOut) {
    CameraBurnControlsBar bar(world.model, environment().bar);
    world.setSession(SessionState::recording(20));
    // Holds the stop request open, so the state between the click and the end of the stop can be
    // looked at.
    world.recording->stopGate.close();
    bar.stopButton()->click();
    settle();
    ASSERT_EQ(world.recording->count("stopRecording"), 1u);
    EXPECT_TRUE(bar.stopShowsProgress());
    EXPECT_TRUE(bar.stopButton()->property("symbol").isNull());
    // One turn a second, clockwise.
    for (const auto& [wait, angle] :
         {std::pair{250ms, 90.0}, std::pair{500ms, 180.0}, std::pair{750ms, 270.0}}) {
        // Adding 360 before the remainder keeps the difference positive when the angle wraps: from
        // 270 to 180 gives 180 - 270 + 360 = 270, the turn expected for 750 ms.
        const double before = bar.stopProgressAngle();
        advance(wait);
        EXPECT_NEAR(std::fmod(bar.stopProgressAngle() - before + 360, 360), angle, 1e-6);
    }
    world.recording->stopGate.open();
    settle();
    EXPECT_FALSE(bar.stopShowsProgress());
    EXPECT_EQ(bar.stopButton()->property("symbol").toString(), "stop.fill");
}

TEST_F(CameraBurnTest, TheRestartCountDownTicksWithClicksFromTheCountIn) {
    CameraBurnControlsBar bar(world.model, environment().bar);
    world.setSession(SessionState::recording(20));
    world.model->isRestarting.set(true);
    std::vector<std::string> shown{bar.statusText().toStdString()};
    // One second more than the count-in of 3, to show that the text stays at "Get ready" and the
    // clicks stop at 3.
    for (int i = 0; i < 4; ++i) {
        advance(1000ms);
        shown.push_back(bar.statusText().toStdString());
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"3", "2", "1", "Get ready", "Get ready"}));
    EXPECT_EQ(clicks, 3);
    // The finished timer stays in the model, cancelled, and is dropped when the restart flag goes
    // down.
    EXPECT_TRUE(world.model->restartTimer()->isCancelled()) << "the count-down stops itself at zero";
    world.model->isRestarting.set(false);
    EXPECT_EQ(world.model->restartTimer(), nullptr);

    // The same bar is used again: the count-in is asked for anew when the next restart begins.
    countIn = 0;
    clicks = 0;
    world.model->isRestarting.set(true);
    EXPECT_EQ(bar.statusText(), "Get ready");
    EXPECT_EQ(world.model->restartTimer(), nullptr) << "no timer runs for a count-in of 0";
    advance(2000ms);
    EXPECT_EQ(clicks, 0);
}

TEST_F(CameraBurnTest, ButtonsDoNothingWhileTheTakeRestartsOrStopsButCancelStillWorks) {
    CameraBurnControlsBar bar(world.model, environment().bar);
    world.setSession(SessionState::recording(10));
    world.model->isRestarting.set(true);
    for (StyledButton* button : {bar.stopButton(), bar.pauseButton(), bar.restartButton()}) {
        button->click();
        settle();
    }
    EXPECT_EQ(world.recording->count("stopRecording"), 0u);
    EXPECT_EQ(world.recording->count("pauseRecording"), 0u);
    EXPECT_EQ(world.recording->count("restartRecording"), 0u);
    // A take of 10 s is under the limit for the question, so one click is enough and no answer has
    // to be scripted.
    bar.cancelButton()->click();
    settle();
    EXPECT_EQ(world.recording->count("cancelRecording"), 1u) << "cancel works during a restart";

    world.model->isRestarting.set(false);
    // The take was cancelled above, so a running one is set up again. The same pause button now
    // works, which shows that the restart flag was what held it back.
    world.setSession(SessionState::recording(10));
    bar.pauseButton()->click();
    settle();
    EXPECT_EQ(world.recording->count("pauseRecording"), 1u);
}

} // namespace
} // namespace qv::test
