#include "widget/session/RecordingControllerTestSupport.h"

#include "core/model/ProjectState.h"
#include "core/recording/HardwareEncoder.h"
#include "platform/async/Sleep.h"
#include "platform/base/NotificationCenter.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/PixelBuffer.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace qv::session_test {

void FakeSessionState::setSessionState(SessionState value) {
    state = value;
    if (value.kind == SessionState::Kind::idle || value.kind == SessionState::Kind::preparing) {
        pipelineActive = false;
        waitingOnHistory.push_back({});
    }
}

void FakeSessionState::setStartupWaitingOn(std::vector<std::string> sources) {
    if (waitingOnHistory.empty() || waitingOnHistory.back() != sources) {
        waitingOnHistory.push_back(std::move(sources));
    }
}

Task<void> FakeScreenCapture::prepareCapture(CaptureTarget value, bool) {
    if (prepareError) {
        std::rethrow_exception(prepareError);
    }
    target = std::move(value);
    co_return;
}

Task<void> FakeScreenCapture::startCapturingScreen(OnStreamTerminated callback, bool) {
    ++startCalls;
    onStreamTerminated = std::move(callback);
    if (onStart) {
        onStart();
    }
    running = !startGivesUp;
    co_return;
}

Task<void> FakeScreenCapture::stopCapturingScreen() {
    ++stopCalls;
    running = false;
    co_return;
}

Task<bool> FakeScreenCapture::awaitFrameComposited(Clock::HostTime, Clock::Duration timeout) {
    ++compositedWaits;
    if (compositedWaitsOut) {
        co_await sleepFor(timeout);
    }
    co_return composited;
}

DeliveryRun FakeSampleSink::deliveryRun(RecordingStartupSource source) const {
    if (source == RecordingStartupSource::camera) {
        return cameraRun;
    }
    if (source == RecordingStartupSource::mic) {
        return micRun;
    }
    return {};
}

Task<void> FakeActivityLogger::start(std::filesystem::path, Size) {
    running = true;
    ++starts;
    co_return;
}

Task<void> FakeActivityLogger::stop() {
    running = false;
    co_return;
}

void FakeSelection::dismissSelection(bool keepOverlays) {
    dismissals.push_back(keepOverlays);
    kind.reset();
}

void FakeSelection::closeSelectOverlays() {
    ++closes;
    kind.reset();
}

bool FakeFeedback::openURL(const std::string& url) {
    opened.push_back(url);
    return true;
}

void FakeFeedback::notifyCompletion(std::string title, std::string subtitle, std::string body,
                                    std::optional<std::string> url) {
    notifications.push_back({std::move(title), std::move(subtitle), std::move(body), std::move(url)});
}

Task<int> FakeFeedback::presentAlert(Alert alert) {
    alerts.push_back(std::move(alert));
    co_return alertResponse;
}

void SessionWorld::SetUp() {
    folders.emplace(makePrivateUserFolders(home.path()));
    menuObserver =
        NotificationCenter::defaultCenter().addObserver("menuStateChanged", [this](const Notification& n) {
            menuStates.push_back(n.userInfo.value("isRecording", false) ? "true" : "false");
        });

    RecordingControllerDependencies deps;
    deps.underlying = &executor;
    deps.mainExecutor = &executor;
    deps.clock = &clock;
    deps.defaults = defaults.get();
    deps.powerAssertion = &power;
    RecorderOptions& options = deps.recorderOptions;
    options.writerFactory = [this](AssetContentType) {
        auto writer = std::make_shared<FakeAssetWriter>();
        std::lock_guard lock(writersMutex);
        writers.push_back(writer);
        return writer;
    };
    options.requireHardwareEncoder = [this](const std::string& context) {
        HardwareEncoder::requireHardwareEncoder(context, encoderAvailable);
    };
    options.taskExecutor = &executor;
    options.clock = &clock;
    options.workerExecutor = &executor;
    options.writerQueue = &executor;
    options.segmentQueue = &executor;
    options.shared.ioExecutor = &executor;
    options.shared.workerExecutor = &executor;
    options.shared.clock = &clock;
    deps.projectState = ProjectState::make(clock, executor);
    deps.recordingState = state;
    deps.cameraController = camera;
    deps.audioController = microphone;
    deps.updateManager = updater;
    deps.screenCapture = screen;
    deps.sampleSink = sink;
    deps.frameBridge = bridge;
    deps.mouseLogging = mouse;
    deps.keyboardLogging = keyboard;
    deps.selection = selection;
    deps.feedback = feedback;
    controller = RecordingController::make(std::move(deps));
    executor.runUntilIdle();
}

void SessionWorld::TearDown() {
    settle();
    controller.reset();
    executor.runUntilIdle();
}

bool SessionWorld::pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (executor.runUntilIdle() > 0) {
            continue;
        }
        if (done()) {
            return true;
        }
        // Outside work (file I/O on the blocking pool) may still post back.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

void SessionWorld::settle() {
    int quiet = 0;
    while (quiet < 20) {
        if (executor.runUntilIdle() > 0) {
            quiet = 0;
        } else {
            ++quiet;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void SessionWorld::deliverScreenFrame() {
    ASSERT_TRUE(sink->snapshot && sink->snapshot->screenRecorder);
    auto pixels = PixelBuffer::create(PixelFormat::nv12VideoRange, 64, 48);
    auto format = FormatDescription::makeVideo(*pixels);
    const MediaTime now = MediaTime::makeWithSeconds(MasterClock::hostTimeNow(clock).seconds() + 0.5, 90000);
    SampleTimingInfo timing{MediaTime::make(1, 30), now, MediaTime::invalid()};
    auto frame = *SampleBuffer::createReadyWithImageBuffer(pixels, format, timing);
    sink->snapshot->screenRecorder->append(frame, sink->snapshot->startTime, sink->snapshot->pauseDuration,
                                           AssetType::screen);
    settle();
}

void SessionWorld::advance(Clock::Duration step) {
    settle();
    clock.advance(step, executor);
    settle();
}

TaskHandle<void> SessionWorld::startTake() {
    auto spec = CaptureSpec(CaptureTarget::display(nullptr), std::nullopt);
    const int before = screen->startCalls;
    auto handle = spawn(executor, controller->startRecording(std::move(spec)));
    EXPECT_TRUE(pumpUntil([&] { return screen->startCalls > before || handle.isDone(); }));
    return handle;
}

void SessionWorld::startLiveTake() {
    auto handle = startTake();
    advance(std::chrono::seconds(3));
    ASSERT_TRUE(pumpUntil([&] { return handle.isDone(); }));
    handle.get();
    ASSERT_TRUE(controller->isRecordingNow());
}

bool SessionWorld::stopTake() {
    auto stop = spawn(executor, controller->stopRecording());
    for (int i = 0; i < 4 && !stop.isDone(); ++i) {
        advance(std::chrono::seconds(1));
    }
    EXPECT_TRUE(pumpUntil([&] { return stop.isDone(); }));
    return stop.get();
}

std::vector<std::shared_ptr<FakeAssetWriter>> SessionWorld::madeWriters() {
    std::lock_guard lock(writersMutex);
    return writers;
}

void SessionWorld::expectNothingLeft() {
    settle();
    EXPECT_TRUE(power.held().empty()) << "assertions or activities still held: " << power.held().size();
    EXPECT_FALSE(screen->running);
    EXPECT_FALSE(mouse->running);
    EXPECT_FALSE(keyboard->running);
    EXPECT_FALSE(controller->isRecordingNow());
    ASSERT_TRUE(sink->snapshot.has_value());
    EXPECT_FALSE(sink->snapshot->isRecording);
    EXPECT_EQ(sink->snapshot->screenRecorder, nullptr);
    EXPECT_EQ(sink->snapshot->cameraRecorder, nullptr);
    EXPECT_EQ(sink->snapshot->micRecorder, nullptr);
    EXPECT_EQ(sink->snapshot->systemAudioRecorder, nullptr);
    for (const auto& writer : madeWriters()) {
        if (!writer->appendedSamples().empty()) {
            EXPECT_EQ(writer->finishWritingCalls() + (writer->cancelled() ? 1 : 0), 1)
                << "a writer that took frames was neither finished nor cancelled";
        }
    }
}

} // namespace qv::session_test
