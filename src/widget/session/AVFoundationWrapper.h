#pragma once

#include "core/foundation/QuorviaLogger.h"
#include "platform/async/AsyncStream.h"
#include "platform/async/Executor.h"
#include "platform/async/SerialQueue.h"
#include "platform/async/Spawn.h"
#include "platform/capture/CaptureSession.h"
#include "platform/media/SampleBuffer.h"
#include "platform/media/SoundBacklog.h"
#include "widget/session/RecordingControllerSeams.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv {

/// The link between a capture output and the device that feeds it, handed on with every buffer so that the
/// sample sink can tell which microphone it hears and how loud each of its channels is.
class CaptureConnection {
public:
    virtual ~CaptureConnection() = default;
    /// Unique id of the device behind the connection; empty when it has none.
    virtual std::string deviceUniqueID() const = 0;
    /// Per channel, the levels of the latest buffer; empty for a video connection or before the first buffer.
    virtual std::vector<CaptureAudioChannelLevel> audioChannels() const = 0;
};

/// The connection of a microphone's audio data output to its device.
class AudioOutputConnection final : public CaptureConnection {
public:
    AudioOutputConnection(std::weak_ptr<CaptureAudioDataOutput> output, std::string deviceUniqueID)
        : output_(std::move(output)), deviceUniqueID_(std::move(deviceUniqueID)) {}
    std::string deviceUniqueID() const override { return deviceUniqueID_; }
    std::vector<CaptureAudioChannelLevel> audioChannels() const override {
        auto output = output_.lock();
        return output ? output->audioChannels() : std::vector<CaptureAudioChannelLevel>{};
    }

private:
    // Weak: the output holds its delegate, which holds this connection.
    std::weak_ptr<CaptureAudioDataOutput> output_;
    std::string deviceUniqueID_;
};

/// Takes the camera's and the microphone's sample buffers off their capture callbacks and hands them on, in
/// order, through two bounded streams: the camera's keeps the newest frames, so a slow consumer costs only
/// the oldest queued ones; the microphone's holds SoundBacklog::kSeconds of sound and refuses the newest
/// beyond that. Neither ever blocks a capture thread. One consumer task per stream notices from gaps in the
/// buffers' sequence numbers how many were discarded, reports them (one log line per stream and second at
/// most) and calls the stream's callback.
///
/// Thread-safe. The capture callbacks (captureOutput, didDropSampleBuffer) may come from any thread; the two
/// callbacks are called from the consumer tasks, each one buffer at a time. Create it with make().
class AVFoundationWrapper final : public RecordingFrameBridge,
                                  public std::enable_shared_from_this<AVFoundationWrapper> {
public:
    using BufferCallback =
        std::function<void(const SampleBuffer&, const std::shared_ptr<const CaptureConnection>&)>;

    /// The output a buffer came from.
    enum class OutputKind { video, audio, other };

    /// `executor` runs the consumer tasks (null: ThreadPool::shared()); it must outlive the wrapper.
    static std::shared_ptr<AVFoundationWrapper> make(Executor* executor = nullptr);
    ~AVFoundationWrapper() override;
    AVFoundationWrapper(const AVFoundationWrapper&) = delete;
    AVFoundationWrapper& operator=(const AVFoundationWrapper&) = delete;

    void setOnVideoBuffer(BufferCallback callback);
    void setOnAudioBuffer(BufferCallback callback);

    /// A capture output's buffer: queued on the video stream for a video output, on the audio stream for an
    /// audio output; an invalid buffer or another output is ignored. Never blocks on the consumers.
    void captureOutput(OutputKind output, const SampleBuffer& sampleBuffer,
                       std::shared_ptr<const CaptureConnection> connection);
    /// A buffer the platform dropped before it reached us: logged for the camera only.
    void didDropSampleBuffer(OutputKind output);

    /// Fresh streams and consumers (after finishFrameStreams()); the numbering starts again at 1.
    void restartFrameStreams() override;
    /// Ends both streams and consumers and zeroes the counts; buffers that arrive until restartFrameStreams()
    /// are discarded without a drop report.
    void finishFrameStreams() override;
    /// Ends both streams and consumers, then clears both callbacks. Also run by the destructor.
    void tearDown();
    /// Makes this wrapper the delegate of a microphone's audio output, on the audio queue; each buffer
    /// carries the connection to `deviceUniqueID`.
    void attachAudioOutput(const std::shared_ptr<CaptureAudioDataOutput>& output, std::string deviceUniqueID);
    /// Likewise for a camera's video output, on the camera queue.
    void attachCameraOutput(CaptureVideoDataOutput& output) override;

    /// Sizes the camera stream for frames of `frameBytes` bytes from the frame memory budget; rebuilds it
    /// only when the capacity changes.
    void updateCameraQueueDepth(std::int64_t frameBytes) override;

    std::int64_t videoBufferCapacity() const;

private:
    struct Element {
        SampleBuffer buffer;
        std::shared_ptr<const CaptureConnection> connection;
        std::uint64_t sequence = 0;
    };
    struct Lane {
        std::optional<AsyncStream<Element>> stream;
        TaskHandle<void> consumer;
        std::uint64_t yielded = 0;
        // The sound waiting on the stream (the audio lane only).
        std::shared_ptr<SoundBacklog> backlog;
    };

    explicit AVFoundationWrapper(Executor& executor);
    /// Both with mutex_ held. `capacity`: the video lane's count of frames.
    void startLane(Lane& lane, std::int64_t capacity, bool video);
    static void endLane(Lane& lane);
    static Task<void> consume(std::weak_ptr<AVFoundationWrapper> owner, AsyncStream<Element> stream,
                              bool video, std::shared_ptr<SoundBacklog> backlog);
    void deliver(bool video, const Element& element);

    const QuorviaLogger logger_{"RecordingController"};
    Executor& executor_;
    // Where the capture outputs call in: the callbacks only wrap and queue. Shared with the outputs, which
    // may outlive the wrapper and go on delivering; the delegates then find the wrapper gone.
    std::shared_ptr<SerialQueue> cameraQueue_ =
        std::make_shared<SerialQueue>("build.tarsel.Quorvia.CameraController");
    std::shared_ptr<SerialQueue> audioQueue_ =
        std::make_shared<SerialQueue>("build.tarsel.Quorvia.AudioController");
    // Serialises every access to the streams, the counts and the consumer tasks, so sequence numbers follow
    // the order in which callbacks enter and a rebuild never interleaves with an enqueue.
    mutable std::mutex mutex_;
    Lane video_;
    Lane audio_;
    std::int64_t videoBufferCapacity_;
    std::mutex callbacksMutex_;
    BufferCallback onVideoBuffer_;
    BufferCallback onAudioBuffer_;
};

} // namespace qv
