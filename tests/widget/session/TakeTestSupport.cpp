#include "TakeTestSupport.h"

#include "core/foundation/QuorviaLogger.h"
#include "core/recording/MasterClock.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/PixelBuffer.h"
#include "platform/net/FakeNetworkPathMonitor.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace qv::take_test {

void FakeSessionState::setSessionState(SessionState s) {
    state = s;
    history.push_back(s);
    if (s.kind == SessionState::Kind::idle || s.kind == SessionState::Kind::preparing) {
        pipelineActive = false;
        waitingOn.clear();
    }
}

void FakeSessionState::updateElapsed(double seconds) {
    const double whole = static_cast<double>(static_cast<std::int64_t>(seconds));
    if (state.kind == SessionState::Kind::recording && state.elapsed == whole) {
        return;
    }
    setSessionState(SessionState::recording(whole));
}

Task<void> FakeScreenCapture::stopCapturingScreen() {
    ++stops;
    co_return;
}

RecordingSampleSnapshot FakeSink::last() const {
    std::lock_guard lock(mutex_);
    return snapshots.empty() ? RecordingSampleSnapshot{} : snapshots.back();
}

void FakeSink::publishSnapshot(RecordingSampleSnapshot snapshot) {
    std::lock_guard lock(mutex_);
    snapshots.push_back(std::move(snapshot));
}

Task<void> FakeActivityLogger::start(std::filesystem::path, Size) {
    ++starts;
    running = true;
    co_return;
}

Task<void> FakeActivityLogger::stop() {
    ++stops;
    running = false;
    co_return;
}

bool FakeFeedback::openURL(const std::string& url) {
    opened.push_back(url);
    return true;
}

Task<int> FakeFeedback::presentAlert(Alert alert) {
    alerts.push_back(std::move(alert));
    co_return 1000;
}

std::string FakeFeedback::failureMessage(RecordingFailType type) {
    return "failure " + std::string(caseName(type));
}

std::string FakeFeedback::missingSourcesMessage(const std::vector<RecordingStartupSource>& sources) {
    return "missing " + joinedDisplayNames(sources);
}

RunningCamera::RunningCamera() : output(std::make_shared<CaptureVideoDataOutput>()) {}

Task<void> RunningCamera::setCameraOutput(std::shared_ptr<CaptureVideoDataOutput> o) {
    output = std::move(o);
    co_return;
}

void TakeWorld::SetUp() {
    folders.emplace(makePrivateUserFolders(home.path()));

    SQLiteService::Options queueOptions;
    queueOptions.clock = &clock;
    queueOptions.backgroundExecutor = &executor;
    queueOptions.database.blockingExecutor = &executor;
    queue = SQLiteService::create(true, queueOptions);

    APIService::Dependencies apiDependencies;
    apiDependencies.clock = &clock;
    apiDependencies.defaults = defaults.get();
    api = std::make_shared<APIService>(nullptr, apiDependencies);
    network = NetworkMonitor::create(std::make_unique<FakeNetworkPathMonitor>(),
                                     std::shared_ptr<Executor>(&executor, [](Executor*) {}));
    ProjectServiceOptions engineOptions;
    engineOptions.clock = &clock;
    engineOptions.actorExecutor = &executor;
    engineOptions.taskExecutor = &executor;
    engineOptions.ioExecutor = &executor;
    engineOptions.scratchDirectory = home.path() / "cache";
    engine = ProjectService::create(api, queue, network, std::make_shared<M3U8Service>(), engineOptions);
    project = ProjectState::make(clock, executor);
    microphone = std::make_shared<MockAudioController>(executor);

    RecordingControllerDependencies deps;
    deps.underlying = &executor;
    deps.mainExecutor = &executor;
    deps.clock = &clock;
    deps.defaults = defaults.get();
    deps.notificationCenter = &center;
    deps.workspaceCenter = &workspace;
    deps.thermalState = [this] {
        return thermal.load();
    };
    deps.powerAssertion = &power;
    RecorderOptions& recorders = deps.recorderOptions;
    recorders.writerFactory = [this](AssetContentType) {
        auto writer = std::make_shared<FakeAssetWriter>();
        if (failNextWriterStart) {
            failNextWriterStart = false;
            writer->failStartWriting(Error("AVFoundationErrorDomain", -11800, "The encoder is gone"));
        }
        writers.push_back(writer);
        return writer;
    };
    recorders.requireHardwareEncoder = [](const std::string&) {
    };
    recorders.taskExecutor = &executor;
    recorders.clock = &clock;
    recorders.workerExecutor = &executor;
    recorders.writerQueue = &executor;
    recorders.segmentQueue = &executor;
    recorders.shared.ioExecutor = &executor;
    recorders.shared.workerExecutor = &executor;
    recorders.shared.clock = &clock;
    recorders.shared.capacity = [] {
        return std::optional<std::int64_t>(100'000'000'000);
    };
    recorders.sqliteService = queue;
    deps.apiService = api;
    deps.recordingState = widget;
    deps.cameraController = camera;
    deps.audioController = microphone;
    deps.networkMonitor = network;
    deps.projectService = engine;
    deps.updateManager = updates;
    deps.projectState = project;
    deps.screenCapture = screen;
    deps.sampleSink = sink;
    deps.frameBridge = bridge;
    deps.mouseLogging = mouse;
    deps.keyboardLogging = keyboard;
    deps.selection = selection;
    deps.feedback = feedback;
    controller = RecordingController::make(std::move(deps));
    settle();
}

void TakeWorld::TearDown() {
    settle();
    std::weak_ptr<RecordingController> weak = controller;
    controller.reset();
    // The snapshots hold the recorders; their workers end on the executor, so they go while it still runs.
    sink->snapshots.clear();
    settle();
    // A teardown still in its bounded waits (completion, failure alert) holds the controller until it ends;
    // the tasks it leaves (deferred deletions, watchdog loops) end at their next wake-up.
    for (int step = 0; step < 120 && (!weak.expired() || clock.pendingTimers() > 0); ++step) {
        advance(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(weak.expired()) << "the controller outlived its test";
    engine.reset();
    network.reset();
    project.reset();
    queue.reset();
    settle();
}

void TakeWorld::settle() {
    // The queue's blocking work may run on no executor of ours; give it a moment to post back.
    int quiet = 0;
    while (quiet < 5) {
        if (executor.runUntilIdle() > 0) {
            quiet = 0;
        } else {
            ++quiet;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

bool TakeWorld::pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (executor.runUntilIdle() > 0) {
            continue;
        }
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

bool TakeWorld::advanceUntil(const std::function<bool()>& done, Clock::Duration limit) {
    for (Clock::Duration passed{0}; passed <= limit; passed += std::chrono::milliseconds(500)) {
        if (pumpUntil([&] { return done() || executor.pending() == 0; }) && done()) {
            return true;
        }
        advance(std::chrono::milliseconds(500));
    }
    return done();
}

void TakeWorld::awaitFirstFrameBarrier() {
    const std::size_t before = barriersSeen_;
    ASSERT_TRUE(pumpUntil([&] { return logs.count("[CameraEffects] none active") > before; })) << logs.dump();
    ++barriersSeen_;
    settle();
}

void TakeWorld::advance(Clock::Duration duration) {
    clock.advance(duration, executor);
    settle();
}

TaskHandle<void> TakeWorld::startLiveCameraTake() {
    auto start = spawn(executor, controller->startCameraRecording());
    awaitFirstFrameBarrier();
    run(controller->markFirstCameraFrameReceived());
    advance(std::chrono::seconds(3)); // the default count-in
    return start;
}

void TakeWorld::appendCameraFrame() {
    const RecordingSampleSnapshot snapshot = sink->last();
    ASSERT_TRUE(snapshot.cameraRecorder);
    auto pixels = PixelBuffer::create(PixelFormat::nv12VideoRange, 64, 48);
    auto format = FormatDescription::makeVideo(*pixels);
    SampleTimingInfo timing{MediaTime::make(1, 30), MasterClock::hostTimeNow(clock), MediaTime::invalid()};
    auto frame = SampleBuffer::createReadyWithImageBuffer(pixels, format, timing);
    ASSERT_TRUE(frame);
    snapshot.cameraRecorder->append(*frame, snapshot.startTime, snapshot.pauseDuration, AssetType::camera);
    settle();
}

std::vector<UploadPart> TakeWorld::rows(const std::string& uuid) {
    std::vector<UploadPart> all;
    for (const char* type : {"screen", "camera", "audio", "system"}) {
        auto parts = run(queue->fetchTrackParts(uuid, type));
        all.insert(all.end(), parts.begin(), parts.end());
    }
    return all;
}

void TakeWorld::finishStuckTake() {
    const RecordingSampleSnapshot last = sink->last();
    if (last.cameraRecorder) {
        run(last.cameraRecorder->finishAssetWriter("stop"));
    }
}

bool TakeWorld::nothingLeft() {
    const RecordingSampleSnapshot last = sink->last();
    return !last.isRecording && !last.isPaused && !last.cameraRecorder && !last.screenRecorder &&
           !last.micRecorder && !last.systemAudioRecorder && power.held().empty() && !mouse->running &&
           !keyboard->running && !controller->isRecordingNow() && !controller->isPausedNow();
}

void TakeWorld::expectNothingLeft() {
    const RecordingSampleSnapshot last = sink->last();
    EXPECT_FALSE(last.isRecording);
    EXPECT_FALSE(last.isPaused);
    EXPECT_FALSE(last.cameraRecorder || last.screenRecorder || last.micRecorder || last.systemAudioRecorder);
    EXPECT_TRUE(power.held().empty()) << "a sleep assertion or process activity is still held";
    EXPECT_FALSE(mouse->running);
    EXPECT_FALSE(keyboard->running);
    EXPECT_FALSE(controller->isRecordingNow());
    EXPECT_FALSE(controller->isPausedNow());
}

} // namespace qv::take_test
