// The engine's background work: the processing pass and its triggers (queue changes, the periodic timer, the
// inactivity monitor), the cleanup timer, and the grace period and restoration after the network comes back.

#include "core/api/APIService.h"
#include "core/foundation/NetworkMonitor.h"
#include "core/model/PathConverter.h"
#include "core/queue/SQLiteService.h"
#include "core/queue/UploadQueueNotifications.h"
#include "core/upload/ProjectService.h"
#include "core/upload/UploadPolicyManager.h"
#include "core/upload/UploadTracker.h"
#include "platform/async/AsyncStream.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Hop.h"
#include "platform/async/Sleep.h"
#include "platform/base/NotificationCenter.h"
#include "platform/net/CurlHttpSession.h"

#include <malloc.h>

namespace qv {

namespace {

Clock::Duration seconds(double value) {
    return secondsToDuration(value);
}

// Sleeps on the clock; false when the wait was cancelled.
Task<bool> wait(Clock* clock, double duration) {
    // A cancelled sleep throws; turned into a return value here, it lets each loop leave with a
    // plain break and still run the code that follows the loop.
    try {
        co_await sleepFor(*clock, seconds(duration));
    } catch (const CancellationError&) {
        co_return false;
    }
    co_return true;
}

} // namespace

// ---- Start ------------------------------------------------------------------------------------------------

Task<void> ProjectService::start() {
    co_await hop(executor_);
    // A session factory in the options takes the place of the curl session; either way the session
    // is built from the same configuration.
    urlSession_ = options_.makeUploadSession ? options_.makeUploadSession(configuration_)
                                             : std::make_shared<CurlHttpSession>(configuration_);
    // Read before the listener runs, because connectivityChanged acts only on a change from false
    // to true: for an engine started online a first report of true is no reconnection, for one
    // started offline it is.
    wasConnected_ = networkMonitor_->hasUsableInterface();

    // The monitor's callback only pushes into the stream, so the values are handled in order, one at a time,
    // on the engine, whatever thread the monitor calls it on.
    AsyncStream<bool> connectivity(StreamBuffering::unbounded());
    networkMonitor_->onConnectivityChange().setAlways(
        [connectivity](bool connected) { connectivity.yield(connected); });
    connectivityTask_ = spawn(taskExecutor(), connectivityListener(weak_from_this(), connectivity));

    // The capture is weak, so the callback handed to the queue does not keep the engine alive.
    sqliteService_->setOnBeforeRetry([weak = weak_from_this()] { return resetForManualRetryIfAlive(weak); });

    startPeriodicTimer();
    startCleanupTimer();
    startQueueChangeListener();
    auto sweep = [self = shared_from_this()] {
        self->sweepOrphanedUploadTempFiles();
    };
    // The lambda owns a strong reference, so the engine outlives the sweep, and this call asks for
    // the first job only once the sweep has ended.
    co_await performIO(std::move(sweep));
    co_await startBackgroundProcessing();
}

// The weak pointer is a by-value parameter, so the coroutine owns its copy and does not depend on
// the lambda that created it. With the engine gone it does nothing.
Task<void> ProjectService::resetForManualRetryIfAlive(std::weak_ptr<ProjectService> weak) {
    if (auto self = weak.lock()) {
        co_await self->resetForManualRetry();
    }
}

// ---- Connectivity -----------------------------------------------------------------------------------------

Task<void> ProjectService::connectivityListener(std::weak_ptr<ProjectService> weak,
                                                AsyncStream<bool> stream) {
    while (true) {
        std::optional<bool> connected;
        try {
            connected = co_await stream.next();
        } catch (const CancellationError&) {
            break;
        }
        if (!connected || isCancelled()) {
            break;
        }
        // The strong reference lasts for one value and is dropped at the end of the turn, so
        // waiting on the stream does not hold the engine.
        auto self = weak.lock();
        if (!self) {
            break;
        }
        co_await self->connectivityChanged(*connected);
    }
}

// Acts only on the step from offline to online. Starting from false, the reports true, true,
// false, true begin a restoration at the first and the fourth; the second is a repeat and the
// third only records the loss.
Task<void> ProjectService::connectivityChanged(bool connected) {
    co_await hop(executor_);
    const bool previous = std::exchange(wasConnected_, connected);
    if (previous || !connected) {
        co_return;
    }
    // While this is set and within the gate's timeout, networkGate answers restoring and
    // claimUpload refuses new uploads.
    networkRestorationStarted_ = now();
    logger_.log("[ProjectService] Network reconnecting, blocking uploads during grace period");
    networkRestoreTask_.cancel();
    networkRestoreTask_ = spawn(taskExecutor(), networkRestoration(weak_from_this(), clock_));
}

Task<void> ProjectService::networkRestoration(std::weak_ptr<ProjectService> weak, Clock* clock) {
    if (weak.expired()) {
        co_return;
    }
    co_await wait(clock, kNetworkRestoreDelay); // an interrupted wait is not an end in itself
    auto self = weak.lock();
    if (!self) {
        co_return;
    }
    if (isCancelled()) {
        co_await self->endNetworkRestoration();
        co_return;
    }
    co_await self->handleNetworkRestored();
}

Task<void> ProjectService::endNetworkRestoration() {
    co_await hop(executor_);
    networkRestorationStarted_.reset();
}

// Drops what belonged to the connection before the loss, then lifts the block, then looks for
// work. The order matters: as long as the gate is shut no new upload is claimed, so the counter
// reset, the cleared policies and the cancelled session tasks concern uploads that began earlier.
Task<void> ProjectService::handleNetworkRestored() {
    co_await hop(executor_);
    logger_.log("[ProjectService] Network restored, cleaning up stale state");
    const auto active = uploadTracker().activeUploads();
    if (active >= 1) {
        logger_.warning("[ProjectService] Resetting stuck upload counter: was " + std::to_string(active));
    }
    uploadTracker().reset();
    co_await policyManager_->clearAll();
    onStrand_.check();
    if (urlSession_) {
        if (const auto tasks = urlSession_->taskCount(); tasks > 0) {
            logger_.log("[ProjectService] Cancelling " + std::to_string(tasks) + " stale URLSession tasks");
            urlSession_->cancelAllTasks();
        }
    }
    // Has to come before the restart below, since a pass that ran with this still set would see
    // its uploads turned away at the gate.
    networkRestorationStarted_.reset();
    logger_.log("[ProjectService] Network restoration complete, uploads unblocked");
    const auto pending = co_await sqliteService_->fetchPendingUploads();
    onStrand_.check();
    if (!pending.empty()) {
        logger_.log("[ProjectService] Restarting upload loop with " + std::to_string(pending.size()) +
                    " pending parts");
        co_await startBackgroundProcessing();
    }
}

// ---- Queue-change listener --------------------------------------------------------------------------------

void ProjectService::startQueueChangeListener() {
    // Without the cancel, a second call could leave two listeners, both waking the job on a queue
    // change.
    notificationTask_.cancel();
    notificationTask_ = spawn(taskExecutor(), queueChangeListener(weak_from_this()));
}

Task<void> ProjectService::queueChangeListener(std::weak_ptr<ProjectService> weak) {
    // The observer only pushes into the stream, so the thread that posts the notification does no
    // engine work. The value 0 carries nothing; its arrival is the message.
    AsyncStream<int> changes(StreamBuffering::unbounded());
    auto token = NotificationCenter::defaultCenter().addObserver(
        std::string(kUploadQueueChanged), [changes](const Notification&) { changes.yield(0); });
    while (true) {
        std::optional<int> change;
        try {
            change = co_await changes.next();
        } catch (const CancellationError&) {
            break;
        }
        if (!change) {
            break;
        }
        auto self = weak.lock();
        if (!self || isCancelled()) {
            break;
        }
        // A burst of queued changes costs little: the first starts the job, and those after it
        // find the job running and return.
        co_await self->startBackgroundProcessing();
    }
}

// ---- Timers -----------------------------------------------------------------------------------------------

void ProjectService::startPeriodicTimer() {
    // markUploadActivity calls this again once the slot is empty; cancelling first keeps two
    // timers from ticking side by side.
    periodicTimer_.cancel();
    periodicTimer_ = spawn(taskExecutor(), periodicTimerLoop(weak_from_this(), clock_));
}

// The loop waits before it ticks, so the first tick comes one interval after the start; start()
// launches the first job itself.
Task<void> ProjectService::periodicTimerLoop(std::weak_ptr<ProjectService> weak, Clock* clock) {
    while (!isCancelled()) {
        const bool waited = co_await wait(clock, kPeriodicInterval);
        if (!waited) {
            break;
        }
        auto self = weak.lock();
        if (!self) {
            break;
        }
        const bool keepGoing = co_await self->periodicTick();
        if (!keepGoing) {
            break;
        }
    }
}

Task<bool> ProjectService::periodicTick() {
    co_await hop(executor_);
    if (isCancelled()) {
        co_return false; // replaced by a newer timer; the slot is not ours any more
    }
    if (now().timeIntervalSince(lastActivityTime_) > kInactivityLimit) {
        logger_.debug("[ProjectService] No upload activity for 10 minutes, stopping periodic timer");
        // The empty slot is how markUploadActivity sees that no timer runs and starts a new one.
        // The false that follows ends the loop this call came from.
        periodicTimer_ = {};
        co_return false;
    }
    // A job ends when nothing is left for it, so the tick starts another to find work that became
    // ready without a queue notification.
    if (!backgroundJobRunning()) {
        startBackgroundJob();
    }
    const Date stepStart = now();
    // Beyond the cooldown, the cleanup needs an upload count of zero and a quiet spell. When
    // either is lacking, lastIdleCleanupAt_ stays as it was, so the next tick tries again instead
    // of waiting out a whole cooldown.
    if (stepStart.timeIntervalSince(lastIdleCleanupAt_) >= kIdleCleanupCooldown) {
        if (uploadTracker().activeUploads() == 0 &&
            now().timeIntervalSince(lastActivityTime_) > kIdleCleanupQuietTime) {
            // Set before the await and to the time this step began, so the cooldown is measured
            // from the start of the cleanup, however long it takes.
            lastIdleCleanupAt_ = stepStart;
            co_await performIdleCleanup();
        }
    }
    co_return true;
}

// The heap trim comes last, so that memory freed by the flush, the cache clearing and the policy
// clearing can go back to the system with it.
Task<void> ProjectService::performIdleCleanup() {
    co_await hop(executor_);
    if (urlSession_) {
        // The local copy shares ownership of the session, so it stays alive through the flush even
        // if the member changes while this coroutine is suspended.
        auto session = urlSession_;
        co_await session->flush();
        onStrand_.check();
    }
    if (options_.clearSampleBufferCaches) {
        options_.clearSampleBufferCaches();
    }
    // runSharedPolicyUpload asks the manager for a policy at each upload, so no later upload
    // relies on the entries dropped here.
    co_await policyManager_->clearAll();
    onStrand_.check();
    ::malloc_trim(0);
}

void ProjectService::startCleanupTimer() {
    cleanupTimer_.cancel();
    cleanupTimer_ = spawn(taskExecutor(), cleanupTimerLoop(weak_from_this(), clock_));
}

// Unlike the periodic timer, this loop has no inactivity limit: it runs until it is cancelled or
// the engine is gone. runCleanupPass itself returns early while uploads are left.
Task<void> ProjectService::cleanupTimerLoop(std::weak_ptr<ProjectService> weak, Clock* clock) {
    while (!isCancelled()) {
        const bool waited = co_await wait(clock, kCleanupInterval);
        if (!waited) {
            break;
        }
        auto self = weak.lock();
        if (!self) {
            break;
        }
        co_await self->runCleanupPass();
    }
}

// ---- Activity and the inactivity monitor ------------------------------------------------------------------

Task<void> ProjectService::markUploadActivity() {
    co_await hop(executor_);
    // Stamped first, because the monitor and the timer that may be started below both measure
    // their idle time from it.
    lastActivityTime_ = now();
    if (!isInactivityMonitorRunning_) {
        startInactivityMonitor();
    }
    if (!periodicTimer_.valid()) {
        startPeriodicTimer();
    }
}

void ProjectService::startInactivityMonitor() {
    inactivityCheckTask_.cancel();
    // Set before the loop has run at all, so a further markUploadActivity does not start a second
    // monitor.
    isInactivityMonitorRunning_ = true;
    inactivityCheckTask_ = spawn(taskExecutor(), inactivityMonitorLoop(weak_from_this(), clock_));
}

Task<void> ProjectService::inactivityMonitorLoop(std::weak_ptr<ProjectService> weak, Clock* clock) {
    // Like the job, the monitor holds the engine only while it checks.
    bool waitCancelled = false;
    // There are three ways out. A cancelled wait needs inactivityMonitorStopped to clear the
    // running flag; an engine that is gone has no flag left to clear; and when inactivityCheck
    // cancels this task, it has already cleared the flag itself.
    while (!isCancelled()) {
        const bool waited = co_await wait(clock, kInactivityCheckInterval);
        if (!waited) {
            waitCancelled = true;
            break;
        }
        auto self = weak.lock();
        if (!self) {
            break;
        }
        co_await self->inactivityCheck();
    }
    if (waitCancelled) {
        if (auto self = weak.lock()) {
            co_await self->inactivityMonitorStopped();
        }
    }
}

Task<void> ProjectService::inactivityMonitorStopped() {
    co_await hop(executor_);
    isInactivityMonitorRunning_ = false;
}

Task<void> ProjectService::inactivityCheck() {
    co_await hop(executor_);
    // The same limit as in periodicTick: a quiet time equal to it keeps the job, only a longer one
    // stops it.
    if (now().timeIntervalSince(lastActivityTime_) <= kInactivityLimit) {
        co_return;
    }
    logger_.debug("[ProjectService] No upload activity for 10 minutes, stopping background processing");
    // Cancelled while the handle is still at hand. Emptying the slot then makes
    // backgroundJobRunning answer false at once, even if the old job is still winding down, so new
    // work can start a new job.
    backgroundJob_.cancel();
    backgroundJob_ = {};
    isInactivityMonitorRunning_ = false;
    inactivityCheckTask_.cancel(); // this very task: its next check of cancellation ends it
    inactivityCheckTask_ = {};
}

// ---- Background job ---------------------------------------------------------------------------------------

bool ProjectService::backgroundJobRunning() const {
    // Both tests are needed: an empty slot has no job to ask, and a job that ended without
    // reaching finishBackgroundProcessing would still fill the slot.
    return backgroundJob_.valid() && !backgroundJob_.isDone();
}

Task<void> ProjectService::startBackgroundProcessing() {
    co_await hop(executor_);
    // No await lies between the test and the spawn, so two callers on the engine cannot both find
    // the slot free and start a job each.
    if (!backgroundJobRunning()) {
        startBackgroundJob();
    }
}

void ProjectService::startBackgroundJob() {
    // The id tells a job whether the slot is still its own. If job 4 is cancelled and job 5 takes
    // over, the end of job 4 compares 4 with 5 and leaves the slot alone.
    const auto id = ++backgroundJobId_;
    backgroundJob_ = spawn(taskExecutor(), backgroundJobLoop(weak_from_this(), id));
}

Task<void> ProjectService::backgroundJobLoop(std::weak_ptr<ProjectService> weak, std::uint64_t jobId) {
    // The job holds the engine during a pass and lets go of it between passes, so that an engine that is gone
    // (at teardown) ends its job at the next step.
    Clock* clock = nullptr;
    if (auto self = weak.lock()) {
        clock = self->clock_;
    } else {
        co_return;
    }
    while (true) {
        auto self = weak.lock();
        if (!self) {
            co_return;
        }
        try {
            co_await self->runProcessingPass();
        } catch (const CancellationError&) {
            // Leaves the loop rather than the coroutine, so that a cancelled job still goes
            // through finishBackgroundProcessing.
            break;
        }
        // Whether anything is ready needs one row, not the whole ready set.
        const auto left = co_await self->sqliteService_->fetchUploadsLeft(1);
        if (isCancelled() || left.none()) {
            break;
        }
        self.reset();
        // Parts can stay ready while a pass cannot send them, for example without a token or a
        // network; the pause keeps the loop from spinning through such passes.
        const bool waited = co_await wait(clock, kBackgroundPassPause);
        if (!waited) {
            break;
        }
    }
    auto self = weak.lock();
    if (!self) {
        co_return;
    }
    // The end runs apart from the job's own cancellation, so that its fetches report what is really left.
    co_await spawn(self->executor_, self->finishBackgroundProcessing(jobId)).value();
}

Task<void> ProjectService::finishBackgroundProcessing() {
    co_await finishBackgroundProcessing(backgroundJobId_);
}

Task<void> ProjectService::finishBackgroundProcessing(std::uint64_t jobId) {
    co_await hop(executor_);
    // A job cancelled by the inactivity monitor may end after a newer job took the slot; that one stays.
    if (jobId == backgroundJobId_) {
        backgroundJob_ = {};
    }
    // The loop's own check reads one row; here all rows are counted because the numbers go into
    // the warning.
    const auto left = co_await sqliteService_->fetchUploadsLeft(SQLiteService::kAllRows);
    onStrand_.check();
    if (left.none()) {
        co_return;
    }
    logger_.warning("[ProjectService] STATE WARNING: Cleanup called but still have " +
                    std::to_string(left.ready) + " pending, " + std::to_string(left.uploading) +
                    " uploading");
}

// ---- Processing pass --------------------------------------------------------------------------------------

Task<bool> ProjectService::hasValidToken() {
    // The token state is read on the main thread; the hop back afterwards lets the caller go on
    // using engine state.
    co_await onMain();
    const bool valid = APIService::TokenState::shared().validToken.get();
    co_await hop(executor_);
    co_return valid;
}

// One pass: the gates come first, then either the parts of the recording under way or, when idle,
// the repairs, the id assignment and a batch from the whole queue. A gate that is shut just
// returns, and the parts wait for a later pass.
Task<void> ProjectService::runProcessingPass() {
    co_await hop(executor_);
    // A batch is the first free-slot count of the ready parts once those still in flight are dropped, so the
    // oldest (largest limit + in-flight count) ready parts always hold it; the rest need not be read.
    const auto batchWindow = [this] {
        // With 3 uploads in flight the window is kMaxUploadsIdle + 3, so even if all three are
        // among the rows read, kMaxUploadsIdle candidates remain after dispatchBatch drops them.
        const auto inFlight = uploadsInFlight_->withLock([](const auto& set) { return set.size(); });
        return kMaxUploadsIdle + static_cast<std::int64_t>(inFlight);
    };
    // dispatchBatch sends nothing once the counter reaches the limit, so a counter that disagrees
    // with the queue is looked at first, even in a pass that stops at a gate below.
    co_await resetDesyncedUploadCounter();
    const bool validToken = co_await hasValidToken();
    if (!validToken) {
        co_return;
    }
    if (!APIService::currentUserId()) {
        co_return;
    }
    if (!networkMonitor_->hasUsableInterface()) {
        co_return;
    }
    if (const auto* recording = recordingState_.recordingValues()) {
        if (!recording->uuid) {
            co_return;
        }
        // Copied, because the pointer leads into recordingState_, which may change while the
        // coroutine is suspended.
        const std::string uuid = *recording->uuid;
        // scanPart skips parts whose upload has no backend id, so this pass only obtains the id
        // and leaves the sending to a later one.
        if (!recording->recordingId) {
            co_await assignCurrentRecordingId(uuid);
            co_return;
        }
        auto ready = co_await sqliteService_->fetchFirstPendingUploads(uuid, batchWindow());
        if (!ready.empty()) {
            co_await dispatchBatch(std::move(ready));
        }
        co_return;
    }
    // The repairs run before the fetch, so the batch is read from a corrected queue. The recording
    // ids are assigned before it too, since scanPart passes over a part whose upload has none.
    co_await recoverStuckUploads();
    co_await markMissingFilesRemoved();
    co_await assignRecordingId();
    co_await handleUnassignedParts();
    auto ready = co_await sqliteService_->fetchFirstPendingUploads(batchWindow());
    onStrand_.check();
    if (!ready.empty()) {
        co_await dispatchBatch(std::move(ready));
        co_return;
    }
    // Reached only when no part is ready; a batch that was found ends the pass above, even if
    // dispatchBatch had no free slot for it.
    co_await createMissingFinalJsons();
    onStrand_.check();
    if (uploadTracker().activeUploads() == 0 && urlSession_) {
        auto session = urlSession_;
        co_await session->flush();
    }
}

Task<void> ProjectService::dispatchBatch(std::vector<UploadPart> parts) {
    co_await hop(executor_);
    const auto active = uploadTracker().activeUploads();
    const auto limit = recordingState_.isIdle() ? kMaxUploadsIdle : kMaxUploadsWhileRecording;
    if (active >= limit) {
        co_return;
    }
    // Parts whose upload is still running are not offered again: they would only take a free slot.
    std::erase_if(parts, [&](const UploadPart& part) {
        return isUploadInFlight(PathConverter::normalizedPath(part.filepath));
    });
    // The early return guarantees active < limit, so the cast sees a positive number: a limit of 4
    // with 1 active gives 3. A negative difference would turn into a huge unsigned value and the
    // batch would not be cut.
    const auto free = static_cast<std::size_t>(limit - active);
    if (parts.size() > free) {
        parts.resize(free);
    }
    if (parts.empty()) {
        co_return;
    }
    co_await processPendingUploads(std::move(parts));
    // The batch call returns once its uploads are started, not finished, so the activity time
    // marks the dispatch.
    co_await markUploadActivity();
}

} // namespace qv
