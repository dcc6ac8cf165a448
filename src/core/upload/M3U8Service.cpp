/*
 * Finds a part's queue row and, when its start time is missing, derives it from the durations of
 * the earlier media rows of its track. fetchPartMeta drives this: it fetches the row, reads the
 * track, calls calculateStartTime, then returns the completed row or deletes it and throws.
 * isMediaSegment decides which rows take part in the sum.
 */
#include "core/upload/M3U8Service.h"

#include "core/queue/QueueStatements.h"
#include "core/queue/SQLiteService.h"
#include "platform/base/Error.h"
#include "platform/base/Json.h"

#include <algorithm>

namespace qv {

namespace {

Error metaError(const std::string& description) {
    return Error(std::string(M3U8Service::kErrorDomain), M3U8Service::kErrorCode, description);
}

// Every row of the track, any status, by sequence; a failed read throws (it is not an empty track).
Task<std::vector<UploadPart>> readTrackParts(std::shared_ptr<SQLiteService> sqliteService, std::string uuid,
                                             std::string type) {
    auto read = [uuid, type](db::Connection& c) {
        return c.fetchAll(QueueSql::kTrackParts, UploadPart::Decoder{}, uuid, type);
    };
    co_return co_await sqliteService->db().dbPool().readAsync(std::move(read));
}

} // namespace

bool M3U8Service::isMediaSegment(std::string_view filepath) {
    for (std::string_view suffix : {".mp4", ".m4a", ".m4s"}) {
        if (filepath.find(suffix) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

std::optional<double> M3U8Service::calculateStartTime(const std::string& filepath,
                                                      const std::vector<UploadPart>& rows) {
    std::vector<const UploadPart*> media;
    for (const auto& row : rows) {
        if (isMediaSegment(row.filepath)) {
            media.push_back(&row);
        }
    }
    // The check below walks the numbers upwards, so the rows must be in sequence order whatever
    // order the caller passes them in.
    std::stable_sort(media.begin(), media.end(),
                     [](const UploadPart* a, const UploadPart* b) { return a->sequence < b->sequence; });
    std::int64_t expected = 1;
    double sum = 0.0;
    for (const UploadPart* row : media) {
        // Numbers 1, 2, 4 give nothing for the part numbered 4, as 3 is expected there; the part
        // numbered 2 has already returned by then.
        if (row->sequence != expected) {
            return std::nullopt;
        }
        ++expected;
        // Compared before the row's own duration is added: with durations 2.0, 2.0 and 1.5 the
        // parts start at 0.0, 2.0 and 4.0.
        if (row->filepath == filepath) {
            return sum;
        }
        sum += row->duration.value_or(0.0);
    }
    return sum;
}

Task<UploadPart> M3U8Service::fetchPartMeta(std::shared_ptr<SQLiteService> sqliteService,
                                            std::string filepath) {
    std::optional<UploadPart> found = co_await sqliteService->fetchUploadPart(filepath);
    if (!found) {
        throw metaError("Part not found " + filepath);
    }
    UploadPart row = std::move(*found);
    if (row.startTime) {
        co_return row;
    }
    logger_.warning("[M3U8Service] Part " + filepath + " has nil start time, attempting to calculate");

    std::vector<UploadPart> track;
    try {
        track = co_await readTrackParts(sqliteService, row.uuid, row.type);
    } catch (const std::exception& error) {
        logger_.error("[M3U8Service] Failed to read the parts of " + row.uuid + " " + row.type +
                      ", keeping " + filepath + " for a later attempt: " + describeError(error));
        // Leaving here keeps a read error away from the deletes below, which act on what the track
        // read returned.
        throw;
    }

    // The row and its track come from two separate reads, so the track can be empty although the
    // row was just found.
    if (track.empty()) {
        logger_.error("[M3U8Service] No parts found for uuid " + row.uuid + ", deleting orphaned part");
        co_await sqliteService->deleteRecordingPart(filepath);
        throw metaError("Orphaned part deleted " + filepath);
    }
    // A row whose path is not a media segment is left out of the sum's rows, so it gets the total
    // of the track as its start.
    if (const auto start = calculateStartTime(filepath, track)) {
        row.startTime = *start;
        logger_.debug("[M3U8Service] Successfully calculated start time " + json::swiftDoubleText(*start) +
                      " for " + filepath);
        co_return row;
    }
    logger_.error("[M3U8Service] Failed to calculate start time for " + filepath + ", deleting invalid part");
    // If the delete itself throws, that error reaches the caller in place of the one below.
    co_await sqliteService->deleteRecordingPart(filepath);
    throw metaError("Invalid part deleted " + filepath);
}

} // namespace qv
