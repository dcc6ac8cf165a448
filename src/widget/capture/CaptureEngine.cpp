/*
 * Runs one screen capture at a time and delivers its frames as an asynchronous stream that can end
 * with an error. startCapture installs an output object and the frames stream, and then attaches
 * the output to a platform stream. A capture ends through stopCapture, a stop reported by the
 * platform, or destruction, and each takes the shared members out under `engineStateLock_` before
 * acting on them. Whoever takes the frames stream out is the one who finishes it. A second lock
 * guards the first-frame flag and the composition barrier, with which a caller waits until a frame
 * of a given time has been composited.
 */
#include "widget/capture/CaptureEngine.h"

#include <algorithm>

#include "platform/async/Combinators.h"
#include "platform/async/Sleep.h"
#include "platform/async/Spawn.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Json.h"
#include "widget/capture/CaptureEngineStreamOutput.h"

namespace qv {

namespace {

constexpr std::string_view kSystemSoundKey = "systemSound";
constexpr std::string_view kCoreGraphicsErrorDomain = "CoreGraphicsErrorDomain";
constexpr std::int64_t kCoreGraphicsCannotComplete = 1003;

// Only captureInterrupted uses `reason`; the other kinds have fixed texts and are created with an
// empty one.
std::string errorText(CaptureEngineError::Kind kind, const std::string& reason) {
    switch (kind) {
    case CaptureEngineError::Kind::captureInterrupted:
        return "Screen capture was interrupted: " + reason;
    case CaptureEngineError::Kind::alreadyCapturing:
        return "Screen capture is already in progress";
    case CaptureEngineError::Kind::streamNotAvailable:
        return std::string(kStreamNotAvailableLead) +
               ". This usually happens when the recorded display or window becomes unavailable, or when the "
               "connection to the X server breaks.";
    case CaptureEngineError::Kind::systemStoppedByOS:
        return "System sound could no longer be recorded, so the recording stopped. This can happen when the "
               "sound server restarts, or when the output device being recorded is removed. See the help "
               "article for what to try.";
    case CaptureEngineError::Kind::screenPermissionLost:
        return "Quorvia lost its connection to the X server, so it can't record the screen and the recording "
               "stopped.\n\n"
               "This usually means the X server restarted, or its access control (xhost, the X authority "
               "file) no longer lets Quorvia in. Check that the display is running and that Quorvia may "
               "connect to it, then start a new recording.";
    case CaptureEngineError::Kind::invalidConfiguration:
        return "Invalid screen capture configuration";
    }
    return {};
}

} // namespace

// ---- Errors

CaptureEngineError::CaptureEngineError(Kind kind, std::string reason)
    : Error(std::string(kCaptureEngineErrorDomain), static_cast<std::int64_t>(kind), errorText(kind, reason)),
      kind_(kind), reason_(std::move(reason)) {}

CaptureEngineError CaptureEngineError::captureInterrupted(std::string reason) {
    return CaptureEngineError(Kind::captureInterrupted, std::move(reason));
}
CaptureEngineError CaptureEngineError::alreadyCapturing() {
    return CaptureEngineError(Kind::alreadyCapturing, {});
}
CaptureEngineError CaptureEngineError::streamNotAvailable() {
    return CaptureEngineError(Kind::streamNotAvailable, {});
}
CaptureEngineError CaptureEngineError::systemStoppedByOS() {
    return CaptureEngineError(Kind::systemStoppedByOS, {});
}
CaptureEngineError CaptureEngineError::screenPermissionLost() {
    return CaptureEngineError(Kind::screenPermissionLost, {});
}
CaptureEngineError CaptureEngineError::invalidConfiguration() {
    return CaptureEngineError(Kind::invalidConfiguration, {});
}

CaptureEngine::StopCaptureTimeoutError::StopCaptureTimeoutError(double seconds)
    : Error("CaptureEngine.StopCaptureTimeoutError", 0,
            "SCStream.stopCapture did not return within " + json::swiftDoubleText(seconds) + "s"),
      seconds_(seconds) {}

// The exchange returns the previous value, so the first caller gets true and later ones get false.
// stopStreamBounded relies on this to resume its continuation once, although two sides compete to
// do it.
bool CaptureEngine::ResumeGate::tryResume() {
    std::lock_guard lock(lock_);
    return !std::exchange(resumed_, true);
}

bool CaptureEngine::ResumeGate::resumed() const {
    std::lock_guard lock(lock_);
    return resumed_;
}

// ---- Frames stream

CapturedFrameStream::CapturedFrameStream() : ending_(std::make_shared<Ending>()) {}

// The stream and its ending are passed by value, so the coroutine owns what it needs and does not
// depend on this object outliving the await.
Task<std::optional<CapturedFrame>> CapturedFrameStream::next() const {
    return nextImpl(stream_, ending_);
}

Task<std::optional<CapturedFrame>> CapturedFrameStream::nextImpl(AsyncStream<CapturedFrame> stream,
                                                                 std::shared_ptr<Ending> ending) {
    std::optional<CapturedFrame> frame = co_await stream.next();
    // The ending is consulted only once the stream has no frame left to give, so a failure
    // surfaces after the frames still handed out. An ordinary end yields an empty optional. The
    // stored error stays in place, so asking again after a failure throws again.
    if (!frame) {
        std::exception_ptr error;
        {
            std::lock_guard lock(ending->mutex);
            error = ending->error;
        }
        if (error) {
            std::rethrow_exception(error);
        }
    }
    co_return frame;
}

bool CapturedFrameStream::isFinished() const {
    std::lock_guard lock(ending_->mutex);
    return ending_->finished;
}

std::exception_ptr CapturedFrameStream::error() const {
    std::lock_guard lock(ending_->mutex);
    return ending_->error;
}

void CapturedFrameStream::yield(CapturedFrame frame) const {
    stream_.yield(std::move(frame));
}

void CapturedFrameStream::finish() const {
    finish(nullptr);
}

// The first ending wins: a later call, with or without an error, changes nothing.
void CapturedFrameStream::finish(std::exception_ptr error) const {
    {
        std::lock_guard lock(ending_->mutex);
        if (ending_->finished) {
            return;
        }
        // The ending is stored before the stream is finished, so that a reader woken by the end
        // finds the error already there. Finishing happens outside the mutex because that reader
        // takes the same mutex in nextImpl.
        ending_->finished = true;
        ending_->error = std::move(error);
    }
    stream_.finish();
}

// ---- Engine

std::shared_ptr<CaptureEngine> CaptureEngine::create(ScreenCapture& screenCapture, Options options) {
    // The engine uses weak_from_this() and shared_from_this(), which work only on an object that a
    // shared_ptr already owns, so engines have to be made here.
    return std::shared_ptr<CaptureEngine>(new CaptureEngine(screenCapture, std::move(options)));
}

CaptureEngine::CaptureEngine(ScreenCapture& screenCapture, Options options)
    : screenCapture_(screenCapture),
      defaults_(options.defaults != nullptr ? *options.defaults : UserDefaults::standard()),
      clock_(options.clock != nullptr ? options.clock : &Clock::current()),
      taskExecutor_(options.taskExecutor != nullptr ? *options.taskExecutor : ThreadPool::shared()),
      thermalState_(options.thermalState ? std::move(options.thermalState)
                                         : std::function<ThermalState()>(&DeviceCapabilities::thermalState)),
      physicalMemory_(options.physicalMemory) {
    // Uses the caller's executor when one is given and otherwise creates a queue on the engine's
    // clock. The engine owns only the queues it creates; an executor passed in must outlive it.
    auto queue = [this](Executor* given, std::unique_ptr<SerialQueue>& own, const char* label) -> Executor* {
        if (given != nullptr) {
            return given;
        }
        own = std::make_unique<SerialQueue>(label, *clock_);
        return own.get();
    };
    videoSampleBufferQueue_ = queue(options.videoSampleBufferQueue, ownVideoQueue_,
                                    "build.tarsel.Quorvia.CaptureSampleBufferQueue");
    audioSampleBufferQueue_ = queue(options.audioSampleBufferQueue, ownAudioQueue_,
                                    "build.tarsel.Quorvia.AudioCaptureSampleBufferQueue");
    heartbeatQueue_ =
        queue(options.heartbeatQueue, ownHeartbeatQueue_, "build.tarsel.Quorvia.HeartbeatQueue");
}

// Takes everything out under the lock and then acts without it. The frames stream is finished
// without an error, so a reader still waiting sees an ordinary end.
CaptureEngine::~CaptureEngine() {
    std::shared_ptr<CaptureStream> stream;
    std::shared_ptr<CaptureEngineStreamOutput> output;
    std::optional<CapturedFrameStream> frames;
    {
        std::lock_guard lock(engineStateLock_);
        stream = std::move(stream_);
        output = std::move(streamOutput_);
        frames = std::move(continuation_);
        // Moving from an optional leaves it engaged with a moved-from value, so the explicit reset
        // is what makes it empty. The same pair of steps recurs wherever `continuation_` or the
        // barrier is taken out.
        continuation_.reset();
        isCapturing_ = false;
    }
    if (stream) {
        // Nobody is left to wait for it: ask the platform and move on.
        stream->stopCapture([](std::optional<Error> error) {
            // The callback captures nothing and builds its own logger, because the engine may be
            // gone by the time the platform answers.
            if (error) {
                QuorviaLogger("CaptureEngine")
                    .error("[CaptureEngine] Error stopping capture in deinit: " + error->description());
            }
        });
    }
    if (frames) {
        frames->finish();
    }
    if (output) {
        output->teardown();
    }
}

void CaptureEngine::setDelegate(std::weak_ptr<CaptureEngineDelegate> delegate) {
    std::lock_guard lock(engineStateLock_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<CaptureEngineDelegate> CaptureEngine::delegate() const {
    std::lock_guard lock(engineStateLock_);
    return delegate_.lock();
}

// Estimates the bytes of one frame, which decide how many may be buffered. 4:2:0 takes one byte
// per pixel plus half as much again for colour, other formats are counted at four bytes. 1920x1080
// gives 3,110,400 or 8,294,400. A negative side counts as zero, and the product is formed in 64
// bits.
std::int64_t CaptureEngine::screenFrameBytes(const StreamConfiguration& configuration) {
    const std::int64_t pixels =
        std::int64_t{std::max(configuration.width, 0)} * std::max(configuration.height, 0);
    const bool biPlanar420 = configuration.pixelFormat == PixelFormat::nv12VideoRange ||
                             configuration.pixelFormat == PixelFormat::nv12FullRange;
    return biPlanar420 ? pixels * 3 / 2 : pixels * 4;
}

// Claims the engine under the lock, builds the platform stream without it, attaches the outputs
// and asks for the start. The frames stream is returned without waiting for the platform's answer.
// A refusal or a failed attachment does not throw from here: it ends the returned stream with the
// error, so the caller meets it in next().
CapturedFrameStream CaptureEngine::startCapture(StreamConfiguration configuration, ContentFilter filter,
                                                bool isWindowWithoutDisplay) {
    CapturedFrameStream frames;
    std::shared_ptr<CaptureEngineStreamOutput> output;
    {
        std::unique_lock lock(engineStateLock_);
        if (isCapturing_) {
            lock.unlock();
            logger_.warning("[CaptureEngine] Attempted to start capture while already capturing");
            frames.finish(std::make_exception_ptr(CaptureEngineError::alreadyCapturing()));
            return frames;
        }
        if (stream_) {
            lock.unlock();
            logger_.error("[CaptureEngine] startCapture called while previous stream still alive — refusing");
            frames.finish(std::make_exception_ptr(CaptureEngineError::alreadyCapturing()));
            return frames;
        }
        isCapturing_ = true;
        // Numbers the capture, so that a stopCapture which was suspended in the meantime can tell
        // whether the state it comes back to is still its own.
        ++sessionGeneration_;
        {
            // `firstFrameLock_` is taken inside `engineStateLock_`. Code nesting the two the other
            // way round could deadlock with this. Clearing the flag makes errors of this start
            // count as coming before the first frame, whatever an earlier capture delivered.
            std::lock_guard firstFrame(firstFrameLock_);
            firstFrameDelivered_ = false;
        }

        const std::int64_t frameBytes = screenFrameBytes(configuration);
        const std::uint64_t memory = physicalMemory_.value_or(DeviceCapabilities::physicalMemory());
        const std::int64_t depth = DeviceCapabilities::bufferedFrameCount(frameBytes, memory);
        // The budget appears only in the log line; the queue depth is computed from the frame size
        // and the memory.
        const std::int64_t budget = DeviceCapabilities::frameMemoryBudget(memory);
        logger_.log("[CaptureEngine] screen video queue depth=" + std::to_string(depth) + " frameBytes=" +
                    std::to_string(frameBytes) + " res=" + std::to_string(configuration.width) + "x" +
                    std::to_string(configuration.height) + " budget=" + std::to_string(budget / 1'000'000) +
                    "MB");

        output = CaptureEngineStreamOutput::create(delegate_, weak_from_this(), *heartbeatQueue_,
                                                   *videoSampleBufferQueue_, static_cast<std::size_t>(depth),
                                                   taskExecutor_, *clock_);
        // The output and the frames stream are installed under one lock, so a stop arriving from
        // here on finds both. The output also serves as the capture's identity in the checks
        // further down.
        streamOutput_ = output;
        continuation_ = frames;
    }

    // The user asked for system sound or not; this program's own sound is left out either way.
    const bool systemSound = defaults_.boolValue(kSystemSoundKey).value_or(false);
    configuration.capturesAudio = systemSound;
    configuration.excludesCurrentProcessAudio = systemSound;

    // Made without the lock, so a stop can come in between. It shows in `streamOutput_`, which
    // that stop has emptied and a later start may have filled with another output. The new stream
    // is then dropped without being stored or started.
    std::shared_ptr<CaptureStream> stream =
        screenCapture_.makeStream(std::move(filter), configuration, std::weak_ptr<StreamDelegate>(output));
    {
        std::lock_guard lock(engineStateLock_);
        if (streamOutput_ != output) {
            // Stopped while the stream was being made: that stop already ended the frames stream.
            return frames;
        }
        stream_ = stream;
    }

    try {
        stream->addStreamOutput(output, StreamOutputType::screen, *videoSampleBufferQueue_);
        if (systemSound) {
            stream->addStreamOutput(output, StreamOutputType::audio, *audioSampleBufferQueue_);
        }
    } catch (const std::exception& error) {
        logger_.error("[CaptureEngine] startCapture " + describeError(error));
        // Keeps the original exception, so the reader of the frames gets the platform's own error.
        const std::exception_ptr failure = std::current_exception();
        bool current = false;
        {
            std::lock_guard lock(engineStateLock_);
            // The state is cleared only while it still belongs to this capture. If a stop took the
            // output first, that stop also ends the frames stream, and clearing here could wipe
            // out a newer capture. Resetting `isCapturing_` and `stream_` is what lets the next
            // startCapture through.
            if (streamOutput_ == output) {
                current = true;
                output->teardown();
                streamOutput_.reset();
                stream_.reset();
                continuation_.reset();
                isCapturing_ = false;
            }
        }
        if (current) {
            frames.finish(failure);
        }
        return frames;
    }

    // The completion holds weak references, so a platform that answers late or not at all does not
    // keep the engine or the output alive.
    const std::weak_ptr<CaptureEngine> weakEngine = weak_from_this();
    const std::weak_ptr<CaptureEngineStreamOutput> weakOutput = output;
    stream->startCapture([weakEngine, weakOutput, isWindowWithoutDisplay](std::optional<Error> error) {
        const auto engine = weakEngine.lock();
        if (!error || !engine) {
            return;
        }
        const std::string detail =
            error->domain() + " code=" + std::to_string(error->code()) + " — " + error->description();
        // An error counts as fatal only under three conditions together: no frame has arrived, it
        // is the Core Graphics cannot-complete error, and the capture is of a window without a
        // display. Everything else is logged and the capture goes on; if the stream really dies,
        // streamDidStop ends it. Handing over this start's output lets handleStreamStopped ignore
        // the failure once another capture has taken its place.
        if (engine->firstFrameDelivered()) {
            engine->logger_.error(
                "[CaptureEngine] startCapture completion error after first frame (non-fatal): " + detail);
        } else if (error->domain() == kCoreGraphicsErrorDomain &&
                   error->code() == kCoreGraphicsCannotComplete && isWindowWithoutDisplay) {
            engine->logger_.error("[CaptureEngine] nil-stream startup failure before first frame: " + detail);
            if (const auto output = weakOutput.lock()) {
                engine->handleStreamStopped(std::make_exception_ptr(CaptureEngineError::streamNotAvailable()),
                                            output);
            }
        } else {
            engine->logger_.error(
                "[CaptureEngine] startCapture completion error before first frame (non-fatal): " + detail);
        }
    });
    return frames;
}

// Takes the stream and the output at once but leaves `isCapturing_` set until the platform has
// answered or the time limit has passed, so a startCapture during the wait is refused. With
// nothing running it passes straight through. A failed stop does not throw: it is logged and
// becomes the error that ends the frames stream.
Task<void> CaptureEngine::stopCapture() {
    const std::shared_ptr<CaptureEngine> self = shared_from_this(); // alive until the stop has finished
    std::shared_ptr<CaptureStream> stream;
    std::shared_ptr<CaptureEngineStreamOutput> output;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(engineStateLock_);
        generation = sessionGeneration_;
        if (streamOutput_) {
            const std::int64_t idleKeyframes = streamOutput_->idleKeyframeCount();
            if (idleKeyframes >= 1) {
                logger_.debug("[CaptureEngine] Final summary: Created " + std::to_string(idleKeyframes) +
                              " keyframes from idle frames");
            }
            streamOutput_->resetFrameStatusAndIdleKeyframeCount();
        }
        stream = std::move(stream_);
        // With `streamOutput_` empty, a stop notice the platform sends during the wait is stale to
        // handleStreamStopped, so the frames stream is left for this method to end.
        output = std::move(streamOutput_);
        stream_.reset();
        streamOutput_.reset();
    }
    if (output) {
        output->teardown();
    }
    std::exception_ptr error;
    if (stream) {
        StopOutcome outcome = co_await stopStreamBounded(std::move(stream), kStopCaptureTimeoutSeconds);
        error = outcome.error;
    }
    if (error) {
        logger_.error("[CaptureEngine] stopCapture " + describeError(error));
    }
    std::optional<CapturedFrameStream> frames;
    {
        std::lock_guard lock(engineStateLock_);
        // The wait may outlast the capture. Say stop A is waiting in generation 3 and a second
        // stop B comes in: B finds no stream, ends the frames and clears the flag at once. A new
        // start then makes it generation 4, and A, coming back with 3, must not touch that
        // capture's stream or flag.
        if (sessionGeneration_ == generation) {
            frames = std::move(continuation_);
            continuation_.reset();
            isCapturing_ = false;
        }
    }
    if (frames) {
        // A null error gives the reader an ordinary end; a platform error or a time-out is thrown
        // from next().
        frames->finish(error);
    }
}

namespace {

Task<void> stopTimeout(Clock& clock, double seconds, std::shared_ptr<CaptureEngine::ResumeGate> gate,
                       Continuation<CaptureEngine::StopOutcome> continuation) {
    // Cancellation normally comes from stopStreamBounded after the platform has answered. The gate
    // is used by then, and the task ends quietly. Cancelled before any answer, it would report the
    // time-out early.
    try {
        co_await sleepFor(clock, secondsToDuration(seconds));
    } catch (const CancellationError&) {
        // A cancelled sleep counts as elapsed.
    }
    if (!gate->tryResume()) {
        co_return;
    }
    QuorviaLogger::remoteLogCapture("[CaptureEngine] SCStream.stopCapture timed out after " +
                                    json::swiftDoubleText(seconds) +
                                    "s — proceeding with teardown (replayd may be wedged)");
    continuation.resume(
        CaptureEngine::StopOutcome{std::make_exception_ptr(CaptureEngine::StopCaptureTimeoutError(seconds))});
}

} // namespace

// Lets the platform's answer race a timer, because a continuation may be resumed only once and the
// platform may not answer at all. Whichever side passes the gate first supplies the outcome. A
// platform answer after the time-out finds the gate used and is dropped.
Task<CaptureEngine::StopOutcome> CaptureEngine::stopStreamBounded(std::shared_ptr<CaptureStream> stream,
                                                                  double timeout) {
    auto gate = std::make_shared<ResumeGate>();
    std::optional<TaskHandle<void>> timeoutTask;
    auto start = [&](Continuation<StopOutcome> continuation) {
        // The time-out first, so a stop that answers inline finds it in place to cancel.
        timeoutTask = spawn(taskExecutor_, stopTimeout(*clock_, timeout, gate, continuation));
        // The gate and the continuation are captured by value, since this callback can run after
        // the time-out has already let the coroutine finish.
        stream->stopCapture([gate, continuation](std::optional<Error> error) {
            if (gate->tryResume()) {
                continuation.resume(StopOutcome{error ? std::make_exception_ptr(*error) : nullptr});
            }
        });
    };
    StopOutcome outcome = co_await withContinuation<StopOutcome>(std::move(start), "stopStreamBounded");
    // The gate has decided, so the time-out could only find it used: let it go now rather than sleep on.
    timeoutTask->cancel();
    co_return outcome;
}

namespace {

// Runs one platform update (a call taking a completion) and rethrows its error.
template <class Start> Task<void> platformUpdate(Start start, const char* label) {
    // Turns a completion callback into something that can be awaited. Capturing by reference is
    // fine here: `start` lives in the coroutine's frame, which lasts until the continuation is
    // resumed. The inner callback outlives this lambda's call and so copies the continuation.
    auto begin = [&](Continuation<void> continuation) {
        start([continuation](std::optional<Error> error) {
            if (error) {
                continuation.resumeThrowing(*error);
            } else {
                continuation.resume();
            }
        });
    };
    co_await withContinuation<void>(std::move(begin), label);
}

} // namespace

// Applies the configuration first and the filter second, each awaited. If the first is refused,
// its error is thrown and the filter stays as it was. Without a running stream the call does
// nothing. The configuration is passed on as given: unlike startCapture, nothing here fills in its
// sound settings.
Task<void> CaptureEngine::updateConfiguration(StreamConfiguration configuration, ContentFilter filter) {
    std::shared_ptr<CaptureStream> stream;
    {
        std::lock_guard lock(engineStateLock_);
        // The local reference keeps the stream alive across both awaits, even if a stop takes it
        // from the engine meanwhile.
        stream = stream_;
    }
    if (!stream) {
        co_return;
    }
    auto applyConfiguration = [&](CaptureCompletion completion) {
        stream->updateConfiguration(configuration, std::move(completion));
    };
    co_await platformUpdate(std::move(applyConfiguration), "updateConfiguration");
    auto applyFilter = [&](CaptureCompletion completion) {
        stream->updateContentFilter(filter, std::move(completion));
    };
    co_await platformUpdate(std::move(applyFilter), "updateContentFilter");
}

// Changes what is captured and leaves the configuration alone; it does nothing without a running
// stream and throws the platform's error if it refuses.
Task<void> CaptureEngine::updateContentFilter(ContentFilter filter) {
    std::shared_ptr<CaptureStream> stream;
    {
        std::lock_guard lock(engineStateLock_);
        stream = stream_;
    }
    if (!stream) {
        co_return;
    }
    auto applyFilter = [&](CaptureCompletion completion) {
        stream->updateContentFilter(filter, std::move(completion));
    };
    co_await platformUpdate(std::move(applyFilter), "updateContentFilter");
}

// The output is called after the lock is released, which is why its pointer is copied first. A
// time that arrives when no capture is installed is dropped.
void CaptureEngine::updateLastSystemAudioTime(MediaTime presentationTime) {
    std::shared_ptr<CaptureEngineStreamOutput> output;
    {
        std::lock_guard lock(engineStateLock_);
        output = streamOutput_;
    }
    if (output) {
        output->setLastSystemAudioTime(presentationTime);
    }
}

bool CaptureEngine::isCapturing() const {
    std::lock_guard lock(engineStateLock_);
    return isCapturing_;
}

std::shared_ptr<CaptureEngineStreamOutput> CaptureEngine::streamOutput() const {
    std::lock_guard lock(engineStateLock_);
    return streamOutput_;
}

// Applies to the current output only. Without one the request is not remembered, and since each
// start creates a new output, it has to be repeated for the next capture.
void CaptureEngine::setSyntheticEmissionSuspended(bool suspended) {
    std::shared_ptr<CaptureEngineStreamOutput> output = streamOutput();
    if (output) {
        output->setSyntheticEmissionSuspended(suspended);
    }
}

// ---- First frame and composition barrier

bool CaptureEngine::firstFrameDelivered() const {
    std::lock_guard lock(firstFrameLock_);
    return firstFrameDelivered_;
}

void CaptureEngine::resetFirstFrameDelivered() {
    std::lock_guard lock(firstFrameLock_);
    firstFrameDelivered_ = false;
}

// From here on, startCapture's completion treats an error as non-fatal whatever its code.
void CaptureEngine::markFirstFrameDelivered() {
    std::lock_guard lock(firstFrameLock_);
    firstFrameDelivered_ = true;
}

void CaptureEngine::frameComposited(MediaTime time) {
    std::optional<CompositionBarrier> answered;
    {
        std::lock_guard lock(firstFrameLock_);
        // The threshold itself is enough: for a threshold of 2.0 s, a frame at 1.9 s leaves the
        // barrier waiting and one at 2.0 s answers it.
        if (compositionBarrier_ && MediaTime::compare(time, compositionBarrier_->threshold) >= 0) {
            answered = std::move(compositionBarrier_);
            compositionBarrier_.reset();
        }
    }
    // The barrier was removed under the lock, so no other path can resume the same continuation.
    // Resuming comes after unlocking because the awaiting code may call back into methods that
    // take `firstFrameLock_`.
    if (answered) {
        answered->continuation.resume(true);
    }
}

// There is room for one barrier. A new one replaces the old, whose await is answered false rather
// than left suspended.
void CaptureEngine::installCompositionBarrier(std::uint64_t id, MediaTime threshold,
                                              Continuation<bool> continuation) {
    std::optional<CompositionBarrier> replaced;
    {
        std::lock_guard lock(firstFrameLock_);
        replaced = std::move(compositionBarrier_);
        compositionBarrier_.emplace(CompositionBarrier{id, threshold, std::move(continuation)});
    }
    if (replaced) {
        replaced->continuation.resume(false);
    }
}

// With an id, only that barrier is cancelled: a late time-out for barrier 4 does nothing once
// barrier 5 is in place. Without an id, whichever barrier is waiting is answered false.
void CaptureEngine::cancelCompositionBarrier(std::optional<std::uint64_t> id) {
    std::optional<CompositionBarrier> cancelled;
    {
        std::lock_guard lock(firstFrameLock_);
        if (compositionBarrier_ && (!id || compositionBarrier_->id == *id)) {
            cancelled = std::move(compositionBarrier_);
            compositionBarrier_.reset();
        }
    }
    if (cancelled) {
        cancelled->continuation.resume(false);
    }
}

namespace {

// Holds the engine weakly, so a pending time-out does not prolong its life; if the engine has
// gone, nothing is done.
Task<void> barrierTimeout(std::weak_ptr<CaptureEngine> weakEngine, Clock& clock,
                          Clock::ContinuousTime deadline, std::function<void(CaptureEngine&)> onTimeout) {
    try {
        co_await sleepUntil(clock, deadline);
    } catch (const CancellationError&) {
        co_return; // answered before the time-out
    }
    // Covers a cancellation that arrives just as the sleep ends, when no exception is thrown.
    if (isCancelled()) {
        co_return;
    }
    if (const auto engine = weakEngine.lock()) {
        onTimeout(*engine);
    }
}

} // namespace

// Waits until a frame at or after `threshold` has been composited and answers true. It answers
// false on a time-out, on cancellation of the calling task, when a newer await replaces this one,
// or when handleStreamStopped ends the capture.
Task<bool> CaptureEngine::awaitFrameComposited(MediaTime threshold, Clock::Duration timeout) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(firstFrameLock_);
        id = nextBarrierId_++;
    }
    // Each path that answers false names this await's barrier, so a late time-out or cancellation of an
    // earlier await never answers a newer one. Both are armed only once the barrier is in place: a time-out
    // that fired before it would find nothing to answer and leave the await waiting for good.
    const std::weak_ptr<CaptureEngine> weakEngine = weak_from_this();
    // The deadline is fixed before the barrier is installed, so any delay in starting the time-out
    // task counts against the limit instead of extending it.
    const Clock::ContinuousTime deadline = clock_->continuousNow() + timeout;
    std::function<void(CaptureEngine&)> onTimeout = [id](CaptureEngine& engine) {
        engine.cancelCompositionBarrier(id);
    };
    std::optional<TaskHandle<void>> timeoutTask;
    CancellationRegistration onCancel;
    const CancellationToken token = currentCancellationToken();
    auto install = [&](Continuation<bool> continuation) {
        installCompositionBarrier(id, threshold, std::move(continuation));
        timeoutTask = spawn(taskExecutor_, barrierTimeout(weakEngine, *clock_, deadline, onTimeout));
        onCancel = token.onCancel([weakEngine, id] {
            if (const auto engine = weakEngine.lock()) {
                engine->cancelCompositionBarrier(id);
            }
        });
    };
    const bool answer = co_await withContinuation<bool>(std::move(install), "awaitFrameComposited");
    // Once an answer is in, the cancellation callback and the timer have nothing left to do. Both
    // are released here, so the timer does not sleep on to its deadline.
    onCancel.reset();
    timeoutTask->cancel();
    co_return answer;
}

// ---- A stream that died

CaptureEngineError CaptureEngine::mapStreamError(const std::optional<Error>& error,
                                                 bool screenAccessGranted) {
    // The access flag matters only for systemStoppedStream, where it separates a stop by the
    // system from a lost permission. userDeclined means a lost permission whatever the flag says.
    // A missing error, a foreign domain or any other code becomes streamNotAvailable.
    if (error && error->domain() == kCaptureStreamErrorDomain) {
        if (error->code() == static_cast<std::int64_t>(CaptureStreamErrorCode::systemStoppedStream)) {
            return screenAccessGranted ? CaptureEngineError::systemStoppedByOS()
                                       : CaptureEngineError::screenPermissionLost();
        }
        if (error->code() == static_cast<std::int64_t>(CaptureStreamErrorCode::userDeclined)) {
            return CaptureEngineError::screenPermissionLost();
        }
    }
    return CaptureEngineError::streamNotAvailable();
}

// Handles the platform's report that a stream has died: it logs the details, maps the error to one
// of the engine's own, ends the capture and then informs the delegate. The capture is ended first,
// so if `from` was current, the engine is already free for a new start when the delegate hears of
// it.
void CaptureEngine::streamDidStop(const std::optional<Error>& error,
                                  const std::shared_ptr<CaptureEngineStreamOutput>& from) {
    std::string domain = "nil";
    std::int64_t code = 0;
    std::string codeText = "n/a";
    if (!error) {
        QuorviaLogger::remoteLogCapture("[CaptureEngine] stream:didStopWithError: received a nil error from "
                                        "SCK/ReplayKit; treating as generic stop");
    } else {
        domain = error->domain();
        code = error->code();
        // Code names are looked up only within the capture stream's own domain, as the same number
        // means something else in another.
        if (domain == kCaptureStreamErrorDomain) {
            codeText = std::string(captureStreamErrorCodeName(code));
        }
    }
    const std::string message = "[CaptureEngine] Stream stopped with error — domain: " + domain +
                                ", code: " + std::to_string(code) + ", sck=" + codeText +
                                ", thermal=" + DeviceCapabilities::thermalStateName(thermalState_());
    logger_.error(message);
    QuorviaLogger::remoteLogCapture(message);

    // For any other error the access check is skipped and false is passed, which mapStreamError
    // does not look at in those cases.
    const bool systemStopped =
        error && error->is(kCaptureStreamErrorDomain,
                           static_cast<std::int64_t>(CaptureStreamErrorCode::systemStoppedStream));
    // The permission is asked only where it decides the answer.
    const CaptureEngineError mapped =
        mapStreamError(error, systemStopped && screenCapture_.preflightAccess());
    handleStreamStopped(std::make_exception_ptr(mapped), from);

    const std::weak_ptr<CaptureEngine> weakEngine = weak_from_this();
    // setDelegate may replace the delegate from another thread, so the member is copied under the
    // lock.
    const std::weak_ptr<CaptureEngineDelegate> weakDelegate = [this] {
        std::lock_guard lock(engineStateLock_);
        return delegate_;
    }();
    // The delegate's handler is a coroutine and this method cannot await, so the call runs as a
    // detached task. Its weak references are locked when it starts: if either object is gone, the
    // report is dropped, and otherwise both stay alive until the handler returns.
    auto handOver = [weakEngine, weakDelegate, mapped]() -> Task<void> {
        const auto engine = weakEngine.lock();
        const auto delegate = weakDelegate.lock();
        if (!engine || !delegate) {
            co_return;
        }
        co_await delegate->handleCaptureEngineError(mapped);
    };
    detach(taskExecutor_, std::move(handOver));
}

// Ends the capture that `from` belongs to without asking the platform to stop. Emptying all the
// members under one lock means that a concurrent stopCapture or a second notice finds nothing left
// to finish.
void CaptureEngine::handleStreamStopped(std::exception_ptr error,
                                        const std::shared_ptr<CaptureEngineStreamOutput>& from) {
    std::shared_ptr<CaptureEngineStreamOutput> output;
    std::shared_ptr<CaptureStream> stream;
    std::optional<CapturedFrameStream> frames;
    {
        std::lock_guard lock(engineStateLock_);
        if (!streamOutput_ || streamOutput_ != from) {
            return; // a stale callback from an earlier capture
        }
        output = std::move(streamOutput_);
        streamOutput_.reset();
        output->resetFrameStatusAndIdleKeyframeCount();
        // Held in a local, so that if this is the last reference, the stream is destroyed after
        // the lock has been released.
        stream = std::move(stream_);
        stream_.reset();
        frames = std::move(continuation_);
        continuation_.reset();
        isCapturing_ = false;
    }
    // No id is given because, with the stream gone, whichever await is waiting would otherwise
    // have to sit out its time-out.
    cancelCompositionBarrier();
    if (frames) {
        frames->finish(std::move(error));
    }
    output->teardown();
}

} // namespace qv
