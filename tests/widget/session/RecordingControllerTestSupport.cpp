/*
 * Scripted doubles log what the recording controller asks of them, and a gtest fixture builds one
 * controller over them and drives its takes. A test changes a double's public fields to choose the
 * next answer, then reads the logs and counters. SessionWorld::SetUp hands the doubles, the manual
 * executor and the manual clock to the controller; TearDown lets go of them in a fixed order. The
 * helpers rest on settle(), which alternates between the executor and the blocking pool until both
 * are empty, and on advance(), which moves the clock between two settles.
 */
#include "widget/session/RecordingControllerTestSupport.h"

#include "core/model/ProjectState.h"
#include "core/recording/HardwareEncoder.h"
#include "platform/async/Sleep.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/NotificationCenter.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/PixelBuffer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>

namespace qv::session_test {

void FakeSessionState::setSessionState(SessionState value) {
    state = value;
    history.push_back(value);
    // Idle and preparing both begin a fresh waiting list. The empty entry marks that boundary in
    // the history, so setStartupWaitingOn compares the next take's sources with an empty list and
    // not with the last take's.
    if (value.kind == SessionState::Kind::idle || value.kind == SessionState::Kind::preparing) {
        pipelineActive = false;
        waitingOnHistory.push_back({});
    }
}

void FakeSessionState::updateElapsed(double seconds) {
    // The cast drops the fraction: 3.2 and then 3.9 both give recording(3), so the second call
    // adds nothing to the history.
    const SessionState whole = SessionState::recording(static_cast<int>(seconds));
    if (state != whole) {
        setSessionState(whole);
    }
}

void FakeSessionState::setStartupWaitingOn(std::vector<std::string> sources) {
    if (waitingOnHistory.empty() || waitingOnHistory.back() != sources) {
        waitingOnHistory.push_back(std::move(sources));
    }
}

Task<void> FakeScreenCapture::prepareCapture(CaptureTarget value, bool) {
    // A scripted failure leaves before the target is stored, so captureTarget() still gives the
    // earlier one.
    if (prepareError) {
        std::rethrow_exception(prepareError);
    }
    target = std::move(value);
    co_return;
}

Task<void> FakeScreenCapture::startCapturingScreen(OnStreamTerminated callback, bool) {
    ++startCalls;
    onStreamTerminated = std::move(callback);
    // The callback is already stored here, so onStart can end the stream at once. The running flag
    // is set afterwards, so onStart can also still change startGivesUp.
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

std::optional<std::uint32_t> FakeScreenCapture::keyDisplayId() const {
    return display ? std::optional<std::uint32_t>(1) : std::nullopt;
}

std::optional<Rect> FakeScreenCapture::targetDisplayFrame() const {
    return display ? std::optional<Rect>(Rect{0, 0, 1920, 1080}) : std::nullopt;
}

Task<bool> FakeScreenCapture::awaitFrameComposited(Clock::HostTime, Clock::Duration timeout) {
    ++compositedWaits;
    if (compositedWaitsOut) {
        co_await sleepFor(timeout);
    }
    // Read after the sleep, so a change a test makes during the wait decides the answer.
    co_return composited;
}

void FakeSampleSink::publishSnapshot(RecordingSampleSnapshot value) {
    // Copied first and moved second; the other order would put a moved-from snapshot in the list.
    // Both copies share the recorders, which is why forget() must clear both.
    snapshots.push_back(value);
    snapshot = std::move(value);
}

void FakeSampleSink::forget() {
    snapshots.clear();
    snapshot.reset();
}

void FakeSampleSink::whenMicrophoneCaughtUp(MediaTime, std::function<void()> wake) {
    // When the microphone has already caught up, wake runs inside this call, before it returns.
    // Otherwise it is kept for catchUp(), and a later waiter replaces an earlier one.
    if (micCaughtUp) {
        wake();
        return;
    }
    std::lock_guard lock(waiterMutex_);
    caughtUpWaiter_ = std::move(wake);
}

void FakeSampleSink::catchUp() {
    micCaughtUp = true;
    std::function<void()> wake;
    {
        std::lock_guard lock(waiterMutex_);
        // Taking the waiter out means a second catchUp() does not wake it again. It is called
        // after the lock is released, so it may register a new waiter without blocking on
        // waiterMutex_.
        wake = std::exchange(caughtUpWaiter_, nullptr);
    }
    if (wake) {
        wake();
    }
}

DeliveryRun FakeSampleSink::deliveryRun(RecordingStartupSource source) const {
    if (source == RecordingStartupSource::camera) {
        return cameraRun;
    }
    if (source == RecordingStartupSource::mic) {
        return micRun;
    }
    // Sources other than the camera and the microphone get a default-made run.
    return {};
}

Task<void> FakeActivityLogger::start(std::filesystem::path, Size) {
    running = true;
    ++starts;
    co_return;
}

Task<void> FakeActivityLogger::stop() {
    running = false;
    ++stops;
    co_return;
}

void FakeSelection::dismissSelection(bool keepOverlays) {
    dismissals.push_back(keepOverlays);
    // Both ways of closing clear the kind, so selectedKind() is empty until a test sets it again.
    kind.reset();
}

void FakeSelection::closeSelectOverlays() {
    ++closes;
    kind.reset();
}

Task<void> FakeCameraController::setCameraOutput(std::shared_ptr<CaptureVideoDataOutput> value) {
    output = std::move(value);
    co_return;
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

// Call it from outside the pool and one call at a time: a worker waiting in here could not arrive,
// and two calls could each hold some workers until the limit.
bool drainBlockingPool(std::chrono::seconds limit) {
    struct Rendezvous {
        std::mutex mutex;
        std::condition_variable arrived;
        std::size_t count = 0;
        bool released = false;
    };
    ThreadPool& pool = ThreadPool::io();
    // Shared with the jobs because, after a time-out, some may start only when this function has
    // returned.
    auto rendezvous = std::make_shared<Rendezvous>();
    // A held worker cannot take a second job, so with 4 workers the count reaches 4 only when all
    // 4 are free of earlier work.
    for (std::size_t i = 0; i < pool.size(); ++i) {
        pool.post([rendezvous] {
            std::unique_lock lock(rendezvous->mutex);
            ++rendezvous->count;
            rendezvous->arrived.notify_all();
            // Waiting gives up the mutex, which lets the other workers count themselves in.
            rendezvous->arrived.wait(lock, [&] { return rendezvous->released; });
        });
    }
    std::unique_lock lock(rendezvous->mutex);
    const bool all =
        rendezvous->arrived.wait_for(lock, limit, [&] { return rendezvous->count == pool.size(); });
    // Set on a time-out too, or the workers that did arrive would stay blocked. A job that starts
    // late finds the flag set and passes straight through.
    rendezvous->released = true;
    rendezvous->arrived.notify_all();
    return all;
}

void SessionWorld::SetUp() {
    folders.emplace(makePrivateUserFolders(home.path()));
    menuObserver =
        NotificationCenter::defaultCenter().addObserver("menuStateChanged", [this](const Notification& n) {
            // A notification without "isRecording" is logged as "false".
            menuStates.push_back(n.userInfo.value("isRecording", false) ? "true" : "false");
        });
    project = ProjectState::make(clock, executor);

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
        // The exchange clears the flag, so one request fails one writer and the next starts
        // normally. The failing writer still joins the list, in the order it was made.
        if (std::exchange(failNextWriterStart, false)) {
            writer->failStartWriting(Error("AVFoundationErrorDomain", -11800, "The encoder is gone"));
        }
        writers.push_back(writer);
        return writer;
    };
    options.requireHardwareEncoder = [this](const std::string& context) {
        // encoderAvailable is read at each check, so a test can change it between takes.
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
    deps.projectState = project;
    deps.recordingState = state;
    deps.cameraController = camera;
    deps.audioController = microphone;
    deps.updateManager = updater;
    deps.screenCapture = screenCapture();
    deps.sampleSink = sink;
    deps.frameBridge = bridge;
    deps.mouseLogging = mouse;
    deps.keyboardLogging = keyboard;
    deps.selection = selection;
    deps.feedback = feedback;
    // Runs after the doubles are in place and before deps is moved away, so an override can
    // replace any of them.
    wire(deps);
    controller = RecordingController::make(std::move(deps));
    settle();
}

void SessionWorld::TearDown() {
    settle();
    // A weak reference lets the teardown see whether a task still owns the controller after the
    // fixture has dropped its own share.
    std::weak_ptr<RecordingController> weak = controller;
    controller.reset();
    // The snapshots hold the recorders; their workers end on the executor, so they go while it still runs.
    sink->forget();
    settle();
    // A teardown still in its bounded waits (a completion's pause, a failure's alert) holds the controller
    // until it ends; the tasks it leaves (deferred deletions, watchdog loops) end at their next wake-up.
    for (int step = 0; step < 120 && (!weak.expired() || clock.pendingTimers() > 0); ++step) {
        advance(std::chrono::milliseconds(500));
    }
    // An EXPECT and not an ASSERT, so unwire() and the rest of the teardown still run after a
    // failure.
    EXPECT_TRUE(weak.expired()) << "the controller outlived its test";
    unwire();
    project.reset();
    settle();
}

bool SessionWorld::pumpUntil(const std::function<bool()>& done) {
    // This deadline is real time; the manual clock stands still here, so a condition that needs a
    // timer to fire calls for advanceUntil() instead.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        settle();
        if (done()) {
            return true;
        }
        // Nothing is left here or on the blocking pool; a test's own outside work may still post back.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

void SessionWorld::settle() {
    // Executor work can post to the pool and pool work can post back, so one pass is not enough.
    // The loop ends when a drained pool has left nothing pending on the executor.
    for (;;) {
        executor.runUntilIdle();
        if (!drainBlockingPool()) {
            ADD_FAILURE() << "the blocking pool did not finish its work within 20 s";
            // Returning after the failure keeps a stuck pool job from turning this loop into an
            // endless one.
            return;
        }
        if (executor.pending() == 0) {
            return;
        }
    }
}

void SessionWorld::deliverScreenFrame() {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(sink->snapshot && sink->snapshot->screenRecorder);
    auto pixels = PixelBuffer::create(PixelFormat::nv12VideoRange, 64, 48);
    auto format = FormatDescription::makeVideo(*pixels);
    // The stamp lies half a second past the host time: at 3 s it is 3.5 s, or 315000 in units of
    // 1/90000. Advance the clock between frames to give them different times.
    const MediaTime now = MediaTime::makeWithSeconds(MasterClock::hostTimeNow(clock).seconds() + 0.5, 90000);
    SampleTimingInfo timing{MediaTime::make(1, 30), now, MediaTime::invalid()};
    auto frame = *SampleBuffer::createReadyWithImageBuffer(pixels, format, timing);
    sink->snapshot->screenRecorder->append(frame, sink->snapshot->startTime, sink->snapshot->pauseDuration,
                                           AssetType::screen);
    settle();
}

void SessionWorld::deliverSystemSound() {
    ASSERT_TRUE(sink->snapshot && sink->snapshot->systemAudioRecorder);
    constexpr int kFrames = 480;
    auto format =
        FormatDescription::makeAudio(AudioStreamBasicDescription::linearPCM(48'000, 2, 32, true, true));
    // 480 frames of 2 channels with 4-byte floats make 3840 bytes, all zero, so the sound is
    // silence.
    std::vector<std::uint8_t> bytes(kFrames * 2 * sizeof(float));
    const MediaTime now = MediaTime::makeWithSeconds(MasterClock::hostTimeNow(clock).seconds() + 0.5, 48'000);
    SampleTimingInfo timing{MediaTime::make(1, 48'000), now, MediaTime::invalid()};
    auto sound = *SampleBuffer::createAudio(format, std::move(bytes), kFrames, timing);
    sink->snapshot->systemAudioRecorder->append(sound, sink->snapshot->startTime,
                                                sink->snapshot->pauseDuration, AssetType::systemSound,
                                                MediaTime::zero());
    settle();
}

void SessionWorld::advance(Clock::Duration step) {
    // Work already queued may set timers. Running it first makes them count from the time before
    // the step.
    settle();
    clock.advance(step, executor);
    settle();
}

TaskHandle<void> SessionWorld::startTake() {
    auto spec = CaptureSpec(CaptureTarget::display(nullptr), std::nullopt);
    // These counters add up over the takes of a test, so the waits below look for a rise and not
    // for a fixed value. A start that fails early ends them through handle.isDone(), and the
    // caller learns of it from the handle.
    const int before = screen->startCalls;
    const int resets = sink->resets;
    auto handle = spawn(executor, controller->startRecording(std::move(spec)));
    EXPECT_TRUE(pumpUntil([&] { return screen->startCalls > before || handle.isDone(); }));
    // Past the file work of go-live: from here on only the manual clock moves the take.
    EXPECT_TRUE(pumpUntil([&] { return sink->resets > resets || handle.isDone(); }));
    return handle;
}

void SessionWorld::startLiveTake() {
    auto handle = startTake();
    // Three seconds carry the take past its count-in.
    advance(std::chrono::seconds(3));
    ASSERT_TRUE(pumpUntil([&] { return handle.isDone(); }));
    handle.get();
    ASSERT_TRUE(controller->isRecordingNow());
}

bool SessionWorld::advanceUntil(const std::function<bool()>& done, Clock::Duration limit) {
    settle();
    // Small steps let the work woken by one timer set the next before more time passes. The limit
    // is tested before each step, so 700 ms allows two steps and 1 s goes by.
    for (Clock::Duration passed{0}; passed < limit && !done(); passed += std::chrono::milliseconds(500)) {
        advance(std::chrono::milliseconds(500));
    }
    return done();
}

bool SessionWorld::stopTake() {
    auto stop = spawn(executor, controller->stopRecording());
    for (int i = 0; i < 30 && !stop.isDone(); ++i) {
        advance(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(stop.isDone());
    return stop.get();
}

std::vector<std::shared_ptr<FakeAssetWriter>> SessionWorld::madeWriters() {
    // The factory adds writers under this lock; the caller gets a copy and can walk it without
    // holding the lock.
    std::lock_guard lock(writersMutex);
    return writers;
}

// It does not settle first, so it can serve as the condition of a wait. Writers are not looked at
// here; expectNothingLeft() checks those.
bool SessionWorld::nothingLeft() {
    const RecordingSampleSnapshot last = sink->last();
    return !last.isRecording && !last.isPaused && !last.cameraRecorder && !last.screenRecorder &&
           !last.micRecorder && !last.systemAudioRecorder && power.held().empty() && !screen->running &&
           !mouse->running && !keyboard->running && !controller->isRecordingNow() &&
           !controller->isPausedNow();
}

void SessionWorld::expectNothingLeft() {
    settle();
    // Before any snapshot, or after forget(), this is an empty one and its checks pass.
    const RecordingSampleSnapshot last = sink->last();
    EXPECT_TRUE(power.held().empty()) << "assertions or activities still held: " << power.held().size();
    EXPECT_FALSE(screen->running);
    EXPECT_FALSE(mouse->running);
    EXPECT_FALSE(keyboard->running);
    EXPECT_FALSE(controller->isRecordingNow());
    EXPECT_FALSE(controller->isPausedNow());
    EXPECT_FALSE(last.isRecording);
    EXPECT_FALSE(last.isPaused);
    EXPECT_EQ(last.screenRecorder, nullptr);
    EXPECT_EQ(last.cameraRecorder, nullptr);
    EXPECT_EQ(last.micRecorder, nullptr);
    EXPECT_EQ(last.systemAudioRecorder, nullptr);
    for (const auto& writer : madeWriters()) {
        // A writer that took no samples, such as one that failed to start, is exempt.
        if (!writer->appendedSamples().empty()) {
            // The sum must be exactly 1: 0 means the writer was left open, and 2 means it was
            // finished twice or both finished and cancelled.
            EXPECT_EQ(writer->finishWritingCalls() + (writer->cancelled() ? 1 : 0), 1)
                << "a writer that took frames was neither finished nor cancelled";
        }
    }
}

} // namespace qv::session_test
