#pragma once

#include "core/foundation/QuorviaLogger.h"
#include "core/foundation/Resolution.h"
#include "core/model/RecordingType.h"
#include "core/recording/MasterClock.h"
#include "core/recording/RecorderShared.h"
#include "core/recording/SegmentHandOff.h"
#include "core/recording/VideoEncoderSettings.h"
#include "platform/async/Clock.h"
#include "platform/async/Continuation.h"
#include "platform/async/SequenceChecker.h"
#include "platform/async/SerialQueue.h"
#include "platform/async/Task.h"
#include "platform/base/Geometry.h"
#include "platform/media/AssetWriter.h"
#include "platform/media/SampleBuffer.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qv {

class ProjectService;
class ProjectState;

/// The take's state as the recording controller holds it.
struct RecordingStateSnapshot {
    bool isRecording = false;
    bool isPaused = false;
};

/// What a recorder needs besides its arguments; the defaults are the application's, tests inject their own.
struct RecorderOptions {
    /// Makes the recorder's asset writer (null: the FFmpeg writer).
    AssetWriterFactory writerFactory;
    /// Throws when the process may not encode video (null: HardwareEncoder::requireHardwareEncoder).
    std::function<void(const std::string& context)> requireHardwareEncoder;
    /// Tasks the recorder starts: error reports, the frame time-out (null: ThreadPool::shared()).
    Executor* taskExecutor = nullptr;
    /// Wall time of the flow timestamps, the time-out and the throttles (null: Clock::current()).
    Clock* clock = nullptr;
    /// The recorder's disk writer and its worker.
    RecorderSharedOptions shared;
    /// The upload queue of the disk writer (null: the project service's, as in the application).
    std::shared_ptr<SQLiteService> sqliteService;
    /// The drain task of the segment worker (null: ThreadPool::shared()).
    Executor* workerExecutor = nullptr;
    /// The writer and segment queues (null: a SerialQueue of the recorder's own with the labelled thread).
    Executor* writerQueue = nullptr;
    Executor* segmentQueue = nullptr;
};

/// Encodes one video stream of a take (the screen or the camera) into H.264 fragmented-MP4 segments of
/// about two seconds, each written into the package folder and registered for upload (SegmentHandOff).
///
/// Calling order: make() (the writer set-up is queued at once), startWriting(), startSession(at:), any
/// number of append(), finishAssetWriter(). All writer work runs on the serial writer queue in that order;
/// the writer's segments arrive on the segment queue. Create it with make() and keep the shared pointer:
/// queued work holds the recorder weakly.
class FragmentRecorder : public std::enable_shared_from_this<FragmentRecorder>, public AssetWriterDelegate {
public:
    using OnError = SegmentHandOff::OnError;
    using UpdateTimer = std::function<void(double elapsedSeconds)>;
    using GetRecordingState = std::function<RecordingStateSnapshot()>;
    using VideoFrameTransform = std::function<std::optional<SampleBuffer>(const SampleBuffer&)>;

    static constexpr std::string_view kErrorDomain = "FragmentRecorder";

    struct Parameters {
        std::filesystem::path outputDirectory;
        RecordingType type = RecordingType::screen;
        std::weak_ptr<ProjectState> projectState;
        Resolution resolution = Resolution::FHD;
        bool expectsAudio = false;
        std::weak_ptr<ProjectService> projectService;
        std::weak_ptr<MasterClock> masterClock;
        UpdateTimer updateTimer;
        bool supportsP3 = false;
        bool isRetina = true;
        GetRecordingState getRecordingState;
        OnError onError;
        VideoFrameTransform videoFrameTransform;
        Size renderSize;
        double fps = 30;
    };

    static std::shared_ptr<FragmentRecorder> make(Parameters parameters, RecorderOptions options = {});
    ~FragmentRecorder() override;

    /// Checks the encoder policy and starts the writer; throws FragmentRecorder 1/2/3 or the policy's error.
    Task<void> startWriting();
    /// Opens the writer's session at `sourceTime`; reports a writer that is not writing through onError.
    void startSession(MediaTime sourceTime);
    /// Re-times one frame against `startTime` + `pauseDuration` and hands it to the encoder (or drops it).
    void append(SampleBuffer sampleBuffer, MediaTime startTime, MediaTime pauseDuration, AssetType assetType);
    /// Finishes the writer once and waits until every segment it delivered has been written.
    Task<void> finishAssetWriter(std::string cause);
    FlowSnapshot flowSnapshot() const { return handOff_->flowSnapshot(); }

    void assetWriterDidOutputSegmentData(AssetWriter& writer, Bytes segmentData, AssetSegmentType segmentType,
                                         const std::optional<AssetSegmentReport>& segmentReport) override;

private:
    template <class R>
    friend Task<void> finishRecorderWriter(std::weak_ptr<R>, std::shared_ptr<Executor>,
                                           std::shared_ptr<Executor>, std::string);
    static constexpr std::string_view kLogTag = "[FragmentRecorder]";

    FragmentRecorder(Parameters parameters, RecorderOptions options);
    // The parts of finishRecorderWriter that are the recorder's own.
    const std::shared_ptr<AssetWriterInput>& writerInput() const { return videoInput_; }
    void stopRunning();
    void writerDrained();
    void setupAssetWriter();
    void handleAppend(const SampleBuffer& sampleBuffer, MediaTime startTime, MediaTime pauseDuration,
                      AssetType assetType);
    bool isCamera() const { return parameters_.type == RecordingType::camera; }
    std::string word() const { return isCamera() ? "camera" : "screen"; }
    std::string capitalWord() const { return isCamera() ? "Camera" : "Screen"; }
    void setRunning(bool running) { isRunning_.store(running); }

    const QuorviaLogger logger_{"FragmentRecorder"};
    Parameters parameters_;
    RecorderOptions options_;
    Executor& taskExecutor_;
    Clock& clock_;
    std::shared_ptr<AssetWriter> assetWriter_;
    std::shared_ptr<AssetWriterInput> videoInput_;
    std::atomic<bool> isRunning_{false};
    // Touched only on the writer queue.
    bool isFinishingOrFinished_ = false;
    bool assetWriterFailureReported_ = false;
    bool wasPaused_ = false;
    bool preAnchorDropReported_ = false;
    std::optional<MediaTime> previousTime_;
    std::optional<MediaTime> lastInputPresentationTime_;
    std::shared_ptr<SegmentHandOff> handOff_;
    // Declared after the state: destroyed before it; queued work holds the recorder weakly and does nothing
    // once it is gone. Shared: the writer's completion posts to the segment queue from the writer's thread
    // and keeps it alive until that post has returned, even when the recorder goes away meanwhile.
    std::shared_ptr<Executor> segmentQueue_;
    std::shared_ptr<Executor> writerQueue_;
    // Debug builds stop when the writer-queue state is touched off the writer queue.
    SequenceChecker onWriterQueue_{*writerQueue_};
};

} // namespace qv
