// The camera bubble under Qt's offscreen platform over a real view model: its layers, size and shape in each
// state of the take, the quality step against a real defaults file, the cancel flow on the manual clock, the
// clean-up of the close button, the level strip and the bubble's look against reference images.

#include "CameraBubbleWorld.h"

#include "coreui/AsyncButton.h"
#include "coreui/ButtonStyles.h"
#include "support/ui/ReferenceImage.h"
#include "widget/annotation/CameraPlayerView.h"
#include "widget/capture/AudioLevelsProvider.h"
#include "widget/views/UploadIndicator.h"
#include "widget/views/WidgetNotices.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QGraphicsEffect>
#include <QPushButton>

#include <cmath>
#include <limits>
#include <thread>

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using Shape = WidgetCameraView::Shape;

// The fixture gives each test a fresh world, so saved defaults, recorded calls and clock time
// never pass from one test to the next; inside a table-driven test, though, the rows share one
// world and often one bubble. A test sets up the world, makes the bubble from it, then changes
// observables or clicks controls. Work that is queued needs `settleEvents` or `runUntil` before it
// can be checked, while animations move only when `world.advance` moves the manual clock.
class WidgetCameraViewTest : public ::testing::Test {
protected:
    // Runs after `world` is constructed but before the test body, so the fonts are pinned before a
    // test makes its bubble and measures or draws text.
    void SetUp() override { pinFonts(); }
    CameraBubbleWorld world;
};

/// What the bubble shows in each state of the take, with a camera whose session has an input.
TEST_F(WidgetCameraViewTest, LayersSizeAndShapeFollowTheTake) {
    // Names the one condition a row changes. The loop compares `setup` with each value in turn, so
    // `none` puts every condition back to normal instead of leaving the last row's in place.
    enum class Setup { none, signedOut, updateOffered, uploadsPending, noCamera, noMicrophone, slowStart };
    struct Case {
        const char* what;
        SessionState session;
        bool paused = false;
        bool burn = false;
        const char* bubbleShape = nullptr;
        Setup setup = Setup::none;
        // Expected:
        QSize size;
        // `idleGroup` is also the expected visibility of the top bar and the level strip, and
        // `quality` is also the expected answer of `isReadyToRecord`. A row where those should
        // differ needs a field of its own.
        bool idleGroup, quality, actionRow, blurred;
        double shading;
        // Last and with a default, so only the burned-in rows have to name a shape; the expected
        // values before it have no default and are spelled out in each row.
        Shape shape = Shape::unclipped;
    };
    const Case cases[] = {
        {"idle and ready",
         SessionState::idle(),
         false,
         false,
         nullptr,
         Setup::none,
         {240, 200},
         true,
         true,
         false,
         false,
         0.3},
        {"signed out",
         SessionState::idle(),
         false,
         false,
         nullptr,
         Setup::signedOut,
         {240, 200},
         true,
         false,
         false,
         true,
         0.3},
        {"update offered",
         SessionState::idle(),
         false,
         false,
         nullptr,
         Setup::updateOffered,
         {240, 200},
         true,
         false,
         false,
         true,
         0.3},
        {"uploads pending",
         SessionState::idle(),
         false,
         false,
         nullptr,
         Setup::uploadsPending,
         {240, 200},
         true,
         false,
         false,
         true,
         0.3},
        {"camera not permitted",
         SessionState::idle(),
         false,
         false,
         nullptr,
         Setup::noCamera,
         {240, 200},
         true,
         false,
         false,
         true,
         0.3},
        {"microphone not permitted",
         SessionState::idle(),
         false,
         false,
         nullptr,
         Setup::noMicrophone,
         {240, 200},
         true,
         false,
         false,
         true,
         0.3},
        {"preparing",
         SessionState::preparing(),
         false,
         false,
         nullptr,
         Setup::none,
         {240, 200},
         false,
         false,
         false,
         true,
         0.3},
        {"recording",
         SessionState::recording(5),
         false,
         false,
         nullptr,
         Setup::none,
         {240, 146},
         false,
         false,
         true,
         false,
         0.5},
        {"recording, slow to start",
         SessionState::recording(0),
         false,
         false,
         nullptr,
         Setup::slowStart,
         {240, 146},
         false,
         false,
         true,
         true,
         0.5},
        {"recording, paused",
         SessionState::recording(12),
         true,
         false,
         nullptr,
         Setup::none,
         {240, 146},
         false,
         false,
         true,
         true,
         0.5},
        {"the paused state without the flag is no take",
         SessionState::paused(),
         false,
         false,
         nullptr,
         Setup::none,
         {240, 200},
         true,
         true,
         false,
         false,
         0.3},
        {"burned in",
         SessionState::recording(5),
         false,
         true,
         nullptr,
         Setup::none,
         {180, 180},
         false,
         false,
         false,
         false,
         0.5,
         Shape::circle},
        {"burned in, squircle",
         SessionState::recording(5),
         false,
         true,
         "squircle",
         Setup::none,
         {180, 180},
         false,
         false,
         false,
         false,
         0.5,
         Shape::squircle},
        {"burned in, unknown shape",
         SessionState::recording(5),
         false,
         true,
         "hexagon",
         Setup::none,
         {180, 180},
         false,
         false,
         false,
         false,
         0.5,
         Shape::circle},
    };
    // The camera is chosen before the bubble is made, so the preview must exist straight away,
    // with no events run in between.
    world.chooseCamera();
    WidgetCameraView& bubble = world.makeBubble();
    ASSERT_NE(bubble.preview(), nullptr) << "a session with an input shows its preview";
    EXPECT_EQ(bubble.actionRow(), nullptr) << "the take's action row is made at the first take, not before";
    // One bubble goes through the rows in order, so each row also tests the change from the row
    // before. Every input a row can vary must therefore be set again here, even when it is at its
    // normal value.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The count goes to 0 before the clock moves, so the linger time runs out with nothing
        // pending. Without this the notice of "uploads pending" could still cover the bubble in
        // "camera not permitted".
        world.queue->pendingCount().set(0);
        world.advance(UploadIndicator::kLinger); // an upload notice of the case before is gone
        world.validToken.set(c.setup != Setup::signedOut);
        world.updates->available.set(c.setup == Setup::updateOffered);
        world.queue->pendingCount().set(c.setup == Setup::uploadsPending ? 2 : 0);
        world.recording->setCameraGranted(c.setup != Setup::noCamera);
        world.recording->setMicrophoneGranted(c.setup != Setup::noMicrophone);
        bubble.viewState().showSlowStartWarning.set(
            c.setup == Setup::slowStart
                ? std::optional<std::string>("Your camera is taking longer than expected")
                : std::nullopt);
        if (c.bubbleShape) {
            world.defaults->set("cameraBubbleShape", DefaultsValue(std::string(c.bubbleShape)));
        } else {
            // With no saved shape the burned-in bubble is expected to be a circle, the same result
            // as for the unknown name "hexagon".
            world.defaults->remove("cameraBubbleShape");
        }
        // The flags are in place before the session state changes, so the bubble enters the take
        // already paused or burned in. The paused look depends on this flag: the row with
        // `SessionState::paused()` and the flag off expects the idle layout.
        world.model->isPaused.set(c.paused);
        world.model->isCameraBurnActive.set(c.burn);
        world.recording->setSessionState(c.session);
        // Moves the clock by the whole resize time, so the size and shading checked below are the
        // end values and not a point on the way.
        world.advance(WidgetCameraView::kResizeDuration);

        EXPECT_EQ(bubble.size(), c.size);
        EXPECT_EQ(bubble.idleGroup()->isVisible(), c.idleGroup);
        EXPECT_EQ(bubble.topBar()->isVisible(), c.idleGroup);
        EXPECT_EQ(bubble.levelStrip()->isVisible(), c.idleGroup);
        EXPECT_EQ(bubble.qualityButton()->isVisible(), c.quality);
        EXPECT_EQ(bubble.isReadyToRecord(), c.quality);
        // The rows before the first recording still have no action row, so the null check comes
        // first and a missing row counts as a hidden one.
        EXPECT_EQ(bubble.actionRow() != nullptr && bubble.actionRow()->isVisible(), c.actionRow);
        EXPECT_EQ(bubble.isPreviewBlurred(), c.blurred);
        ASSERT_NE(bubble.preview(), nullptr);
        // The effect must stay installed on the preview in the sharp rows too; the blur is
        // switched by enabling and disabling it, not by adding and removing it.
        ASSERT_NE(bubble.preview()->graphicsEffect(), nullptr);
        EXPECT_EQ(bubble.preview()->graphicsEffect()->isEnabled(), c.blurred);
        EXPECT_DOUBLE_EQ(bubble.shadingOpacity(), c.shading);
        EXPECT_EQ(bubble.shape(), c.shape);
        // An unclipped bubble has an empty widget mask; the circle and the squircle must each set
        // one.
        EXPECT_EQ(bubble.mask().isEmpty(), c.shape == Shape::unclipped);
        // The session is not started in this test, so no picture arrives to replace the spinner,
        // and burning in is the one thing that hides it.
        EXPECT_EQ(bubble.spinner()->isVisible(), !c.burn) << "hidden while burned in";
        EXPECT_FALSE(bubble.faceIcon()->isVisible());
        // The overlay is compared only in the recording rows. Paused is tested before the
        // slow-start warning, and a burned-in take with neither expects nothing.
        if (c.session.kind == SessionState::Kind::recording) {
            EXPECT_EQ(bubble.recordingOverlay()->shown(),
                      c.paused ? RecordingOverlay::Shown::paused
                               : (c.setup == Setup::slowStart ? RecordingOverlay::Shown::warning
                                                              : RecordingOverlay::Shown::nothing));
        }
    }
}

// Goes from no camera, to a camera whose session has no input, and back to none. The face and the
// spinner take turns: the face stands for no chosen camera, the spinner for one that has no
// picture yet.
TEST_F(WidgetCameraViewTest, WithoutACameraTheFaceShowsAndChoosingNoneDropsTheCameraRequest) {
    WidgetCameraView& bubble = world.makeBubble();
    EXPECT_TRUE(bubble.faceIcon()->isVisible());
    EXPECT_FALSE(bubble.spinner()->isVisible());
    EXPECT_EQ(bubble.preview(), nullptr);
    // Lighter than the 0.3 an idle bubble has once a camera is chosen.
    EXPECT_DOUBLE_EQ(bubble.shadingOpacity(), 0.2);

    // A session without inputs shows no preview; the spinner waits.
    Device camera{"cam-1", "Test Camera"};
    world.recording->setSelectedCameraDevice(camera);
    world.recording->setCameraSession(CaptureSession::create(world.center));
    settleEvents();
    EXPECT_EQ(bubble.preview(), nullptr);
    EXPECT_TRUE(bubble.spinner()->isVisible());
    EXPECT_FALSE(bubble.faceIcon()->isVisible());

    // Set by hand so that the clearing can be seen. The second round sets it again while the
    // device is already `Device::none`; the request must survive, which shows that the change of
    // device clears it and not the value itself.
    world.model->cameraRequested.set(true);
    world.recording->setSelectedCameraDevice(Device::none);
    EXPECT_FALSE(world.model->cameraRequested.get());
    world.model->cameraRequested.set(true);
    world.recording->setSelectedCameraDevice(Device::none); // no change: nothing happens
    EXPECT_TRUE(world.model->cameraRequested.get());
}

TEST_F(WidgetCameraViewTest, ThePreviewAsksForTheCameraOutputAndComesBackOnResume) {
    world.chooseCamera();
    WidgetCameraView& bubble = world.makeBubble();
    settleEvents();
    ASSERT_NE(bubble.preview(), nullptr);
    // Checked after the events have run; the exact count also fails if the preview asks twice.
    EXPECT_EQ(world.controller->count("ensureCameraOutput"), 1u);
    EXPECT_EQ(world.session->outputs().size(), 1u) << "the preview's own output";

    PlayerContainerView* preview = bubble.preview();
    ASSERT_TRUE(bubble.showsCameraPreview());
    // Switches the connection off behind the bubble's back, so that the resume notification has
    // something to turn on again. The assertion just before it shows that the preview was
    // connected to begin with.
    preview->player()->setConnectionEnabled(false);
    world.center.post(WidgetNotification::resumeCameraPreview);
    settleEvents();
    EXPECT_TRUE(bubble.showsCameraPreview());

    // Losing the session removes the preview at once, without running events, so the `preview`
    // pointer taken above must not be used from here on. The world keeps its own hold on the
    // session, which is why its outputs can still be read.
    world.recording->setCameraSession(nullptr);
    EXPECT_EQ(bubble.preview(), nullptr);
    EXPECT_TRUE(world.session->outputs().empty()) << "the preview let its session go";
}

/// The camera's picture covers the spinner, which then stops; with the widget window hidden the preview takes
/// no frames, and it shows the camera again as the window comes back.
TEST_F(WidgetCameraViewTest, ThePictureReplacesTheSpinnerAndAHiddenWindowTakesNoFrames) {
    world.chooseCamera();
    // A session that is not running would give no picture, so the spinner would never go away.
    world.session->startRunning();
    WidgetCameraView& bubble = world.makeBubble();
    ASSERT_NE(bubble.preview(), nullptr);
    CameraPlayerView& player = *bubble.preview()->player();
    EXPECT_TRUE(bubble.spinner()->isVisible()) << "no picture yet";
    // Makes one camera frame: the manual clock moves a little over a thirtieth of a second, then
    // the synthetic camera is flushed. The frame still needs the event loop to reach the player,
    // so callers wait or settle afterwards.
    const auto frame = [&] {
        world.clock.advance(34ms);
        world.syntheticCamera->flush();
    };
    frame();
    ASSERT_TRUE(runUntil([&] { return !bubble.spinner()->isVisible(); }));
    EXPECT_FALSE(player.picture().isNull());

    world.window->hide();
    settleEvents();
    // Counted after the events have settled, so that a frame already on its way when the window
    // was hidden is not taken for a new one.
    const auto frames = player.framesShown();
    for (int i = 0; i < 5; ++i) {
        frame();
    }
    // A real sleep, because the manual clock cannot hurry work on another thread. It gives
    // unwanted frames time to arrive, and the settle after it would deliver them to the player
    // before the count is compared.
    std::this_thread::sleep_for(50ms);
    settleEvents();
    EXPECT_EQ(player.framesShown(), frames);

    world.window->show();
    frame();
    // The count must go above the one taken while hidden, so the old picture still being on show
    // is not enough to pass.
    EXPECT_TRUE(runUntil([&] { return player.framesShown() > frames; }));
    EXPECT_FALSE(bubble.spinner()->isVisible());
    world.session->stopRunning();
}

TEST_F(WidgetCameraViewTest, AsATakeStartsTheBubbleShrinksAndDarkensOverThreeTenthsOfASecond) {
    world.chooseCamera();
    WidgetCameraView& bubble = world.makeBubble();
    ASSERT_EQ(bubble.height(), 200);
    ASSERT_DOUBLE_EQ(bubble.shadingOpacity(), 0.3);
    // The layers change at once while size and shading follow the clock: the idle group is already
    // hidden and the action row visible below before any time has passed.
    world.recording->setSessionState(SessionState::recording(1));
    settleEvents();
    EXPECT_FALSE(bubble.idleGroup()->isVisible());
    ASSERT_NE(bubble.actionRow(), nullptr) << "made at the first take";
    EXPECT_TRUE(bubble.actionRow()->isVisible());
    world.advance(150ms);
    // The easing passes through the middle at half time, so 150 of the 300 ms gives (200 + 146) /
    // 2 = 173, and the shading is half way from 0.3 to 0.5, at 0.4.
    EXPECT_EQ(bubble.height(), 173) << "half way, eased";
    EXPECT_NEAR(bubble.shadingOpacity(), 0.4, 0.01);
    world.advance(150ms);
    EXPECT_EQ(bubble.height(), 146);
    EXPECT_DOUBLE_EQ(bubble.shadingOpacity(), 0.5);

    world.recording->setSessionState(SessionState::idle());
    // After a third of the way back only the bounds are checked, as the exact height here depends
    // on the easing curve. The next 200 ms complete the 300.
    world.advance(100ms);
    EXPECT_GT(bubble.height(), 146);
    EXPECT_LT(bubble.height(), 200);
    world.advance(200ms);
    EXPECT_EQ(bubble.height(), 200);
}

/// The slow-start watch runs once per change of recording; the clock running clears its text.
TEST_F(WidgetCameraViewTest, TheSlowStartWatchRestartsWithRecordingAndTheClockClearsItsText) {
    WidgetCameraView& bubble = world.makeBubble();
    EXPECT_EQ(world.slowStartWatches, 1) << "started when the bubble is made";
    // Only the change into or out of recording restarts the watch. The count goes from 1 at
    // creation to 2 as recording starts and 3 as it ends; preparing and elapsed time leave it
    // alone.
    world.recording->setSessionState(SessionState::preparing());
    settleEvents();
    EXPECT_EQ(world.slowStartWatches, 1) << "preparing is not recording";
    world.recording->setSessionState(SessionState::recording(0));
    settleEvents();
    EXPECT_EQ(world.slowStartWatches, 2);
    EXPECT_TRUE(bubble.isSlowStartWatchRunning());

    // The text is set by hand here rather than by waiting for the watch. An elapsed time of 0.6
    // must leave it and 1.2 must clear it.
    bubble.viewState().showSlowStartWarning.set("Your camera is taking longer than expected to start");
    world.recording->updateElapsed(0.6);
    EXPECT_TRUE(bubble.viewState().showSlowStartWarning.get()) << "still the first second";
    world.recording->updateElapsed(1.2);
    EXPECT_FALSE(bubble.viewState().showSlowStartWarning.get());
    world.recording->updateElapsed(5);
    settleEvents();
    EXPECT_EQ(world.slowStartWatches, 2) << "the elapsed time is no change of recording";

    world.recording->setSessionState(SessionState::idle());
    settleEvents();
    EXPECT_EQ(world.slowStartWatches, 3);
}

/// Each click saves the next quality in the defaults file, shows its short text and reconfigures the camera.
TEST_F(WidgetCameraViewTest, TheQualityButtonStepsThroughTheQualitiesIntoTheDefaultsFile) {
    struct Case {
        std::optional<Resolution> saved;
        const char* shown;
        Resolution next;
        const char* nextShown;
    };
    // The button cycles 720p, 1080p, 2K, 4K and back to 720p. A saved SD or QVGA is not one of the
    // steps: it is shown as 1080p and a click moves on to 2K, just as when nothing is saved.
    const Case cases[] = {
        {std::nullopt, "1080p", Resolution::QHD, "2K"},
        {Resolution::HD, "720p", Resolution::FHD, "1080p"},
        {Resolution::FHD, "1080p", Resolution::QHD, "2K"},
        {Resolution::QHD, "2K", Resolution::UHD, "4K"},
        {Resolution::UHD, "4K", Resolution::HD, "720p"},
        {Resolution::SD, "1080p", Resolution::QHD, "2K"},
        {Resolution::QVGA, "1080p", Resolution::QHD, "2K"},
    };
    WidgetCameraView& bubble = world.makeBubble();
    ASSERT_TRUE(bubble.qualityButton()->isVisible());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        // Cleared before the quality is set, so the single "updateResolution" expected below
        // covers both the set and the click; a camera call caused by the set alone would make the
        // list too long.
        world.camera->calls.clear();
        if (!c.saved) {
            world.defaults->remove(std::string(kRecordingQualityKey)); // nothing saved: 1080p
        }
        // The button's text follows the model at once, so it is compared before any events run;
        // the saving and the camera call started by the click do get a settle.
        world.model->currentQuality.set(c.saved);
        EXPECT_EQ(bubble.qualityButton()->text().toStdString(), c.shown);
        bubble.qualityButton()->button()->click();
        settleEvents();
        EXPECT_EQ(world.model->currentQuality.get(), c.next);
        EXPECT_EQ(bubble.qualityButton()->text().toStdString(), c.nextShown);
        EXPECT_EQ(world.camera->calls, std::vector<std::string>{"updateResolution"});
        // Read back through a second store of the same file.
        EXPECT_EQ(savedRecordingQuality(*UserDefaults::atPath(world.preferences.path() / "defaults.json")),
                  c.next);
    }
}

/// The quality button's shadowed picture is kept between repaints: it still follows the text and the hover.
TEST_F(WidgetCameraViewTest, TheQualityButtonsPictureFollowsItsTextAndHover) {
    WidgetCameraView& bubble = world.makeBubble();
    QualityButton& quality = *bubble.qualityButton();
    // Paints the button into an image each time, so a kept picture that was not renewed shows up
    // as equal images where they should differ.
    const auto look = [&] {
        return quality.grab().toImage();
    };
    world.model->currentQuality.set(Resolution::HD);
    settleEvents();
    const QImage hd = look();
    world.model->currentQuality.set(Resolution::UHD);
    settleEvents();
    EXPECT_NE(look(), hd) << "another text";
    // Going back to the first quality must give exactly the first picture, so neither the 4K text
    // nor anything else of the step between may remain.
    world.model->currentQuality.set(Resolution::HD);
    settleEvents();
    EXPECT_EQ(look(), hd);

    // There is no real pointer here, so the enter and leave events are sent by hand. They go to
    // the inner push button, not to the `QualityButton` around it.
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(quality.button(), &enter);
    EXPECT_NE(look(), hd) << "hovered";
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(quality.button(), &leave);
    EXPECT_EQ(look(), hd);
}

/// Cancel: at once up to 29 seconds in; later the take is paused, the user asked, and the take cancelled or
/// resumed.
TEST_F(WidgetCameraViewTest, CancelAsksOnlyAfterTwentyNineSeconds) {
    // A row gives the state of the take before the click, the scripted answer, and the exact
    // controller calls in order. At 29 seconds the cancel is direct and at 30 the question comes.
    // A take the user had already paused is not paused again, so its calls lack "pauseRecording",
    // yet declining still resumes it.
    struct Case {
        const char* what;
        double elapsed;
        bool pausedBefore;
        bool stopping;
        const char* answer; // nullptr: no question expected
        std::vector<std::string> calls;
        bool pausedAfter;
    };
    const Case cases[] = {
        {"early", 12, false, false, nullptr, {"cancelRecording"}, false},
        {"at 29 seconds", 29, false, false, nullptr, {"cancelRecording"}, false},
        {"at 30 seconds, confirmed",
         30,
         false,
         false,
         "Yes, cancel",
         {"pauseRecording", "cancelRecording"},
         false},
        {"declined",
         45,
         false,
         false,
         "No, continue recording",
         {"pauseRecording", "resumeRecording"},
         false},
        {"paused by the user, declined",
         45,
         true,
         false,
         "No, continue recording",
         {"resumeRecording"},
         false},
        {"paused by the user, confirmed", 45, true, false, "Yes, cancel", {"cancelRecording"}, false},
        {"while stopping", 45, false, true, nullptr, {}, false},
    };
    WidgetCameraView& bubble = world.makeBubble();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A take of the controller's own: one teardown each.
        auto start = spawn(MainExecutor::get(), world.controller->startCameraRecording());
        ASSERT_TRUE(runUntil([&] { return start.isDone(); }));
        world.recording->setSessionState(SessionState::recording(c.elapsed));
        world.model->isPaused.set(c.pausedBefore);
        world.model->isStopping.set(c.stopping);
        world.controller->calls.clear();
        // The world keeps the alerts of earlier rows, so the row's own are found by the
        // difference: 1 if an answer was scripted, else 0.
        const std::size_t alertsBefore = world.alerts.shown().size();
        settleEvents();
        ASSERT_NE(bubble.actionRow(), nullptr) << "made at the first take";
        ASSERT_TRUE(bubble.actionRow()->isVisible());
        if (c.answer) {
            // The answer must be waiting before the click, since the question is asked while the
            // button's action runs.
            world.alerts.script(c.answer);
        }
        bubble.actionRow()->cancelButton()->button()->click();
        // The button returns to idle when its asynchronous action is over, including the question
        // and the cancel or resume after it. Only then is the list of calls complete.
        ASSERT_TRUE(runUntil(
            [&] { return bubble.actionRow()->cancelButton()->state() == AsyncButton::State::idle; }));
        settleEvents();
        EXPECT_EQ(world.controller->calls, c.calls);
        EXPECT_EQ(world.alerts.shown().size() - alertsBefore, c.answer ? 1u : 0u);
        if (c.answer) {
            EXPECT_EQ(world.alerts.shown().back().alert.messageText, "Cancel Requested");
        }
        // No row ends paused: both cancelling and resuming must leave the flag off, even when the
        // user had paused the take before the click.
        EXPECT_EQ(world.model->isPaused.get(), c.pausedAfter);
        // The next row starts its take before it sets this flag itself, so it must not find the
        // value of this one.
        world.model->isStopping.set(false);
    }
}

/// The close button cleans up and then closes the widget; the window's own clean-up as it closes, and any
/// further one, releases nothing more. A set-up makes the next clean-up count again.
TEST_F(WidgetCameraViewTest, TheCloseButtonCleansUpOnceAndTheWindowsCleanUpFindsNothingLeft) {
    world.chooseCamera();
    WidgetCameraView& bubble = world.makeBubble();
    ASSERT_NE(bubble.preview(), nullptr);
    ASSERT_EQ(world.session->outputs().size(), 1u);
    // Drops the calls made while the world and the bubble were set up, so the lists below hold
    // only what the close button causes.
    world.camera->calls.clear();
    world.picker->calls.clear();

    AsyncButton* close = bubble.topBar()->closeButton();
    close->button()->click();
    // Waits for the dismissal, the last step of closing, so the clean-up before it can be checked
    // without further waiting.
    ASSERT_TRUE(runUntil([&] { return world.dismissals == 1; }));
    EXPECT_EQ(world.picker->calls, std::vector<std::string>{"cleanup"});
    EXPECT_EQ(world.camera->count("cancelSubscriptions"), 1u);
    EXPECT_TRUE(world.session->outputs().empty()) << "the preview was torn down";
    // Kept whole rather than as a count, so that any camera call of a repeated clean-up shows up,
    // whatever its name.
    const auto afterClose = world.camera->calls;

    // The window's will-close, then a deferred one.
    for (int i = 0; i < 2; ++i) {
        auto cleanup = spawn(MainExecutor::get(), world.model->cleanup());
        ASSERT_TRUE(runUntil([&] { return cleanup.isDone(); }));
    }
    EXPECT_EQ(world.picker->calls, std::vector<std::string>{"cleanup"});
    EXPECT_EQ(world.camera->calls, afterClose);

    // After a set-up there is something to release again, so the next clean-up must reach the
    // picker a second time. Without this step a clean-up that works once and then never again
    // would pass.
    auto setup = spawn(MainExecutor::get(), world.model->setup());
    ASSERT_TRUE(runUntil([&] { return setup.isDone(); }));
    auto again = spawn(MainExecutor::get(), world.model->cleanup());
    ASSERT_TRUE(runUntil([&] { return again.isDone(); }));
    EXPECT_EQ(world.picker->calls, (std::vector<std::string>{"cleanup", "cleanup"}));
}

/// The close button's circle darkens over a tenth of a second, evenly, as the pointer comes over it, and
/// lightens the same way as it leaves.
TEST_F(WidgetCameraViewTest, TheCloseButtonsHoverFadesLinearlyOverATenthOfASecond) {
    WidgetCameraView& bubble = world.makeBubble();
    AsyncButton* close = bubble.topBar()->closeButton();
    // The circle's fill at its edge, away from the mark, over the bubble's own colour.
    const auto fill = [&] {
        // Reads the grey value of one pixel, 0 for black to 255 for white, at the middle of the
        // button and 2 pixels from its top. A lower number means a darker circle.
        return qGray(close->grab().toImage().pixel(close->width() / 2, 2));
    };
    const int rest = fill();
    // The hover state is set directly instead of moving a pointer, so the fade starts at a known
    // moment of the manual clock.
    bubble.hoverState().closeHovered.set(true);
    EXPECT_EQ(fill(), rest) << "nothing changes before the clock moves";
    world.advance(std::chrono::milliseconds(50));
    const int half = fill();
    world.advance(std::chrono::milliseconds(50));
    const int hovered = fill();
    EXPECT_LT(hovered, rest - 20) << "the hovered circle is darker";
    // A linear fade is at the mean of both ends after 50 of its 100 ms; the 4 grey levels allow
    // for rounding.
    EXPECT_NEAR(half, (rest + hovered) / 2.0, 4) << "halfway at half the time";
    // Another full fade time must change nothing, so the fade neither runs on nor starts over.
    world.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(fill(), hovered) << "done after a tenth of a second";

    bubble.hoverState().closeHovered.set(false);
    world.advance(std::chrono::milliseconds(50));
    EXPECT_NEAR(fill(), half, 4);
    world.advance(std::chrono::milliseconds(50));
    EXPECT_EQ(fill(), rest);
}

/// The annotate button shows only when annotation is enabled and the saved type is not the camera alone;
/// while drawing it grows and takes an outline that stands out from the pen.
TEST_F(WidgetCameraViewTest, TheAnnotateButtonFollowsThePreferencesAndTheDrawing) {
    struct Case {
        std::optional<bool> enabled;
        // The saved type is a JSON string, so the quotation marks are part of the value. It is
        // stored as raw bytes, which is why the loop turns the text into a vector of
        // `std::uint8_t`.
        std::optional<std::string> savedType;
        bool shown;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, false},
        {false, std::nullopt, false},
        {true, std::nullopt, true},
        {true, std::string("\"camera\""), false},
        {true, std::string("\"window\""), true},
    };
    // The saved type is kept per user: this id is the end of the key "recording-type-user-7" used
    // below.
    world.user->setUserId("user-7");
    WidgetCameraView& bubble = world.makeBubble();
    world.recording->setSessionState(SessionState::recording(3));
    settleEvents();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.savedType.value_or("no type"));
        if (c.enabled) {
            world.defaults->set("annotationEnabled", DefaultsValue(*c.enabled));
        } else {
            world.defaults->remove("annotationEnabled");
        }
        if (c.savedType) {
            world.defaults->set("recording-type-user-7", DefaultsValue(std::vector<std::uint8_t>(
                                                             c.savedType->begin(), c.savedType->end())));
        } else {
            world.defaults->remove("recording-type-user-7");
        }
        // Read each time the row is built: hide it and show it again.
        world.recording->setSessionState(SessionState::idle());
        world.recording->setSessionState(SessionState::recording(4));
        settleEvents();
        ASSERT_NE(bubble.actionRow(), nullptr) << "made at the first take";
        EXPECT_EQ(bubble.actionRow()->annotateButton()->isVisible(), c.shown);
    }

    // Relies on the last row leaving the button visible. From here the drawing state is tested:
    // the symbol grows from 11 to 14 while annotating, and a second click ends it.
    AnnotateButton* annotate = bubble.actionRow()->annotateButton();
    EXPECT_EQ(annotate->symbolSize(), 11);
    annotate->click();
    EXPECT_TRUE(world.drawing->annotating.get());
    EXPECT_EQ(annotate->symbolSize(), 14);
    world.drawing->color.set(0xffd60aff); // a light pen
    EXPECT_EQ(bubble.annotationOutlineColor(), QColor(Qt::black));
    annotate->click();
    EXPECT_FALSE(world.drawing->annotating.get());
}

TEST(AnnotationOutlineTest, BrightPensGetABlackOutlineAndDarkOnesAWhiteOne) {
    // Colours are written as red, green, blue, alpha. The limit lies between grey 0x7f, which gets
    // white, and 0x80, which gets black. Pure blue gets black too, so a grey value weighted for
    // the eye, which is low for blue, would fail; the strongest channel fits every row.
    const std::pair<std::uint32_t, QColor> cases[] = {
        {0xff0000ff, Qt::black}, {0xffff00ff, Qt::black}, {0x00ff00ff, Qt::black}, {0x00ffffff, Qt::black},
        {0x0000ffff, Qt::black}, {0xffffffff, Qt::black}, {0x000000ff, Qt::white}, {0x808080ff, Qt::black},
        {0x7f7f7fff, Qt::white}, {0x3a0a0aff, Qt::white},
    };
    for (const auto& [pen, outline] : cases) {
        EXPECT_EQ(annotationOutlineColor(pen), outline) << std::hex << pen;
    }
}

/// The level strip shows the microphone's level while a microphone session exists; a level that is not a
/// number or below 0 draws nothing, and above 1 the bar is wider than the strip.
TEST_F(WidgetCameraViewTest, TheLevelStripDrawsOnlySaneLevelsAndKeepsTheOverflow) {
    WidgetCameraView& bubble = world.makeBubble();
    IdleLevelStrip* strip = bubble.levelStrip();
    // The strip is 3 high, so its top is at 200 - 3 = 197 in the idle bubble.
    EXPECT_EQ(strip->geometry(), QRect(0, 197, 240, 3)) << "at the bubble's lower edge";
    EXPECT_EQ(strip->levels(), nullptr) << "no microphone session";
    world.recording->setMicrophoneSession(CaptureSession::create(world.center));
    ASSERT_NE(strip->levels(), nullptr);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The width is the level times the strip's 240: 0.5 gives 120, and 1.5 gives 360, which is not
    // cut. Negative, infinite and not-a-number levels give 0, plus infinity included, although it
    // is above 1.
    const std::pair<float, double> cases[] = {{0.0f, 0.0},  {0.5f, 120.0}, {1.0f, 240.0}, {1.5f, 360.0},
                                              {-0.2f, 0.0}, {nan, 0.0},    {inf, 0.0},    {-inf, 0.0}};
    for (const auto& [level, width] : cases) {
        SCOPED_TRACE(level);
        world.levels->audioLevels.set(AudioLevels{level, level});
        const QRectF bar = strip->levels()->barRect();
        EXPECT_DOUBLE_EQ(bar.width(), width);
        // Holds for every width: at 360 the bar runs from -60 to 300, and an empty bar still lies
        // at the middle.
        EXPECT_DOUBLE_EQ(bar.center().x(), 120.0) << "grows from the middle";
        strip->grab(); // paints without a fault
    }
    world.recording->setMicrophoneSession(nullptr);
    EXPECT_EQ(strip->levels(), nullptr);
}

/// The bubble's look in each state, on a backdrop standing for the widget's panel.
TEST_F(WidgetCameraViewTest, TheBubbleLooksAsDrawnInEachState) {
    QPalette palette = world.window->palette();
    palette.setColor(QPalette::Window, QColor(0x5a, 0x6e, 0x82));
    world.window->setPalette(palette);
    world.window->setAutoFillBackground(true);
    // No camera is chosen, so the pictures show the face and not a camera image that could differ
    // from run to run.
    WidgetCameraView& bubble = world.makeBubble();
    world.recording->setMicrophoneSession(CaptureSession::create(world.center));
    world.levels->audioLevels.set(AudioLevels{0.4f, 0.5f});
    settleEvents();
    EXPECT_TRUE(matchesReference(bubble.grab().toImage(), "widget/views", "camera-bubble-idle"));

    world.user->setUserId("user-7");
    // With annotation on and no saved type the annotate button is shown, so the recording picture
    // includes it.
    world.defaults->set("annotationEnabled", DefaultsValue(true));
    world.recording->setSessionState(SessionState::recording(8));
    // Lets the resize finish; an image taken earlier would show a size between idle and recording.
    world.advance(WidgetCameraView::kResizeDuration);
    EXPECT_TRUE(matchesReference(bubble.grab().toImage(), "widget/views", "camera-bubble-recording"));

    world.model->isPaused.set(true);
    settleEvents();
    EXPECT_TRUE(matchesReference(bubble.grab().toImage(), "widget/views", "camera-bubble-paused"));

    // The pause is lifted first, so that its blur and overlay are not part of the burned-in
    // picture, and the shape is saved before the burn starts.
    world.model->isPaused.set(false);
    world.defaults->set("cameraBubbleShape", DefaultsValue(std::string("squircle")));
    world.model->isCameraBurnActive.set(true);
    settleEvents();
    // Grabs the whole window instead of the bubble, so the backdrop shows around the clipped
    // squircle.
    EXPECT_TRUE(matchesReference(world.window->grab().toImage(), "widget/views", "camera-bubble-burned-in"));
}

} // namespace
} // namespace qv::test
