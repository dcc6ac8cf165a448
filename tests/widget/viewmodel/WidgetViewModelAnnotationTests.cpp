// Annotation overlays, the widget's level while drawing, the stroke push, and the camera bubble burned into
// the screen video.

#include "ViewModelWorld.h"

#include "platform/capture/ShareableTargets.h"
#include "platform/ui/WindowLayer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Builds a two-point stroke whose points depend on `x`, so strokes made from different numbers
// differ. That lets the tests below tell from a pushed list which strokes it holds and in what
// order.
AnnotationStroke stroke(double x) {
    AnnotationStroke s;
    s.points = {{x, x}, {x + 1, x + 1}};
    return s;
}

// Each test gets a world of its own, and the view model exists only once the test calls
// `world.make()`. Tests that change what the model is built with, such as the burn factory, the
// gate on the bounds or the screen list, do so before that call. Settings, session and recorded
// calls live on in the world between the rows of a table, so the loops below reset what an earlier
// row left behind.
class AnnotationTest : public ::testing::Test {
protected:
    ViewModelWorld world;

    void SetUp() override {
        // Two screens side by side with different heights, 1080 and 1024. The second begins at x =
        // 1920, so a position on it can't be mistaken for one on the first.
        world.overlays->screenList = {{1, Rect(0, 0, 1920, 1080), 1, "Main"},
                                      {2, Rect(1920, 0, 1280, 1024), 1, "Side"}};
    }
};

TEST_F(AnnotationTest, StrokesArePushedThirtyTimesASecondWhileDrawingAndOnceMoreWhenDone) {
    world.make();
    world.annotation->drawn = {stroke(1)};
    world.annotation->current = stroke(2);
    world.model->activateAnnotation();
    world.settle();
    // Drops whatever activation itself pushed, so that the second that follows is counted from
    // zero.
    world.recording->pushedStrokes.clear();
    world.advance(1s);
    EXPECT_EQ(world.recording->pushedStrokes.size(), 30u);
    EXPECT_EQ(world.recording->pushedStrokes.back(), (std::vector<AnnotationStroke>{stroke(1), stroke(2)}))
        << "the whole list, the stroke in progress last";

    // With the stroke in progress gone, the last push must hold `stroke(1)` alone, which sets it
    // apart from the timer's pushes of two strokes.
    world.annotation->current.reset();
    world.model->deactivateAnnotation();
    // Nothing settles or advances the clock since the deactivation, so this push has to happen
    // inside that call: 30 from the timer and one more.
    ASSERT_EQ(world.recording->pushedStrokes.size(), 31u) << "the final state at once";
    EXPECT_EQ(world.recording->pushedStrokes.back(), (std::vector<AnnotationStroke>{stroke(1)}));
    world.advance(1s);
    EXPECT_EQ(world.recording->pushedStrokes.size(), 31u) << "the timer stopped";
    EXPECT_EQ(world.model->annotationPushTimer.get(), nullptr);
}

TEST_F(AnnotationTest, TheWidgetStaysAboveTheOverlaysWhileDrawingAndDropsByTheSessionAfter) {
    world.make();
    struct Case {
        SessionState session;
        int after;
    };
    // While drawing, the level is the same 26 for every session. Only the level afterwards depends
    // on the session: recording leaves the widget at the status level, idle and preparing put it
    // back to normal.
    for (const Case c : {Case{SessionState::idle(), WindowLevel::normal},
                         Case{SessionState::recording(9), WindowLevel::status},
                         Case{SessionState::preparing(), WindowLevel::normal}}) {
        world.setSession(c.session);
        world.model->activateAnnotation();
        world.settle();
        EXPECT_EQ(windowLevel(world.widget.get()), 26);
        EXPECT_TRUE(world.annotation->isAnnotating().get());
        world.model->deactivateAnnotation();
        // Checked without settling first: the drop in level must be done when
        // `deactivateAnnotation` returns.
        EXPECT_EQ(windowLevel(world.widget.get()), c.after);
        EXPECT_FALSE(world.annotation->isAnnotating().get());
    }
}

TEST_F(AnnotationTest, AutoFadeOffClearsTheStrokesWhenDrawingEnds) {
    world.make();
    int changes = 0;
    auto token =
        world.center.addObserver("annotationStrokesChanged", [&](const Notification&) { ++changes; });
    // The unset case has to come first, because the setting written for the second case stays in
    // the defaults. Unset keeps both strokes, while a stored 0 clears them.
    for (const std::optional<std::int64_t> fade :
         {std::optional<std::int64_t>(), std::optional<std::int64_t>(0)}) {
        if (fade) {
            world.defaults->set("annotationAutoFade", *fade);
        }
        world.annotation->drawn = {stroke(1), stroke(2)};
        world.model->activateAnnotation();
        world.settle();
        world.model->deactivateAnnotation();
        world.settle();
        // `fade ?` asks whether the setting is present, not whether it is nonzero, so the stored 0
        // takes the first branch.
        EXPECT_EQ(world.annotation->drawn.size(), fade ? 0u : 2u);
        // The counter runs across both rounds: still 0 after the unset one, then 1 for the single
        // notification of the clearing.
        EXPECT_EQ(changes, fade ? 1 : 0);
    }
}

TEST_F(AnnotationTest, OverlaysCoverEveryScreenWhenIdleAndOnlyTheRecordedPartDuringATake) {
    struct Case {
        const char* name;
        SessionState session;
        std::optional<Rect> bounds;
        std::optional<std::uint32_t> displayId;
        std::vector<std::optional<std::uint32_t>> screens; // of the overlays made, in order
        std::optional<Rect> frame;
        bool refreshes;
    };
    // Known bounds win one overlay with that frame and no screen. Without bounds, the recorded
    // display gets the only overlay, and a display id that matches no screen (7 here) falls back
    // to covering both. The content filter is refreshed in the recording rows and not in the idle
    // one.
    const std::vector<Case> cases = {
        {"idle", SessionState::idle(), std::nullopt, std::nullopt, {1, 2}, std::nullopt, false},
        {"window or area take",
         SessionState::recording(3),
         Rect(100, 50, 800, 600),
         std::nullopt,
         {std::nullopt},
         Rect(100, 50, 800, 600),
         true},
        {"display take", SessionState::recording(3), std::nullopt, 2, {2}, std::nullopt, true},
        {"unknown display", SessionState::recording(3), std::nullopt, 7, {1, 2}, std::nullopt, true},
    };
    world.make();
    for (const auto& c : cases) {
        // Open overlays would be reused by the next activation, so each row closes the previous
        // set. The fake's own list of made overlays is emptied separately, so that `front()`
        // belongs to this row.
        world.model->closeAnnotationOverlays();
        world.overlays->made.clear();
        world.setSession(c.session);
        world.recording->bounds = c.bounds;
        world.recording->displayId = c.displayId;
        world.log.clear();
        world.model->activateAnnotation();
        world.settle();
        std::vector<std::optional<std::uint32_t>> screens;
        for (const auto& overlay : world.overlays->made) {
            screens.push_back(overlay->screenDisplayId);
            EXPECT_FALSE(overlay->ignoresMouse) << c.name << ": drawing takes the mouse";
            EXPECT_EQ(overlay->keyAndFrontCount, 1) << c.name;
        }
        EXPECT_EQ(screens, c.screens) << c.name;
        EXPECT_EQ(world.overlays->made.front()->frame, c.frame) << c.name;
        EXPECT_EQ(world.log.has("recording.refreshContentFilter"), c.refreshes) << c.name;
        EXPECT_FALSE(world.model->isCreatingAnnotationOverlays.get());
        EXPECT_EQ(world.model->annotationOverlays.get().size(), c.screens.size());
        world.model->deactivateAnnotation();
    }
}

TEST_F(AnnotationTest, AnOverlayOverAWindowFollowsItsCurrentBounds) {
    world.make();
    world.setSession(SessionState::recording(3));
    world.recording->bounds = Rect(10, 20, 300, 200);
    world.model->activateAnnotation();
    world.settle();
    ASSERT_EQ(world.overlays->made.size(), 1u);
    // The recorded window moves after its overlay was made. `follow()` must ask for the bounds
    // again and not return those the overlay started with.
    world.recording->bounds = Rect(40, 60, 300, 200);
    EXPECT_EQ(world.run(world.overlays->made[0]->follow()), Rect(40, 60, 300, 200));
}

TEST_F(AnnotationTest, ActivatingTwiceWhileTheOverlaysAreBuiltMakesOneSet) {
    // The closed gate holds the first activation at its request for the recording bounds, which
    // keeps the build unfinished while the other calls arrive.
    Gate bounds;
    bounds.close();
    world.recording->boundsGate = &bounds;
    world.recording->bounds = Rect(0, 0, 640, 480);
    world.make();
    world.setSession(SessionState::recording(3));
    world.model->activateAnnotation();
    world.model->activateAnnotation(); // the same turn
    world.settle();
    world.model->activateAnnotation(); // while the first waits for the bounds
    world.settle();
    // Shows that the build was still under way when the third call came; otherwise that call would
    // only have tested the reuse of finished overlays.
    EXPECT_TRUE(world.model->isCreatingAnnotationOverlays.get());
    bounds.open();
    world.settle();
    EXPECT_EQ(world.overlays->made.size(), 1u);
    // A single request for the bounds means the repeated calls turned back before starting any
    // work, rather than building a set and dropping it.
    EXPECT_EQ(world.log.count("recording.recordingBounds"), 1u);
}

TEST_F(AnnotationTest, DrawingAgainReusesTheOpenOverlaysAndClosingForgetsThem) {
    world.make();
    world.model->activateAnnotation();
    world.settle();
    // A copy of the list, so the later checks look at the first set even if another activation
    // were to add to the fake's list.
    const auto made = world.overlays->made;
    ASSERT_EQ(made.size(), 2u);
    world.model->deactivateAnnotation();
    for (const auto& overlay : made) {
        EXPECT_TRUE(overlay->ignoresMouse) << "click-through while not drawing";
        EXPECT_FALSE(overlay->closed);
    }
    // The overlays were made while idle. Going over to a recording doesn't rebuild them, but the
    // content filter must still be refreshed, as checked below.
    world.setSession(SessionState::recording(1));
    world.log.clear();
    world.model->activateAnnotation();
    world.settle();
    EXPECT_EQ(world.overlays->made.size(), 2u) << "no new overlays";
    for (const auto& overlay : made) {
        EXPECT_FALSE(overlay->ignoresMouse);
        // One from the first activation and one from this: reused overlays are brought to the
        // front again.
        EXPECT_EQ(overlay->keyAndFrontCount, 2);
    }
    EXPECT_TRUE(world.log.has("recording.refreshContentFilter"));

    world.annotation->drawn = {stroke(3)};
    world.model->closeAnnotationOverlays();
    EXPECT_TRUE(world.overlays->open().empty());
    EXPECT_TRUE(world.model->annotationOverlays.get().empty());
    EXPECT_FALSE(world.annotation->isAnnotating().get());
    // The auto-fade setting is not set here, and ending the drawing alone would have kept the
    // strokes; closing the overlays clears them regardless.
    EXPECT_TRUE(world.annotation->drawn.empty());
    EXPECT_NE(world.model->annotationPushTimer.get(), nullptr) << "closing leaves the push timer alone";
    world.model->deactivateAnnotation();
}

TEST_F(AnnotationTest, WithoutScreensOrWidgetWindowNothingIsPlacedAndNothingFails) {
    // Takes back the two screens from `SetUp`, so the idle path, which makes one overlay per
    // screen, has none to cover.
    world.overlays->screenList.clear();
    world.make(false);
    world.model->activateAnnotation();
    world.settle();
    EXPECT_TRUE(world.overlays->made.empty());
    world.model->deactivateAnnotation();
}

// ---- camera burn ----

TEST_F(AnnotationTest, TheCameraIsBurnedInOnlyWithACameraAndTheSettingOff) {
    world.make();
    struct Case {
        bool notCameraMode;
        Device camera;
        std::optional<bool> separately;
        bool enabled;
    };
    const Device cam{"cam-a", "Camera A"};
    // The first row is the only one that burns the camera in, and each later row changes one
    // condition of it. An unset `recordCameraSeparately` counts like true: the burn needs an
    // explicit false.
    for (const auto& c : std::vector<Case>{{true, cam, false, true},
                                           {false, cam, false, false},
                                           {true, Device::none, false, false},
                                           {true, cam, std::nullopt, false},
                                           {true, cam, true, false}}) {
        world.recordingState->selectedCameraDevice.set(c.camera);
        if (c.separately) {
            world.defaults->set("recordCameraSeparately", *c.separately);
        } else {
            // Without the removal, the false stored for the third row would still be there in the
            // fourth, which would then come out as enabled.
            world.defaults->remove("recordCameraSeparately");
        }
        EXPECT_EQ(world.model->isCameraBurnEnabled(c.notCameraMode), c.enabled);
    }
}

TEST_F(AnnotationTest, WithoutABurnFactoryTheCameraStaysATrackOfItsOwn) {
    // The camera and the setting below are those of the enabled row in the test above, so the
    // missing factory alone decides the result.
    world.burn = nullptr;
    world.make();
    world.recordingState->selectedCameraDevice.set(Device{"cam-a", "Camera A"});
    world.defaults->set("recordCameraSeparately", false);
    EXPECT_FALSE(world.model->isCameraBurnEnabled(true));
}

CaptureTarget windowTarget(Rect frame) {
    Window window;
    window.windowID = 77;
    window.frame = frame;
    return CaptureTarget::window(shareable(window));
}

// `crop` is relative to the display's own corner: a crop at (10, 20) on a display at (1920, 0)
// lies at (1930, 20) on the desktop. Without a crop the target is the whole display.
CaptureTarget displayTarget(Rect displayFrame, std::optional<Rect> crop) {
    Display display;
    display.displayID = 2;
    display.frame = displayFrame;
    return CaptureTarget::display(shareable(display), crop);
}

TEST_F(AnnotationTest, PreparingTwiceBeforeTheRevealChangesNothingMore) {
    world.make();
    world.model->prepareCameraBurn(std::nullopt);
    // The second call brings a target that the first lacked. It must be ignored entirely: no
    // second undocking, no second window number, and no target for the controls.
    world.model->prepareCameraBurn(windowTarget(Rect(0, 0, 10, 10)));
    EXPECT_TRUE(world.model->isCameraBurnActive.get());
    EXPECT_EQ(world.undocks, 1);
    ASSERT_EQ(world.burn->windowNumbers.size(), 1u);
    EXPECT_EQ(world.burn->windowNumbers[0], ownWindowId(world.widget.get()));

    world.model->revealCameraBurnControls();
    world.model->revealCameraBurnControls();
    ASSERT_EQ(world.burn->made.size(), 1u);
    EXPECT_TRUE(world.burn->made[0]->autoPositionTargets.empty()) << "the first preparation had no target";
}

TEST_F(AnnotationTest, TheBubbleSitsSixteenPointsInFromTheTargetsBottomRightCorner) {
    struct Case {
        const char* name;
        CaptureTarget target;
        int widgetWidth;
        // Flipped y is 1080 minus the target's bottom edge. The window ends at 100 + 600 = 700,
        // giving 380; the area on the side screen ends at 20 + 500 = 520, giving 560, with the
        // first screen's height and not the side screen's 1024.
        std::optional<Rect> flipped; // bottom-left coordinates on the first screen's height (1080)
        // Right and bottom edge, less 16, less the widget's size. For the window with a 240-wide
        // widget: 900 - 16 - 240 = 644 and 700 - 16 - 383 = 301. At 181 wide, x becomes 703 and y
        // stays.
        QPoint widgetAt;             // top-left
        bool keptBeside;
    };
    const std::vector<Case> cases = {
        {"window", windowTarget(Rect(100, 100, 800, 600)), 240, Rect(100, 380, 800, 600), QPoint(644, 301),
         true},
        {"area on the side screen", displayTarget(Rect(1920, 0, 1280, 1024), Rect(10, 20, 400, 500)), 240,
         Rect(1930, 560, 400, 500), QPoint(2074, 121), true},
        {"bubble of 181 points", windowTarget(Rect(100, 100, 800, 600)), 181, Rect(100, 380, 800, 600),
         QPoint(703, 301), false},
        {"whole display", displayTarget(Rect(0, 0, 1920, 1080), std::nullopt), 240, std::nullopt,
         QPoint(5, 5), true},
    };
    world.make();
    for (const auto& c : cases) {
        world.widget->resize(c.widgetWidth, 383);
        // A known starting place, which shows in the whole-display row that the widget is not
        // moved at all.
        world.widget->move(5, 5);
        world.model->prepareCameraBurn(c.target);
        world.model->revealCameraBurnControls();
        ASSERT_FALSE(world.burn->made.empty());
        const auto& targets = world.burn->made.back()->autoPositionTargets;
        if (c.flipped) {
            ASSERT_FALSE(targets.empty()) << c.name;
            EXPECT_EQ(targets.front(), c.flipped) << c.name;
            // The last target is empty for the 181-wide bubble and present for the 240-wide one.
            EXPECT_EQ(targets.back().has_value(), c.keptBeside) << c.name;
        } else {
            EXPECT_TRUE(targets.empty()) << c.name;
        }
        EXPECT_EQ(world.widget->pos(), c.widgetAt) << c.name;
        // A preparation still active would make the next row's `prepareCameraBurn` do nothing.
        world.model->teardownCameraBurn();
    }
}

TEST_F(AnnotationTest, TeardownUndoesThePreparationAndDoesNothingWithoutOne) {
    world.make();
    world.model->teardownCameraBurn();
    EXPECT_TRUE(world.burn->windowNumbers.empty()) << "nothing prepared, nothing touched";

    world.model->prepareCameraBurn(windowTarget(Rect(0, 0, 400, 300)));
    world.model->revealCameraBurnControls();
    world.model->teardownCameraBurn();
    ASSERT_EQ(world.burn->made.size(), 1u);
    EXPECT_TRUE(world.burn->made[0]->closed);
    // Teardown withdraws the widget's window number by handing the factory an empty one.
    EXPECT_EQ(world.burn->windowNumbers.back(), std::nullopt);
    EXPECT_FALSE(world.model->isCameraBurnActive.get());

    // A preparation never revealed is undone too, and the next take prepares afresh.
    world.model->prepareCameraBurn(std::nullopt);
    // No controls exist yet at this point, so teardown has only the preparation to undo.
    world.model->teardownCameraBurn();
    EXPECT_FALSE(world.model->isCameraBurnActive.get());
    world.model->revealCameraBurnControls();
    EXPECT_EQ(world.burn->made.size(), 1u) << "nothing left to reveal";
    world.model->prepareCameraBurn(std::nullopt);
    // One undocking for each of the three preparations, since a teardown came before the second
    // and the third.
    EXPECT_EQ(world.undocks, 3);
}

} // namespace
} // namespace qv::test
