/*
 * Exercises the ScreenController against a real CaptureEngine on top of synthetic screen capture,
 * with one manual executor and clock driving both. A test prepares a target, starts, and then
 * stops the controller, kills the stream or changes the window list midway, checking the stream,
 * the log lines and the recorded terminations. For a stand-alone window the start first passes
 * window checks and a warm-up screenshot, which is where the tests can interrupt it. Time moves
 * through the manual clock, except for one wait on the remote-log queue.
 */
#include "widget/targets/ScreenController.h"

#include <future>
#include <utility>

#include <gtest/gtest.h>

#include "platform/async/Continuation.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/ManualExecutor.h"
#include "platform/capture/SyntheticScreenCapture.h"
#include "support/LogCapture.h"
#include "widget/capture/CaptureEngine.h"
#include "widget/targets/OneShotAsyncSignal.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

const RunningApplication kEditor{"org.editor", "Editor", 10};
// Carries the bundle identifier that inventory_ is built with, so that this application counts as
// our own and is left out of display captures.
const RunningApplication kOwn{"build.tarsel.quorvia", "Quorvia", 20};
const Display kDisplay{1, 1920, 1080, Rect(0, 0, 1920, 1080)};

Window window(std::uint32_t id, RunningApplication owner, std::string title, Rect frame) {
    Window w;
    w.windowID = id;
    w.frame = frame;
    w.title = std::move(title);
    w.isOnScreen = true;
    w.owningApplication = std::move(owner);
    return w;
}

const Window kEditorWindow = window(11, kEditor, "Notes", Rect(100, 100, 400, 300));
const Window kOverlay = window(20, kOwn, kAnnotationOverlayTitle, Rect(0, 0, 1920, 1080));

class FakeWindowLayer final : public CaptureWindowLayer {
public:
    std::vector<ScreenDescription> screens() override { return screens_; }
    std::vector<OwnWindowDescription> ownWindows() override { return ownWindows_; }
    std::optional<std::uint32_t> burnedCameraWindowNumber() override { return std::nullopt; }
    Rect displayBounds(std::uint32_t) override { return kDisplay.frame; }
    bool isDisplayP3(std::uint32_t) override { return false; }

    std::vector<ScreenDescription> screens_ = {{1u, kDisplay.frame, 1.0, "Screen 1"}};
    std::vector<OwnWindowDescription> ownWindows_;
};

class RecordedScreenSize final : public ScreenRecordingState {
public:
    void setScreenSize(Size size) override { sizes_.push_back(size); }
    std::vector<Size> sizes_;
};

// The render warm-up screenshot, held open until the test releases it (or failing).
Task<void> scriptedScreenshot(std::shared_ptr<OneShotAsyncSignal> gate, std::optional<Error> failure) {
    // The parameters are by value so that the coroutine frame holds its own gate and failure while
    // suspended, after the call that made it has returned. Waiting before throwing makes a
    // failure, too, arrive when the test chooses.
    co_await gate->wait();
    if (failure) {
        throw *failure;
    }
}

struct Termination {
    std::string description;
    std::string message;
};

class ScreenControllerTest : public ::testing::Test {
protected:
    ScreenControllerTest() {
        ShareableContent content;
        content.displays = {kDisplay};
        content.windows = {kEditorWindow, kOverlay};
        content.applications = {kEditor, kOwn};
        capture_.synthetic().setContent(content);
    }

    // Called from the initialiser of engine_, so it may read only members declared above that one.
    // Putting the engine's queues and tasks on one executor lets a single runUntilIdle() move them
    // together. The fixed thermal state and memory size keep the engine's choices independent of
    // the machine.
    CaptureEngine::Options engineOptions() {
        CaptureEngine::Options options;
        options.defaults = defaults_.get();
        options.clock = &clock_;
        options.videoSampleBufferQueue = &executor_;
        options.audioSampleBufferQueue = &executor_;
        options.heartbeatQueue = &executor_;
        options.taskExecutor = &executor_;
        options.thermalState = [] {
            return ThermalState::nominal;
        };
        // 16 GiB in bytes, 17179869184; the ULL keeps the shift from overflowing an int.
        options.physicalMemory = 16ULL << 30;
        return options;
    }

    ~ScreenControllerTest() override {
        // Lets a screenshot still held run to its end and stops a capture still running (its task holds the
        // controller), so no task is left waiting.
        for (const auto& gate : screenshotGates_) {
            gate->fire();
        }
        executor_.runUntilIdle();
        // The handle is kept while the clock moves; 5 s is as long as the engine waits for a
        // platform stop that never reports, so even that stop ends here.
        TaskHandle<void> stop = spawn(executor_, controller_->stopCapturingScreen());
        clock_.advance(5s, executor_);
    }

    ScreenController::Services services() {
        ScreenController::Services services{inventory_,      layer_,     &capture_, {},
                                            defaults_.get(), &executor_, &clock_};
        // Each screenshot gets its own new gate, added to screenshotGates_ before the task is
        // made, so a test can find and fire it as soon as the start reaches the warm-up. The
        // failure is copied at that moment and has to be set before the start.
        services.windowScreenshot = [this](ContentFilter, StreamConfiguration) {
            screenshotGates_.push_back(OneShotAsyncSignal::make());
            return scriptedScreenshot(screenshotGates_.back(), screenshotFailure_);
        };
        return services;
    }

    // Starts a task and goes as far as it can without moving the clock. The handle may come back
    // unfinished, which is what tests of a start or stop in progress need.
    template <class T> TaskHandle<T> begin(Task<T> task) {
        TaskHandle<T> handle = spawn(executor_, std::move(task));
        executor_.runUntilIdle();
        return handle;
    }

    // For tasks that need no clock time. One still waiting is reported as a failure here; use
    // begin() when waiting is expected.
    template <class T> T run(Task<T> task) {
        TaskHandle<T> handle = begin(std::move(task));
        EXPECT_TRUE(handle.isDone());
        return handle.get();
    }

    ScreenController::StreamTerminated recordTermination() {
        return [this](std::exception_ptr error, std::string message) -> Task<void> {
            Termination t;
            try {
                // An exception_ptr can be read only by throwing it again. It must not be null, and
                // anything but an Error would leave this handler as an exception.
                std::rethrow_exception(error);
            } catch (const Error& e) {
                t.description = e.description();
            }
            t.message = std::move(message);
            terminations_.push_back(std::move(t));
            co_return;
        };
    }

    // Replaces the whole content, keeping the display and both applications. An enumeration made
    // earlier does not change, which lets a test put windows out of step with what the controller
    // has seen.
    void setContentWindows(std::vector<Window> windows) {
        ShareableContent content;
        content.displays = {kDisplay};
        content.windows = std::move(windows);
        content.applications = {kEditor, kOwn};
        capture_.synthetic().setContent(content);
    }

    void start(CaptureTarget target) {
        // The target has to be prepared first, because a start without one returns without doing
        // anything.
        run(controller_->prepareCapture(std::move(target), false));
        run(controller_->startCapturingScreen(recordTermination(), true));
    }

    LogCapture logs_;
    ManualExecutor executor_;
    ManualClock clock_;
    // Both scopes come after the clock and executor they refer to and before the engine and
    // controller, so they span the lives of those and end before what they refer to.
    Clock::Scope clockScope_{clock_};
    MainExecutor::Scope mainScope_{executor_};
    SyntheticScreenCapture capture_;
    std::shared_ptr<UserDefaults> defaults_ = UserDefaults::inMemory();
    std::shared_ptr<CaptureEngine> engine_ = CaptureEngine::create(capture_, engineOptions());
    std::shared_ptr<const CaptureInventory> inventory_ = std::make_shared<const CaptureInventory>(
        makeShareableContentCache(capture_.synthetic(), executor_, executor_, clock_), "build.tarsel.quorvia",
        executor_);
    std::shared_ptr<FakeWindowLayer> layer_ = std::make_shared<FakeWindowLayer>();
    std::shared_ptr<RecordedScreenSize> state_ = std::make_shared<RecordedScreenSize>();
    std::vector<std::shared_ptr<OneShotAsyncSignal>> screenshotGates_;
    std::optional<Error> screenshotFailure_;
    std::shared_ptr<ScreenController> controller_ = ScreenController::create(state_, engine_, services());
    std::vector<Termination> terminations_;
};

TEST_F(ScreenControllerTest, DisplayCaptureStartsAndStopsTheEngineStream) {
    start(CaptureTarget::display(shareable(kDisplay)));

    EXPECT_TRUE(controller_->isRunning());
    EXPECT_TRUE(engine_->isCapturing());
    auto stream = capture_.lastStream();
    ASSERT_TRUE(stream && stream->isRunning());
    EXPECT_EQ(stream->configuration().width, 1920);
    EXPECT_EQ(stream->configuration().height, 1080);
    // Our own application is left out of a display capture; the annotation overlay stays.
    const ContentFilter filter = stream->contentFilter();
    EXPECT_EQ(filter.kind(), ContentFilter::Kind::displayExcludingApplications);
    ASSERT_EQ(filter.applications().size(), 1u);
    EXPECT_EQ(filter.applications()[0].processID, kOwn.processID);
    ASSERT_EQ(state_->sizes_.size(), 1u);
    EXPECT_EQ(state_->sizes_[0], (Size{1920, 1080}));
    ASSERT_TRUE(controller_->displaySpec());
    EXPECT_EQ(controller_->displaySpec()->name, "Screen 1");
    EXPECT_EQ(controller_->keyDisplayId(), 1u);
    EXPECT_FALSE(controller_->supportsP3()); // the display's own answer replaces the caller's
    for (const char* line : {"[ScreenController] Starting capture",
                             "[ScreenController] config 1920x1080 supportsP3=false scale=1",
                             "[ScreenController] Capture stream started; recorder readiness will wait for "
                             "required frames"}) {
        EXPECT_TRUE(logs_.contains(LogLevel::log, "ScreenController", line)) << line << "\n" << logs_.dump();
    }

    run(controller_->stopCapturingScreen());
    EXPECT_FALSE(controller_->isRunning());
    EXPECT_FALSE(engine_->isCapturing());
    EXPECT_FALSE(stream->isRunning());
    EXPECT_TRUE(logs_.contains("[ScreenController] Calling captureEngine.stopCapture()"));
    // The second stop finds nothing running. A count of one shows that the first stop did not take
    // this early way out as well.
    run(controller_->stopCapturingScreen());
    EXPECT_EQ(logs_.count("[ScreenController] stopCapturingScreen early return - not running"), 1u);
    // A stop keeps what the start learnt about the target.
    EXPECT_TRUE(controller_->captureTarget());
    EXPECT_TRUE(controller_->displaySpec());
}

TEST_F(ScreenControllerTest, StartIsANoOpWithoutTargetOrWhileRunning) {
    run(controller_->startCapturingScreen(recordTermination(), true));
    EXPECT_FALSE(controller_->isRunning());
    EXPECT_EQ(logs_.lines("ScreenController").size(), 0u) << logs_.dump();
    EXPECT_EQ(capture_.streamCount(), 0);

    start(CaptureTarget::display(shareable(kDisplay)));
    // Compared again after the second start: a start while running has to return before it logs,
    // makes a stream or publishes a size.
    const std::size_t lines = logs_.size();
    run(controller_->startCapturingScreen(recordTermination(), true));
    EXPECT_EQ(logs_.size(), lines) << logs_.dump();
    EXPECT_EQ(capture_.streamCount(), 1);
    EXPECT_EQ(state_->sizes_.size(), 1u);
    EXPECT_TRUE(controller_->isRunning());
}

// Installs a remote-log capture hook for its own life: a failed assertion that leaves the test early cannot
// leave the process's hook pointing into the finished test.
class ScopedRemoteLogCaptureHook {
public:
    explicit ScopedRemoteLogCaptureHook(QuorviaLogger::RemoteLogHook hook) {
        QuorviaLogger::setRemoteLogCaptureHook(std::move(hook));
    }
    // Returns once the hook is out of the slot: posts queued before ran on it, later ones never will.
    ~ScopedRemoteLogCaptureHook() { QuorviaLogger::setRemoteLogCaptureHook(nullptr); }
    // A copy would clear the process-wide slot when destroyed, while the original still counted on
    // its hook.
    ScopedRemoteLogCaptureHook(const ScopedRemoteLogCaptureHook&) = delete;
    ScopedRemoteLogCaptureHook& operator=(const ScopedRemoteLogCaptureHook&) = delete;
};

TEST_F(ScreenControllerTest, StreamDeathIsReportedOnceAndEndsTheRun) {
    // Declared before the hook, so these locals are destroyed after it: the hook's destructor
    // waits until the slot is empty, and by then nothing can reach them.
    std::promise<std::string> remote;
    bool reported = false; // touched on the remote-log queue only
    const ScopedRemoteLogCaptureHook hook([&remote, &reported](const std::string& message) {
        // rfind with position 0 tests for a prefix. The exchange lets the first matching message
        // through alone, since a second set_value() on the promise would throw.
        if (message.rfind("[ScreenController]", 0) == 0 && !std::exchange(reported, true)) {
            remote.set_value(message);
        }
    });
    start(CaptureTarget::display(shareable(kDisplay)));
    capture_.lastStream()->stopWithError(
        captureStreamError(CaptureStreamErrorCode::noCaptureSource, "The captured display went away"));
    executor_.runUntilIdle();

    // The handler gets the engine's own error; the platform's text given above does not reach it.
    const std::string description = CaptureEngineError::streamNotAvailable().description();
    ASSERT_EQ(terminations_.size(), 1u);
    EXPECT_EQ(terminations_[0].description, description);
    EXPECT_EQ(terminations_[0].message, description);
    EXPECT_FALSE(controller_->isRunning());
    EXPECT_TRUE(logs_.contains(LogLevel::error, "ScreenController",
                               "[ScreenController] Capture stream terminated: CaptureEngineError code=2 — " +
                                   description))
        << logs_.dump();
    auto sent = remote.get_future();
    // The hook runs on the remote-log queue, which the manual executor does not drive, so this is
    // a wait in real time. The remote text ends after the code, without the description that the
    // local log line carries.
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sent.get(), "[ScreenController] Capture stream terminated: CaptureEngineError code=2");

    // The engine cleaned the dead stream up itself: a stop has nothing left to do, a new start works.
    run(controller_->stopCapturingScreen());
    EXPECT_TRUE(logs_.contains("[ScreenController] stopCapturingScreen early return - not running"));
    run(controller_->startCapturingScreen(recordTermination(), true));
    EXPECT_TRUE(controller_->isRunning());
    EXPECT_EQ(capture_.streamCount(), 2);
}

TEST_F(ScreenControllerTest, AStreamDeathHandledLateLeavesANewerCaptureRunning) {
    // The session's failure handling stops this capture and starts another before it returns.
    std::optional<Continuation<void>> handling;
    // Holds the handler open: the task suspends with its continuation stored in handling, until
    // the test resumes it.
    ScreenController::StreamTerminated slowHandler = [&handling](std::exception_ptr, std::string) {
        return withContinuation<void>([&handling](Continuation<void> c) { handling = std::move(c); });
    };
    run(controller_->prepareCapture(CaptureTarget::display(shareable(kDisplay)), false));
    run(controller_->startCapturingScreen(slowHandler, true));
    capture_.lastStream()->stopWithError(
        captureStreamError(CaptureStreamErrorCode::noCaptureSource, "The captured display went away"));
    executor_.runUntilIdle();
    ASSERT_TRUE(handling);
    run(controller_->stopCapturingScreen());
    run(controller_->startCapturingScreen(recordTermination(), true));
    ASSERT_TRUE(controller_->isRunning());

    // The first run now goes on to its end. Were it to clear the running state without checking
    // whose it is, the newer capture would be marked as stopped.
    handling->resume();
    executor_.runUntilIdle();
    EXPECT_TRUE(controller_->isRunning());
    EXPECT_TRUE(capture_.lastStream()->isRunning());
}

TEST_F(ScreenControllerTest, AStandAloneWindowMissingOnceStillStartsAfterTheWarmUpLimit) {
    setContentWindows({kOverlay}); // the picked window is not listed at the first check
    run(controller_->prepareCapture(CaptureTarget::window(shareable(kEditorWindow)), false));
    TaskHandle<void> starting = begin(controller_->startCapturingScreen(recordTermination(), true));
    EXPECT_FALSE(starting.isDone());

    setContentWindows({kEditorWindow, kOverlay});
    // The first check missed the window; these two steps cover later checks, 250 ms apart, which
    // find it. One miss followed by a hit does not abort the start.
    clock_.advance(250ms, executor_);
    clock_.advance(250ms, executor_);
    EXPECT_FALSE(starting.isDone()); // the warm-up screenshot is still waiting for its frame
    // The controller already counts as running during the warm-up, while the engine joins in only
    // after it.
    EXPECT_TRUE(controller_->isRunning());
    EXPECT_FALSE(engine_->isCapturing());

    // The test does not fire the gate, so the 5 s limit is what lets the start go on.
    clock_.advance(5s, executor_);
    ASSERT_TRUE(starting.isDone());
    EXPECT_TRUE(terminations_.empty());
    EXPECT_TRUE(logs_.contains("[ScreenController] Window render warm-up timed out after 5s — proceeding "
                               "without it"))
        << logs_.dump();
    EXPECT_TRUE(engine_->isCapturing());
    const ContentFilter filter = capture_.lastStream()->contentFilter();
    EXPECT_EQ(filter.kind(), ContentFilter::Kind::desktopIndependentWindow);
    EXPECT_EQ(filter.window()->windowID, kEditorWindow.windowID);
    ASSERT_TRUE(controller_->windowSpec());
    // This is the window's title, not the name of the owning application, which is Editor.
    EXPECT_EQ(controller_->windowSpec()->app, "Notes");
}

TEST_F(ScreenControllerTest, AStandAloneWindowMissingTwiceInARowAbortsTheStart) {
    setContentWindows({kOverlay});
    run(controller_->prepareCapture(CaptureTarget::window(shareable(kEditorWindow)), false));
    TaskHandle<void> starting = begin(controller_->startCapturingScreen(recordTermination(), true));
    EXPECT_FALSE(starting.isDone());
    // 249 ms leaves the second check one millisecond away. With the window still absent at 250 ms,
    // the second miss in a row ends the start.
    clock_.advance(249ms, executor_);
    EXPECT_FALSE(starting.isDone()); // checks are 0.25 s apart

    clock_.advance(1ms, executor_);
    ASSERT_TRUE(starting.isDone());
    EXPECT_TRUE(
        logs_.contains(LogLevel::error, "ScreenController",
                       "[ScreenController] Selected window disappeared before stream start — aborting"));
    ASSERT_EQ(terminations_.size(), 1u);
    EXPECT_EQ(terminations_[0].description, CaptureEngineError::streamNotAvailable().description());
    EXPECT_FALSE(controller_->isRunning());
    EXPECT_FALSE(engine_->isCapturing());
    EXPECT_TRUE(
        logs_.contains("[ScreenController] capture cancelled before stream start — skipping startCapture"))
        << logs_.dump();
}

TEST_F(ScreenControllerTest, AFailedWarmUpScreenshotDoesNotHoldTheStreamBack) {
    screenshotFailure_ = Error("CaptureStreamErrorDomain", -3815, "The window went away");
    run(controller_->prepareCapture(CaptureTarget::window(shareable(kEditorWindow)), false));
    TaskHandle<void> starting = begin(controller_->startCapturingScreen(recordTermination(), true));
    ASSERT_EQ(screenshotGates_.size(), 1u);
    // Opening the gate lets the screenshot throw. The start then goes on at once, with no need to
    // move the clock to the 5 s limit.
    screenshotGates_[0]->fire();
    executor_.runUntilIdle();
    ASSERT_TRUE(starting.isDone());
    EXPECT_TRUE(logs_.contains("[ScreenController] Window render warm-up failed: CaptureStreamErrorDomain "
                               "code=-3815 — The window went away"))
        << logs_.dump();
    EXPECT_TRUE(controller_->isRunning());
    EXPECT_TRUE(engine_->isCapturing());
}

TEST_F(ScreenControllerTest, AStopBeforeTheEngineStartSkipsTheStream) {
    run(controller_->prepareCapture(CaptureTarget::window(shareable(kEditorWindow)), false));
    TaskHandle<void> starting = begin(controller_->startCapturingScreen(recordTermination(), true));
    ASSERT_FALSE(starting.isDone()); // in the render warm-up

    // Neither the gate nor the clock has moved, so it is the stop itself that ends the warm-up,
    // and run() shows that the stop finished too. The screenshot stays held until the fixture's
    // destructor fires its gate.
    run(controller_->stopCapturingScreen());
    ASSERT_TRUE(starting.isDone());
    EXPECT_FALSE(controller_->isRunning());
    EXPECT_FALSE(engine_->isCapturing());
    EXPECT_TRUE(terminations_.empty());
    EXPECT_TRUE(
        logs_.contains("[ScreenController] capture cancelled before stream start — skipping startCapture"));
    // The start still reports its end the way it always does.
    EXPECT_TRUE(logs_.contains(
        "[ScreenController] Capture stream started; recorder readiness will wait for required frames"));
    EXPECT_FALSE(logs_.containsSubstring("[CaptureEngine] screen video queue depth"));
}

// The synthetic facility with a hook that runs while the engine makes its stream, inside the capture task.
class HookedScreenCapture final : public ScreenCapture {
public:
    explicit HookedScreenCapture(SyntheticScreenCapture& inner) : inner_(inner) {}
    ShareableContentProvider& shareableContent() override { return inner_.shareableContent(); }
    bool preflightAccess() override { return true; }
    bool requestAccess() override { return true; }
    std::shared_ptr<CaptureStream> makeStream(ContentFilter filter, StreamConfiguration configuration,
                                              std::weak_ptr<StreamDelegate> delegate) override {
        // Runs before the inner stream is made, so whatever the hook does has taken effect when
        // the engine receives the stream. Left empty, it is skipped and the call is just
        // forwarded.
        if (onMakeStream) {
            onMakeStream();
        }
        return inner_.makeStream(std::move(filter), std::move(configuration), std::move(delegate));
    }
    std::function<void()> onMakeStream;

private:
    SyntheticScreenCapture& inner_;
};

TEST_F(ScreenControllerTest, AStopRightAfterTheEngineStartIsFinishedByTheCaptureTask) {
    // The fixture's own engine is tied to capture_, so this test builds a second pair on top of
    // the hook. Declared first, hooked outlives the engine that refers to it.
    HookedScreenCapture hooked(capture_);
    auto engine = CaptureEngine::create(hooked, engineOptions());
    auto controller = ScreenController::create(state_, engine, services());
    // A stop that lands while the engine starts the stream: the capture task's cancellation, as a stop does.
    hooked.onMakeStream = [] {
        // The token is that of the task running at this moment, which is the capture task, since
        // it is the one making the stream. The stream is still made, as the count below shows, and
        // the controller has to undo the start afterwards.
        currentCancellationToken().cancel();
    };
    run(controller->prepareCapture(CaptureTarget::display(shareable(kDisplay)), false));
    run(controller->startCapturingScreen(recordTermination(), true));

    EXPECT_TRUE(
        logs_.contains("[ScreenController] capture cancelled right after stream start — tearing down"))
        << logs_.dump();
    EXPECT_FALSE(engine->isCapturing());
    EXPECT_EQ(capture_.streamCount(), 1);
    const auto stream = capture_.lastStream(); // gone once stopped, or at least not running
    EXPECT_TRUE(!stream || !stream->isRunning());
    EXPECT_TRUE(terminations_.empty());
    // The fixture's destructor stops controller_ alone, so this local one is stopped here.
    run(controller->stopCapturingScreen());
}

TEST_F(ScreenControllerTest, StopsAndTheNextStartWaitForAHangingTeardown) {
    start(CaptureTarget::display(shareable(kDisplay)));
    SyntheticCaptureStream::Script hangingStop;
    hangingStop.stopNeverReports = true;
    // Set after the start, so the stream runs normally and it is the stop that hangs.
    capture_.lastStream()->setScript(hangingStop);

    TaskHandle<void> firstStop = begin(controller_->stopCapturingScreen());
    // The first stop has already cleared the running state, so this one takes the early return
    // seen in the log, yet still waits for the teardown under way.
    TaskHandle<void> secondStop = begin(controller_->stopCapturingScreen());
    TaskHandle<void> nextStart = begin(controller_->startCapturingScreen(recordTermination(), true));
    EXPECT_FALSE(firstStop.isDone());
    EXPECT_FALSE(secondStop.isDone());
    EXPECT_FALSE(nextStart.isDone());
    EXPECT_TRUE(logs_.contains("[ScreenController] stopCapturingScreen early return - not running"));
    EXPECT_EQ(capture_.streamCount(), 1);

    // The engine gives up on the platform's stop after 5 s.
    clock_.advance(5s, executor_);
    EXPECT_TRUE(firstStop.isDone());
    EXPECT_TRUE(secondStop.isDone());
    ASSERT_TRUE(nextStart.isDone());
    EXPECT_TRUE(controller_->isRunning());
    EXPECT_EQ(capture_.streamCount(), 2);
    EXPECT_TRUE(capture_.lastStream()->isRunning());
}

struct OverlayCase {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits or
    // underscores.
    const char* name;
    std::string title;
    bool visible;
    // Whether the start is expected to enumerate the windows again, and so to learn of an overlay
    // that appeared since the prepare.
    bool refreshes;
};

class ScreenControllerOverlayTest : public ScreenControllerTest,
                                    public ::testing::WithParamInterface<OverlayCase> {};

TEST_P(ScreenControllerOverlayTest, TheFilterIsRefreshedOnlyForOverlaysShownOverADisplayCapture) {
    const OverlayCase& c = GetParam();
    layer_->ownWindows_ = {{"QWidget", c.title, 20, kOverlay.frame, c.visible}};
    run(controller_->prepareCapture(CaptureTarget::display(shareable(kDisplay)), false));
    // An overlay window that appears after the enumeration the start's filter is built from: only a fresh
    // enumeration knows it.
    const Window lateOverlay = window(25, kOwn, kAnnotationOverlayTitle, Rect(0, 0, 50, 50));
    setContentWindows({kEditorWindow, kOverlay, lateOverlay});
    run(controller_->startCapturingScreen(recordTermination(), true));
    ASSERT_TRUE(controller_->isRunning());

    const ContentFilter filter = capture_.lastStream()->contentFilter();
    // The own application is excluded, with its known overlays as exceptions. The late overlay
    // escapes the exclusion when a refresh has listed it; otherwise it is left out along with the
    // application.
    EXPECT_EQ(filter.capturesWindow(lateOverlay.windowID, kOwn.processID), c.refreshes);
    EXPECT_TRUE(filter.capturesWindow(kOverlay.windowID, kOwn.processID));
}

// Title and visibility both count: a hidden annotation overlay gives no refresh, and neither does
// a visible window with another title.
INSTANTIATE_TEST_SUITE_P(Cases, ScreenControllerOverlayTest,
                         ::testing::Values(OverlayCase{"annotation", kAnnotationOverlayTitle, true, true},
                                           OverlayCase{"teleprompter", kTeleprompterTitle, true, true},
                                           OverlayCase{"hiddenAnnotation", kAnnotationOverlayTitle, false,
                                                       false},
                                           OverlayCase{"otherTitle", "QuorviaWidget", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScreenControllerTest, PrepareAnchorsABurnedWindowAndRetargetsALiveStream) {
    run(controller_->prepareCapture(CaptureTarget::display(shareable(kDisplay)), true));
    EXPECT_FALSE(controller_->burnAnchoredWindowCapture());

    run(controller_->prepareCapture(CaptureTarget::window(shareable(kEditorWindow)), true));
    EXPECT_TRUE(controller_->burnAnchoredWindowCapture());
    const std::optional<CaptureTarget> target = controller_->captureTarget();
    const CaptureTarget::Window* anchored = target->asWindow();
    ASSERT_TRUE(anchored && anchored->display);
    EXPECT_EQ(anchored->display->displayID, kDisplay.displayID);
    EXPECT_EQ(*anchored->crop, Rect(100, 100, 400, 300));

    // Lies outside the 1920 by 1080 display, so there is no display to anchor it to.
    Window offScreen = window(12, kEditor, "Far", Rect(5000, 5000, 100, 100));
    run(controller_->prepareCapture(CaptureTarget::window(shareable(offScreen)), true));
    EXPECT_TRUE(controller_->burnAnchoredWindowCapture()); // not anchored, still a window
    EXPECT_FALSE(controller_->captureTarget().value().asWindow()->display);

    // With a live stream the new target's configuration and filter apply at once.
    start(CaptureTarget::display(shareable(kDisplay)));
    // Taken before the second prepare: the checks below read this same stream, which shows that it
    // was reconfigured in place and not replaced.
    auto stream = capture_.lastStream();
    run(controller_->prepareCapture(CaptureTarget::display(shareable(kDisplay), Rect(10, 20, 640, 360)),
                                    false));
    EXPECT_EQ(stream->configuration().width, 640);
    EXPECT_EQ(stream->configuration().sourceRect, Rect(10, 20, 640, 360));
    ASSERT_TRUE(controller_->areaSpec());
    EXPECT_EQ(controller_->areaSpec()->bounds, Rect(10, 20, 640, 360));
}

} // namespace
} // namespace qv
