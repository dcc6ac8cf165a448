#pragma once

#include <string_view>

// The SQL texts of the upload queue. They are part of the queue's behaviour (the benchmark runs the same
// texts through the sqlite3 library directly). Every value is a bound parameter; the only literals are the
// program's own constants (status values, track names, '1970-01-01').
namespace qv::QueueSql {

// Schema: migration "v1_initial_schema". Column order is part of the file format.
inline constexpr std::string_view kCreateUploads = "CREATE TABLE IF NOT EXISTS uploads (\n"
                                                   "    uuid TEXT PRIMARY KEY NOT NULL,\n"
                                                   "    createdAt DATETIME,\n"
                                                   "    recordingId TEXT,\n"
                                                   "    shareId TEXT,\n"
                                                   "    projectJson TEXT\n"
                                                   ")";
inline constexpr std::string_view kCreateUploadParts = "CREATE TABLE IF NOT EXISTS upload_parts (\n"
                                                       "    filepath TEXT NOT NULL UNIQUE,\n"
                                                       "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                                                       "    status INTEGER,\n"
                                                       "    createdAt DATETIME,\n"
                                                       "    lastUploadAttemptAt DATETIME,\n"
                                                       "    failedUploads INTEGER,\n"
                                                       "    uuid TEXT,\n"
                                                       "    backoffUntil DATETIME,\n"
                                                       "    sequence INTEGER,\n"
                                                       "    duration DOUBLE,\n"
                                                       "    type TEXT,\n"
                                                       "    isFinalised BOOLEAN,\n"
                                                       "    startTime DOUBLE\n"
                                                       ")";

// Migration "v3_add_indexes", in this order.
inline constexpr std::string_view kCreateIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_upload_parts_status ON upload_parts(status)",
    "CREATE INDEX IF NOT EXISTS idx_upload_parts_uuid ON upload_parts(uuid)",
    "CREATE INDEX IF NOT EXISTS idx_upload_parts_status_uuid ON upload_parts(status, uuid)",
    "CREATE INDEX IF NOT EXISTS idx_upload_parts_uuid_type ON upload_parts(uuid, type)",
    "CREATE INDEX IF NOT EXISTS idx_upload_parts_uuid_type_status ON upload_parts(uuid, type, status)",
};

// Migration "v4_status_counts". The number of part rows per recording and status, kept by triggers in the
// same transaction as every change of a part row, so that the published counters and the activity checks
// cost the number of recordings rather than the number of parts. Rows without a uuid or status are never
// counted (no query of the queue counts them either), and a count that drops to 0 loses its row. The index
// on (status, createdAt) hands out the ready parts oldest first without sorting the whole queue.
inline constexpr std::string_view kCreateStatusCounts[] = {
    "CREATE TABLE IF NOT EXISTS upload_part_counts (\n"
    "    uuid TEXT NOT NULL,\n"
    "    status INTEGER NOT NULL,\n"
    "    count INTEGER NOT NULL,\n"
    "    PRIMARY KEY (uuid, status)\n"
    ") WITHOUT ROWID",
    "INSERT INTO upload_part_counts (uuid, status, count) SELECT uuid, status, COUNT(*) FROM upload_parts "
    "WHERE uuid IS NOT NULL AND status IS NOT NULL GROUP BY uuid, status",
    "CREATE TRIGGER IF NOT EXISTS upload_part_counts_insert AFTER INSERT ON upload_parts\n"
    "WHEN NEW.uuid IS NOT NULL AND NEW.status IS NOT NULL BEGIN\n"
    "    INSERT INTO upload_part_counts (uuid, status, count) VALUES (NEW.uuid, NEW.status, 1)\n"
    "    ON CONFLICT (uuid, status) DO UPDATE SET count = count + 1;\n"
    "END",
    "CREATE TRIGGER IF NOT EXISTS upload_part_counts_delete AFTER DELETE ON upload_parts\n"
    "WHEN OLD.uuid IS NOT NULL AND OLD.status IS NOT NULL BEGIN\n"
    "    UPDATE upload_part_counts SET count = count - 1 WHERE uuid = OLD.uuid AND status = OLD.status;\n"
    "    DELETE FROM upload_part_counts WHERE uuid = OLD.uuid AND status = OLD.status AND count <= 0;\n"
    "END",
    "CREATE TRIGGER IF NOT EXISTS upload_part_counts_update AFTER UPDATE OF uuid, status ON upload_parts\n"
    "WHEN OLD.uuid IS NOT NEW.uuid OR OLD.status IS NOT NEW.status BEGIN\n"
    "    UPDATE upload_part_counts SET count = count - 1\n"
    "    WHERE OLD.uuid IS NOT NULL AND OLD.status IS NOT NULL AND uuid = OLD.uuid AND status = OLD.status;\n"
    "    DELETE FROM upload_part_counts WHERE uuid = OLD.uuid AND status = OLD.status AND count <= 0;\n"
    "    INSERT INTO upload_part_counts (uuid, status, count)\n"
    "    SELECT NEW.uuid, NEW.status, 1 WHERE NEW.uuid IS NOT NULL AND NEW.status IS NOT NULL\n"
    "    ON CONFLICT (uuid, status) DO UPDATE SET count = count + 1;\n"
    "END",
    "CREATE INDEX IF NOT EXISTS idx_upload_parts_status_createdAt ON upload_parts(status, createdAt)",
};

// Migration "v5_requeued_parts". Parts that became pending again (a failed upload, a retry) or whose path or
// recording changed while pending, logged by a trigger in the same transaction, so that the missing-file
// check finds what changed since it last looked without reading every pending part. A new row needs no entry:
// its id is above every id the check has read (ids only grow). The log keeps its newest 10,000 entries; a
// reader that fell further behind sees the gap in the sequence and reads everything again.
inline constexpr std::string_view kCreateRequeuedParts[] = {
    "CREATE TABLE IF NOT EXISTS upload_part_requeues (\n"
    "    seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    partId INTEGER NOT NULL\n"
    ")",
    "CREATE TRIGGER IF NOT EXISTS upload_part_requeues_update AFTER UPDATE OF status, filepath, uuid ON "
    "upload_parts\n"
    "WHEN NEW.status = 0 AND (OLD.status IS NOT NEW.status OR OLD.filepath IS NOT NEW.filepath\n"
    "                         OR OLD.uuid IS NOT NEW.uuid) BEGIN\n"
    "    INSERT INTO upload_part_requeues (partId) VALUES (NEW.id);\n"
    "    DELETE FROM upload_part_requeues WHERE seq <= (SELECT MAX(seq) FROM upload_part_requeues) - 10000;\n"
    "END",
};

// Records.
inline constexpr std::string_view kInsertPart =
    "INSERT INTO upload_parts (filepath, id, status, createdAt, lastUploadAttemptAt, failedUploads, uuid, "
    "backoffUntil, sequence, duration, type, isFinalised, startTime) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?)";
inline constexpr std::string_view kPartByPath = "SELECT * FROM upload_parts WHERE filepath = ?";

// Upload-status snapshot (one read), from the per-recording counts: the active recordings (a part pending or
// uploading), their pending and uploading parts, and their parts not failed.
inline constexpr std::string_view kActiveRecordingsAndParts =
    "SELECT COUNT(DISTINCT uuid), COALESCE(SUM(count), 0) FROM upload_part_counts WHERE status IN (0, 1)";
inline constexpr std::string_view kLivePartCount =
    "SELECT COALESCE(SUM(count), 0) FROM upload_part_counts "
    "WHERE uuid IN (SELECT uuid FROM upload_part_counts WHERE status IN (0, 1)) AND status != 5";

// Segment cache.
inline constexpr std::string_view kTrackParts =
    "SELECT * FROM upload_parts WHERE uuid = ? AND type = ? ORDER BY sequence";
inline constexpr std::string_view kActiveRecordingUUIDs = "SELECT DISTINCT uuid FROM upload_parts\n"
                                                          "WHERE status IN (?, ?)";
inline constexpr std::string_view kPartsOfActiveRecordings =
    "SELECT * FROM upload_parts WHERE uuid IN (SELECT uuid FROM upload_parts WHERE status IN (?, ?))";
inline constexpr std::string_view kAllParts = "SELECT * FROM upload_parts";
inline constexpr std::string_view kSetPartStartTime = "UPDATE upload_parts SET startTime = ? WHERE id = ?";

// Ready selection, oldest first, at most ? parts (-1: all); equal creation times in the order the rows were
// added. The (status, createdAt) index yields the rows in this order, so a bounded selection stops early.
inline constexpr std::string_view kReadyParts =
    "SELECT * FROM upload_parts WHERE status = ? AND (backoffUntil IS NULL OR backoffUntil <= ?) ORDER BY "
    "createdAt, id LIMIT ?";
inline constexpr std::string_view kReadyPartsOfRecording =
    "SELECT * FROM upload_parts WHERE status = ? AND (backoffUntil IS NULL OR backoffUntil <= ?) AND uuid = "
    "? ORDER BY createdAt, id LIMIT ?";
// Whether any part is pending or uploading: the per-recording counts answer it without reading parts.
inline constexpr std::string_view kAnyActivePart =
    "SELECT EXISTS (SELECT 1 FROM upload_part_counts WHERE status IN (0, 1))";

// Status transitions.
inline constexpr std::string_view kMarkAllPartsFailed = "UPDATE upload_parts SET status = 5 WHERE uuid = ?";
inline constexpr std::string_view kPartsOfRecording = "SELECT * FROM upload_parts WHERE uuid = ?";
inline constexpr std::string_view kFailedPartsOfRecording =
    "SELECT * FROM upload_parts WHERE uuid = ? AND status = ?";
inline constexpr std::string_view kBackedOffPendingParts =
    "SELECT * FROM upload_parts WHERE uuid = ? AND status = ? AND backoffUntil > ?";

// Segment, type and final-marker queries. A final marker is a file whose name starts with "final-": the test
// looks at the file name only, so a folder named "final-..." on the way to a segment does not make it a
// marker. The file name is the text after the last "/": replace(filepath, rtrim(filepath, replace(filepath,
// '/', '')), '').
inline constexpr std::string_view kSegmentsOfTrackWithStatus =
    "SELECT * FROM upload_parts WHERE uuid = ? AND type = ? AND status = ? "
    "AND replace(filepath, rtrim(filepath, replace(filepath, '/', '')), '') NOT LIKE 'final-%' "
    "AND (filepath LIKE '%.m4s' OR filepath LIKE '%.mp4' OR filepath LIKE '%.m4a') "
    "ORDER BY sequence";
inline constexpr std::string_view kFinalMarkerCount =
    "SELECT COUNT(*) FROM upload_parts WHERE uuid = ? AND type = ? "
    "AND replace(filepath, rtrim(filepath, replace(filepath, '/', '')), '') LIKE ? ESCAPE '\\'";
inline constexpr std::string_view kUploadedFinalMarkerCount =
    "SELECT COUNT(*) FROM upload_parts WHERE uuid = ? AND type = ? "
    "AND replace(filepath, rtrim(filepath, replace(filepath, '/', '')), '') LIKE ? ESCAPE '\\' AND status = "
    "?";
inline constexpr std::string_view kUUIDsWithUploadedSegments =
    "SELECT DISTINCT uuid FROM upload_parts\n"
    "WHERE status = ?\n"
    "AND replace(filepath, rtrim(filepath, replace(filepath, '/', '')), '') NOT LIKE 'final-%'";
inline constexpr std::string_view kUploadedTypes =
    "SELECT DISTINCT type FROM upload_parts\n"
    "WHERE uuid = ?\n"
    "AND status = ?\n"
    "AND replace(filepath, rtrim(filepath, replace(filepath, '/', '')), '') NOT LIKE 'final-%'";
inline constexpr std::string_view kEarlierTrackTimings =
    "SELECT sequence, duration FROM upload_parts WHERE uuid = ? AND type = ? AND sequence < ?";
inline constexpr std::string_view kPartsOfRecordingWithStatus =
    "SELECT * FROM upload_parts WHERE (status = ? AND uuid = ?)";
// In the order the rows were added (the status index's order; pinned, as the planner may prefer another).
inline constexpr std::string_view kPartsWithStatus =
    "SELECT * FROM upload_parts WHERE status = ? ORDER BY id";
// The pending parts of recordings that have no uploads row: first those recordings (from the per-recording
// counts, usually none), then their pending parts (kPartsOfRecordingWithStatus).
inline constexpr std::string_view kPendingRecordingsWithoutRow =
    "SELECT c.uuid FROM upload_part_counts c WHERE c.status = ?\n"
    "AND NOT EXISTS (SELECT 1 FROM uploads u WHERE u.uuid = c.uuid)";
// The missing-file check's reads. Dates are compared as the stored texts (fixed-width UTC with
// milliseconds); "due" is a part added at or before the cutoff. Every pending part added by the cutoff, in
// the order the rows were added (the unary plus keeps the (status, createdAt) index out, so the status index
// gives that order):
inline constexpr std::string_view kPendingFilesAddedBy =
    "SELECT id, filepath, uuid FROM upload_parts WHERE status = ? AND +createdAt <= ? ORDER BY id";
// The pending parts still in their grace period, through the (status, createdAt) index.
inline constexpr std::string_view kPendingFilesAddedAfter =
    "SELECT id, filepath, uuid, 0 FROM upload_parts WHERE status = ? AND createdAt > ?";
inline constexpr std::string_view kLastPartId = "SELECT MAX(id) FROM upload_parts";
// The pending parts added after part ?: a range of the row ids (the status index is kept out, it would read
// every pending part).
inline constexpr std::string_view kPendingFilesAfter =
    "SELECT id, filepath, uuid, createdAt <= ? FROM upload_parts WHERE id > ? AND +status = ? "
    "AND createdAt IS NOT NULL ORDER BY id";
inline constexpr std::string_view kPendingFileById =
    "SELECT id, filepath, uuid, createdAt <= ? FROM upload_parts WHERE id = ? AND status = ? "
    "AND createdAt IS NOT NULL";
inline constexpr std::string_view kPendingFilesOfRecordingAddedBy =
    "SELECT id, filepath, uuid FROM upload_parts WHERE status = ? AND uuid = ? AND +createdAt <= ?";
inline constexpr std::string_view kLastRequeue = "SELECT MAX(seq) FROM upload_part_requeues";
inline constexpr std::string_view kRequeuedAfter =
    "SELECT partId FROM upload_part_requeues WHERE seq > ? ORDER BY seq";
inline constexpr std::string_view kRecordingsWithStatus =
    "SELECT uuid FROM upload_part_counts WHERE status = ?";
inline constexpr std::string_view kPartsWithShare =
    "SELECT upload_parts.*, uploads.shareId AS shareId FROM upload_parts "
    "JOIN uploads ON uploads.uuid = upload_parts.uuid WHERE upload_parts.status = ?";

// Recording rows. Adding a known recording keeps its backend identifiers and creation time.
inline constexpr std::string_view kUpsertUpload =
    "INSERT INTO uploads (uuid, createdAt, recordingId, shareId, projectJson) VALUES (?, ?, NULL, NULL, ?) "
    "ON CONFLICT(uuid) DO UPDATE SET projectJson = excluded.projectJson";
inline constexpr std::string_view kUploadByUUID = "SELECT * FROM uploads WHERE uuid = ?";
inline constexpr std::string_view kSetRecordingDetails =
    "UPDATE uploads SET recordingId = ?, shareId = ? WHERE uuid = ?";
inline constexpr std::string_view kSetRecordingId = "UPDATE uploads SET recordingId = ? WHERE uuid = ?";
inline constexpr std::string_view kUnassignedUploads = "SELECT u.* FROM uploads u\n"
                                                       "WHERE u.recordingId IS NULL\n"
                                                       "AND EXISTS (\n"
                                                       "    SELECT 1 FROM upload_parts p\n"
                                                       "    WHERE p.uuid = u.uuid\n"
                                                       "    AND p.status IN (?, ?)\n"
                                                       ")";
inline constexpr std::string_view kUnassignedUpload =
    "SELECT * FROM uploads WHERE recordingId IS NULL AND uuid = ?";
inline constexpr std::string_view kDeletePartByPath = "DELETE FROM upload_parts WHERE filepath = ?";
inline constexpr std::string_view kDeletePartsOfRecording = "DELETE FROM upload_parts WHERE uuid = ?";
inline constexpr std::string_view kDeleteUpload = "DELETE FROM uploads WHERE uuid = ?";
// Finished recordings: every part removed or manuallyRemoved and the newest part added before ?. Read outside
// the write: the candidates come from the per-recording counts, and only their parts are aggregated.
inline constexpr std::string_view kFinishedRecordings =
    "SELECT uuid FROM upload_parts\n"
    "WHERE uuid IN (SELECT uuid FROM upload_part_counts GROUP BY uuid\n"
    "               HAVING MIN(status) IN (3, 4) AND MAX(status) IN (3, 4))\n"
    "GROUP BY uuid\n"
    "HAVING MIN(status) IN (3, 4) AND MAX(status) IN (3, 4)\n"
    "AND MAX(createdAt) < ?";
// The same test for one recording, repeated inside the write that deletes its parts (a part may have been
// added or changed since the read).
inline constexpr std::string_view kIsFinishedRecording =
    "SELECT COUNT(*) > 0 AND MIN(status) IN (3, 4) AND MAX(status) IN (3, 4) AND MAX(createdAt) < ? "
    "FROM upload_parts WHERE uuid = ?";
inline constexpr std::string_view kDeleteFinishedParts =
    "DELETE FROM upload_parts WHERE uuid = ? AND status IN (3, 4)";

// Summaries of the uploads window. The window polls them while it is open, so each aggregates only the
// recordings that can be in its result (those with a part pending or uploading, or with a failed part); the
// rows are the same as aggregating the whole table and filtering afterwards.
inline constexpr std::string_view kInProgressSummaries =
    "SELECT\n"
    "    p.uuid,\n"
    "    u.shareId,\n"
    "    u.createdAt,\n"
    "    SUM(CASE WHEN p.status = ? THEN 1 ELSE 0 END) as pendingCount,\n"
    "    SUM(CASE WHEN p.status = ? THEN 1 ELSE 0 END) as uploadingCount,\n"
    "    SUM(CASE WHEN p.status = ? THEN 1 ELSE 0 END) as uploadedCount,\n"
    "    COUNT(*) as totalCount,\n"
    "    SUM(CASE WHEN COALESCE(p.backoffUntil, '1970-01-01') > ? THEN 1 ELSE 0 END) as backoffCount,\n"
    "    -- Camera counts\n"
    "    SUM(CASE WHEN p.type = 'camera' AND p.status IN (?, ?) THEN 1 ELSE 0 END) as cameraPending,\n"
    "    SUM(CASE WHEN p.type = 'camera' AND p.status = ? THEN 1 ELSE 0 END) as cameraUploaded,\n"
    "    SUM(CASE WHEN p.type = 'camera' THEN 1 ELSE 0 END) as cameraTotal,\n"
    "    -- Screen counts\n"
    "    SUM(CASE WHEN p.type = 'screen' AND p.status IN (?, ?) THEN 1 ELSE 0 END) as screenPending,\n"
    "    SUM(CASE WHEN p.type = 'screen' AND p.status = ? THEN 1 ELSE 0 END) as screenUploaded,\n"
    "    SUM(CASE WHEN p.type = 'screen' THEN 1 ELSE 0 END) as screenTotal,\n"
    "    -- Audio counts\n"
    "    SUM(CASE WHEN p.type = 'audio' AND p.status IN (?, ?) THEN 1 ELSE 0 END) as audioPending,\n"
    "    SUM(CASE WHEN p.type = 'audio' AND p.status = ? THEN 1 ELSE 0 END) as audioUploaded,\n"
    "    SUM(CASE WHEN p.type = 'audio' THEN 1 ELSE 0 END) as audioTotal\n"
    "FROM upload_parts p\n"
    "LEFT JOIN uploads u ON p.uuid = u.uuid\n"
    "WHERE p.uuid IN (SELECT uuid FROM upload_part_counts WHERE status IN (0, 1))\n"
    "GROUP BY p.uuid\n"
    "HAVING (pendingCount + uploadingCount) > 0\n"
    "ORDER BY COALESCE(u.createdAt, '1970-01-01') DESC\n"
    "LIMIT 100";
// Failed: from the per-recording counts alone, with the parts without a status (which the counts leave out)
// added to the total; grouped by recording as the parts would be, so equal creation times keep that order.
inline constexpr std::string_view kFailedSummaries =
    "SELECT\n"
    "    c.uuid AS uuid,\n"
    "    u.shareId,\n"
    "    u.createdAt,\n"
    "    SUM(CASE WHEN c.status = ? THEN c.count ELSE 0 END) as failedCount,\n"
    "    SUM(c.count) + (SELECT COUNT(*) FROM upload_parts p WHERE p.status IS NULL AND p.uuid = c.uuid)\n"
    "        as totalCount\n"
    "FROM upload_part_counts c\n"
    "LEFT JOIN uploads u ON c.uuid = u.uuid\n"
    "WHERE c.uuid IN (SELECT uuid FROM upload_part_counts WHERE status = 5)\n"
    "GROUP BY c.uuid\n"
    "HAVING failedCount > 0\n"
    "ORDER BY COALESCE(u.createdAt, '1970-01-01') DESC\n"
    "LIMIT 100";
// Completed: every part uploaded or removed, and at least one part. The per-recording counts answer both
// without reading a recording's parts; only parts without a status are not counted there, and those never
// make a recording unfinished, so they are looked up (by the (status, uuid) index) only to count as a part.
inline constexpr std::string_view kRecentlyCompletedUploads =
    "SELECT uploads.* FROM uploads\n"
    "WHERE uploads.shareId IS NOT NULL\n"
    "AND NOT EXISTS (SELECT 1 FROM upload_part_counts c WHERE c.uuid = uploads.uuid "
    "AND c.status NOT IN (?, ?, ?))\n"
    "AND (EXISTS (SELECT 1 FROM upload_part_counts c WHERE c.uuid = uploads.uuid)\n"
    "     OR EXISTS (SELECT 1 FROM upload_parts p WHERE p.status IS NULL AND p.uuid = uploads.uuid))\n"
    "ORDER BY uploads.createdAt DESC\n"
    "LIMIT ?";
inline constexpr std::string_view kActivePartCounts =
    "SELECT uuid, COUNT(uuid) AS count FROM upload_parts WHERE status = 0 OR status = 1 GROUP BY uuid "
    "ORDER BY createdAt";

} // namespace qv::QueueSql
