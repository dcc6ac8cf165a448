#include "WidgetStackTestSupport.h"

#include "platform/desktop/SleepWakeMonitor.h"
#include "widget/session/RecordingSampleSink.h"
#include "widget/targets/ScreenController.h"

namespace qv {
namespace {

using namespace stack_test;

using WidgetCompositionTest = WidgetStackTest;

TEST_F(WidgetCompositionTest, EveryPartOfTheStackWritesTheOneRecordingState) {
    const std::shared_ptr<RecordingState> shared = stack->recordingState();
    EXPECT_EQ(model().sharedRecordingState(), shared);
    EXPECT_EQ(stack->recordingController()->dependencies().recordingState.get(),
              static_cast<SessionRecordingState*>(shared.get()));

    // The device controllers publish into it.
    run(stack->cameraController()->setUp());
    run(stack->audioController()->setUp());
    settle();
    auto listed = [](const std::vector<Device>& devices, const std::string& id) {
        return std::any_of(devices.begin(), devices.end(), [&](const Device& d) { return d.id == id; });
    };
    EXPECT_TRUE(listed(shared->cameraDevices.get(), "camera-1"));
    EXPECT_TRUE(listed(shared->microphoneDevices.get(), "mic-1"));

    // The screen controller records the size of the screen video in it.
    run(stack->screenController()->prepareCapture(CaptureTarget::display(shareable(kDisplay)), false));
    ScreenController::StreamTerminated ignore = [](std::exception_ptr, std::string) -> Task<void> {
        co_return;
    };
    run(stack->screenController()->startCapturingScreen(ignore, false));
    ASSERT_TRUE(stack->screenController()->isRunning());
    EXPECT_EQ(shared->screenSize(), (Size{640, 360}));
    run(stack->screenController()->stopCapturingScreen());
}

TEST_F(WidgetCompositionTest, OnceTheControllerIsGoneTheEngineHasNoDelegateAndTheSinkCallsNothing) {
    const auto engine = stack->captureEngine();
    const auto sink = stack->sampleSink();
    std::weak_ptr<RecordingController> controller = stack->recordingController();
    {
        const auto delegate = engine->delegate();
        ASSERT_TRUE(delegate);
        // The delegate lives and dies with the controller.
        const auto owner = controller.lock();
        EXPECT_FALSE(delegate.owner_before(owner) || owner.owner_before(delegate));
    }

    stack.reset();
    // The model's device set-up may still wait out its short pauses on the stack's clock; it lets go of the
    // model (and so of the controller) once they have passed.
    ASSERT_TRUE(stepUntil([&] { return controller.expired(); })) << "something still holds the recording controller";
    EXPECT_EQ(engine->delegate(), nullptr);

    // Buffers still arriving from capture reach a sink whose callbacks are gone: nothing happens, nothing
    // crashes.
    auto image = PixelBuffer::create(PixelFormat::nv12VideoRange, 64, 36);
    SampleTimingInfo timing{MediaTime::make(1, 30), MediaTime::make(1, 30), MediaTime::invalid()};
    auto frame =
        SampleBuffer::createReadyWithImageBuffer(image, FormatDescription::makeVideo(*image), timing);
    ASSERT_TRUE(frame);
    sink->handleCameraSample(*frame);
    sink->handleScreenSample(*frame, StreamOutputType::screen, nullptr);
    settle();
}

TEST_F(WidgetCompositionTest, ASleepAnnouncedAfterStartUpStopsARunningTake) {
    ASSERT_NO_FATAL_FAILURE(startLiveDisplayTake());
    ASSERT_TRUE(keptRecorders.screenRecorder);

    workspace.post(Notification{std::string(kWorkspaceWillSleepNotification)});
    ASSERT_TRUE(stepUntil([&] { return !stack->recordingController()->isRecordingNow(); })) << logs.dump();
    EXPECT_TRUE(
        logs.contains("[RecordingController] System will sleep — stopping recording to preserve data"));
}

} // namespace
} // namespace qv
