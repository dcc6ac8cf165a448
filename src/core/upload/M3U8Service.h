#pragma once

#include "core/foundation/QuorviaLogger.h"
#include "core/queue/UploadPart.h"
#include "platform/async/Task.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class SQLiteService;

/// Hands the upload engine a media segment's queue row with its start time on the track's timeline, computing
/// a missing start time from the earlier segments of the same track, and prunes rows that can never get one.
/// Despite its name it reads and writes no playlist; it works on queue rows only. Stateless apart from its
/// logger; safe to use from several upload tasks at once.
///
/// Errors are qv::Error values of domain "M3U8ServiceMetaError", code 500:
/// - "Part not found <filepath>": no row has the path (nothing is deleted);
/// - "Orphaned part deleted <filepath>": the track has no rows at all; the row is deleted;
/// - "Invalid part deleted <filepath>": the track's numbering has a gap or a repeat before the part; the row
/// is
///   deleted.
/// A failed read of the track's rows is not taken for an empty track: it is logged and the database error is
/// thrown with the row kept, so the upload is tried again later.
class M3U8Service {
public:
    static constexpr std::string_view kErrorDomain = "M3U8ServiceMetaError";
    static constexpr std::int64_t kErrorCode = 500;

    M3U8Service() = default;

    /// The row stored under `filepath` (already normalised), with `startTime` always present when this
    /// returns. A computed start time is set on the returned value only, not stored.
    Task<UploadPart> fetchPartMeta(std::shared_ptr<SQLiteService> sqliteService, std::string filepath);

    /// The sum of the durations (a missing one counts as 0) of the media segments of `rows` numbered below
    /// the part at `filepath`, provided the numbers run 1, 2, 3 ... up to it; nothing when a number is out of
    /// step first. A path not among the rows gives the total of the track. Rows that are not media segments
    /// are ignored.
    static std::optional<double> calculateStartTime(const std::string& filepath,
                                                    const std::vector<UploadPart>& rows);

    /// Whether a stored path names a media segment (".mp4", ".m4a" or ".m4s" anywhere in it).
    static bool isMediaSegment(std::string_view filepath);

private:
    QuorviaLogger logger_{"M3U8Service"};
};

} // namespace qv
