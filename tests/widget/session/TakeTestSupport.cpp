/*
 * Builds the upload queue, API service, network monitor and project engine for a test take and
 * hands them to the recording controller, with the world's own clock and executor in place of real
 * ones. The helpers then drive a camera take: start it, pass the first-frame barrier and the
 * count-in, append frames straight to the recorder and read the queued parts back. They find the
 * current recorder through the sink's last snapshot, so frames can be appended only once a take
 * has put a camera recorder there.
 */
#include "TakeTestSupport.h"

#include "core/recording/MasterClock.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/PixelBuffer.h"
#include "support/doubles/FakeNetworkPathMonitor.h"

namespace qv::take_test {

void TakeWorld::wire(RecordingControllerDependencies& deps) {
    SQLiteService::Options queueOptions;
    queueOptions.clock = &clock;
    queueOptions.backgroundExecutor = &executor;
    // Blocking database work goes to the test's executor as well, so it runs when the test drives
    // that executor.
    queueOptions.database.blockingExecutor = &executor;
    queue = SQLiteService::create(true, queueOptions);

    APIService::Dependencies apiDependencies;
    apiDependencies.clock = &clock;
    apiDependencies.defaults = defaults.get();
    apiDependencies.executor = &executor;
    apiDependencies.blockingExecutor = &executor;
    api = std::make_shared<APIService>(nullptr, apiDependencies);
    // The empty deleter makes this a non-owning pointer: the executor belongs to the world and
    // must outlive the monitor.
    network = NetworkMonitor::create(std::make_unique<FakeNetworkPathMonitor>(),
                                     std::shared_ptr<Executor>(&executor, [](Executor*) {}));
    ProjectServiceOptions engineOptions;
    engineOptions.clock = &clock;
    engineOptions.actorExecutor = &executor;
    engineOptions.taskExecutor = &executor;
    engineOptions.ioExecutor = &executor;
    engineOptions.scratchDirectory = home.path() / "cache";
    engine = ProjectService::create(api, queue, network, std::make_shared<M3U8Service>(), engineOptions);
    simulatedMicrophone = std::make_shared<MockAudioController>(executor);

    // The starting state is a running 1280x720 camera with no display, no selected kind and no
    // signed-in user; a test that needs one of these sets it afterwards.
    camera->running = true;
    camera->output = std::make_shared<CaptureVideoDataOutput>();
    camera->width = 1280;
    camera->height = 720;
    screen->display.reset();
    selection->kind.reset();
    feedback->userId.reset();
    feedback->tokenValid = false;

    deps.notificationCenter = &center;
    deps.workspaceCenter = &workspace;
    deps.thermalState = [this] {
        return thermal.load();
    };
    // An empty check accepts every encoder, so takes do not depend on the machine having a
    // hardware one.
    deps.recorderOptions.requireHardwareEncoder = [](const std::string&) {
    };
    // A fixed 100 GB keeps the machine's real disk space out of the result.
    deps.recorderOptions.shared.capacity = [] {
        return std::optional<std::int64_t>(100'000'000'000);
    };
    // The recorders share the queue the engine was built on, which is also the one rows() reads.
    deps.recorderOptions.sqliteService = queue;
    deps.apiService = api;
    deps.audioController = simulatedMicrophone;
    deps.networkMonitor = network;
    deps.projectService = engine;
}

void TakeWorld::unwire() {
    // The engine goes first because it was built on the monitor and the queue.
    engine.reset();
    network.reset();
    queue.reset();
}

void TakeWorld::awaitFirstFrameBarrier() {
    // Log lines accumulate over the test, so each call waits for one more than earlier calls
    // consumed: after one barrier, the next call needs a count of 2.
    const std::size_t before = barriersSeen_;
    ASSERT_TRUE(pumpUntil([&] { return logs.count("[CameraEffects] none active") > before; })) << logs.dump();
    ++barriersSeen_;
    settle();
}

TaskHandle<void> TakeWorld::startLiveCameraTake() {
    auto start = spawn(executor, controller->startCameraRecording());
    awaitFirstFrameBarrier();
    // The frame is reported only after the barrier has been reached, and the count-in is run off
    // after that. The returned handle has not been awaited, so the caller must still collect its
    // result.
    run(controller->markFirstCameraFrameReceived());
    advance(std::chrono::seconds(3)); // the default count-in
    return start;
}

void TakeWorld::appendCameraFrame() {
    const RecordingSampleSnapshot snapshot = sink->last();
    ASSERT_TRUE(snapshot.cameraRecorder);
    auto pixels = PixelBuffer::create(PixelFormat::nv12VideoRange, 64, 48);
    auto format = FormatDescription::makeVideo(*pixels);
    // The frame lasts 1/30 s and is stamped with the clock's current time, so the test must
    // advance the clock between calls to get distinct times.
    SampleTimingInfo timing{MediaTime::make(1, 30), MasterClock::hostTimeNow(clock), MediaTime::invalid()};
    auto frame = SampleBuffer::createReadyWithImageBuffer(pixels, format, timing);
    ASSERT_TRUE(frame);
    snapshot.cameraRecorder->append(*frame, snapshot.startTime, snapshot.pauseDuration, AssetType::camera);
    settle();
}

std::vector<UploadPart> TakeWorld::rows(const std::string& uuid) {
    std::vector<UploadPart> all;
    // Parts come back grouped by track in this order, not by the time they were written.
    for (const char* type : {"screen", "camera", "audio", "system"}) {
        auto parts = run(queue->fetchTrackParts(uuid, type));
        all.insert(all.end(), parts.begin(), parts.end());
    }
    return all;
}

void TakeWorld::finishStuckTake() {
    const RecordingSampleSnapshot last = sink->last();
    // Finishes the camera writer directly instead of through the controller; without a camera
    // recorder in the last snapshot there is nothing to do.
    if (last.cameraRecorder) {
        run(last.cameraRecorder->finishAssetWriter("stop"));
    }
}

} // namespace qv::take_test
