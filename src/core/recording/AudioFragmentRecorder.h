#pragma once

#include "core/foundation/QuorviaLogger.h"
#include "core/model/RecordingType.h"
#include "core/recording/FragmentRecorder.h"
#include "core/recording/MasterClock.h"
#include "core/recording/SegmentHandOff.h"
#include "platform/async/Clock.h"
#include "platform/async/SequenceChecker.h"
#include "platform/async/SerialQueue.h"
#include "platform/async/Spawn.h"
#include "platform/async/Task.h"
#include "platform/base/Date.h"
#include "platform/media/AssetWriter.h"
#include "platform/media/SampleBuffer.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qv {

class ProjectService;
class ProjectState;

/// The notification the microphone recorder posts (no object, user info {"invalid": Bool}) when it has
/// delivered invalid buffers for a sustained time (true) and when good buffers return after that (false).
inline constexpr std::string_view kRecordingMicSendingInvalidData = "recordingMicSendingInvalidData";

/// Encodes one audio stream of a take (the microphone or the system sound) into AAC fragmented-MP4 segments
/// of about two seconds, each written into the package folder and registered for upload (SegmentHandOff).
///
/// Calling order as for FragmentRecorder. Buffers are re-timed by start time + pause + drift and never
/// dropped for their time; a 5 s frame time-out (armed when the session opens, disarmed by every buffer that
/// reaches the encoder) reports a silent source. Create it with make(); queued work holds it weakly.
class AudioFragmentRecorder : public std::enable_shared_from_this<AudioFragmentRecorder>,
                              public AssetWriterDelegate {
public:
    using OnError = SegmentHandOff::OnError;

    static constexpr std::string_view kErrorDomain = "AudioFragmentRecorder";
    static constexpr double kFrameTimeoutSeconds = 5.0;
    static constexpr double kInvalidDataWarnThreshold = 1.5;
    static constexpr double kLogThrottleSeconds = 5.0;

    struct Parameters {
        std::filesystem::path outputDirectory;
        std::weak_ptr<ProjectState> projectState;
        std::weak_ptr<ProjectService> projectService;
        std::weak_ptr<MasterClock> masterClock;
        RecordingType recordingType = RecordingType::microphone;
        double sampleRate = 48'000;
        int channels = 2;
        std::optional<int> monoSourceChannel;
        OnError onError;
    };

    /// Out-of-range rates or channel counts are clamped (with a warning), never fatal.
    static std::shared_ptr<AudioFragmentRecorder> make(Parameters parameters, RecorderOptions options = {});
    ~AudioFragmentRecorder() override;

    /// The AAC rate for a device rate: at most 22,050 Hz gives 22,050; a table rate is kept; otherwise the
    /// nearest table rate of at least 22,050 Hz (ties go low).
    static double aacCompatibleSampleRate(double rate);

    double sampleRate() const noexcept { return sampleRate_; }
    int numberOfChannels() const noexcept { return numberOfChannels_; }
    std::optional<int> monoSourceChannel() const noexcept { return monoSourceChannel_; }

    Task<void> startWriting();
    void startSession(MediaTime sourceTime);
    void startFrameTimeout();
    void append(SampleBuffer sampleBuffer, MediaTime startTime, MediaTime pauseDuration, AssetType assetType,
                MediaTime drift);
    Task<void> finishAssetWriter(std::string cause);
    FlowSnapshot flowSnapshot() const { return handOff_->flowSnapshot(); }

    void assetWriterDidOutputSegmentData(AssetWriter& writer, Bytes segmentData, AssetSegmentType segmentType,
                                         const std::optional<AssetSegmentReport>& segmentReport) override;

    /// The live channel alone of an interleaved two-channel 32-bit float buffer, or nothing for any other
    /// layout, a channel other than 0 or 1, or data shorter than its sample count says.
    static std::optional<SampleBuffer> monoSampleBuffer(const SampleBuffer& sampleBuffer, int channel);

private:
    template <class R>
    friend Task<void> finishRecorderWriter(std::weak_ptr<R>, std::shared_ptr<Executor>,
                                           std::shared_ptr<Executor>, std::string);
    static constexpr std::string_view kLogTag = "[AudioFragmentRecorder]";

    AudioFragmentRecorder(Parameters parameters, RecorderOptions options);
    // The parts of finishRecorderWriter that are the recorder's own.
    const std::shared_ptr<AssetWriterInput>& writerInput() const { return audioInput_; }
    void stopRunning();
    void writerDrained();
    void setupAssetWriter();
    void handleAppend(const SampleBuffer& sampleBuffer, MediaTime offset, AssetType assetType);
    void disarmFrameTimeout();
    bool isSystemSound() const { return parameters_.recordingType == RecordingType::systemSound; }
    Date now() const { return Date::fromTimePoint(clock_.wallNow()); }
    void postInvalidData(bool invalid) const;

    const QuorviaLogger logger_{"AudioFragmentRecorder"};
    Parameters parameters_;
    RecorderOptions options_;
    Executor& taskExecutor_;
    Clock& clock_;
    double sampleRate_ = 0;
    int numberOfChannels_ = 0;
    std::optional<int> monoSourceChannel_;
    std::shared_ptr<AssetWriter> assetWriter_;
    std::shared_ptr<AssetWriterInput> audioInput_;
    std::atomic<bool> isRunning_{false};
    std::mutex timeoutMutex_;
    TaskHandle<void> frameTimeoutTask_;
    // Touched only on the writer queue (and by the finishing task after the writer completed).
    std::optional<MediaTime> previousTime_;
    std::int64_t droppedFrameCount_ = 0;
    std::int64_t invalidBufferCount_ = 0;
    std::optional<Date> lastDropLogTime_;
    std::optional<Date> lastInvalidBufferLogTime_;
    bool isFinishingOrFinished_ = false;
    bool assetWriterFailureReported_ = false;
    std::optional<Date> invalidRunStartTime_;
    bool invalidDataWarned_ = false;
    std::shared_ptr<SegmentHandOff> handOff_;
    // Shared: the writer's completion posts to the segment queue from the writer's thread and keeps it alive
    // until that post has returned, even when the recorder goes away meanwhile.
    std::shared_ptr<Executor> segmentQueue_;
    std::shared_ptr<Executor> writerQueue_;
    // Debug builds stop when the writer-queue state is touched off the writer queue.
    SequenceChecker onWriterQueue_{*writerQueue_};
};

} // namespace qv
