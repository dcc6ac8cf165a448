/*
 * Decodes rows of the two summary queries behind the uploads window into plain structs. Both
 * decoders look columns up by name, so the order of a query's select list is free, but its aliases
 * must match the strings used here.
 */
#include "core/queue/RecordingUploadSummary.h"

namespace qv {

RecordingUploadSummary RecordingUploadSummary::fromRow(const db::Statement& row) {
    RecordingUploadSummary s;
    s.uuid = row.column<std::string>("uuid");
    // Optional, so that a NULL share id arrives as absent and not as an empty string; createdAt
    // below is read the same way for a recording without an uploads row.
    s.shareId = row.column<std::optional<std::string>>("shareId");
    s.pendingCount = row.column<std::int64_t>("pendingCount");
    s.uploadingCount = row.column<std::int64_t>("uploadingCount");
    s.uploadedCount = row.column<std::int64_t>("uploadedCount");
    s.totalCount = row.column<std::int64_t>("totalCount");
    s.backoffCount = row.column<std::int64_t>("backoffCount");
    s.cameraPending = row.column<std::int64_t>("cameraPending");
    s.cameraUploaded = row.column<std::int64_t>("cameraUploaded");
    s.cameraTotal = row.column<std::int64_t>("cameraTotal");
    s.screenPending = row.column<std::int64_t>("screenPending");
    s.screenUploaded = row.column<std::int64_t>("screenUploaded");
    s.screenTotal = row.column<std::int64_t>("screenTotal");
    s.audioPending = row.column<std::int64_t>("audioPending");
    s.audioUploaded = row.column<std::int64_t>("audioUploaded");
    s.audioTotal = row.column<std::int64_t>("audioTotal");
    s.createdAt = row.column<std::optional<Date>>("createdAt");
    return s;
}

// Reads five columns only, so the failed-recordings query need not supply the per-track or backoff
// counts.
FailedRecordingSummary FailedRecordingSummary::fromRow(const db::Statement& row) {
    FailedRecordingSummary s;
    s.uuid = row.column<std::string>("uuid");
    s.shareId = row.column<std::optional<std::string>>("shareId");
    s.failedCount = row.column<std::int64_t>("failedCount");
    s.totalCount = row.column<std::int64_t>("totalCount");
    s.createdAt = row.column<std::optional<Date>>("createdAt");
    return s;
}

} // namespace qv
