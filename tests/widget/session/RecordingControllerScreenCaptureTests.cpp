// The controller over the real screen capture controller and capture engine, on the synthetic capture stream.

#include "core/model/ProjectState.h"
#include "platform/capture/SyntheticScreenCapture.h"
#include "widget/capture/CaptureEngine.h"
#include "widget/session/RecordingControllerScreenCapture.h"
#include "widget/session/RecordingControllerTestSupport.h"
#include "widget/targets/ScreenController.h"

#include <gmock/gmock.h>

namespace qv::session_test {
namespace {

// The stream's shareable content, the single screen and the capture target are built from this one
// display, so a lookup by number or frame finds the same thing in all three. Its frame starts at
// the origin at scale 1.0, which is why the test can expect a capture size of exactly 1920 by
// 1080.
const Display kDisplay{1, 1920, 1080, Rect(0, 0, 1920, 1080)};

// Answers for any display number with the bounds of `kDisplay`, and reports no own windows and no
// camera window, so there is nothing for the capture to leave out or treat specially.
class OneScreen final : public CaptureWindowLayer {
public:
    std::vector<ScreenDescription> screens() override { return {{1u, kDisplay.frame, 1.0, "Screen 1"}}; }
    std::vector<OwnWindowDescription> ownWindows() override { return {}; }
    std::optional<std::uint32_t> burnedCameraWindowNumber() override { return std::nullopt; }
    Rect displayBounds(std::uint32_t) override { return kDisplay.frame; }
    bool isDisplayP3(std::uint32_t) override { return false; }
};

// The capture size goes where the widget keeps it.
class ScreenSizeIntoState final : public ScreenRecordingState {
public:
    // Shares the fixture's state object instead of keeping a size of its own, so a test reads the
    // result as `state->size`.
    explicit ScreenSizeIntoState(std::shared_ptr<FakeSessionState> state) : state_(std::move(state)) {}
    void setScreenSize(Size size) override { state_->size = size; }

private:
    std::shared_ptr<FakeSessionState> state_;
};

class RecordingControllerOnScreenControllerTest : public SessionWorld {
protected:
    // Queues, task executor and clock are the fixture's own, so the engine's work goes ahead when
    // a test pumps or advances. The content is set before the inventory and the screen controller
    // are made. `defaults`, `clock` and `executor` are passed as plain pointers or references;
    // they come from the base class and therefore outlive the members built here.
    RecordingControllerOnScreenControllerTest() {
        ShareableContent content;
        content.displays = {kDisplay};
        capture_.synthetic().setContent(content);
        CaptureEngine::Options options;
        options.defaults = defaults.get();
        options.clock = &clock;
        options.videoSampleBufferQueue = &executor;
        options.audioSampleBufferQueue = &executor;
        options.heartbeatQueue = &executor;
        options.taskExecutor = &executor;
        // A fixed thermal state and 16 GiB of memory keep the result independent of the machine
        // that runs the test.
        options.thermalState = [] {
            return ThermalState::nominal;
        };
        options.physicalMemory = 16ULL << 30;
        engine_ = CaptureEngine::create(capture_, options);
        auto inventory = std::make_shared<const CaptureInventory>(
            makeShareableContentCache(capture_.synthetic(), executor, executor, clock),
            "build.tarsel.quorvia", executor);
        ScreenController::Services services{
            inventory, std::make_shared<OneScreen>(), &capture_, {}, defaults.get(), &executor, &clock};
        screenController_ = ScreenController::create(std::make_shared<ScreenSizeIntoState>(state), engine_,
                                                     std::move(services));
    }

    // Wraps the controller made in the constructor above, so the base class can ask for it only
    // once construction is over; a call from the base constructor would not reach this override.
    std::shared_ptr<RecordingScreenCapture> screenCapture() override {
        return std::make_shared<ScreenControllerCapture>(screenController_);
    }

    /// Starts a display take and, once go-live has reset its first-frame tracking, hands the stream's first
    /// frame to the engine; the sample sink (a double here) reports it to the controller as the real one
    /// does.
    TaskHandle<void> startWithFirstFrame() {
        auto start = spawn(executor, controller->startRecording(CaptureSpec(displayTarget(), {})));
        // A frame handed over before the sink's reset would be forgotten, so the wait needs the
        // stream, the capturing engine and the reset together. `start.isDone()` ends the wait
        // early for a start that fails, and the frame is then skipped. The returned handle may
        // still be pending, so the caller has to drive it to the end and call `get()`.
        EXPECT_TRUE(pumpUntil([&] {
            return (capture_.lastStream() != nullptr && engine_->isCapturing() && sink->resets > 0) ||
                   start.isDone();
        })) << logs.dump();
        if (!start.isDone()) {
            capture_.lastStream()->emitFrame();
            sink->callbacks.firstScreenFrame();
        }
        return start;
    }

    CaptureTarget displayTarget() {
        return CaptureTarget::display(std::make_shared<const ShareableDisplay>(kDisplay));
    }

    // Declared before the engine and the screen controller so that it is destroyed after these
    // pointers are released: the services were given its address.
    SyntheticScreenCapture capture_;
    std::shared_ptr<CaptureEngine> engine_;
    std::shared_ptr<ScreenController> screenController_;
};

TEST_F(RecordingControllerOnScreenControllerTest, ADisplayTakeRunsTheEngineStreamAndItsStopEndsIt) {
    auto start = startWithFirstFrame();
    ASSERT_TRUE(advanceUntil([&] { return start.isDone(); })) << logs.dump();
    start.get();

    EXPECT_TRUE(controller->isRecordingNow());
    // The size arrives through `ScreenSizeIntoState`, which shows that the screen controller
    // worked it out from the display; the test sets no size itself.
    EXPECT_EQ(state->size, (Size{1920, 1080}));
    ASSERT_TRUE(sink->snapshot && sink->snapshot->screenRecorder);
    EXPECT_EQ(controller->projectState()->makeProjectJson().display->size.width, 1920);

    EXPECT_TRUE(stopTake());
    EXPECT_FALSE(engine_->isCapturing());
    EXPECT_FALSE(screenController_->isRunning());
    expectNothingLeft();
}

TEST_F(RecordingControllerOnScreenControllerTest, AStreamThatDiesFailsTheTakeAsAScreenFailure) {
    auto start = startWithFirstFrame();
    ASSERT_TRUE(advanceUntil([&] { return start.isDone(); })) << logs.dump();
    start.get();
    ASSERT_TRUE(controller->isRecordingNow());

    // Nothing here asks the controller to stop. The error enters at the stream and has to pass
    // through the engine and the screen controller before the take ends, so the alert and the
    // empty leftovers prove the whole path.
    capture_.lastStream()->stopWithError(Error("SCStreamErrorDomain", -3817, "The stream was stopped"));
    ASSERT_TRUE(advanceUntil([&] { return !feedback->alerts.empty(); }));
    EXPECT_EQ(feedback->alerts[0].messageText, "Oh no! Recording Stopped!");
    EXPECT_EQ(feedback->alerts[0].buttons.back(), "Learn More");
    EXPECT_FALSE(engine_->isCapturing());
    expectNothingLeft();
}

} // namespace
} // namespace qv::session_test
