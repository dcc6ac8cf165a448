/*
 * Carries captured video and sound from the capture callbacks to two client callbacks, through one
 * lane for each kind. A lane is a stream filled by captureOutput and a consumer task that empties
 * it on the executor. Buffers are numbered as they arrive, so the consumer recognises losses by
 * gaps in the numbers. mutex_ guards the lanes and the video capacity, callbacksMutex_ the two
 * callbacks; client callbacks run with neither held. Restarting the streams or changing the camera
 * depth ends a lane and starts a fresh one with its numbers back at zero.
 */
#include "widget/session/AVFoundationWrapper.h"

#include "core/foundation/DeviceCapabilities.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Clock.h"
#include "platform/async/ThreadPool.h"

#include <fmt/format.h>

namespace qv {

using namespace std::chrono_literals;

std::shared_ptr<AVFoundationWrapper> AVFoundationWrapper::make(Executor* executor) {
    std::shared_ptr<AVFoundationWrapper> wrapper(
        new AVFoundationWrapper(executor ? *executor : ThreadPool::shared()));
    // Cannot move into the constructor: the consumers get weak_from_this(), which is empty until a
    // shared_ptr owns the object.
    wrapper->restartFrameStreams();
    return wrapper;
}

AVFoundationWrapper::AVFoundationWrapper(Executor& executor)
    : executor_(executor), videoBufferCapacity_(DeviceCapabilities::bufferedFrameCount(0)) {}

AVFoundationWrapper::~AVFoundationWrapper() {
    tearDown();
}

void AVFoundationWrapper::setOnVideoBuffer(BufferCallback callback) {
    std::lock_guard lock(callbacksMutex_);
    // A delivery that has already copied the old callback can still call it after this returns.
    onVideoBuffer_ = std::move(callback);
}

void AVFoundationWrapper::setOnAudioBuffer(BufferCallback callback) {
    std::lock_guard lock(callbacksMutex_);
    onAudioBuffer_ = std::move(callback);
}

void AVFoundationWrapper::captureOutput(OutputKind output, const SampleBuffer& sampleBuffer,
                                        std::shared_ptr<const CaptureConnection> connection) {
    if (!sampleBuffer.isValid() || output == OutputKind::other) {
        return;
    }
    // Held from the numbering through the yield, so buffers enter the stream in the order of their
    // numbers.
    std::lock_guard lock(mutex_);
    Lane& lane = output == OutputKind::video ? video_ : audio_;
    // Counted even without a stream, so the numbers stay in step with what the capture side offered.
    const std::uint64_t sequence = ++lane.yielded;
    // A full backlog of sound refuses the newest buffer; the gap in the numbers reports it.
    if (lane.stream && (!lane.backlog || lane.backlog->admit(sampleBuffer))) {
        lane.stream->yield(Element{sampleBuffer, std::move(connection), sequence});
    }
}

void AVFoundationWrapper::didDropSampleBuffer(OutputKind output) {
    if (output == OutputKind::video) {
        logger_.error("[RecordingController] Dropped Camera frames");
    }
}

void AVFoundationWrapper::restartFrameStreams() {
    std::lock_guard lock(mutex_);
    // Whatever still runs goes first, so a restart without a finish leaves no consumer behind.
    endLane(video_);
    endLane(audio_);
    // The new consumers begin with no last number, so the count starts over with them.
    video_.yielded = 0;
    audio_.yielded = 0;
    startLane(video_, videoBufferCapacity_, true);
    startLane(audio_, 0, false);
}

void AVFoundationWrapper::finishFrameStreams() {
    std::lock_guard lock(mutex_);
    // Afterwards the lanes have no stream: arriving buffers are counted but not passed on until a
    // lane is started again.
    endLane(video_);
    endLane(audio_);
    video_.yielded = 0;
    audio_.yielded = 0;
}

void AVFoundationWrapper::tearDown() {
    {
        // The two locks are taken one after the other, never nested, so no lock order arises
        // between them.
        std::lock_guard lock(mutex_);
        endLane(video_);
        endLane(audio_);
    }
    std::lock_guard lock(callbacksMutex_);
    onVideoBuffer_ = nullptr;
    onAudioBuffer_ = nullptr;
}

void AVFoundationWrapper::attachAudioOutput(const std::shared_ptr<CaptureAudioDataOutput>& output,
                                            std::string deviceUniqueID) {
    auto connection = std::make_shared<const AudioOutputConnection>(output, std::move(deviceUniqueID));
    // The delegate holds the wrapper weakly, so an attached output does not keep it alive; buffers
    // arriving after its end are ignored.
    std::weak_ptr<AVFoundationWrapper> weak = weak_from_this();
    output->setSampleBufferDelegate(
        [weak, connection](const SampleBuffer& buffer) {
            if (auto self = weak.lock()) {
                self->captureOutput(OutputKind::audio, buffer, connection);
            }
        },
        audioQueue_);
}

void AVFoundationWrapper::attachCameraOutput(CaptureVideoDataOutput& output) {
    std::weak_ptr<AVFoundationWrapper> weak = weak_from_this();
    output.setSampleBufferDelegate(
        [weak](const SampleBuffer& buffer) {
            if (auto self = weak.lock()) {
                self->captureOutput(OutputKind::video, buffer, nullptr);
            }
        },
        cameraQueue_);
}

void AVFoundationWrapper::updateCameraQueueDepth(std::int64_t frameBytes) {
    const std::int64_t capacity = DeviceCapabilities::bufferedFrameCount(frameBytes);
    {
        std::lock_guard lock(mutex_);
        // A rebuild loses the frames still waiting in the old stream, so an unchanged depth leaves
        // the lane alone.
        if (capacity != videoBufferCapacity_) {
            videoBufferCapacity_ = capacity;
            endLane(video_);
            video_.yielded = 0;
            startLane(video_, capacity, true);
        }
    }
    logger_.log(fmt::format("[RecordingController] camera video queue depth={} frameBytes={} budget={}MB",
                            capacity, frameBytes, DeviceCapabilities::frameMemoryBudget() / 1'000'000));
}

std::int64_t AVFoundationWrapper::videoBufferCapacity() const {
    std::lock_guard lock(mutex_);
    return videoBufferCapacity_;
}

// The caller holds mutex_ and has ended the lane before. For sound the capacity argument is
// ignored.
void AVFoundationWrapper::startLane(Lane& lane, std::int64_t capacity, bool video) {
    // Sound is bounded by its length (the lane's backlog), not by the stream's count of buffers.
    lane.backlog = video ? nullptr : std::make_shared<SoundBacklog>();
    lane.stream.emplace(video ? StreamBuffering::newest(static_cast<std::size_t>(capacity))
                              : StreamBuffering::unbounded());
    // The backlog is shared: captureOutput admits to it and the consumer releases from it.
    lane.consumer = spawn(executor_, consume(weak_from_this(), *lane.stream, video, lane.backlog));
}

// The caller holds mutex_. Ending a lane twice does no harm, as the stream is already gone the
// second time.
void AVFoundationWrapper::endLane(Lane& lane) {
    if (lane.stream) {
        lane.stream->finish();
        lane.stream.reset();
    }
    lane.consumer.cancel();
    lane.consumer = {};
}

Task<void> AVFoundationWrapper::consume(std::weak_ptr<AVFoundationWrapper> owner, AsyncStream<Element> stream,
                                        bool video, std::shared_ptr<SoundBacklog> backlog) {
    std::uint64_t pendingDrops = 0;
    std::uint64_t lastSequence = 0;
    // The epoch, so the first report is never held back.
    Clock::WallTime lastReport{};
    try {
        while (auto element = co_await stream.next()) {
            // Released before the early exits below, so a buffer taken from the stream no longer
            // counts against the limit even if it is not delivered.
            if (backlog) {
                backlog->release(element->buffer);
            }
            // The strong reference lasts for one element and is gone before the next wait, so an
            // idle consumer does not keep the wrapper alive.
            auto self = owner.lock();
            if (!self) {
                co_return;
            }
            // A lane that was ended hands on and reports nothing more.
            if (isCancelled()) {
                co_return;
            }
            const std::uint64_t sequence = element->sequence;
            // After number 5 the arrival of 8 means 8 - 5 - 1 = 2 lost buffers. Zero stands for
            // "none yet", so losses before the first buffer are not counted.
            if (lastSequence != 0 && sequence > lastSequence + 1) {
                pendingDrops += sequence - lastSequence - 1;
            }
            if (pendingDrops > 0) {
                const auto now = Clock::current().wallNow();
                // Reports at most once a second. Losses in between add up: 3 and then 2 within the
                // same second are reported as 5 when a buffer arrives after it has passed.
                if (now - lastReport >= 1s) {
                    self->logger_.error(
                        fmt::format("[RecordingController] Dropped {} {} buffer(s) under back-pressure",
                                    pendingDrops, video ? "camera" : "audio"));
                    pendingDrops = 0;
                    lastReport = now;
                }
            }
            self->deliver(video, *element);
            lastSequence = sequence;
        }
    } catch (const CancellationError&) {
        // The stream was rebuilt or torn down.
    }
}

void AVFoundationWrapper::deliver(bool video, const Element& element) {
    BufferCallback callback;
    {
        std::lock_guard lock(callbacksMutex_);
        // Copied under the lock and called outside it, so a callback may itself set a new callback
        // without deadlocking.
        callback = video ? onVideoBuffer_ : onAudioBuffer_;
    }
    if (callback) {
        callback(element.buffer, element.connection);
    }
}

} // namespace qv
