#pragma once

#include "platform/async/Executor.h"
#include "platform/async/Task.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qv {

class SQLiteService;

/// A package of the recordings folder that was not queued again, and why, in words for a person
/// ("screen-3.mp4 is cut short").
struct UnqueuedRecording {
    std::string package;
    std::string reason;
};

/// What requeueRecordingsOnDisk queued, and what it could not.
struct RequeuedRecordings {
    /// Packages queued whole: each of their files was queued, or in the queue already, and at least one
    /// queued.
    std::size_t recordings = 0;
    /// Files queued, over all packages.
    std::size_t files = 0;
    /// Packages with files to upload that were not queued again, or not all of their files (these are not
    /// among `recordings`), in the order they were recorded.
    std::vector<UnqueuedRecording> notQueued;
};

/// Queues again the takes whose queue rows were lost with a damaged queue, from the files in their package
/// folders, as the recorders queued them: every package of the running build in `recordingsFolder` that has
/// a "project.json" with a uuid gives each of its segment files ("screen-", "camera-", "audio-" or "system-",
/// the segment number, ".mp4", ".m4a" or ".m4s") as a part of that uuid, with the segment number as its
/// sequence and the duration of its samples read from the file, track by track in segment order (so each
/// part gets its start time within the track), and its activity CSV files as "metadata" parts.
///
/// The upload engine takes the parts from there as it takes any pending part whose recording has no queue
/// row: it rebuilds the row from the package's "project.json", creates the backend recording, uploads the
/// parts and, once a track's segments are all uploaded and match the folder, writes and queues its final
/// marker. Final marker files already in a package are therefore not queued: one would tell storage the
/// track is complete before its segments are there again.
///
/// A take whose "project.json" names its backend recording keeps it: the engine adopts the recording from
/// there (the link already handed out fills) rather than creating another. Of such a take, the segments of a
/// track whose final marker counts exactly the files numbered 1 to N are queued as uploaded, not sent again:
/// the engine writes a marker only once all of its track's segments were uploaded. The engine then writes and
/// sends the marker again and cleans the package up as after any finished upload.
///
/// A take with a segment file that cannot be read whole (cut short, its boxes not adding up, samples that
/// last no time or longer than a segment can) is not queued at all: uploaded, such a file would be taken for
/// whole, its track counted complete, and it would not play. Neither is a take whose description has no uuid.
/// Their files are left as they are, and each is named in `notQueued` with the reason, as is a take some of
/// whose files the queue refused. Entries that are no regular file are left alone. The folder work runs on
/// `io`; the queue is told once, after the last part. Never throws but for cancellation.
Task<RequeuedRecordings> requeueRecordingsOnDisk(std::shared_ptr<SQLiteService> queue,
                                                 std::filesystem::path recordingsFolder, Executor& io);

} // namespace qv
