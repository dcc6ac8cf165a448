#pragma once

#include "core/foundation/QuorviaLogger.h"
#include "core/recording/RecorderShared.h"
#include "core/recording/SegmentAcceptanceTracker.h"
#include "core/recording/SegmentWorker.h"
#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/async/Task.h"
#include "platform/base/Bytes.h"
#include "platform/base/Date.h"
#include "platform/base/Error.h"
#include "platform/base/Locked.h"
#include "platform/media/AssetWriter.h"
#include "platform/media/FormatDescription.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv {

/// A writer from `factory` (null: the FFmpeg writer) set up for two-second HLS segments handed to `delegate`:
/// no combinable fragments, optimised for network use, the first cut at 2 s + 2 s.
std::shared_ptr<AssetWriter> makeSegmentWriter(const AssetWriterFactory& factory,
                                               std::weak_ptr<AssetWriterDelegate> delegate);

/// Adds `input` to `writer` when it accepts it; a refused input is left out and logged, since the recorder
/// would otherwise run and record nothing without a word.
void addInputOrLog(AssetWriter& writer, const std::shared_ptr<AssetWriterInput>& input,
                   const QuorviaLogger& logger, const std::string& logTag);

/// The track report that times a segment: the first of `mediaType`, else the first with a valid duration
/// above 0 s, else the last; none without a report or track reports.
std::optional<AssetSegmentTrackReport> trackReport(const std::optional<AssetSegmentReport>& report,
                                                   MediaType mediaType);

/// When a recorder last handed a frame to its encoder and last handled a segment; read by the recording
/// controller's parts-flow watchdog. The dates are wall time; the same instants on the continuous clock let
/// the watchdog measure ages that a change of the wall clock cannot fake.
struct FlowSnapshot {
    std::optional<Date> lastFrameAcceptedAt;
    std::optional<Date> lastSegmentWrittenAt;
    std::optional<Clock::ContinuousTime> frameAcceptedAtContinuous;
    std::optional<Clock::ContinuousTime> segmentWrittenAtContinuous;
};

/// The segment side of one recorder (video or audio): keeps the initialisation segment, turns every media
/// segment into one job on the recorder's segment worker, refuses empty and repeated segments, numbers and
/// names them, respects the per-track cap and hands each segment with its initialisation bytes to the
/// recorder's RecorderShared (three attempts). Also keeps the recorder's flow timestamps.
///
/// - handleSegment() runs on the recorder's segment queue, in delivery order; jobs run one at a time on the
///   worker, in that order. Jobs hold the hand-off weakly.
/// - Failures reach the owner only through `onError`, awaited from a new task on `taskExecutor`.
/// - After a segment could not be written (all attempts failed) no later segment of the track is written: the
///   track ends at its last whole segment, numbered 1 to N without a gap, so it can still be completed. A
///   full disk is reported as such, with the free space and the recordings folder (diskFullMessage).
class SegmentHandOff : public std::enable_shared_from_this<SegmentHandOff> {
public:
    using OnError = std::function<Task<void>(Error error, std::optional<std::string> title)>;

    struct Configuration {
        std::string logTag;         // "[FragmentRecorder]" or "[AudioFragmentRecorder]"
        std::string prefix;         // "screen-", "camera-", "audio-", "system-"
        std::string firstExtension; // "mp4" (video) or "m4a" (audio); later segments "m4s"
        std::string typeWord;       // "screen", "camera", "audio", "system"
        MediaType mediaType = MediaType::video;
        std::string workerLabel;       // "FragmentRecorder.segment" ...
        std::string writeFailureTitle; // the title handed to onError when a write fails for good
        std::size_t minimumSegmentBytes =
            0; // media segments of this size or smaller are dropped (audio: 100)
        /// Called for segment number 1 with its duration before it is written (the video recorder's
        /// oversized-first-segment check); may be empty. It may outlive the recorder: capture no recorder.
        std::function<void(double durationSeconds, const SegmentHandOff& handOff)> firstSegmentCheck;
    };

    static std::shared_ptr<SegmentHandOff> make(Configuration configuration,
                                                std::filesystem::path outputDirectory,
                                                std::shared_ptr<RecorderShared> recorderShared,
                                                OnError onError, Clock& clock, Executor& taskExecutor,
                                                Executor& workerExecutor);

    /// One segment the writer handed back (on the segment queue).
    void handleSegment(std::shared_ptr<const Bytes> data, AssetSegmentType type,
                       std::optional<AssetSegmentReport> report);
    /// Queues handleSegment() of a segment the writer delivered on `segmentQueue`, in delivery order; it runs
    /// only if `owner` (the recorder) still lives by then. Any thread.
    void postSegment(Executor& segmentQueue, std::weak_ptr<const void> owner, Bytes data,
                     AssetSegmentType type, std::optional<AssetSegmentReport> report);
    /// Waits until every job enqueued so far has run, then closes the worker.
    Task<void> finish();
    /// Forgets the last accepted segment.
    void clearTracker();

    void markFrameAccepted();
    FlowSnapshot flowSnapshot() const;
    /// Reports an error to the owner from a new task.
    void reportError(Error error, std::optional<std::string> title) const;
    /// True once a segment of this track could not be written; later segments are not written.
    bool writesStopped() const { return writesStopped_.get(); }

private:
    SegmentHandOff(Configuration configuration, std::filesystem::path outputDirectory,
                   std::shared_ptr<RecorderShared> recorderShared, OnError onError, Clock& clock,
                   Executor& taskExecutor, Executor& workerExecutor);

    Task<void> runJob(std::shared_ptr<const Bytes> data, std::optional<AssetSegmentReport> report);
    void markSegmentWritten();
    Date now() const { return Date::fromTimePoint(clock_.wallNow()); }

    const Configuration configuration_;
    const std::filesystem::path outputDirectory_;
    const QuorviaLogger logger_;
    std::shared_ptr<RecorderShared> recorderShared_;
    OnError onError_;
    Clock& clock_;
    Executor& taskExecutor_;
    Locked<std::shared_ptr<const Bytes>> initializationData_;
    Locked<std::int64_t> segmentIndex_{0};
    Locked<bool> writesStopped_{false};
    Locked<SegmentAcceptanceTracker> segmentTracker_;
    mutable std::mutex flowLock_;
    FlowSnapshot flow_;
    SegmentWorker segmentWorker_;
};

/// Tells `writer` to finish and returns once it has completed and every segment it delivered before its
/// completion has been handed off and written: the completion passes through `segmentQueue`, behind the
/// hand-offs of those segments, before the hand-off's worker is drained and closed. So the last segment of a
/// take is never lost.
Task<void> finishWriterThenDrain(std::shared_ptr<AssetWriter> writer, std::shared_ptr<Executor> segmentQueue,
                                 std::shared_ptr<SegmentHandOff> handOff);

/// Whether a write failed because the disk (or the file-size limit) had no room: ENOSPC, EDQUOT, EFBIG, or
/// RecorderShared's "Not enough disk space".
bool isDiskFullError(const Error& error);

/// "512 bytes", "12 KB", "3.4 MB", "1.2 GB" (decimal units).
std::string byteCountText(std::int64_t bytes);

/// What a person is told when a take stopped because the disk holding `folder` is full; `freeBytes` is what
/// the volume has left (nothing when it cannot be told).
std::string diskFullMessage(const std::filesystem::path& folder, std::optional<std::int64_t> freeBytes);

/// `given` when the owner handed one in (kept, not owned), else a new labelled SerialQueue.
std::shared_ptr<Executor> recorderQueue(Executor* given, const std::string& label);

} // namespace qv
