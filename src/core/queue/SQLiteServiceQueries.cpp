// Segment, type and final-marker queries.

#include "core/model/PathConverter.h"
#include "core/queue/QueueStatements.h"
#include "core/queue/SQLiteService.h"
#include "core/queue/SQLiteServiceSupport.h"
#include "platform/base/DateText.h"

#include <algorithm>
#include <iterator>

namespace qv {

using queue_detail::FailureLog;
using queue_detail::readOr;

// The path is normalised before the lookup because addUploadPart stores it in that form; a raw
// spelling of the same file could miss its row. An empty optional is also the fallback value, so
// it can mean either that no such part is queued or that the read failed.
Task<std::optional<UploadPart>> SQLiteService::fetchUploadPart(std::string filepath) {
    auto query = readOr(
        &db_->dbPool(),
        [path = PathConverter::normalizedPath(filepath)](db::Connection& c) {
            return c.fetchOne(QueueSql::kPartByPath, UploadPart::Decoder{}, path);
        },
        std::optional<UploadPart>{}, logger_, FailureLog::errorLocalized,
        "[SQLiteService] Failed to fetch upload part with filepath: ");
    co_return co_await std::move(query);
}

// Runs the same statement that addUploadPart uses when a track is not cached, but with an empty
// list as the fallback. Here a failed read looks like a track without rows, while in addUploadPart
// it stops the add.
Task<std::vector<UploadPart>> SQLiteService::fetchTrackParts(std::string uuid, std::string type) {
    auto query = readOr(
        &db_->dbPool(),
        [uuid, type](db::Connection& c) {
            return c.fetchAll(QueueSql::kTrackParts, UploadPart::Decoder{}, uuid, type);
        },
        std::vector<UploadPart>{}, logger_, FailureLog::errorLocalized,
        "[SQLiteService] Failed to fetch uploads: ");
    co_return co_await std::move(query);
}

// The status is compared in its raw form, the form addUploadPart writes into the row. No recording
// is bound, so this spans the whole queue.
Task<std::vector<UploadPart>> SQLiteService::fetchUploads(UploadPartStatus status) {
    auto query = readOr(
        &db_->dbPool(),
        [status](db::Connection& c) {
            return c.fetchAll(QueueSql::kPartsWithStatus, UploadPart::Decoder{}, rawValue(status));
        },
        std::vector<UploadPart>{}, logger_, FailureLog::errorLocalized,
        "[SQLiteService] Failed to fetch uploads: ");
    co_return co_await std::move(query);
}

namespace {

// The missing-file check's read (SQLiteService::fetchPendingFiles), in one read transaction.
SQLiteService::PendingFiles readPendingFiles(db::Connection& c, const std::string& cutoff,
                                             const SQLiteService::PendingFilesRequest& request) {
    const auto pending = rawValue(UploadPartStatus::pending);
    SQLiteService::PendingFiles result;
    auto& parts = result.parts;
    // Columns: id, filepath, uuid and, when asked for, whether the part is due.
    const auto add = [&parts](const db::Statement& row, bool withDue) {
        // The reference from emplace_back holds only until the next part is added, which is enough
        // to set the flag below.
        auto& part = parts.emplace_back(
            SQLiteService::PendingFile{row.column<std::int64_t>(0), row.column<std::string>(1),
                                       row.column<std::optional<std::string>>(2)});
        // Without the flag, column 3 is not touched and the part keeps PendingFile's default for
        // due.
        if (withDue) {
            // A NULL in the column counts as not due.
            part.due = row.column<std::optional<std::int64_t>>(3).value_or(0) != 0;
        }
    };
    // Both positions come from the same read transaction as the parts below, so nothing can be
    // added between reading a position and reading the rows it covers. Each is 0 when the query
    // yields no value.
    const auto lastPart = c.fetchValue<std::int64_t>(QueueSql::kLastPartId).value_or(0);
    result.position.lastRequeue = c.fetchValue<std::int64_t>(QueueSql::kLastRequeue).value_or(0);

    // Sequence numbers are given out one after the other, so entries lost to the log's trimming show as
    // fewer entries than the distance from where the last read stopped.
    std::vector<std::int64_t> requeued;
    // The first read has no position to continue from. A log whose last number is lower than the
    // caller's cannot be continued either, so in both cases the log is not read and the full read
    // below takes over.
    if (request.since && result.position.lastRequeue >= request.since->lastRequeue) {
        requeued = c.fetchColumn<std::int64_t>(QueueSql::kRequeuedAfter, request.since->lastRequeue);
    }
    // Decides between a full read and a continuation. If the last read stopped at 10 and the log
    // now ends at 13, three entries must come back: three allow a continuation, two mean that one
    // was trimmed and force a full read. With the log still at 10, zero entries match a distance
    // of zero. The test for a missing position must stay first, as the later ones dereference it.
    result.complete = !request.since || result.position.lastRequeue < request.since->lastRequeue ||
                      static_cast<std::int64_t>(requeued.size()) !=
                          result.position.lastRequeue - request.since->lastRequeue;

    // A full read ignores the parts and recordings named in the request. The cutoff divides the
    // work between two statements, and only the second one's rows carry the due column.
    if (result.complete) {
        c.forEach(
            QueueSql::kPendingFilesAddedBy, [&](const db::Statement& row) { add(row, false); }, pending,
            cutoff);
        c.forEach(
            QueueSql::kPendingFilesAddedAfter, [&](const db::Statement& row) { add(row, true); }, pending,
            cutoff);
        // A full read takes the stored position as it is, even if it is lower than the one the
        // caller held.
        result.position.lastPart = lastPart;
    } else {
        // Dereferencing the position is sound in this branch, because a request without one makes
        // the result complete.
        c.forEach(
            QueueSql::kPendingFilesAfter, [&](const db::Statement& row) { add(row, true); }, cutoff,
            request.since->lastPart, pending);
        // The position never moves back while continuing: if the caller had reached 40 and the
        // table now reports 37, it stays at 40.
        result.position.lastPart = std::max(lastPart, request.since->lastPart);
        // The caller's own ids may join the list only now, as the completeness test above counts
        // the log entries alone. An id may then appear twice; the duplicates are dropped after the
        // sort.
        requeued.insert(requeued.end(), request.parts.begin(), request.parts.end());
        for (const auto id : requeued) {
            c.forEach(
                QueueSql::kPendingFileById, [&](const db::Statement& row) { add(row, true); }, cutoff, id,
                pending);
        }
        // For these recordings the parts up to the cutoff are read as well, again without the due
        // column, just as the first statement of a full read does.
        for (const auto& uuid : request.recordings) {
            c.forEach(
                QueueSql::kPendingFilesOfRecordingAddedBy, [&](const db::Statement& row) { add(row, false); },
                pending, uuid, cutoff);
        }
    }
    // A part read twice (added since and asked for again, say) reads the same both times.
    const auto byId = [](const auto& a, const auto& b) {
        return a.id < b.id;
    };
    // Equal ids must be neighbours for the erase below to find them, and the stable sort keeps
    // them in reading order, so the copy read first survives. Ids read as 7, 3, 7 become 3, 7, 7
    // and then 3, 7, with the first 7 kept.
    std::stable_sort(parts.begin(), parts.end(), byId);
    parts.erase(
        std::unique(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.id == b.id; }),
        parts.end());
    // Read in both modes and bound to the status alone, so a continuation still reports recordings
    // none of whose parts are in the list above.
    result.recordingsWithPendingParts = c.fetchColumn<std::string>(QueueSql::kRecordingsWithStatus, pending);
    std::sort(result.recordingsWithPendingParts.begin(), result.recordingsWithPendingParts.end());
    return result;
}

} // namespace

// Gives the missing-file check its parts together with the position to pass as since in the next
// request. The fallback is an empty optional rather than an empty PendingFiles, so a failed read
// can be told apart from a queue with nothing pending and does not hand out a position of zero.
Task<std::optional<SQLiteService::PendingFiles>>
SQLiteService::fetchPendingFiles(Date cutoff, PendingFilesRequest request) {
    auto query = readOr(
        &db_->dbPool(),
        [cutoff = formatDate(cutoff, DateTextForm::databaseMillis),
         request = std::move(request)](db::Connection& c) -> std::optional<PendingFiles> {
            // Dates are stored as fixed-width UTC text with milliseconds, so comparing the texts compares the
            // times, and the cutoff's text (its milliseconds cut off) keeps every part added at or before it.
            return readPendingFiles(c, cutoff, request);
        },
        std::optional<PendingFiles>{}, logger_, FailureLog::errorLocalized,
        "[SQLiteService] Failed to fetch uploads: ");
    co_return co_await std::move(query);
}

// Collects the recordings first and then the parts of each, all inside one read, so the two steps
// see the same state of the queue.
Task<std::vector<UploadPart>> SQLiteService::fetchPendingPartsWithoutRecording() {
    auto query = readOr(
        &db_->dbPool(),
        [](db::Connection& c) {
            const auto pending = rawValue(UploadPartStatus::pending);
            std::vector<UploadPart> parts;
            for (const auto& uuid :
                 c.fetchColumn<std::string>(QueueSql::kPendingRecordingsWithoutRow, pending)) {
                auto ofRecording =
                    c.fetchAll(QueueSql::kPartsOfRecordingWithStatus, UploadPart::Decoder{}, pending, uuid);
                std::move(ofRecording.begin(), ofRecording.end(), std::back_inserter(parts));
            }
            // The parts arrive recording by recording. Sorting by id merges them into one
            // sequence: ids 2 and 9 of one recording and 4 of another come out as 2, 4, 9.
            std::sort(parts.begin(), parts.end(),
                      [](const UploadPart& a, const UploadPart& b) { return a.id < b.id; });
            return parts;
        },
        std::vector<UploadPart>{}, logger_, FailureLog::errorLocalized,
        "[SQLiteService] Failed to fetch uploads: ");
    co_return co_await std::move(query);
}

// The statement takes the status before the uuid, the reverse of this method's parameters;
// fetchPendingPartsWithoutRecording binds it in the same order.
Task<std::vector<UploadPart>> SQLiteService::fetchUploadParts(std::string uuid, UploadPartStatus status) {
    auto query = readOr(
        &db_->dbPool(),
        [uuid, status](db::Connection& c) {
            return c.fetchAll(QueueSql::kPartsOfRecordingWithStatus, UploadPart::Decoder{}, rawValue(status),
                              uuid);
        },
        std::vector<UploadPart>{}, logger_, FailureLog::errorLocalized,
        "[SQLiteService] Failed to fetch upload parts: ");
    co_return co_await std::move(query);
}

// Only the status is bound, so the result covers all recordings at once. As with the other reads
// that have a fallback, an empty list may also stand for a failed read.
Task<std::vector<UploadPartWithShare>> SQLiteService::fetchUploadPartsWithShare(UploadPartStatus status) {
    auto query = readOr(
        &db_->dbPool(),
        [status](db::Connection& c) {
            return c.fetchAll(QueueSql::kPartsWithShare, &UploadPartWithShare::fromRow, rawValue(status));
        },
        std::vector<UploadPartWithShare>{}, logger_, FailureLog::errorLocalized,
        "[SQLiteService] Failed to fetch upload parts with share: ");
    co_return co_await std::move(query);
}

// Unlike most reads here this one has no fallback: a failed read is thrown to whoever awaits the
// task. An empty list therefore means that the track has no segment in this status. The three
// wrappers below inherit this.
Task<std::vector<UploadPart>> SQLiteService::fetchSegmentsWithStatus(std::string uuid, std::string type,
                                                                     UploadPartStatus status) {
    auto read = db_->dbPool().readAsync([uuid, type, status](db::Connection& c) {
        return c.fetchAll(QueueSql::kSegmentsOfTrackWithStatus, UploadPart::Decoder{}, uuid, type,
                          rawValue(status));
    });
    co_return co_await std::move(read);
}

// Not a coroutine itself: it hands the inner task back, so an error surfaces where the caller
// awaits it.
Task<std::vector<UploadPart>> SQLiteService::fetchUploadedSegments(std::string uuid, std::string type) {
    return fetchSegmentsWithStatus(std::move(uuid), std::move(type), UploadPartStatus::uploaded);
}

Task<std::vector<UploadPart>> SQLiteService::fetchPendingSegments(std::string uuid, std::string type) {
    return fetchSegmentsWithStatus(std::move(uuid), std::move(type), UploadPartStatus::pending);
}

Task<std::vector<UploadPart>> SQLiteService::fetchUploadingSegments(std::string uuid, std::string type) {
    return fetchSegmentsWithStatus(std::move(uuid), std::move(type), UploadPartStatus::uploading);
}

// Counts the matching rows and answers whether there is at least one. For the type "screen" the
// pattern is "final-screen.json%", where the closing wildcard admits anything after the extension.
// The caller supplies the failure text so that the log tells the two public checks apart; a failed
// read answers false.
Task<bool> SQLiteService::finalMarkerQuery(std::string uuid, std::string type, bool uploadedOnly,
                                           std::string failureMessage) {
    // The marker's name is "final-<type>.json"; the type is matched literally, never spliced into the SQL
    // text.
    const std::string pattern = "final-" + queue_detail::likeLiteral(type) + ".json%";
    auto query = readOr(
        &db_->dbPool(),
        [uuid, type, pattern, uploadedOnly](db::Connection& c) {
            // The two statements differ in their bindings: only the uploaded variant takes the
            // status, as its fourth value.
            const auto count =
                uploadedOnly ? c.fetchValue<std::int64_t>(QueueSql::kUploadedFinalMarkerCount, uuid, type,
                                                          pattern, rawValue(UploadPartStatus::uploaded))
                             : c.fetchValue<std::int64_t>(QueueSql::kFinalMarkerCount, uuid, type, pattern);
            return count.value_or(0) > 0;
        },
        false, logger_, FailureLog::errorLocalized, std::move(failureMessage));
    co_return co_await std::move(query);
}

// Binds no status, so a marker counts from the moment it is queued, whether or not it has been
// sent.
Task<bool> SQLiteService::hasFinalJson(std::string uuid, std::string type) {
    return finalMarkerQuery(std::move(uuid), std::move(type), false,
                            "[SQLiteService] Failed to check for final JSON: ");
}

// The stricter check: the marker's row must have the uploaded status. When hasFinalJson is true
// and this is false, the marker is usually still on its way, though a failed read gives false as
// well.
Task<bool> SQLiteService::isFinalJsonUploaded(std::string uuid, std::string type) {
    return finalMarkerQuery(std::move(uuid), std::move(type), true,
                            "[SQLiteService] Failed to check for uploaded final JSON: ");
}

Task<std::vector<std::string>> SQLiteService::fetchUUIDsWithUploadedSegments() {
    auto query = readOr(
        &db_->dbPool(),
        [](db::Connection& c) {
            return c.fetchColumn<std::string>(QueueSql::kUUIDsWithUploadedSegments,
                                              rawValue(UploadPartStatus::uploaded));
        },
        std::vector<std::string>{}, logger_, FailureLog::errorLocalized,
        "[SQLiteService] Failed to fetch UUIDs with uploaded segments: ");
    co_return co_await std::move(query);
}

// Here the uuid is bound before the status. A failed read gives an empty list, the same as a
// recording with nothing uploaded.
Task<std::vector<std::string>> SQLiteService::fetchUploadedTypes(std::string uuid) {
    auto query = readOr(
        &db_->dbPool(),
        [uuid](db::Connection& c) {
            return c.fetchColumn<std::string>(QueueSql::kUploadedTypes, uuid,
                                              rawValue(UploadPartStatus::uploaded));
        },
        std::vector<std::string>{}, logger_, FailureLog::errorLocalized,
        "[SQLiteService] Failed to fetch uploaded types: ");
    co_return co_await std::move(query);
}

// Leaves the arithmetic to segmentStartTime instead of summing in SQL, so the result follows the
// same rule as the start times that addUploadPart and repairStartTimes store. There is no
// fallback: a failed read is thrown to the caller, not reported as 0.
Task<double> SQLiteService::sumDurationsBefore(std::string uuid, std::string type, std::int64_t sequence) {
    auto read = db_->dbPool().readAsync([uuid, type, sequence](db::Connection& c) {
        TrackTimings earlier;
        c.forEach(
            QueueSql::kEarlierTrackTimings,
            [&earlier](const db::Statement& row) {
                // The start is entered as 0.0, so stored start times have no influence and only
                // the durations count. A missing duration counts as 0. Rows sharing a sequence
                // overwrite one another, so a sequence is counted once.
                earlier[row.column<std::int64_t>(0)] =
                    SegmentTiming{0.0, row.column<std::optional<double>>(1).value_or(0.0)};
            },
            uuid, type, sequence);
        return segmentStartTime(earlier, sequence);
    });
    co_return co_await std::move(read);
}

} // namespace qv
