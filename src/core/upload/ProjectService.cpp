/*
 * Builds and tears down the upload engine, reports its state, and reacts when a take starts or
 * stops. The constructor picks each clock and executor from the options or falls back to a shared
 * one, then prepares the trackers and the session configuration without starting any work. Engine
 * state is read and written after a hop onto the strand, while blocking file work goes to the I/O
 * queue. A stop that carries a uuid spawns separate handling, which may give a recording whose
 * creation attempts ran out a fresh start.
 */
#include "core/upload/ProjectService.h"

#include "core/foundation/NetworkMonitor.h"
#include "core/model/PathConverter.h"
#include "core/queue/SQLiteService.h"
#include "core/upload/CreateRecordingRetryTracker.h"
#include "core/upload/FinalJsonCreationTracker.h"
#include "core/upload/UploadPolicyManager.h"
#include "core/upload/UploadTracker.h"
#include "core/upload/UploadUUIDTracker.h"
#include "platform/async/Hop.h"
#include "platform/async/ThreadPool.h"
#include "platform/net/CurlHttpSession.h"

#include <sys/stat.h>

namespace qv {

namespace {
// Concurrent file work of the engine (existence tests, attribute reads).
constexpr std::size_t kIoThreads = 4;
} // namespace

std::string ProjectService::State::description() const {
    if (const auto* r = recordingValues()) {
        // An absent id prints as "nil": uuid "u1" without a recording id gives "recording(uuid: u1
        // RecordingId: nil".
        return "recording(uuid: " + r->uuid.value_or("nil") +
               " RecordingId: " + r->recordingId.value_or("nil");
    }
    return "idle";
}

std::shared_ptr<ProjectService> ProjectService::create(std::shared_ptr<APIService> apiService,
                                                       std::shared_ptr<SQLiteService> sqliteService,
                                                       std::shared_ptr<NetworkMonitor> networkMonitor,
                                                       std::shared_ptr<M3U8Service> m3u8Service,
                                                       ProjectServiceOptions options) {
    // The constructor is private, so std::make_shared could not reach it. The shared_ptr must own
    // the object from the outset because setRecording calls shared_from_this().
    return std::shared_ptr<ProjectService>(new ProjectService(std::move(apiService), std::move(sqliteService),
                                                              std::move(networkMonitor),
                                                              std::move(m3u8Service), std::move(options)));
}

// Members are initialised in the order the class declares them, not in the order listed here.
// usePolicyBasedUpload_ comes before options_, so it reads the parameter before that is moved
// from; the clock, executors and tracker come after and read the stored options_. ioPool_ must
// likewise precede ioQueue_, which may point at it. Keep these declarations in order. Injected
// clocks, executors and trackers are held as plain pointers and must outlive the engine.
ProjectService::ProjectService(std::shared_ptr<APIService> apiService,
                               std::shared_ptr<SQLiteService> sqliteService,
                               std::shared_ptr<NetworkMonitor> networkMonitor,
                               std::shared_ptr<M3U8Service> m3u8Service, ProjectServiceOptions options)
    : sqliteService_(std::move(sqliteService)), networkMonitor_(std::move(networkMonitor)),
      apiService_(std::move(apiService)), m3u8Service_(std::move(m3u8Service)),
      usePolicyBasedUpload_(options.usePolicyBasedUpload), options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &Clock::current()),
      taskExecutor_(options_.taskExecutor != nullptr ? options_.taskExecutor : &ThreadPool::shared()),
      uploadTracker_(options_.uploadTracker != nullptr ? options_.uploadTracker : &UploadTracker::shared()),
      ioPool_(options_.ioExecutor != nullptr
                  ? nullptr
                  : std::make_unique<ThreadPool>(kIoThreads, "build.tarsel.Quorvia.io")),
      ioQueue_(options_.ioExecutor != nullptr ? options_.ioExecutor : ioPool_.get()),
      executor_(options_.actorExecutor != nullptr ? *options_.actorExecutor : ThreadPool::shared(),
                "build.tarsel.Quorvia.ProjectService") {
    lastActivityTime_ = now();
    tracker_ = std::make_shared<UploadUUIDTracker>();
    createRecordingTracker_ = std::make_shared<CreateRecordingRetryTracker>(10, 2.0, 2.0, 300.0, clock_);
    finalJsonTracker_ = std::make_shared<FinalJsonCreationTracker>();
    // The policy manager is handed the executor beneath the strand, not the strand itself, but
    // shares the engine's clock so both measure the same time.
    policyManager_ = std::make_shared<UploadPolicyManager>(
        *clock_, options_.actorExecutor != nullptr ? *options_.actorExecutor : ThreadPool::shared());

    // The upload session: few connections per host and no pipelining for policy uploads; curl keeps no
    // response cache and never waits for connectivity.
    configuration_.maxConnectionsPerHost = usePolicyBasedUpload_ ? 4 : 12;
    configuration_.timeoutIntervalForRequest = 60.0;
    configuration_.timeoutIntervalForResource = 120.0;
    configuration_.httpShouldUsePipelining = !usePolicyBasedUpload_;
    if (options_.adjustSessionConfiguration) {
        // The hook edits the stored configuration in place, so its values replace the ones set
        // above and are what configuration() returns.
        options_.adjustSessionConfiguration(configuration_);
    }
}

ProjectService::~ProjectService() {
    // Construction makes no session, so an engine destroyed before one exists has nothing to
    // cancel here.
    if (urlSession_) {
        urlSession_->cancelAllTasks();
    }
    // The loops would end at their next step anyway (they find the engine gone); cancelling them ends them
    // now.
    notificationTask_.cancel();
    networkRestoreTask_.cancel();
    connectivityTask_.cancel();
    cleanupTimer_.cancel();
    periodicTimer_.cancel();
    backgroundJob_.cancel();
    inactivityCheckTask_.cancel();
}

Date ProjectService::now() const {
    // Reads the chosen clock rather than the system time, so an injected clock governs the dates
    // taken through this method.
    return Date::now(*clock_);
}

// Normalises the path, runs stat on the I/O queue and turns an error into an empty result plus a
// log line. An empty file gives 0, which differs from no value, so callers must test the optional
// and not the number. It touches no strand-bound state and therefore does not hop first.
Task<std::optional<std::int64_t>> ProjectService::fileSize(std::string fileURL) {
    const std::string path = PathConverter::normalizedPath(fileURL);
    // Lambdas are named before the await: g++ 12 mis-copies a capturing temporary inside a co_await
    // expression.
    auto read = [path]() -> std::int64_t {
        struct stat st {};
        // stat follows symbolic links, so a link reports its target's size. errno is read at once,
        // on the thread that made the call, before other work can overwrite it.
        if (::stat(path.c_str(), &st) != 0) {
            throw posixError(errno, "The file “" + std::filesystem::path(path).filename().string() +
                                        "” couldn’t be opened");
        }
        return static_cast<std::int64_t>(st.st_size);
    };
    // After the await just one of these two is set: the size on success, the description on
    // failure.
    std::optional<std::int64_t> size;
    std::optional<std::string> failure;
    try {
        size = co_await performThrowingIO(std::move(read));
    } catch (const std::exception& error) {
        failure = describeError(error);
    }
    if (failure) {
        logger_.log("[ProjectService] FileSize Error getting file size: " + *failure);
    }
    co_return size;
}

bool ProjectService::isUploadInFlight(const std::string& normalizedPath) const {
    // The set is shared with upload tasks running off the strand, hence the lock instead of a hop.
    // The match is on the exact string, so a path that was not normalised is reported as not in
    // flight.
    return uploadsInFlight_->withLock([&](const auto& set) { return set.contains(normalizedPath); });
}

UploadTaskPriority ProjectService::uploadPriority(const State& state) noexcept {
    return state.isIdle() ? UploadTaskPriority::userInitiated : UploadTaskPriority::utility;
}

bool ProjectService::hasUsableNetwork() const {
    return networkMonitor_->hasUsableInterface();
}

// ---- Observation ------------------------------------------------------------------------------------------

Task<ProjectService::State> ProjectService::recordingState() {
    // Strand-bound state may only be read after this hop, as in the other accessors below. The
    // caller gets a copy, which may be out of date as soon as a later setRecording runs.
    co_await hop(executor_);
    co_return recordingState_;
}

Task<int> ProjectService::consecutiveTimeouts() {
    co_await hop(executor_);
    co_return consecutiveTimeouts_;
}

Task<std::optional<Date>> ProjectService::networkRestorationStarted() {
    co_await hop(executor_);
    // Empty means no restoration start is recorded.
    co_return networkRestorationStarted_;
}

Task<Date> ProjectService::lastIdleCleanupAt() {
    co_await hop(executor_);
    // Holds Date::distantPast() until a cleanup time is stored, so the first comparison with a
    // cooldown sees a very old date.
    co_return lastIdleCleanupAt_;
}

Task<bool> ProjectService::hasUploadSession() {
    co_await hop(executor_);
    co_return urlSession_ != nullptr;
}

Task<bool> ProjectService::hasBackgroundJob() {
    co_await hop(executor_);
    co_return backgroundJob_.valid();
}

Task<bool> ProjectService::hasPeriodicTimer() {
    co_await hop(executor_);
    co_return periodicTimer_.valid();
}

Task<bool> ProjectService::isInactivityMonitorRunning() {
    co_await hop(executor_);
    co_return isInactivityMonitorRunning_;
}

// ---- Take notifications -----------------------------------------------------------------------------------

Task<void> ProjectService::setRecording(bool isRecording, std::optional<std::string> uuid,
                                        std::optional<std::string> recordingId) {
    co_await hop(executor_);
    // Logged before the branches because the start branch moves both ids away.
    logger_.log(std::string("[ProjectService] setRecording: isRecording=") +
                (isRecording ? "true" : "false") + " uuid=" + uuid.value_or("nil") +
                " recordingId=" + recordingId.value_or("nil"));
    if (isRecording) {
        // Replaces whatever state was there, so a second start without a stop in between simply
        // takes over.
        recordingState_ = State::recording(std::move(uuid), std::move(recordingId));
        co_return;
    }
    // The uuid comes from the caller, not from recordingState_. A stop without one only sets the
    // state to idle, and no stop handling runs.
    if (uuid) {
        // The stop handling keeps the engine alive until it ends; it runs after this call has returned.
        spawn(executor_, [self = shared_from_this(), uuid = *uuid]() -> Task<void> {
            co_await self->handleRecordingStopped(uuid);
        });
    }
    // Set before the spawned handling gets its turn, so that work already finds the engine idle.
    recordingState_ = State::idle();
}

Task<void> ProjectService::handleRecordingStopped(std::string uuid) {
    co_await hop(executor_);
    // The strand can run other engine work during this await, so do not assume that engine state
    // read before it still holds afterwards.
    const auto failedAttempts = co_await createRecordingTracker_->failedAttempts(uuid);
    onStrand_.check();
    // With a limit of 10, a recording with 9 failed attempts skips this block and keeps its count,
    // while one with 10 has its parts reset and its count cleared.
    if (failedAttempts >= createRecordingTracker_->maxAttempts()) {
        logger_.log(
            "[ProjectService] Recording stopped with permanent createRecording failure - resetting parts "
            "to pending and clearing retry state for " +
            uuid);
        try {
            co_await sqliteService_->retryFailedRecording(uuid);
        } catch (const std::exception& error) {
            // The error goes no further, so the tracker is reset below even when the queue could
            // not be updated.
            logger_.error("[ProjectService] Failed to retry failed recording: " + describeError(error));
        }
        // The queue rows and the retry count belong together: with the count left at the limit,
        // parts put back to pending would still be refused a new creation attempt.
        co_await createRecordingTracker_->reset(uuid);
        onStrand_.check();
    }
    // Nothing is written for the final marker here; both the reset and the untouched case end with
    // this log line.
    logger_.log("[ProjectService] Recording stopped for " + uuid +
                " - final JSON creation will be triggered on next periodic check");
}

Task<void> ProjectService::deleteQueuedRecording(std::string uuid) {
    co_await hop(executor_);
    // Works through the upload queue alone. Unlike tryDeleteRecording, this method makes no
    // backend request and removes no package folder itself.
    co_await sqliteService_->deleteRecording(uuid);
}

} // namespace qv
