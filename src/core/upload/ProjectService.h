#pragma once

#include "core/foundation/QuorviaLogger.h"
#include "core/queue/UploadPart.h"
#include "core/upload/UploadError.h"
#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/async/RunBlocking.h"
#include "platform/async/SerialExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/async/Task.h"
#include "platform/base/Date.h"
#include "platform/base/Locked.h"
#include "platform/net/HttpSession.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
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

/// The recorders' upload counters that the engine moves around each policy upload (RecordingDiagnostics in the
/// recording layer implements it; the engine must not depend on that layer).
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
    /// Where the independent tasks run (uploads, loops, listeners); null: ThreadPool::shared().
    Executor* taskExecutor = nullptr;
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
    /// The private scratch folder of multipart bodies; absent: the per-user default (see UploadScratchDirectory).
    std::optional<std::filesystem::path> scratchDirectory;
    /// Reads a scratch file's creation date for the sweep; null: the file system's birth time (or change time).
    std::function<std::optional<Date>(const std::filesystem::path&)> scratchFileCreationDate;
    /// Diagnostics counters of the recorders; null: none.
    NetworkUploadDiagnostics* diagnostics = nullptr;
    /// Releases the recorders' shared sample-buffer caches during the idle cleanup; null: nothing to release.
    std::function<void()> clearSampleBufferCaches;
};

/// Priority of an upload task: user-initiated while no take is recorded, utility during a take.
enum class UploadTaskPriority { utility, userInitiated };

/// The upload engine: one long-lived actor that turns queued parts into uploads to object storage, creates the
/// backend recordings, records every outcome in the upload queue, writes the final marker files, heals the queue
/// and removes finished recordings.
///
/// Contract
/// - Create it with create() and keep the shared_ptr for the life of the process; background tasks hold it weakly.
/// - Construction only sets up state; nothing runs until start() is awaited once.
/// - Every operation runs on the engine's strand (`co_await hop(executor_)` first) and never throws to its caller:
///   outcomes are logged and written to the upload queue. The strand is reentrant at every co_await.
/// - Uploads run as independent tasks off the strand; at most 5 are in flight during a take and 10 otherwise,
///   counted process-wide by UploadTracker. A part is never dispatched twice at once: the engine keeps the set of
///   parts in flight (isUploadInFlight).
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

    /// A storage upload's outcome: success (with the uploaded file's path for a presigned PUT) or the failure.
    struct UploadOutcome {
        std::optional<UploadError> failure;
        std::filesystem::path fileURL;
        bool succeeded() const noexcept { return !failure.has_value(); }
        static UploadOutcome success(std::filesystem::path fileURL = {}) { return {std::nullopt, std::move(fileURL)}; }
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

    // ---- I/O helpers ---------------------------------------------------------------------------------------------

    /// Runs blocking file work on the I/O queue and returns its value (rethrows its error); the strand is free
    /// meanwhile.
    template <class F> auto performIO(F fn) -> Task<std::invoke_result_t<F&>>;
    template <class F> auto performThrowingIO(F fn) -> Task<std::invoke_result_t<F&>> { return performIO(std::move(fn)); }
    /// The size of the file at the (stored or normalised) path, or none when it cannot be read (logged).
    Task<std::optional<std::int64_t>> fileSize(std::string fileURL);

    // ---- Loop, timers, network ----------------------------------------------------------------------------------

    /// Sets the engine going: session, connectivity listener, onBeforeRetry hook, timers, queue-change listener,
    /// scratch sweep, background job. Await it once.
    Task<void> start();
    Task<void> startBackgroundProcessing();
    Task<void> markUploadActivity();
    Task<void> finishBackgroundProcessing();
    Task<void> runProcessingPass();
    Task<void> dispatchBatch(std::vector<UploadPart> parts);
    Task<void> performIdleCleanup();
    Task<void> handleNetworkRestored();

    // ---- Take notifications -------------------------------------------------------------------------------------

    Task<void> setRecording(bool isRecording, std::optional<std::string> uuid,
                            std::optional<std::string> recordingId);
    Task<void> deleteQueuedRecording(std::string uuid);

    // ---- Part upload --------------------------------------------------------------------------------------------

    Task<void> processPendingUploads(std::vector<UploadPart> parts);
    Task<void> uploadPart(UploadPart part, std::string recordingId);
    Task<void> uploadFragmentUsingSharedPolicy(std::string filepath, std::string recordingId, std::string uuid,
                                               bool skipPenalty);
    Task<void> uploadFragment(std::string filepath, std::string recordingId, std::string uuid, bool skipPenalty);
    /// True while an upload task of the part (normalised path) is in flight. Thread-safe.
    bool isUploadInFlight(const std::string& normalizedPath) const;

    // ---- Storage requests ---------------------------------------------------------------------------------------

    Task<UploadOutcome> uploadWithPolicy(std::filesystem::path fileURL, std::string policyURL,
                                         std::map<std::string, std::string> fields,
                                         std::map<std::string, std::string> metadata);
    Task<UploadOutcome> uploadToPresignedURL(std::filesystem::path fileURL, std::string presignedURL);
    void sweepOrphanedUploadTempFiles();

    // ---- Outcome, time-outs, manual retry -----------------------------------------------------------------------

    Task<void> completedUpload(UploadOutcome outcome);
    Task<void> recordUploadTimeout();
    Task<void> resetForManualRetry();
    bool hasUsableNetwork() const;

    // ---- Observation (diagnostics and tests) ------------------------------------------------------------------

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

    // BEGIN recording-lifecycle (5.109-5.117)
    // END recording-lifecycle

private:
    ProjectService(std::shared_ptr<APIService> apiService, std::shared_ptr<SQLiteService> sqliteService,
                   std::shared_ptr<NetworkMonitor> networkMonitor, std::shared_ptr<M3U8Service> m3u8Service,
                   ProjectServiceOptions options);

    Date now() const;
    Executor& taskExecutor() const noexcept { return *taskExecutor_; }
    UploadTracker& uploadTracker() const noexcept { return *uploadTracker_; }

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
    // Normalised paths of the parts whose upload task is running.
    Locked<std::set<std::string>> uploadsInFlight_;
};

template <class F> auto ProjectService::performIO(F fn) -> Task<std::invoke_result_t<F&>> {
    return runBlocking(*ioQueue_, std::move(fn));
}

} // namespace qv
