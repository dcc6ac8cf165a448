#pragma once

#include "core/foundation/QuorviaLogger.h"
#include "core/queue/UploadPart.h"
#include "core/upload/UploadError.h"
#include "core/upload/UploadSlot.h"
#include "platform/async/AsyncStream.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/async/RunBlocking.h"
#include "platform/async/SequenceChecker.h"
#include "platform/async/SerialExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/async/Task.h"
#include "platform/base/Date.h"
#include "platform/base/Error.h"
#include "platform/net/HttpSession.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qv {

class APIService;
class SQLiteService;
class NetworkMonitor;
class M3U8Service;
class CreateRecordingRetryTracker;
class FinalJsonCreationTracker;
class UploadPolicyManager;
class UploadTracker;
class UploadUUIDTracker;
class ThreadPool;

/// The recorders' upload counters that the engine moves around each policy upload (RecordingDiagnostics in
/// the recording layer implements it; the engine must not depend on that layer).
class NetworkUploadDiagnostics {
public:
    virtual ~NetworkUploadDiagnostics() = default;
    virtual void beginNetworkUpload() = 0;
    virtual void endNetworkUpload() = 0;
};

/// What the engine is built with besides its four services. The defaults are the application's; tests inject
/// clocks, executors, sessions and folders.
struct ProjectServiceOptions {
    /// Every wait, interval and date of the engine; null: Clock::current() at construction.
    Clock* clock = nullptr;
    /// The executor under the engine's strand; null: ThreadPool::shared().
    Executor* actorExecutor = nullptr;
    /// Where the independent tasks run (loops, listeners, and uploads while no take is recorded, at
    /// user-initiated priority); null: ThreadPool::shared().
    Executor* taskExecutor = nullptr;
    /// Where uploads run during a take (utility priority); null: taskExecutor.
    Executor* utilityExecutor = nullptr;
    /// Where performIO runs file work; null: the engine's own concurrent queue "build.tarsel.Quorvia.io".
    Executor* ioExecutor = nullptr;
    /// The process-wide upload count; null: UploadTracker::shared().
    UploadTracker* uploadTracker = nullptr;
    /// True: the shared POST-policy route; false: the presigned-PUT route.
    bool usePolicyBasedUpload = true;
    /// Makes the upload session from the engine's configuration; null: a CurlHttpSession.
    std::function<std::shared_ptr<HttpSession>(const HttpSessionConfiguration&)> makeUploadSession;
    /// Applied to the session configuration after the engine's own settings (tests shorten curl's time-outs).
    std::function<void(HttpSessionConfiguration&)> adjustSessionConfiguration;
    /// Idle time-out of each storage request, in seconds.
    double storageRequestTimeout = 60.0;
    /// The private scratch folder of multipart bodies; absent: "$XDG_CACHE_HOME/Quorvia/quorvia-uploads" (see
    /// UploadScratchDirectory).
    std::optional<std::filesystem::path> scratchDirectory;
    /// Reads a scratch file's creation date for the sweep; null: the file system's birth time (or its last
    /// modification where it keeps none).
    std::function<std::optional<Date>(const std::filesystem::path&)> scratchFileCreationDate;
    /// Diagnostics counters of the recorders; null: none.
    NetworkUploadDiagnostics* diagnostics = nullptr;
    /// Releases the recorders' shared sample-buffer caches during the idle cleanup; null: nothing to release.
    std::function<void()> clearSampleBufferCaches;
};

/// Priority of an upload task: user-initiated while no take is recorded, utility during a take.
enum class UploadTaskPriority { utility, userInitiated };

/// The network gate of an upload start: open; held back during the grace period after a reconnect; or closed
/// for want of a usable interface.
enum class NetworkGate { open, restoring, noNetwork };

/// The upload engine: one long-lived actor that turns queued parts into uploads to object storage, creates
/// the backend recordings, records every outcome in the upload queue, writes the final marker files, heals
/// the queue and removes finished recordings.
///
/// Contract
/// - Create it with create() and keep the shared_ptr for the life of the process. Background tasks hold it
///   weakly (strongly only for one step at a time), and destroying it cancels every one of them, so nothing
///   of it runs on afterwards.
/// - Construction only sets up state; nothing runs until start() is awaited once.
/// - Every operation runs on the engine's strand (`co_await hop(executor_)` first) and never throws to its
///   caller: outcomes are logged and written to the upload queue. The strand is reentrant at every co_await.
/// - Uploads run as independent tasks off the strand; at most 5 are in flight during a take and 10 otherwise,
///   counted process-wide by UploadTracker. A part is never dispatched twice at once: the engine keeps the
///   set of parts in flight (isUploadInFlight).
class MissingFileWatch;

class ProjectService : public std::enable_shared_from_this<ProjectService> {
public:
    /// The take being recorded, if any.
    struct State {
        struct Recording {
            std::optional<std::string> uuid;
            std::optional<std::string> recordingId;
            friend bool operator==(const Recording&, const Recording&) = default;
        };
        struct Idle {
            friend bool operator==(const Idle&, const Idle&) = default;
        };
        std::variant<Idle, Recording> value;

        static State idle() { return State{Idle{}}; }
        static State recording(std::optional<std::string> uuid, std::optional<std::string> recordingId) {
            return State{Recording{std::move(uuid), std::move(recordingId)}};
        }
        bool isIdle() const noexcept { return std::holds_alternative<Idle>(value); }
        /// The recording values, or null when idle.
        const Recording* recordingValues() const noexcept { return std::get_if<Recording>(&value); }
        /// "idle", or "recording(uuid: <uuid|nil> RecordingId: <id|nil>" (no closing parenthesis).
        std::string description() const;
        friend bool operator==(const State&, const State&) = default;
    };

    /// A storage upload's outcome: success (with the uploaded file's path for a presigned PUT) or the
    /// failure.
    struct UploadOutcome {
        std::optional<UploadError> failure;
        std::filesystem::path fileURL;
        bool succeeded() const noexcept { return !failure.has_value(); }
        static UploadOutcome success(std::filesystem::path fileURL = {}) {
            return {std::nullopt, std::move(fileURL)};
        }
        static UploadOutcome failed(UploadError error) { return {std::move(error), {}}; }
    };

    static constexpr double kNetworkRestorationTimeout = 10.0;
    static constexpr int kTimeoutThreshold = 5;
    static constexpr double kTimeoutCleanupCooldown = 30.0;
    static constexpr double kUploadCounterStaleTimeout = 45.0;
    static constexpr double kIdleCleanupCooldown = 60.0;
    static constexpr double kPeriodicInterval = 10.0;
    static constexpr double kCleanupInterval = 300.0;
    static constexpr double kInactivityCheckInterval = 60.0;
    static constexpr double kInactivityLimit = 600.0;
    static constexpr double kBackgroundPassPause = 3.0;
    static constexpr double kIdleCleanupQuietTime = 30.0;
    static constexpr double kNetworkRestoreDelay = 3.0;
    static constexpr std::int64_t kMaxUploadsWhileRecording = 5;
    static constexpr std::int64_t kMaxUploadsIdle = 10;

    static std::shared_ptr<ProjectService> create(std::shared_ptr<APIService> apiService,
                                                  std::shared_ptr<SQLiteService> sqliteService,
                                                  std::shared_ptr<NetworkMonitor> networkMonitor,
                                                  std::shared_ptr<M3U8Service> m3u8Service,
                                                  ProjectServiceOptions options = {});
    ~ProjectService();
    ProjectService(const ProjectService&) = delete;
    ProjectService& operator=(const ProjectService&) = delete;

    /// The engine's strand.
    Executor& executor() noexcept { return executor_; }
    /// The upload queue; read by the recorders when they were given none of their own.
    const std::shared_ptr<SQLiteService>& sqliteService() const noexcept { return sqliteService_; }
    /// The upload session's configuration (set in construction).
    const HttpSessionConfiguration& configuration() const noexcept { return configuration_; }
    bool usePolicyBasedUpload() const noexcept { return usePolicyBasedUpload_; }

    /// Runs blocking file work on the I/O queue and returns its value (rethrows its error); the strand is
    /// free meanwhile.
    template <class F> auto performIO(F fn) -> Task<std::invoke_result_t<F&>>;
    template <class F> auto performThrowingIO(F fn) -> Task<std::invoke_result_t<F&>> {
        return performIO(std::move(fn));
    }
    /// The size of the file at the (stored or normalised) path, or none when it cannot be read (logged).
    Task<std::optional<std::int64_t>> fileSize(std::string fileURL);

    /// Sets the engine going: session, connectivity listener, onBeforeRetry hook, timers, queue-change
    /// listener, scratch sweep, background job. Await it once.
    Task<void> start();
    Task<void> startBackgroundProcessing();
    Task<void> markUploadActivity();
    Task<void> finishBackgroundProcessing();
    Task<void> runProcessingPass();
    Task<void> dispatchBatch(std::vector<UploadPart> parts);
    Task<void> performIdleCleanup();
    Task<void> handleNetworkRestored();

    Task<void> setRecording(bool isRecording, std::optional<std::string> uuid,
                            std::optional<std::string> recordingId);
    Task<void> deleteQueuedRecording(std::string uuid);

    Task<void> processPendingUploads(std::vector<UploadPart> parts);
    Task<void> uploadPart(UploadPart part, std::string recordingId);
    Task<void> uploadFragmentUsingSharedPolicy(std::string filepath, std::string recordingId,
                                               std::string uuid, bool skipPenalty);
    Task<void> uploadFragment(std::string filepath, std::string recordingId, std::string uuid,
                              bool skipPenalty);
    /// True while an upload task of the part (normalised path) is in flight. Thread-safe. A part in flight is
    /// never dispatched again, and the stuck-upload recovery must leave it alone: a slow upload that is still
    /// running is not stuck.
    bool isUploadInFlight(const std::string& normalizedPath) const;

    Task<UploadOutcome> uploadWithPolicy(std::filesystem::path fileURL, std::string policyURL,
                                         std::map<std::string, std::string> fields,
                                         std::map<std::string, std::string> metadata);
    Task<UploadOutcome> uploadToPresignedURL(std::filesystem::path fileURL, std::string presignedURL);
    void sweepOrphanedUploadTempFiles();

    Task<void> completedUpload(UploadOutcome outcome);
    Task<void> recordUploadTimeout();
    Task<void> resetForManualRetry();
    bool hasUsableNetwork() const;

    Task<State> recordingState();
    Task<int> consecutiveTimeouts();
    Task<std::optional<Date>> networkRestorationStarted();
    Task<Date> lastIdleCleanupAt();
    Task<bool> hasUploadSession();
    Task<bool> hasBackgroundJob();
    Task<bool> hasPeriodicTimer();
    Task<bool> isInactivityMonitorRunning();
    const std::shared_ptr<UploadPolicyManager>& policyManager() const noexcept { return policyManager_; }
    const std::shared_ptr<UploadUUIDTracker>& uuidTracker() const noexcept { return tracker_; }
    static UploadTaskPriority uploadPriority(const State& state) noexcept;
    /// Restoring while a reconnect began at most kNetworkRestorationTimeout ago (whatever the interfaces);
    /// else open with a usable interface and closed without one.
    static NetworkGate networkGate(bool hasUsableInterface, std::optional<Date> restorationStarted,
                                   Date now) noexcept;

    // The project description (core/model/ProjectJson.h) and the live take state (core/model/ProjectState.h)
    // are named with elaborated specifiers here so this header needs neither include.
    //
    // Both roads of recording creation take the in-flight mark of the uuid first and release it on every
    // exit, re-read the recording's queue row under that mark and never ask the backend again for a recording
    // whose row holds a recording id.

    /// The assignment passes' road: checks and repairs the description, drops a workspace the user no longer
    /// has, stores the description in the queue row, asks the backend and stores the ids. Failures are
    /// counted by the retry tracker (exponential backoff; the 10th fails every part of the recording).
    Task<void> createRecording(struct ProjectJson projectJson);
    /// The take's early road (one attempt, nothing counted): createRecordingWithJson with the state's
    /// description.
    Task<void> createRecording(std::shared_ptr<class ProjectState> state);
    /// One attempt; on success the ids also go into the live state (and its client becomes "mac").
    Task<void> createRecordingWithJson(ProjectJson projectJson, std::shared_ptr<ProjectState> state);

    /// A recording uuid and the name of the package folder that holds one of its parts.
    struct PartIdentifier {
        std::string uuid;
        std::string package;
        friend auto operator<=>(const PartIdentifier&, const PartIdentifier&) = default;
    };
    /// The take being recorded: offers its queue row to createRecording once it has pending parts.
    Task<void> assignCurrentRecordingId(std::string uuid);
    /// No take: offers every queued recording without a recording id that has parts pending or uploading.
    Task<void> assignRecordingId();
    /// No take: rebuilds the missing queue row of pending parts from the package's "project.json", or fails
    /// those parts when it cannot be read.
    Task<void> handleUnassignedParts();
    /// The description of a stored JSON text; every field absent (logged) when it cannot be decoded.
    ProjectJson decodeProjectJson(const std::string& text) const;

    /// The description to send (possibly merged with the package's project file and stored in the queue), or
    /// none when it is unusable.
    Task<std::optional<ProjectJson>> validateOrRepairProjectJson(ProjectJson projectJson);
    /// The text of "project.json" of the package, or none (logged). Creates nothing on disk; a package name
    /// that is not one plain path component is refused.
    Task<std::optional<std::string>> loadProjectState(std::string packageName);
    /// The stored description completed by the project file's text: keys the description lacks (or holds as
    /// null) are taken whole from the file; none when either side is not a JSON object or the result does not
    /// decode (logged to the system log).
    static std::optional<ProjectJson> mergeProjectJson(const ProjectJson& stored, std::string_view diskText);

    /// Writes and queues "final-<type>.json" ({ "expectedParts": N }) for every finished, consistent track
    /// without one; gives up a track that stays inconsistent for more than 24 hours. Skipped while a take
    /// records.
    Task<void> createMissingFinalJsons();
    /// (valid, reason) for the uploaded segments of one track against the queue numbering and the folder on
    /// disk.
    Task<std::pair<bool, std::string>> validateUploadedSegments(std::vector<UploadPart> segments,
                                                                std::filesystem::path folder,
                                                                std::string type);

    Task<void> resetDesyncedUploadCounter();
    Task<void> recoverStuckUploads();
    Task<void> markMissingFilesRemoved();
    /// Every 300 s while nothing is due or uploading: cleanup, failed-part removal, purge, vacuum, flush.
    Task<void> runCleanupPass();

    // Files are removed only inside the recordings folder and never through a symbolic link.
    /// Deletes the files of uploaded parts (once every track's marker is uploaded, or 6 hours after the
    /// newest uploaded part) and marks their rows removed.
    Task<void> cleanupUploadedRecordings();
    /// Deletes the rows of parts failed for more than 7 days (their files stay).
    Task<void> removeFailedUploads();
    /// Deletes the recording's queue rows, then the backend recording, then its package folder.
    Task<void> tryDeleteRecording(std::string uuid, std::optional<std::string> recordingId,
                                  std::optional<std::string> packageName);

    const std::shared_ptr<CreateRecordingRetryTracker>& createRecordingTracker() const noexcept {
        return createRecordingTracker_;
    }
    const std::shared_ptr<FinalJsonCreationTracker>& finalJsonTracker() const noexcept {
        return finalJsonTracker_;
    }
    Task<std::optional<Date>> uploadCounterStaleSince();
    Task<std::set<std::string>> loggedFinalJsonValidationFailures();

private:
    ProjectService(std::shared_ptr<APIService> apiService, std::shared_ptr<SQLiteService> sqliteService,
                   std::shared_ptr<NetworkMonitor> networkMonitor, std::shared_ptr<M3U8Service> m3u8Service,
                   ProjectServiceOptions options);

    Date now() const;
    Executor& taskExecutor() const noexcept { return *taskExecutor_; }
    Executor& uploadExecutor() const;
    UploadTracker& uploadTracker() const noexcept { return *uploadTracker_; }
    std::filesystem::path scratchDirectoryPath() const;
    // What an awaited step came to: its value, or the description of the error it threw.
    template <class T> struct Attempt {
        std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
        std::optional<std::string> failure;
    };
    // Awaits `work`, turning any error but cancellation (which propagates) into the attempt's failure. Like
    // every awaited task it resumes its caller on the caller's executor, so the engine stays on its strand.
    template <class T> static Task<Attempt<T>> attempt(Task<T> work);

    // Loop internals; the synchronous ones run on the strand.
    static Task<void> resetForManualRetryIfAlive(std::weak_ptr<ProjectService> weak);
    static Task<void> connectivityListener(std::weak_ptr<ProjectService> weak, AsyncStream<bool> stream);
    Task<void> connectivityChanged(bool connected);
    static Task<void> networkRestoration(std::weak_ptr<ProjectService> weak, Clock* clock);
    Task<void> endNetworkRestoration();
    void startQueueChangeListener();
    static Task<void> queueChangeListener(std::weak_ptr<ProjectService> weak);
    void startPeriodicTimer();
    static Task<void> periodicTimerLoop(std::weak_ptr<ProjectService> weak, Clock* clock);
    Task<bool> periodicTick();
    void startCleanupTimer();
    static Task<void> cleanupTimerLoop(std::weak_ptr<ProjectService> weak, Clock* clock);
    void startInactivityMonitor();
    static Task<void> inactivityMonitorLoop(std::weak_ptr<ProjectService> weak, Clock* clock);
    Task<void> inactivityMonitorStopped();
    Task<void> inactivityCheck();
    bool backgroundJobRunning() const;
    void startBackgroundJob();
    static Task<void> backgroundJobLoop(std::weak_ptr<ProjectService> weak, std::uint64_t jobId);
    Task<void> finishBackgroundProcessing(std::uint64_t jobId);
    Task<bool> hasValidToken();

    // Take stop handling.
    Task<void> handleRecordingStopped(std::string uuid);

    // Recording creation. early: the take's road (createRecordingWithJson), which counts nothing and fills
    // the live state.
    Task<void> createRecordingImpl(ProjectJson projectJson, std::shared_ptr<ProjectState> state, bool early);
    // Its steps, run on the strand under the uuid's in-flight mark; `name` names the road in the log.
    Task<void> rejectInvalidProjectJson(std::optional<std::string> uuid, std::string name);
    // True when the queue row ends the attempt: it cannot be read, or it already names a backend recording,
    // which is then taken over.
    Task<bool> settledByQueueRow(std::string uuid, std::string name, std::shared_ptr<ProjectState> state,
                                 bool early);
    // False once the retries are used up (parts marked failed) or while backing off.
    Task<bool> creationAttemptAllowed(std::string uuid);
    Task<ProjectJson> withKnownWorkspace(ProjectJson projectJson);
    // False when the recordings folder is unknown, or when the package is gone (its rows are then deleted).
    Task<bool> packageStillThere(std::string packageName, std::string uuid, std::string name);
    Task<void> adoptCreatedRecording(std::string uuid, std::string recordingId, std::string shareId,
                                     std::shared_ptr<ProjectState> state, bool early);
    Task<void> recordCreationFailure(std::string uuid, std::optional<std::string> failure, bool early);
    Task<void> markRecordingPartsFailedLogged(std::string uuid);
    // One queued row of the assign passes: its recording is created, or its parts are marked failed when the
    // stored project JSON has no uuid. `caller` names the pass in the log.
    Task<void> createRecordingForRow(std::string uuid, std::string projectJsonText, std::string caller);

    // The final-marker pass of one track: its inconsistent outcome (given up after 24 hours, or logged once);
    // its marker written and queued.
    Task<void> createMissingFinalJson(std::string uuid, std::string type);
    Task<void> handleInconsistentTrack(std::string uuid, std::string type, std::vector<UploadPart> segments,
                                       std::string reason);
    Task<void> writeFinalJsonMarker(std::string uuid, std::string type, std::filesystem::path folder,
                                    std::int64_t count);

    // The cleanup of one uploaded recording: whether every track's marker is up, then its files removed.
    Task<bool> finalMarkersUploaded(std::string uuid);
    Task<void> removeUploadedFiles(std::string uuid, std::vector<UploadPart> parts);

    // Part upload internals.
    Task<void> scanPart(UploadPart part);
    bool passesNetworkGate();
    std::optional<UploadSlot> claimUpload(const std::string& filepath);
    static Task<void> sharedPolicyUploadTask(std::weak_ptr<ProjectService> weak, UploadSlot slot,
                                             std::string filepath, std::string recordingId, std::string uuid,
                                             bool skipPenalty);
    Task<void> runSharedPolicyUpload(std::string filepath, std::string recordingId, std::string uuid,
                                     bool skipPenalty);
    static Task<void> presignedUploadTask(std::weak_ptr<ProjectService> weak, UploadSlot slot,
                                          std::string filepath, std::string recordingId, std::string uuid,
                                          bool skipPenalty);
    Task<void> runPresignedUpload(std::string filepath, std::string recordingId, std::string uuid,
                                  bool skipPenalty);
    Task<void> resetConsecutiveTimeouts();

    // Fields, in the engine's declaration order.
    QuorviaLogger logger_{"ProjectService"};
    std::shared_ptr<SQLiteService> sqliteService_;
    std::shared_ptr<NetworkMonitor> networkMonitor_;
    std::shared_ptr<APIService> apiService_;
    std::shared_ptr<M3U8Service> m3u8Service_;
    std::optional<std::pair<std::size_t, std::string>> lastLoggedUploadFound_;
    State recordingState_ = State::idle();
    std::shared_ptr<UploadUUIDTracker> tracker_;
    std::shared_ptr<CreateRecordingRetryTracker> createRecordingTracker_;
    std::shared_ptr<FinalJsonCreationTracker> finalJsonTracker_;
    std::shared_ptr<UploadPolicyManager> policyManager_;
    bool usePolicyBasedUpload_ = true;
    std::set<std::string> loggedFinalJsonValidationFailures_;
    HttpSessionConfiguration configuration_;
    std::shared_ptr<HttpSession> urlSession_;
    std::shared_ptr<MissingFileWatch> missingFileWatch_; // the missing-file check's, made by its first run
    TaskHandle<void> periodicTimer_;
    TaskHandle<void> cleanupTimer_;
    Date lastActivityTime_;
    TaskHandle<void> backgroundJob_;
    TaskHandle<void> inactivityCheckTask_;
    bool isInactivityMonitorRunning_ = false;
    TaskHandle<void> notificationTask_;
    bool wasConnected_ = true;
    TaskHandle<void> networkRestoreTask_;
    TaskHandle<void> connectivityTask_;
    std::optional<Date> networkRestorationStarted_;
    int consecutiveTimeouts_ = 0;
    std::optional<Date> lastTimeoutCleanup_;
    std::optional<Date> uploadCounterStaleSince_;
    Date lastIdleCleanupAt_ = Date::distantPast();

    // Set-up of this port: clock, executors, session maker, scratch folder.
    ProjectServiceOptions options_;
    Clock* clock_;
    Executor* taskExecutor_;
    UploadTracker* uploadTracker_;
    std::unique_ptr<ThreadPool> ioPool_;
    Executor* ioQueue_;
    SerialExecutor executor_;
    // Debug builds stop when engine state is touched off the strand.
    SequenceChecker onStrand_{executor_};
    // Identifies the background job in its slot, so a cancelled job that ends late leaves a newer one alone.
    std::uint64_t backgroundJobId_ = 0;
    // Normalised paths of the parts whose upload task is running.
    std::shared_ptr<UploadsInFlight> uploadsInFlight_ = std::make_shared<UploadsInFlight>();
};

template <class F> auto ProjectService::performIO(F fn) -> Task<std::invoke_result_t<F&>> {
    return runBlocking(*ioQueue_, std::move(fn));
}

template <class T> Task<ProjectService::Attempt<T>> ProjectService::attempt(Task<T> work) {
    Attempt<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            outcome.value.emplace();
        } else {
            outcome.value.emplace(co_await std::move(work));
        }
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        outcome.failure = describeError(error);
    }
    co_return outcome;
}

} // namespace qv
