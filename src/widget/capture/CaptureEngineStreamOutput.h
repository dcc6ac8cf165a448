#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/foundation/QuorviaLogger.h"
#include "core/recording/SampleBufferPool.h"
#include "core/recording/SegmentLength.h"
#include "platform/async/AsyncStream.h"
#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/async/RepeatingTimer.h"
#include "platform/async/Spawn.h"
#include "platform/capture/CaptureStream.h"
#include "platform/media/MediaTime.h"
#include "platform/media/SampleBuffer.h"
#include "platform/media/SoundBacklog.h"

namespace qv {

class CaptureEngine;
class CaptureEngineDelegate;

/// One element of the two sample streams: the buffer, its kind and its sequence number (from 1 per stream).
struct CaptureSample {
    SendableSampleBuffer buffer;
    StreamOutputType type = StreamOutputType::screen;
    std::uint64_t sequence = 0;
};

/// The sample output and delegate of one capture's platform stream; the engine makes one per admitted capture
/// and tears it down when the capture ends.
///
/// It turns the platform's callbacks into two bounded streams (screen: the engine's buffered-frame count,
/// newest kept; system sound: SoundBacklog::kSeconds of sound, the newest refused once that much waits), each
/// drained by one consumer task into the delegate's sample sink. Drops are counted from the sequence gaps and
/// reported to the remote log at most once a second. On the way it keeps screen time moving forward:
/// out-of-order frames are re-timed, idle frames become copies of the last complete frame, frames it makes
/// itself are marked as key frames every 2 s of media time, and a 10 Hz heartbeat re-sends the last frame
/// when the platform has sent nothing for 0.5 s, timed from the latest system sound or from the uptime.
///
/// Threads: screen samples and heartbeat ticks run on the delivery queue (serial), system-sound samples on
/// the engine's audio queue. Every lock here is a leaf lock.
class CaptureEngineStreamOutput final : public StreamOutput,
                                        public StreamDelegate,
                                        public std::enable_shared_from_this<CaptureEngineStreamOutput> {
public:
    /// Least media time between two marked key frames, so each segment gets one (also the wall-time bound of
    /// the keep-alive limit).
    static constexpr Clock::Duration kKeyframeInterval = kSegmentLength;
    static constexpr Clock::Duration kFixedFrameInterval = std::chrono::milliseconds(100);
    static constexpr Clock::Duration kIdleThreshold = std::chrono::milliseconds(500);
    static constexpr Clock::Duration kSyntheticKeepaliveInterval = std::chrono::milliseconds(1500);
    static constexpr Clock::Duration kAudioStalenessThreshold = std::chrono::seconds(1);

    /// Makes the output and starts its two consumers on `taskExecutor`. The heartbeat timer fires on
    /// `processingQueue` and its ticks run on `deliveryQueue` (the engine's screen sample queue). `clock`
    /// gives the uptime and drives the heartbeat. The executors and the clock must outlive the output.
    static std::shared_ptr<CaptureEngineStreamOutput>
    create(std::weak_ptr<CaptureEngineDelegate> delegate, std::weak_ptr<CaptureEngine> captureEngine,
           Executor& processingQueue, Executor& deliveryQueue, std::size_t videoBufferCapacity,
           Executor& taskExecutor, Clock& clock);
    ~CaptureEngineStreamOutput() override;

    /// The platform's sample callback, on the queue given at registration.
    void stream(CaptureStream& stream, const SampleBuffer& sample, StreamOutputType type) override;
    /// The platform's stop callback: hands the error to the engine's stop mapping.
    void streamDidStopWithError(CaptureStream& stream, const std::optional<Error>& error) override;

    /// Stops the heartbeat, ends both sample streams and their consumers, and clears the stored frames.
    void teardown();

    /// While set, no synthetic frames (idle fills, re-sends, heartbeat copies) are made.
    bool syntheticEmissionSuspended() const;
    void setSyntheticEmissionSuspended(bool suspended);

    /// Stores the latest system-sound time with its arrival uptime (the engine's updateLastSystemAudioTime).
    void setLastSystemAudioTime(MediaTime presentationTime);

    /// The engine's stop and failure paths reset these.
    void resetFrameStatusAndIdleKeyframeCount();
    std::int64_t idleKeyframeCount() const;
    std::size_t videoBufferCapacity() const noexcept { return videoBufferCapacity_; }
    /// Whether the heartbeat timer runs.
    bool heartbeatRunning() const;

private:
    CaptureEngineStreamOutput(std::weak_ptr<CaptureEngineDelegate> delegate,
                              std::weak_ptr<CaptureEngine> captureEngine, Executor& processingQueue,
                              Executor& deliveryQueue, std::size_t videoBufferCapacity, Clock& clock);
    void startConsumers(Executor& taskExecutor);
    static Task<void> consume(std::weak_ptr<CaptureEngineStreamOutput> weakSelf,
                              AsyncStream<CaptureSample> stream, const char* kind);

    void handleScreenSample(const SampleBuffer& sample, StreamOutputType type);
    void enqueue(const SampleBuffer& sample, StreamOutputType type);
    void resendPreviousFrameAsKeyframe(StreamOutputType type);
    void startHeartbeat();
    void stopHeartbeat();
    void heartbeatTick();
    bool keyframeDue(const MediaTime& time) const;
    /// The system uptime: host time, kept exact (no rounding at the rule boundaries).
    Clock::HostTime uptime() const;
    SampleBuffer makeRetimedBuffer(const SampleBuffer& source, MediaTime duration, MediaTime presentationTime,
                                   MediaTime decodeTime) const;
    SampleBuffer markKeyframe(const SampleBuffer& buffer, bool isKeyframe) const;

    std::weak_ptr<CaptureEngineDelegate> delegate_;
    std::weak_ptr<CaptureEngine> captureEngine_;
    QuorviaLogger logger_{"CaptureEngineStreamOutput"};
    Executor& processingQueue_;
    Executor& deliveryQueue_;
    Clock& clock_;
    const std::size_t videoBufferCapacity_;
    const MediaTime keyframeInterval_;

    // The screen state: written on the delivery queue; the lock lets the engine's stop and teardown reset
    // it from other threads. Uptimes are host times; the default (epoch) value stands for "never".
    mutable std::mutex screenLock_;
    MediaTime lastKeyframeTimestamp_ = MediaTime::zero();
    Clock::HostTime lastKeyframeWallTime_{};
    FrameStatus currentFrameStatus_ = FrameStatus::complete;
    std::int64_t idleKeyframeCount_ = 0;
    Clock::HostTime lastIdleKeyframeSummaryTime_{};
    bool wasUsingAudioTiming_ = false;
    Clock::HostTime lastRealFrameTime_{};
    MediaTime lastSentFrameTimestamp_ = MediaTime::zero();
    std::optional<SampleBuffer> lastSyntheticSourceBuffer_;
    Clock::HostTime lastSyntheticEmitWallTime_{};
    std::optional<SampleBuffer> lastCompleteSampleBuffer_;
    std::optional<SampleBuffer> previousFrame_;

    mutable std::mutex heartbeatLock_;
    std::unique_ptr<RepeatingTimer> heartbeatTimer_;
    bool tornDown_ = false; // a sample that arrives late never restarts the heartbeat

    mutable std::mutex systemAudioTimingLock_;
    std::optional<MediaTime> lastSystemAudioTimestamp_;
    std::optional<Clock::HostTime> lastSystemAudioReceivedTime_;

    mutable std::mutex syntheticSuspendLock_;
    bool syntheticEmissionSuspended_ = false;

    // Serialises every yield into, and the ending of, the two streams.
    std::mutex frameContinuationLock_;
    std::optional<AsyncStream<CaptureSample>> videoFrameContinuation_;
    std::optional<AsyncStream<CaptureSample>> audioFrameContinuation_;
    std::optional<TaskHandle<void>> videoConsumerTask_;
    std::optional<TaskHandle<void>> audioConsumerTask_;
    std::uint64_t videoYieldedCount_ = 0;
    std::uint64_t audioYieldedCount_ = 0;
    // The system sound queued on its stream.
    SoundBacklog audioBacklog_;
};

} // namespace qv
