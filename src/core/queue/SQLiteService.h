#pragma once

#include "core/foundation/BeforeRetryHook.h"
#include "core/foundation/QuorviaLogger.h"
#include "core/queue/DatabaseManager.h"
#include "core/queue/MonotonicApplyGate.h"
#include "core/queue/RecordingUploadSummary.h"
#include "core/queue/SegmentStartTime.h"
#include "core/queue/Upload.h"
#include "core/queue/UploadPart.h"
#include "core/queue/UploadPartStatus.h"
#include "core/queue/UploadQueueNotifications.h"
#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/async/Task.h"
#include "platform/base/Error.h"
#include "platform/base/Observable.h"
#include "platform/base/Random.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv {

/// Settings of SQLiteService (defaults are the application's; tests inject clocks and executors).
struct SQLiteServiceOptions {
    /// Wall time for every date the queue writes or compares; null: Clock::current() at each use.
    Clock* clock = nullptr;
    /// Jitter of the backoff; null: RandomSource::system().
    RandomSource* random = nullptr;
    /// Where independent background tasks run; null: ThreadPool::shared().
    Executor* backgroundExecutor = nullptr;
    DatabaseManagerOptions database;
};

/// The upload queue: every recording and every file to upload, kept in SQLite across launches
/// (DatabaseManager). One instance serves the whole program: the recorders register files, the upload engine
/// moves parts through their statuses, the widget shows the published counters, the uploads window reads
/// summaries, retries and deletes.
///
/// Threads and tasks
/// - Not an actor: any task may call any operation at any time. Reads run on the pool's readers (up to 2 at
///   once, beside the writer), writes one at a time on its writer; every operation suspends its caller while
///   the database works and never runs on the main executor, except the queue-changed notification post.
/// - `pendingCount` and `pendingPercentage` are written only on the main executor (MainExecutor), and only
///   when they change; each refresh takes a ticket from a MonotonicApplyGate before its read, so the counters
///   never go back to an older state.
/// - A main executor must be installed (MainExecutor): counters are applied and notifications posted there.
/// - The segment cache is guarded by a plain lock, held only for memory work, never across a database call or
///   an await.
/// - Independent background work (start-time updates, the retry of a cancelled cache load or refresh) runs on
///   the background executor and holds the service weakly. Create the service with create() and keep it in a
///   std::shared_ptr.
///
/// Failures (per operation below)
/// - Database errors of the operations marked "throws" reach the caller. The others log one line,
///   "[SQLiteService] Failed to <what>: " + the error, and return an empty or absent result.
/// - "R" means the operation refreshes the counters (updateUploadStatus) after its database work; "R+N" also
///   posts kUploadQueueChanged on the main executor afterwards (the operation returns once it is posted).
/// - Time (createdAt, backoff, the ready selection, the 72-hour clean-up) is read from the injected clock's
///   wall time, jitter from the injected random source.
class SQLiteService : public std::enable_shared_from_this<SQLiteService> {
public:
    /// The queue's own error. partNotFound: a failed upload was reported for a path with no part row;
    /// saveFailed: the queue refused a segment's row (raised by the recorders' disk writer); fileNotFound is
    /// never raised. Equal by kind.
    class UploadError : public Error {
    public:
        enum class Kind { partNotFound, fileNotFound, saveFailed };
        static constexpr std::string_view kDomain = "SQLiteService.UploadError";
        explicit UploadError(Kind kind)
            : Error(std::string(kDomain), static_cast<std::int64_t>(kind)), kind_(kind) {}
        Kind kind() const noexcept { return kind_; }
        /// "partNotFound", "fileNotFound" or "saveFailed".
        std::string_view caseName() const noexcept;
        friend bool operator==(const UploadError& a, const UploadError& b) noexcept {
            return a.kind_ == b.kind_;
        }

    private:
        Kind kind_;
    };

    /// Who tells the upload engine of a part addUploadPart queued: the queue at once, or the caller once the
    /// part's file is in place (a pass woken before that would find no file to upload and leave the part for
    /// a later one).
    enum class QueueNotice { now, byCaller };

    /// What became of a file handed to addUploadPart.
    enum class AddUploadPartOutcome {
        queued,        // a new part row exists (pending unless another status was asked for)
        alreadyQueued, // a row with this path was there already; it is unchanged
        failed,        // the database refused the row (busy, full disk, ...); nothing was queued, try again
    };

    using Options = SQLiteServiceOptions;

    /// The segment cache: per cache key (uuid + "-" + type), the start time and duration of each known
    /// segment.
    using SegmentCache = std::unordered_map<std::string, TrackTimings>;

    /// Creates the service: opens (or, in memory, creates) and migrates the database synchronously on the
    /// calling thread, storing its DatabaseManager in the shared slot. Reads no queue rows: counters start at
    /// 0 and 0.0 and the cache empty until warmUp(). A database that cannot be opened or migrated ends the
    /// process.
    static std::shared_ptr<SQLiteService> create(bool inMemory, Options options = {});
    ~SQLiteService();
    SQLiteService(const SQLiteService&) = delete;
    SQLiteService& operator=(const SQLiteService&) = delete;

    // ---- Fields and published state
    // ----------------------------------------------------------------------------

    DatabaseManager& db() const noexcept { return *db_; }
    /// First backoff delay, longest delay (before jitter) and growth per failure of a failed upload.
    static constexpr double kBaseDelay = 60.0;
    static constexpr double kMaxDelay = 3600.0;
    static constexpr double kMultiplier = 1.2;
    /// A part whose failedUploads reaches this becomes failed.
    static constexpr std::int64_t kFailureLimit = 16;
    /// Fixed delay of the short-backoff failure rule (plus jitter).
    static constexpr double kShortDelay = 60.0;
    /// Finished recordings lose their part rows this long after their newest part was added.
    static constexpr double kCleanupAgeSeconds = 72.0 * 3600.0;

    /// The number of recordings that have a part pending or uploading. Read it or observe it; only the
    /// service writes it, on the main executor, and only when it changes.
    Observable<std::int64_t>& pendingCount() noexcept { return pendingCount_; }
    const Observable<std::int64_t>& pendingCount() const noexcept { return pendingCount_; }
    /// The share, in percent, of those recordings' non-failed parts that are no longer pending or uploading;
    /// at most 99. Read or observe it; only the service writes it, on the main executor, and only when it
    /// changes.
    Observable<double>& pendingPercentage() noexcept { return pendingPercentage_; }
    const Observable<double>& pendingPercentage() const noexcept { return pendingPercentage_; }
    /// Awaited before a failed recording is retried and before a recording's backoff is cleared; set by the
    /// upload engine when it is created.
    Observable<BeforeRetryHook>& onBeforeRetry() noexcept { return onBeforeRetry_; }
    void setOnBeforeRetry(BeforeRetryHook hook) { onBeforeRetry_.setAlways(std::move(hook)); }

    // ---- Counters, warm-up, maintenance
    // --------------------------------------------------------------------------

    /// Reads (active recordings, live parts, active parts) in one read and publishes pendingCount and
    /// pendingPercentage on the main executor without waiting for that. A stale result (an older ticket than
    /// the last applied) is dropped; a read cancelled with the caller is redone in an independent task; other
    /// failures are logged. Never throws.
    Task<void> updateUploadStatus();
    /// The same as updateUploadStatus (the widget's name for it).
    Task<void> refreshUploadStatus();
    /// Publishes the first counters, then loads the segment cache. Run once the main scene is shown.
    Task<void> warmUp();
    /// Full VACUUM on the writer connection, blocking the calling thread (never the main thread). Throws.
    void vacuum();
    /// "PRAGMA incremental_vacuum(<pages>)" in a write. Throws.
    Task<void> incrementalVacuum(std::int64_t pages);
    /// Empties both tables in one write and clears the segment cache. No refresh, no notification. Throws.
    Task<void> deleteAll();

    // ---- Part registration and the segment cache
    // ------------------------------------------------------------------

    /// Queues a file (media segment, final marker, activity CSV) as a pending part with its start time within
    /// its track (see segmentStartTime), taken from the segment cache or, on a miss with sequence 2 or more,
    /// from the track's rows (which also refills the cache). The stored path is PathConverter::normalizedPath
    /// of `filepath`. After the insert: R+N, or only R with QueueNotice::byCaller. A failure logs "Failed to
    /// add upload part: " + the error (no prefix) and is returned as `failed` (nothing queued) or
    /// `alreadyQueued` (the path is queued already; not an error for the caller). `status` other than pending
    /// records a part known to be at the backend already (a take queued again from its package).
    Task<AddUploadPartOutcome> addUploadPart(std::string filepath, std::string uuid,
                                             std::optional<double> duration, std::int64_t sequence,
                                             std::string type, QueueNotice notice = QueueNotice::now,
                                             UploadPartStatus status = UploadPartStatus::pending);
    /// Posts kUploadQueueChanged on the main executor; returns once it is posted.
    Task<void> postQueueChanged();
    /// Rebuilds the cache from the recordings that have a part pending or uploading; rows without a start
    /// time get one (written back by independent updatePartStartTime tasks). A load cancelled with its caller
    /// is redone to its end in an independent task, and the caller waits for it. Never throws.
    Task<void> loadSegmentCache();
    /// Writes `startTime` into the part's row (every column, addressed by id). Logs success and failure;
    /// never throws.
    Task<void> updatePartStartTime(UploadPart part, double startTime);
    /// Recomputes every row's start time with the one rule, writes those that differ (or are missing), then
    /// reloads the cache. Stops at the first failure (rows already written stay). Never throws.
    Task<void> repairStartTimes();
    /// Drops the cache entries of every track of `uuid` (keys beginning with uuid + "-").
    void removeFromSegmentCache(const std::string& uuid);
    /// A copy of the segment cache (diagnostics and tests).
    SegmentCache segmentCacheSnapshot() const;

    // ---- Part status transitions and backoff
    // ---------------------------------------------------------------------- Paths are normalised with
    // PathConverter::normalizedPath before the lookup.

    /// Parts with status pending whose backoffUntil is absent or not later than now, oldest createdAt first.
    /// Failure: logged, empty list.
    Task<std::vector<UploadPart>> fetchPendingUploads();
    Task<std::vector<UploadPart>> fetchPendingUploads(std::string uuid);
    /// The first `limit` parts of the same selection (the ready parts in the same order), read without
    /// going through the rest. Failure: logged as fetchPendingUploads, empty list.
    Task<std::vector<UploadPart>> fetchFirstPendingUploads(std::int64_t limit);
    Task<std::vector<UploadPart>> fetchFirstPendingUploads(std::string uuid, std::int64_t limit);
    /// A limit that reads every row.
    static constexpr std::int64_t kAllRows = -1;
    /// What the upload engine has left: the ready parts (counted up to `readyLimit`, as
    /// fetchFirstPendingUploads selects them) and the parts with status uploading, in one read. A failed
    /// query is logged as fetchFirstPendingUploads or fetchUploads logs it, and counts none.
    struct UploadsLeft {
        std::size_t ready = 0;
        std::size_t uploading = 0;
        bool none() const { return ready == 0 && uploading == 0; }
    };
    Task<UploadsLeft> fetchUploadsLeft(std::int64_t readyLimit);
    /// Sets the status (uploading also stamps lastUploadAttemptAt); no row is no error. Posts
    /// kUploadQueueChanged (without waiting) when the new status is pending; no refresh. Throws.
    Task<void> setFileUploadStatus(std::string filepath, UploadPartStatus status);
    /// Records a failed attempt: file gone -> manuallyRemoved; else pending with failedUploads + 1 and
    /// backoffUntil = now + min(60 x 1.2^n, 3600) s plus 0-10 % jitter, failed at the 16th counted failure;
    /// skipPenalty only returns the part to pending. A part already uploaded stays uploaded (a late report of
    /// a superseded attempt). R+N. Throws UploadError(partNotFound) for an unknown path, or the database
    /// error.
    Task<void> fileUploadFailed(std::string filepath, bool skipPenalty);
    /// As fileUploadFailed with a penalty, but the delay is always 60 s plus jitter (60-66 s). R+N. Throws.
    Task<void> fileUploadFailedWithShortBackoff(std::string filepath);
    /// Sets the part manuallyRemoved (no row is no error), logs it; R+N. Failure: logged.
    Task<void> markPartManuallyRemoved(std::string filepath);
    /// Sets every part of the recording failed in one UPDATE; R+N, then a log line. Failure: logged.
    Task<void> markAllPartsFailed(std::string uuid);
    /// Sets every part of the recording failed, row by row, all or nothing; R+N. Throws.
    Task<void> markRecordingPartsFailed(std::string uuid);
    /// Awaits onBeforeRetry (when set), then returns the recording's failed parts to pending with
    /// failedUploads 0 and no backoff; R+N. Failure: logged and thrown.
    Task<void> retryFailedRecording(std::string uuid);
    /// Returns one part to pending with failedUploads 0 and no backoff, whatever its status; R+N. Failure:
    /// logged.
    Task<void> forceRetryPart(std::string filepath);
    /// Awaits onBeforeRetry (when set), then clears backoffUntil and failedUploads of the recording's pending
    /// parts still in backoff, logging how many; R+N. Failure: logged and thrown.
    Task<void> clearBackoff(std::string uuid);

    // ---- Segment, type and final-marker queries
    // ------------------------------------------------------------------ A final marker is a file named
    // "final-<type>.json" (matched on the file name, not on folder names).

    /// The part stored under the normalised path, or none. Failure: logged, none.
    Task<std::optional<UploadPart>> fetchUploadPart(std::string filepath);
    /// Every row of a track, any status or kind, by ascending sequence. Failure: logged, empty.
    Task<std::vector<UploadPart>> fetchTrackParts(std::string uuid, std::string type);
    /// Every part with the status, whole queue. Failure: logged, empty.
    Task<std::vector<UploadPart>> fetchUploads(UploadPartStatus status);
    /// The recording's parts with the status. Failure: logged, empty.
    Task<std::vector<UploadPart>> fetchUploadParts(std::string uuid, UploadPartStatus status);
    /// The reads of the missing-file check (ProjectService::markMissingFilesRemoved), which looks at the
    /// pending parts added at or before a cutoff ("due") but, between two checks, reads only what may have
    /// changed: the parts added since, the parts logged as pending again since (upload_part_requeues), the
    /// recordings it asks for and the parts it asks for again.
    struct PendingFile {
        std::int64_t id = 0;
        std::string filepath; // as stored
        std::optional<std::string> uuid;
        bool due = true; // false: pending, but added after the cutoff
    };
    /// How far a read went: every part up to `lastPart` and every requeue up to `lastRequeue` was seen.
    struct PendingFilesPosition {
        std::int64_t lastPart = 0;
        std::int64_t lastRequeue = 0;
    };
    struct PendingFilesRequest {
        /// Where the last read stopped; none: read every due pending part.
        std::optional<PendingFilesPosition> since;
        /// Recordings whose every due pending part is read (their files' folders changed).
        std::vector<std::string> recordings;
        /// Parts read again if still pending.
        std::vector<std::int64_t> parts;
    };
    struct PendingFiles {
        /// Pending parts in id order, each once: the due ones of the request, and those not due yet that were
        /// added since, asked for by id or (in a complete read) are anywhere in the queue. A reader keeps
        /// asking for the latter by id until they are due.
        std::vector<PendingFile> parts;
        PendingFilesPosition position;
        /// Every due pending part is among `parts` (no position was given, or the requeue log had lost
        /// entries the last read did not see).
        bool complete = false;
        /// The recordings that have a pending part, sorted.
        std::vector<std::string> recordingsWithPendingParts;
    };
    /// One read transaction. Failure: logged as fetchUploads, none.
    Task<std::optional<PendingFiles>> fetchPendingFiles(Date cutoff, PendingFilesRequest request);
    /// The pending parts of recordings that have no uploads row, in the order of fetchUploads(pending).
    /// Failure: logged as fetchUploads, empty.
    Task<std::vector<UploadPart>> fetchPendingPartsWithoutRecording();
    /// Parts with the status joined with their recording's share id (parts without an uploads row are left
    /// out). Failure: logged, empty.
    Task<std::vector<UploadPartWithShare>> fetchUploadPartsWithShare(UploadPartStatus status);
    /// The media segments (".m4s", ".mp4", ".m4a"; final markers excluded) of a track with status uploaded,
    /// pending or uploading, by ascending sequence. Throw.
    Task<std::vector<UploadPart>> fetchUploadedSegments(std::string uuid, std::string type);
    Task<std::vector<UploadPart>> fetchPendingSegments(std::string uuid, std::string type);
    Task<std::vector<UploadPart>> fetchUploadingSegments(std::string uuid, std::string type);
    /// Whether the track's final marker is queued (any status) / uploaded. Failure: logged, false.
    Task<bool> hasFinalJson(std::string uuid, std::string type);
    Task<bool> isFinalJsonUploaded(std::string uuid, std::string type);
    /// Recordings with uploaded parts other than final markers. Failure: logged, empty.
    Task<std::vector<std::string>> fetchUUIDsWithUploadedSegments();
    /// Track types of the recording with uploaded parts other than final markers. Failure: logged, empty.
    Task<std::vector<std::string>> fetchUploadedTypes(std::string uuid);
    /// The start of segment `sequence` of a track by the one rule (segmentStartTime), over the stored rows of
    /// every status. Throws.
    Task<double> sumDurationsBefore(std::string uuid, std::string type, std::int64_t sequence);

    /// Fixed-status forms.
    Task<std::vector<UploadPart>> fetchAllPendingParts() { return fetchUploads(UploadPartStatus::pending); }
    Task<std::vector<UploadPart>> fetchAllUploadingParts() {
        return fetchUploads(UploadPartStatus::uploading);
    }
    Task<std::vector<UploadPart>> fetchAllUploadedParts() { return fetchUploads(UploadPartStatus::uploaded); }
    Task<std::vector<UploadPart>> fetchAllRemovedParts() { return fetchUploads(UploadPartStatus::removed); }
    Task<std::vector<UploadPart>> fetchAllFailedParts() { return fetchUploads(UploadPartStatus::failed); }
    Task<std::vector<UploadPart>> fetchRecordingPendingParts(std::string uuid) {
        return fetchUploadParts(std::move(uuid), UploadPartStatus::pending);
    }
    Task<std::vector<UploadPart>> fetchRecordingUploadingParts(std::string uuid) {
        return fetchUploadParts(std::move(uuid), UploadPartStatus::uploading);
    }
    Task<std::vector<UploadPart>> fetchRecordingFailedParts(std::string uuid) {
        return fetchUploadParts(std::move(uuid), UploadPartStatus::failed);
    }

    // ---- Recording rows, identifiers and clean-up
    // -------------------------------------------------------------------

    /// Adds the recording's row (createdAt now, no backend identifiers). When the row exists, only its
    /// projectJson is replaced: a stored recordingId, shareId and createdAt are kept. Throws.
    Task<void> addUpload(std::string uuid, std::string projectJson);
    /// The recording's row, or none. Throws.
    Task<std::optional<Upload>> fetchUpload(std::string uuid);
    /// Stores both backend identifiers (absent -> NULL). No refresh, no notification. Failure: logged.
    Task<void> setRecordingDetails(std::string uuid, std::optional<std::string> recordingId,
                                   std::optional<std::string> shareId);
    Task<void> setRecordingId(std::string uuid, std::optional<std::string> recordingId);
    /// Recordings without recordingId that have a part pending or uploading. Failure: logged, empty.
    Task<std::vector<Upload>> fetchUnassignedUploads();
    /// The recording's row when it has no recordingId, whatever its parts. Failure: logged, empty.
    Task<std::vector<Upload>> fetchUnassignedUploads(std::string uuid);
    /// Deletes the part stored under the normalised path and drops its cache element. No refresh, no
    /// notification. Failure: logged.
    Task<void> deleteRecordingPart(std::string filepath);
    /// Deletes the recording's parts and row in one write, drops its cache entries; R+N. Returns whether the
    /// rows are gone. Failure: logged, false (nothing deleted, no refresh), so the uploads window can say so.
    Task<bool> deleteRecording(std::string uuid);
    /// Deletes the part rows of recordings whose parts are all removed or manuallyRemoved and whose newest
    /// part was added more than 72 hours ago (their uploads rows stay); R. Failure: logged.
    Task<void> deleteUploads();

    // ---- Summaries of the uploads window
    // ---------------------------------------------------------------------------- The three window queries
    // throw CancellationError (without logging) when the caller is cancelled; any other failure is logged and
    // gives an empty list.

    /// Recordings with a part pending or uploading, newest first (by uploads.createdAt; no uploads row last),
    /// at most 100.
    Task<std::vector<RecordingUploadSummary>> fetchInProgressRecordingSummaries();
    /// Recordings with failed parts, newest first, at most 100.
    Task<std::vector<FailedRecordingSummary>> fetchFailedRecordingSummaries();
    /// Recordings with a share id whose parts (at least one) are all uploaded, removed or manuallyRemoved,
    /// newest first, at most `limit`.
    Task<std::vector<Upload>> fetchRecentlyCompletedUploads(std::int64_t limit);
    /// Per recording, its number of parts pending or uploading. Failure: logged, empty.
    Task<std::map<std::string, std::int64_t>> fetchActivePartCounts();

    // ---- The upload engine's names for some of the operations above
    // ---------------------------------------------

    /// = fetchTrackParts.
    Task<std::vector<UploadPart>> fetchUploadPartsOfType(std::string uuid, std::string type) {
        return fetchTrackParts(std::move(uuid), std::move(type));
    }
    /// = fetchUUIDsWithUploadedSegments.
    Task<std::vector<std::string>> fetchUuidsWithUploadedSegments() {
        return fetchUUIDsWithUploadedSegments();
    }
    /// = fileUploadFailedWithShortBackoff.
    Task<void> resetForPromptRetry(std::string filepath) {
        return fileUploadFailedWithShortBackoff(std::move(filepath));
    }
    /// = markAllPartsFailed (logs its failure; never throws). The throwing form is markRecordingPartsFailed.
    Task<void> markPartsAsFailed(std::string uuid) { return markAllPartsFailed(std::move(uuid)); }
    /// = deleteUploads.
    Task<void> deleteRemovedUploads() { return deleteUploads(); }

private:
    struct StatusSnapshot {
        std::int64_t activeRecordings = 0;
        std::int64_t liveParts = 0;
        std::int64_t activeParts = 0;
    };
    /// What an add's database job did after its insert committed: the counter read behind it.
    struct AddedPart {
        std::uint64_t ticket = 0;
        std::optional<StatusSnapshot> snapshot;
        std::exception_ptr readError;
    };

    SQLiteService(bool inMemory, Options options);
    static StatusSnapshot readUploadStatusSnapshot(db::Connection& c);

    Date now() const;
    Executor& background() const;
    Task<void> refreshAndNotify();
    /// The end of a snapshot read of updateUploadStatus: publishes the snapshot on the main executor, or
    /// reports the read's failure (a cancelled read is retried by an independent refresh).
    void publishSnapshot(std::uint64_t ticket, std::optional<StatusSnapshot> snapshot,
                         std::exception_ptr error);
    void applySnapshot(std::uint64_t ticket, StatusSnapshot snapshot);
    Task<void> awaitBeforeRetry();

    std::optional<double> cachedStartTime(const std::string& key, std::int64_t sequence) const;
    /// Replaces the cache with the parts' tracks; returns the number of cache keys.
    std::size_t buildSegmentCache(const std::vector<UploadPart>& parts, bool updateMissingStartTimes);
    Task<void> retryLoadSegmentCache();
    Task<std::vector<UploadPart>> fetchSegmentsWithStatus(std::string uuid, std::string type,
                                                          UploadPartStatus status);
    Task<bool> finalMarkerQuery(std::string uuid, std::string type, bool uploadedOnly,
                                std::string failureMessage);
    Task<void> fileUploadFailedImpl(std::string filepath, bool skipPenalty, bool shortBackoff);

    QuorviaLogger logger_{"SQLiteService"};
    std::shared_ptr<DatabaseManager> db_;
    Options options_;

    mutable std::mutex cacheLock_;
    SegmentCache segmentCache_;

    Observable<std::int64_t> pendingCount_{0};
    Observable<double> pendingPercentage_{0.0};
    Observable<BeforeRetryHook> onBeforeRetry_;
    MonotonicApplyGate uploadStatusApplyGate_;
};

} // namespace qv
