#pragma once

// A full user library in the upload queue: 100 recordings x 3 tracks x 1,800 parts (540,000 rows), written
// into the queue's own tables through its record types. The queue benchmark measures against it and the
// launch benchmark starts the app on it.

#include "core/queue/Upload.h"
#include "core/queue/UploadPart.h"
#include "core/queue/UploadPartStatus.h"
#include "platform/base/Date.h"
#include "platform/sqlite/Connection.h"

#include <string>

namespace qv::bench {

constexpr int kRecordings = 100;
constexpr int kPartsPerTrack = 1800;
constexpr const char* kTracks[] = {"screen", "camera", "audio"};

/// Writes the library through `c`, its recordings made over the day before `now`. Most recordings are
/// finished (uploaded, or removed after clean-up); a few are uploading, a few have failures.
inline void fillLibrary(db::Connection& c, Date now) {
    const Date start = now.addingSeconds(-86400.0);
    for (int r = 0; r < kRecordings; ++r) {
        const std::string uuid = "REC-" + std::to_string(1000 + r);
        const Date created = start.addingSeconds(r * 600.0);
        Upload{"rid-" + uuid, uuid, created, "{}", "share-" + uuid}.insert(c);
        for (const char* type : kTracks) {
            for (int s = 1; s <= kPartsPerTrack; ++s) {
                UploadPartStatus status = r % 2 == 0 ? UploadPartStatus::uploaded : UploadPartStatus::removed;
                if (r >= 90 && r < 97) { // in progress: the second half still to go
                    status = s <= kPartsPerTrack / 2 ? UploadPartStatus::uploaded
                             : s % 50 == 0           ? UploadPartStatus::uploading
                                                     : UploadPartStatus::pending;
                } else if (r >= 97 && s % 100 == 0) {
                    status = UploadPartStatus::failed;
                }
                UploadPart part;
                part.filepath = "/home/user/Videos/Quorvia/" + uuid + ".quorvia/" + type + "-" +
                                std::to_string(s) + ".m4s";
                part.status = rawValue(status);
                part.createdAt = created.addingSeconds(s * 2.0);
                part.uuid = uuid;
                part.sequence = s;
                part.duration = 2.0;
                part.type = type;
                part.startTime = (s - 1) * 2.0;
                if (status == UploadPartStatus::pending && s % 7 == 0) {
                    part.backoffUntil = now.addingSeconds(600);
                }
                part.insert(c);
            }
        }
    }
}

} // namespace qv::bench
