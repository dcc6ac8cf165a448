// The backend recording of each take: created early from the running take (one attempt), otherwise by the
// assignment passes from the queue with retry and backoff. Every road takes the uuid's in-flight mark first
// and re-reads the queue row under it, so one recording never gets a second backend recording.

#include "core/api/APIService.h"
#include "core/foundation/FileSystemService.h"
#include "core/model/PathConverter.h"
#include "core/model/ProjectJson.h"
#include "core/model/ProjectState.h"
#include "core/queue/SQLiteService.h"
#include "core/upload/CreateRecordingRetryTracker.h"
#include "core/upload/ProjectService.h"
#include "core/upload/RecordingPaths.h"
#include "core/upload/UploadUUIDTracker.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Hop.h"

#include <algorithm>
#include <set>

namespace qv {

namespace fs = std::filesystem;

namespace {

// The in-flight mark of one uuid, held from its insertion to the end of the attempt and released on every
// exit (also when the attempt ends by an exception or a cancellation).
class InFlightMark {
public:
    explicit InFlightMark(std::shared_ptr<UploadUUIDTracker> tracker) : tracker_(std::move(tracker)) {}
    InFlightMark(const InFlightMark&) = delete;
    InFlightMark& operator=(const InFlightMark&) = delete;
    ~InFlightMark() { release(); }

    /// False when another attempt holds the uuid.
    bool take(const std::string& uuid) {
        // A mark object holds at most one uuid, so taking a new one gives up the old one first,
        // even when the new one then turns out to be held elsewhere.
        release();
        // On a refused insertion uuid_ stays empty. That keeps the destructor from removing a mark
        // that belongs to the other attempt.
        if (!tracker_->insert(uuid)) {
            return false;
        }
        uuid_ = uuid;
        return true;
    }
    bool holds(const std::string& uuid) const { return uuid_ == uuid; }
    // Clearing uuid_ makes a second release a no-op. Without it, the destructor running after an
    // explicit release could remove a mark that another attempt has taken in between.
    void release() {
        if (uuid_) {
            tracker_->remove(*uuid_);
            uuid_.reset();
        }
    }

private:
    std::shared_ptr<UploadUUIDTracker> tracker_;
    std::optional<std::string> uuid_;
};

// The backend recording a package's description names for the uuid (its id, and its share id when known):
// the take was created at the backend before its queue row was lost, and its link may be out already.
struct DescribedRecording {
    std::string id;
    std::optional<std::string> shareId;
};

// Gives nothing when the text does not decode, describes another uuid, or carries no recording id
// or an empty one. The uuid comparison matters because the text comes from a folder found through
// a part's path, so it may belong to a different take.
std::optional<DescribedRecording> describedRecording(const std::string& text, const std::string& uuid) {
    ProjectJson description;
    try {
        description = qv::decodeProjectJson(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (description.uuid != uuid || !description.recordingId || description.recordingId->empty()) {
        return std::nullopt;
    }
    // An empty share id counts as unknown, so callers have to handle only one form of "no share
    // id".
    if (description.shareId && description.shareId->empty()) {
        description.shareId.reset();
    }
    return DescribedRecording{*description.recordingId, description.shareId};
}

} // namespace

// The queue road: with early false, the attempt respects the retry limit and backoff, and its
// failures are counted. There is no live state to update.
Task<void> ProjectService::createRecording(ProjectJson projectJson) {
    co_await createRecordingImpl(std::move(projectJson), nullptr, false);
}

Task<void> ProjectService::createRecording(std::shared_ptr<ProjectState> state) {
    co_await hop(executor_);
    ProjectJson projectJson = state->makeProjectJson();
    co_await createRecordingWithJson(std::move(projectJson), std::move(state));
}

// The early road: with early true, the retry tracker is neither asked nor updated, so a failure
// here does not use up one of the attempts the queue road has.
Task<void> ProjectService::createRecordingWithJson(ProjectJson projectJson,
                                                   std::shared_ptr<ProjectState> state) {
    co_await createRecordingImpl(std::move(projectJson), std::move(state), true);
}

Task<void> ProjectService::markRecordingPartsFailedLogged(std::string uuid) {
    co_await hop(executor_);
    const auto marking = co_await attempt(sqliteService_->markRecordingPartsFailed(uuid));
    if (marking.failure) {
        logger_.error("[ProjectService] Failed to mark parts as failed: " + *marking.failure);
    }
}

// Runs one creation attempt in a fixed order: mark, repair, queue row, retry limits, workspace,
// package, queue write, backend call. Each step before the backend call can end the attempt, and
// the mark is then released by its destructor. A failed creation is recorded and not thrown, so a
// pass over several rows goes on to the next one.
Task<void> ProjectService::createRecordingImpl(ProjectJson given, std::shared_ptr<ProjectState> state,
                                               bool early) {
    co_await hop(executor_);
    const std::string name = early ? "createRecordingWithJson" : "createRecording";
    logger_.log("[ProjectService] attempting " + name);

    // The mark comes first: a second offer of the same recording (the early road and consecutive assignment
    // passes) must not read or rewrite anything while an attempt is under way.
    InFlightMark mark(tracker_);
    if (given.uuid && !mark.take(*given.uuid)) {
        co_return;
    }

    const std::optional<ProjectJson> usable = co_await validateOrRepairProjectJson(given);
    onStrand_.check();
    if (!usable) {
        co_await rejectInvalidProjectJson(given.uuid, name);
        co_return;
    }
    // A description can pass validation without a uuid, and the repair step hands it back as it
    // is. Nothing can be marked or queued for it, so the attempt ends silently.
    if (!usable->uuid) {
        co_return;
    }
    const std::string uuid = *usable->uuid;
    // The mark normally covers this uuid already, from the description as given. A second take()
    // on a held uuid would release it first and open a gap for another attempt, hence the holds()
    // test.
    if (!mark.holds(uuid) && !mark.take(uuid)) {
        co_return;
    }

    // This has to run under the mark: an attempt that ended just before may have written the
    // recording id, and only a fresh read of the row shows it.
    if (co_await settledByQueueRow(uuid, name, state, early)) {
        co_return;
    }
    if (!early && !co_await creationAttemptAllowed(uuid)) {
        co_return;
    }

    const ProjectJson working = co_await withKnownWorkspace(*usable);
    std::optional<Recording> created;
    std::optional<std::string> failure;
    try {
        const std::string text = encodeProjectJson(working);
        // A description without a package name skips the folder check. When the check says no, the
        // attempt ends without counting as a failure.
        if (working.packageName && !co_await packageStillThere(*working.packageName, uuid, name)) {
            co_return;
        }
        // The queue gets exactly the description the backend is about to be sent, with any dropped
        // workspace already gone. An error from this write is handled like a failed backend call:
        // it lands in the same handler and counts as a failed attempt on the queue road.
        co_await sqliteService_->addUpload(uuid, text);
        created = co_await apiService_->createRecording(working);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        failure = describeError(error);
    }
    onStrand_.check();

    // The mark is still held while the new id is stored. Released earlier, it would let another
    // attempt read a row without a recording id and create a second backend recording.
    if (created) {
        co_await adoptCreatedRecording(uuid, created->recordingDetails.id, created->recordingDetails.shareId,
                                       std::move(state), early);
        co_return;
    }
    mark.release();
    co_await recordCreationFailure(uuid, std::move(failure), early);
}

// Reached when the description could be neither validated nor repaired, on both roads. With a
// uuid, the recording's parts are marked as failed; without one there is nothing to look up and
// only the log line remains. A failure of the marking itself is logged and goes no further.
Task<void> ProjectService::rejectInvalidProjectJson(std::optional<std::string> uuid, std::string name) {
    logger_.log("[ProjectService] " + name + " invalid ProjectJSON.");
    if (uuid) {
        const auto cleanup = co_await attempt(sqliteService_->markRecordingPartsFailed(*uuid));
        onStrand_.check();
        if (cleanup.failure) {
            logger_.log("[ProjectService] " + name + " invalid ProjectJSON, failed to cleanup.");
        }
    }
}

// True means the caller must stop, which covers two cases: the recording already exists, or the
// row could not be read. False means that no row exists or that its recording id is missing or
// empty, so creation may go on.
Task<bool> ProjectService::settledByQueueRow(std::string uuid, std::string name,
                                             std::shared_ptr<ProjectState> state, bool early) {
    // Under the mark, the queue row tells whether an earlier attempt already created the recording.
    const auto fetched = co_await attempt(sqliteService_->fetchUpload(uuid));
    onStrand_.check();
    if (fetched.failure) {
        // Not knowing whether the recording exists, nothing is created; the next pass asks again.
        logger_.error("[ProjectService] " + name + " " + uuid +
                      " cannot read its queue row: " + *fetched.failure);
        co_return true;
    }
    const std::optional<Upload>& row = *fetched.value;
    if (!row || !row->recordingId || row->recordingId->empty()) {
        co_return false;
    }
    const std::string recordingId = *row->recordingId;
    logger_.log("[ProjectService] " + name + " " + uuid + " already has recording " + recordingId +
                ", not creating another");
    // The running take is updated only when it is this uuid and shows a different id, which spares
    // a needless state change when both already agree.
    if (const auto* recording = recordingState_.recordingValues();
        recording && recording->uuid == uuid && recording->recordingId != recordingId) {
        co_await setRecording(true, uuid, recordingId);
    }
    if (early && state) {
        state->setRecording(recordingId, row->shareId);
    }
    if (!early) {
        co_await createRecordingTracker_->reset(uuid);
    }
    co_return true;
}

// Answers whether the queue road may try now. At the limit the parts are marked as failed and the
// answer is no; during backoff the answer is also no, but the parts stay untouched for a later
// pass. With a limit of 3, for example, 3 recorded failures end it, while 2 only make it wait out
// the backoff.
Task<bool> ProjectService::creationAttemptAllowed(std::string uuid) {
    const std::int64_t failures = co_await createRecordingTracker_->failedAttempts(uuid);
    onStrand_.check();
    if (failures >= createRecordingTracker_->maxAttempts()) {
        logger_.error("[ProjectService] createRecording " + uuid +
                      " has permanently failed after max attempts");
        co_await markRecordingPartsFailedLogged(uuid);
        co_return false;
    }
    if (!co_await createRecordingTracker_->canAttempt(uuid)) {
        const std::int64_t attempt = co_await createRecordingTracker_->failedAttempts(uuid);
        const std::optional<Date> until = co_await createRecordingTracker_->backoffUntil(uuid);
        onStrand_.check();
        if (until) {
            logger_.log("[ProjectService] createRecording " + uuid + " backing off until " +
                        until->description() + ", attempt " + std::to_string(attempt));
        }
        co_return false;
    }
    onStrand_.check();
    co_return true;
}

Task<ProjectJson> ProjectService::withKnownWorkspace(ProjectJson working) {
    // A workspace the user no longer has is dropped; an unknown list keeps it.
    const auto workspaces = co_await attempt(apiService_->fetchQuorviaWorkspaces());
    onStrand_.check();
    if (workspaces.failure) {
        logger_.log("[ProjectService] failed to check workspaces " + *workspaces.failure);
        co_return working;
    }
    const auto& list = workspaces.value->Workspaces;
    // A description without a workspace id also counts as not known; it is logged as "nil" and the
    // reset changes nothing.
    const bool known =
        working.workspaceId && std::any_of(list.begin(), list.end(), [&](const Workspace& workspace) {
            return workspace.id == *working.workspaceId;
        });
    if (!known) {
        logger_.log("[ProjectService] workspace check: " + working.workspaceId.value_or("nil") +
                    ", invalid removing.");
        working.workspaceId.reset();
    }
    co_return working;
}

// False has two meanings for the queue. If the recordings folder itself cannot be determined,
// nothing is known about the package and the row stays. If the folder is known but the package is
// not in it, the recording is deleted from the queue.
Task<bool> ProjectService::packageStillThere(std::string packageName, std::string uuid, std::string name) {
    const std::string root = FileSystemService::recordingsFolderPath();
    if (root.empty()) {
        co_return false;
    }
    bool exists = false;
    // Only a plain folder name is joined to the root, so the lookup cannot leave the recordings
    // folder. A name such as "a/b" is not looked up at all; exists stays false and the recording
    // is dropped like one whose package is gone.
    if (RecordingPaths::isSinglePathComponent(packageName)) {
        const std::string path = PathConverter::normalizedPath((fs::path(root) / packageName).string());
        auto test = [path] {
            return fs::exists(fs::path(path));
        };
        exists = co_await performIO(std::move(test));
    } else {
        logger_.warning("[ProjectService] " + name + " " + uuid +
                        " names a package that is not a plain folder name: " + packageName);
    }
    onStrand_.check();
    if (!exists) {
        co_await sqliteService_->deleteRecording(uuid);
        co_return false;
    }
    co_return true;
}

// Brings a new backend recording to the places that need its id: the running take if it is the
// same uuid, the early road's state object, and the queue row. On the queue road the failure count
// is then cleared.
Task<void> ProjectService::adoptCreatedRecording(std::string uuid, std::string recordingId,
                                                 std::string shareId, std::shared_ptr<ProjectState> state,
                                                 bool early) {
    if (early) {
        logger_.log("[ProjectService] Recording created with share ID: " + shareId);
    }
    if (const auto* recording = recordingState_.recordingValues(); recording && recording->uuid == uuid) {
        co_await setRecording(true, uuid, recordingId);
        onStrand_.check();
    }
    if (early) {
        if (state) {
            state->setRecording(recordingId, shareId);
        }
    } else {
        logger_.log("[ProjectService] Recording created with share ID: " + shareId);
    }
    co_await sqliteService_->setRecordingDetails(uuid, recordingId, shareId);
    if (!early) {
        co_await createRecordingTracker_->reset(uuid);
    }
}

Task<void> ProjectService::recordCreationFailure(std::string uuid, std::optional<std::string> failure,
                                                 bool early) {
    if (early) {
        logger_.error("[ProjectService] createRecordingWithJson: " + failure.value_or("unknown error"));
        co_return;
    }
    logger_.error("[ProjectService] createRecording " + failure.value_or("unknown error"));
    // The failure is recorded before the count and the backoff time are read, so both already
    // include this attempt.
    co_await createRecordingTracker_->recordFailure(uuid);
    const std::int64_t count = co_await createRecordingTracker_->failedAttempts(uuid);
    const std::optional<Date> until = co_await createRecordingTracker_->backoffUntil(uuid);
    onStrand_.check();
    // With a limit of 3, the third failure marks the parts as failed and clears the tracker, so
    // the count does not outlast the recording it gave up on. The first and second only log the
    // time of the next try.
    if (count >= createRecordingTracker_->maxAttempts()) {
        logger_.error("[ProjectService] createRecording " + uuid + " permanently failed after " +
                      std::to_string(count) + " attempts");
        co_await markRecordingPartsFailedLogged(uuid);
        co_await createRecordingTracker_->reset(uuid);
        co_return;
    }
    if (until) {
        logger_.log("[ProjectService] createRecording " + uuid + " will retry after backoff (attempt " +
                    std::to_string(count) + "/10), backoff until " + until->description());
    }
}

// ---- Recording id assignment
// ----------------------------------------------------------------------------------------

Task<void> ProjectService::assignCurrentRecordingId(std::string uuid) {
    co_await hop(executor_);
    const std::vector<Upload> rows = co_await sqliteService_->fetchUnassignedUploads(uuid);
    onStrand_.check();
    if (rows.empty()) {
        co_return;
    }
    logger_.log("[ProjectService] assignRecordingId: Checking assign: " + std::to_string(rows.size()));
    for (const auto& row : rows) {
        // Rows without pending parts are skipped here, whereas assignRecordingId offers every
        // unassigned row it fetched.
        const auto pending = co_await sqliteService_->fetchUploadParts(row.uuid, UploadPartStatus::pending);
        onStrand_.check();
        if (pending.empty()) {
            logger_.log("[ProjectService] Skipping as no parts: " + row.uuid);
            continue;
        }
        co_await createRecordingForRow(row.uuid, row.projectJson, "assignCurrentRecordingId");
    }
}

Task<void> ProjectService::assignRecordingId() {
    co_await hop(executor_);
    const std::vector<Upload> rows = co_await sqliteService_->fetchUnassignedUploads();
    onStrand_.check();
    if (rows.empty()) {
        co_return;
    }
    logger_.log("[ProjectService] assignRecordingId: Processing " + std::to_string(rows.size()) + " uploads");
    // The rows are handled one after another, each creation finishing before the next starts.
    for (const auto& row : rows) {
        co_await createRecordingForRow(row.uuid, row.projectJson, "assignRecordingId");
    }
}

Task<void> ProjectService::createRecordingForRow(std::string uuid, std::string projectJsonText,
                                                 std::string caller) {
    co_await hop(executor_);
    ProjectJson projectJson = decodeProjectJson(projectJsonText);
    // Text that does not decode comes back as an empty description, so broken JSON and a missing
    // uuid both end here. The row's own uuid is used for the marking because the description has
    // none to offer.
    if (!projectJson.uuid) {
        logger_.error("[ProjectService] " + caller + ": Invalid JSON for " + uuid + " - marking as failed");
        co_await sqliteService_->markPartsAsFailed(uuid);
        co_return;
    }
    logger_.log("[ProjectService] " + caller + ": Attempting create " + *projectJson.uuid);
    co_await createRecording(std::move(projectJson));
    onStrand_.check();
}

// Gives queue rows back to pending parts that have lost theirs, using the package's project.json.
// It creates nothing at the backend: a restored row is either completed with the recording its
// description names or left without an id. It runs only while no take is in progress.
Task<void> ProjectService::handleUnassignedParts() {
    co_await hop(executor_);
    if (!recordingState_.isIdle()) {
        co_return;
    }
    // Only the parts of recordings without a row can need one; the others would be skipped below.
    const std::vector<UploadPart> pending = co_await sqliteService_->fetchPendingPartsWithoutRecording();
    onStrand_.check();
    if (pending.empty()) {
        co_return;
    }
    // Many parts of one take collapse into a single entry, so its row is looked up and its file
    // read once and not per part.
    std::set<PartIdentifier> identifiers;
    for (const auto& part : pending) {
        PartIdentifier identifier;
        identifier.uuid = part.uuid;
        // The package is the folder directly around the part file: ".../Take1/part3.mp4" gives
        // "Take1".
        identifier.package =
            fs::path(PathConverter::normalizedPath(part.filepath)).parent_path().filename().string();
        identifiers.insert(std::move(identifier));
    }
    // A take may have started while the parts were read: its parts are never touched here.
    std::optional<std::string> recordingUuid;
    if (const auto* recording = recordingState_.recordingValues()) {
        recordingUuid = recording->uuid;
    }

    for (const auto& identifier : identifiers) {
        if (recordingUuid && identifier.uuid == *recordingUuid) {
            continue;
        }
        const auto row = co_await attempt(sqliteService_->fetchUpload(identifier.uuid));
        onStrand_.check();
        // A queue error ends the whole pass, here and below. Entries not yet reached keep their
        // parts as they are.
        if (row.failure) {
            logger_.log("[ProjectService] handleUnassignedParts Error " + *row.failure);
            co_return;
        }
        // A row may have appeared since the parts were fetched, and it must not be overwritten
        // with the text from disk.
        if (*row.value) {
            continue;
        }
        const std::optional<std::string> text = co_await loadProjectState(identifier.package);
        onStrand_.check();
        if (text) {
            const auto adding = co_await attempt(sqliteService_->addUpload(identifier.uuid, *text));
            onStrand_.check();
            if (adding.failure) {
                logger_.log("[ProjectService] handleUnassignedParts Error " + *adding.failure);
                co_return;
            }
            logger_.log("[ProjectService] handleUnassignedParts added to DB " + identifier.uuid);
            // A recording the backend already has is adopted, not created again: its link fills, and its
            // parts are not sent a second time under a new one.
            if (const auto recording = describedRecording(*text, identifier.uuid)) {
                // With the id in the row, settledByQueueRow stops any later creation for this
                // uuid. The share id may be absent here.
                co_await sqliteService_->setRecordingDetails(identifier.uuid, recording->id,
                                                             recording->shareId);
                onStrand_.check();
                logger_.log("[ProjectService] handleUnassignedParts adopted recording " + recording->id +
                            " of " + identifier.uuid + " from its project.json");
            }
            continue;
        }
        logger_.warning("[ProjectService] handleUnassignedParts: Could not load project.json for " +
                        identifier.uuid + ", marking as failed");
        // Without a readable project.json there is no description to build a row from, so the
        // parts are marked as failed instead of staying pending and being picked up by each later
        // pass.
        const auto marking = co_await attempt(sqliteService_->markRecordingPartsFailed(identifier.uuid));
        onStrand_.check();
        if (marking.failure) {
            logger_.log("[ProjectService] handleUnassignedParts Error " + *marking.failure);
            co_return;
        }
    }
}

} // namespace qv
