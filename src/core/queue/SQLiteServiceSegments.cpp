// Part registration, the segment cache and start-time repair.

#include "core/model/PathConverter.h"
#include "core/queue/QueueStatements.h"
#include "core/queue/SQLiteService.h"
#include "core/queue/SQLiteServiceSupport.h"
#include "platform/async/RunBlocking.h"
#include "platform/async/Spawn.h"

#include <algorithm>
#include <unordered_map>

namespace qv {

using queue_detail::Failure;

namespace {

// The parts of every recording that still has a part pending or uploading (one read, one consistent state).
std::vector<UploadPart> readActiveParts(db::Connection& c) {
    // Parts already uploaded are included as long as their recording is active, because the start
    // of a later segment depends on the segments before it.
    return c.fetchAll(QueueSql::kPartsOfActiveRecordings, UploadPart::Decoder{},
                      rawValue(UploadPartStatus::pending), rawValue(UploadPartStatus::uploading));
}

// Parts grouped by cache key, each group sorted by sequence (stable: equal sequences keep their fetch order).
std::unordered_map<std::string, std::vector<const UploadPart*>>
groupByTrack(const std::vector<UploadPart>& parts) {
    // The groups point into the caller's vector, which must outlive them and must not grow or be
    // reordered meanwhile.
    std::unordered_map<std::string, std::vector<const UploadPart*>> groups;
    for (const auto& part : parts) {
        groups[segmentCacheKey(part.uuid, part.type)].push_back(&part);
    }
    // buildSegmentCache relies on this order: it works out a missing start from the segments it
    // has already entered.
    for (auto& [key, group] : groups) {
        std::stable_sort(group.begin(), group.end(),
                         [](const UploadPart* a, const UploadPart* b) { return a->sequence < b->sequence; });
    }
    return groups;
}

} // namespace

// Empty only when the track has no entry at all. A cached track gives a value even for a sequence
// it does not hold yet, which is the normal case when the next segment is added.
std::optional<double> SQLiteService::cachedStartTime(const std::string& key, std::int64_t sequence) const {
    std::lock_guard lock(cacheLock_);
    auto it = segmentCache_.find(key);
    if (it == segmentCache_.end()) {
        return std::nullopt;
    }
    return segmentStartTime(it->second, sequence);
}

// Returns a copy, so the caller can walk through it without holding the lock.
SQLiteService::SegmentCache SQLiteService::segmentCacheSnapshot() const {
    std::lock_guard lock(cacheLock_);
    return segmentCache_;
}

// Settles the start time, inserts the row, and only then updates the cache and publishes the new
// counters. A failure in the first two steps returns early, so the cache never gains a segment
// whose insert failed. A failed counter read does not undo the add: the outcome is still queued.
Task<SQLiteService::AddUploadPartOutcome> SQLiteService::addUploadPart(std::string filepath, std::string uuid,
                                                                       std::optional<double> duration,
                                                                       std::int64_t sequence,
                                                                       std::string type, QueueNotice notice,
                                                                       UploadPartStatus status) {
    const std::string key = segmentCacheKey(uuid, type);
    std::optional<double> startTime = cachedStartTime(key, sequence);
    std::exception_ptr error;
    AddedPart added;

    // For sequences 0 and 1 of an uncached track the start is taken as zero without reading the
    // database.
    if (!startTime && sequence < 2) {
        startTime = 0.0;
    } else if (!startTime) {
        // The track is not cached: compute the start from its rows by the same rule, and cache the rows.
        std::vector<UploadPart> rows;
        try {
            auto read = db_->dbPool().readAsync([uuid, type](db::Connection& c) {
                return c.fetchAll(QueueSql::kTrackParts, UploadPart::Decoder{}, uuid, type);
            });
            rows = co_await std::move(read);
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) {
            TrackTimings stored;
            for (const auto& row : rows) {
                stored[row.sequence] = SegmentTiming{row.startTime.value_or(0.0), row.duration.value_or(0.0)};
            }
            startTime = segmentStartTime(stored, sequence);
            {
                std::lock_guard lock(cacheLock_);
                // Merged into the entry rather than replacing it: another add for this track may
                // have cached its segment while the read was awaited, and that timing must
                // survive.
                auto& entry = segmentCache_[key];
                for (const auto& [rowSequence, timing] : stored) {
                    entry[rowSequence] = timing;
                }
            }
            logger_.warning("[SQLiteService] Cache miss for " + key + " seq " + std::to_string(sequence) +
                            ", calculated startTime " + formatSeconds(*startTime) +
                            " from DB, rebuilt cache with " + std::to_string(rows.size()) + " entries");
        }
    }

    // If the track's rows could not be read there is no start time, and the part is not inserted
    // without one.
    if (!error) {
        UploadPart part;
        // The lookups by path normalise their argument too, so the row must hold the same form.
        part.filepath = PathConverter::normalizedPath(filepath);
        part.status = rawValue(status);
        part.createdAt = now();
        part.failedUploads = 0;
        part.uuid = uuid;
        part.sequence = sequence;
        part.duration = duration;
        part.type = type;
        part.startTime = startTime;
        // The insert and the counter read behind it run as one job on the database's blocking executor: a
        // segment arrives every 2 s per track and its add is on the recorders' path, so it pays for one
        // round trip to that executor rather than two.
        try {
            // The last point at which cancellation prevents the insert; the job itself does not
            // check for it.
            checkCancelled();
            // The part is captured by value because the job runs on the blocking executor, apart
            // from this coroutine.
            auto job = [this, part] {
                AddedPart result;
                db_->dbPool().write([&part](db::Connection& c) { part.insert(c); });
                // Taken after the write and before the read, so the snapshot is never older than
                // its ticket and includes this insert.
                result.ticket = uploadStatusApplyGate_.issueTicket();
                // Has its own handler because the row is already stored: an error here concerns
                // the counters only and must not be reported as a failed add.
                try {
                    result.snapshot =
                        db_->dbPool().read([](db::Connection& c) { return readUploadStatusSnapshot(c); });
                } catch (...) {
                    result.readError = std::current_exception();
                }
                return result;
            };
            added = co_await runBlocking(db_->dbPool().blockingExecutor(), std::move(job));
            // A cancellation that arrives during the job leaves the insert standing and only marks
            // the counters as unread.
            if (!added.readError && isCancelled()) {
                added.readError = std::make_exception_ptr(CancellationError()); // as a cancelled read
            }
        } catch (...) {
            error = std::current_exception();
        }
    }

    if (error) {
        const Failure failure = Failure::of(error);
        logger_.error("Failed to add upload part: " + failure.localized);
        // A uniqueness violation means the queue already holds this part, which the caller can
        // tell apart from a real failure.
        co_return failure.uniqueViolation ? AddUploadPartOutcome::alreadyQueued
                                          : AddUploadPartOutcome::failed;
    }

    {
        std::lock_guard lock(cacheLock_);
        // The start time is always set here: it came from the cache, was zero, or was computed
        // from the rows, and the error path has returned. A missing duration is cached as 0.
        segmentCache_[key][sequence] = SegmentTiming{*startTime, duration.value_or(0.0)};
    }
    publishSnapshot(added.ticket, added.snapshot, added.readError);
    if (notice == QueueNotice::now) {
        co_await postQueueChanged();
    }
    co_return AddUploadPartOutcome::queued;
}

// Replaces the whole cache and returns the number of tracks in it. Clearing and refilling happen
// under one lock, so a concurrent reader sees the old cache or the new one, never a partial one.
std::size_t SQLiteService::buildSegmentCache(const std::vector<UploadPart>& parts,
                                             bool updateMissingStartTimes) {
    const auto groups = groupByTrack(parts);
    std::vector<std::pair<UploadPart, double>> missing;
    std::size_t keys = 0;
    {
        std::lock_guard lock(cacheLock_);
        segmentCache_.clear();
        for (const auto& [key, group] : groups) {
            auto& entry = segmentCache_[key];
            for (const UploadPart* part : group) {
                double start = 0.0;
                if (part->startTime) {
                    start = *part->startTime;
                } else {
                    // The entry holds just the segments up to this point, as the group is sorted.
                    // With sequences 1, 2 and 3, a missing start for 3 is worked out from the
                    // timings of 1 and 2.
                    start = segmentStartTime(entry, part->sequence);
                    if (updateMissingStartTimes) {
                        // The part is copied because the write below runs in a detached task that
                        // may outlive the caller's vector.
                        missing.emplace_back(*part, start);
                    }
                }
                entry[part->sequence] = SegmentTiming{start, part->duration.value_or(0.0)};
            }
        }
        keys = segmentCache_.size();
    }
    for (auto& [part, start] : missing) {
        // The task holds only a weak reference, so a pending write does not keep the service
        // alive. If the service is gone, the start stays missing in the row and is worked out
        // again by a later load.
        detach(background(), [weak = weak_from_this(), part = std::move(part), start]() -> Task<void> {
            if (auto self = weak.lock()) {
                co_await self->updatePartStartTime(part, start);
            }
        });
    }
    return keys;
}

// Fills the cache from the active recordings. An ordinary read failure is logged and leaves the
// existing cache as it was; a cancelled read is repeated in a separate task.
Task<void> SQLiteService::loadSegmentCache() {
    std::vector<UploadPart> parts;
    std::exception_ptr error;
    try {
        parts = co_await db_->dbPool().readAsync(readActiveParts);
    } catch (...) {
        // Only stored here, because C++ does not allow co_await inside a handler and the retry has
        // to be awaited.
        error = std::current_exception();
    }
    if (error) {
        const Failure failure = Failure::of(error);
        if (!failure.cancelled) {
            logger_.error("[SQLiteService] Failed to load segment cache: " + failure.localized);
            co_return;
        }
        // A half-loaded cache would send wrong start times: finish the load in a task the caller's
        // cancellation cannot reach, and wait for it.
        logger_.warning(
            "[SQLiteService] Segment cache load cancelled \u2014 retrying in non-cancellable context");
        auto retry = spawn(background(), [weak = weak_from_this()]() -> Task<void> {
            if (auto self = weak.lock()) {
                co_await self->retryLoadSegmentCache();
            }
        });
        co_await retry.value();
        co_return;
    }
    // Start times that were missing are also written back to their rows, in background tasks this
    // method does not wait for.
    const std::size_t keys = buildSegmentCache(parts, true);
    logger_.debug("[SQLiteService] Loaded " + std::to_string(parts.size()) + " active segments into cache (" +
                  std::to_string(keys) + " recordings)");
}

// Makes one further attempt and does not retry again. Missing start times are worked out for the
// cache only and not written back, unlike in loadSegmentCache.
Task<void> SQLiteService::retryLoadSegmentCache() {
    std::vector<UploadPart> parts;
    std::exception_ptr error;
    try {
        parts = co_await db_->dbPool().readAsync(readActiveParts);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        logger_.error("[SQLiteService] Failed to load segment cache on retry: " +
                      Failure::of(error).localized);
        co_return;
    }
    buildSegmentCache(parts, false);
    logger_.debug("[SQLiteService] Segment cache loaded on retry: " + std::to_string(parts.size()) +
                  " parts");
}

Task<void> SQLiteService::updatePartStartTime(UploadPart part, double startTime) {
    std::exception_ptr error;
    try {
        // Only the start time is written: the rest of the row may have moved on since the part was read (the
        // upload engine changes statuses concurrently), and writing back the old values would undo that.
        auto write = db_->dbPool().writeAsync([id = part.id, startTime](db::Connection& c) {
            c.execute(QueueSql::kSetPartStartTime, startTime, id);
        });
        co_await std::move(write);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        logger_.error("[SQLiteService] Failed to update part start time: " + Failure::of(error).localized);
        co_return;
    }
    logger_.debug("[SQLiteService] Updated start time for part " + part.filepath + " to " +
                  formatSeconds(startTime));
}

// Recomputes every part's start from the durations, writes those that differ, and then reloads the
// cache so that it matches the rows.
Task<void> SQLiteService::repairStartTimes() {
    logger_.debug("[SQLiteService] Repairing start times for all parts");
    std::vector<UploadPart> parts;
    std::exception_ptr error;
    try {
        auto read = db_->dbPool().readAsync(
            [](db::Connection& c) { return c.fetchAll(QueueSql::kAllParts, UploadPart::Decoder{}); });
        parts = co_await std::move(read);
    } catch (...) {
        error = std::current_exception();
    }

    if (!error) {
        for (const auto& [key, group] : groupByTrack(parts)) {
            TrackTimings stored;
            for (const UploadPart* part : group) {
                // The stored starts are left out on purpose, since they are what is being checked.
                // All the track's durations are entered before the first start is computed.
                stored[part->sequence] = SegmentTiming{0.0, part->duration.value_or(0.0)};
            }
            for (const UploadPart* part : group) {
                const double expected = segmentStartTime(stored, part->sequence);
                // An exact comparison suffices: the same durations put through the same
                // calculation give the same value, so a second run writes nothing. A missing start
                // is always written.
                if (part->startTime && *part->startTime == expected) {
                    continue;
                }
                try {
                    // Each correction is a write of its own, so those made before a failure
                    // remain.
                    auto write = db_->dbPool().writeAsync([id = part->id, expected](db::Connection& c) {
                        c.execute(QueueSql::kSetPartStartTime, expected, id);
                    });
                    co_await std::move(write);
                } catch (...) {
                    error = std::current_exception();
                }
                if (error) {
                    // Leaves this track only; the check after the loop ends the walk over the
                    // others.
                    break;
                }
                logger_.debug("[SQLiteService] Repaired start time for " + part->filepath + ": " +
                              formatSeconds(part->startTime.value_or(-1.0)) + " -> " +
                              formatSeconds(expected));
            }
            if (error) {
                break;
            }
        }
    }
    if (error) {
        logger_.error("[SQLiteService] Failed to repair start times: " + Failure::of(error).localized);
        // Returns without reloading, so the cache keeps its earlier contents.
        co_return;
    }
    co_await loadSegmentCache();
    logger_.debug("[SQLiteService] Start time repair completed");
}

// Drops the recording's tracks from memory only; its rows stay. The dash in the prefix matters:
// for the uuid "ab" it matches "ab-screen" but not "abc-screen".
void SQLiteService::removeFromSegmentCache(const std::string& uuid) {
    {
        std::lock_guard lock(cacheLock_);
        const std::string prefix = uuid + "-";
        std::erase_if(segmentCache_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
    }
    logger_.debug("[SQLiteService] Removed " + uuid + " from segment cache");
}

} // namespace qv
