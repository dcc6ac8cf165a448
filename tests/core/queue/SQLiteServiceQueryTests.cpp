// Segment, type and final-marker queries; recording rows, identifiers and clean-up.

#include "QueueTestSupport.h"

#include <algorithm>

namespace qv {
namespace {

using testing::PartRow;
using testing::QueueChangedCounter;
using S = UploadPartStatus;

// Keeps the order of the parts, so comparing the result also checks the order in which a query
// returns its rows.
std::vector<std::string> paths(const std::vector<UploadPart>& parts) {
    std::vector<std::string> result;
    for (const auto& part : parts) {
        result.push_back(part.filepath);
    }
    return result;
}

class SQLiteServiceQueryTests : public testing::QueueTest {};

// One track holds a mix of file kinds and statuses, and each query must pick its own share:
// segments by extension and status, markers by file name, track parts by type alone.
TEST_F(SQLiteServiceQueryTests, SegmentsAndFinalMarkersOfATrack) {
    insertPart(PartRow{.filepath = "/T/screen-1.m4s", .uuid = "T", .sequence = 1, .status = S::uploaded});
    insertPart(PartRow{.filepath = "/T/screen-2.m4s", .uuid = "T", .sequence = 2});
    insertPart(
        PartRow{.filepath = "/T/final-screen.json", .uuid = "T", .sequence = 0, .status = S::uploaded});
    // The upper-case extension must still count as a segment, and sequence 10 tells numeric order
    // from text order.
    insertPart(PartRow{.filepath = "/T/screen-10.M4S", .uuid = "T", .sequence = 10, .status = S::uploaded});
    // Uploaded, yet absent from the uploaded segments below because of its extension. It still
    // belongs to the track's parts.
    insertPart(PartRow{.filepath = "/T/screen-3.mov", .uuid = "T", .sequence = 3, .status = S::uploaded});
    insertPart(PartRow{.filepath = "/T/camera-1.mp4", .uuid = "T", .type = "camera", .status = S::uploading});
    insertPart(PartRow{.filepath = "/T/final-camera.json", .uuid = "T", .type = "camera", .sequence = 0});

    // The uploaded final marker and the .mov file are left out, although both have the right
    // status and type.
    EXPECT_EQ(paths(run(service->fetchUploadedSegments("T", "screen"))),
              (std::vector<std::string>{"/T/screen-1.m4s", "/T/screen-10.M4S"}));
    EXPECT_EQ(paths(run(service->fetchPendingSegments("T", "screen"))),
              std::vector<std::string>{"/T/screen-2.m4s"});
    // An .mp4 file counts as a segment just as .m4s does.
    EXPECT_EQ(paths(run(service->fetchUploadingSegments("T", "camera"))),
              std::vector<std::string>{"/T/camera-1.mp4"});
    EXPECT_TRUE(run(service->hasFinalJson("T", "screen")));
    EXPECT_TRUE(run(service->isFinalJsonUploaded("T", "screen")));
    EXPECT_TRUE(run(service->hasFinalJson("T", "camera")));
    // The camera marker exists but was inserted without the uploaded status, which is the
    // difference between the two marker queries.
    EXPECT_FALSE(run(service->isFinalJsonUploaded("T", "camera")));
    EXPECT_FALSE(run(service->hasFinalJson("T", "audio")));
    // The camera track has one segment, still uploading, so only the screen type is reported.
    EXPECT_EQ(run(service->fetchUploadedTypes("T")), std::vector<std::string>{"screen"});
    EXPECT_EQ(run(service->fetchUUIDsWithUploadedSegments()), std::vector<std::string>{"T"});
    // Ordered by sequence: 0, 1, 2, 3, 10. By path, screen-10 would come before screen-2. The
    // marker is included here, unlike in the segment queries.
    EXPECT_EQ(paths(run(service->fetchTrackParts("T", "screen"))),
              (std::vector<std::string>{"/T/final-screen.json", "/T/screen-1.m4s", "/T/screen-2.m4s",
                                        "/T/screen-3.mov", "/T/screen-10.M4S"}));
    EXPECT_EQ(run(service->fetchUploadPartsOfType("T", "screen")).size(), 5u);
}

TEST_F(SQLiteServiceQueryTests, FinalMarkersAreRecognisedByTheFileNameOnly) {
    // A user's folder whose name contains "final-" holds ordinary segments.
    insertPart(PartRow{.filepath = "/home/u/Videos/final-cut/take.quorvia/screen-1.m4s",
                       .uuid = "F",
                       .status = S::uploaded});
    EXPECT_EQ(run(service->fetchUploadedSegments("F", "screen")).size(), 1u);
    EXPECT_EQ(run(service->fetchUUIDsWithUploadedSegments()), std::vector<std::string>{"F"});
    EXPECT_EQ(run(service->fetchUploadedTypes("F")), std::vector<std::string>{"screen"});
    EXPECT_FALSE(run(service->hasFinalJson("F", "screen")));

    // The type is matched literally: LIKE wildcards and the escape character in it match nothing else.
    insertPart(PartRow{.filepath = "/F/final-axb.json", .uuid = "F", .type = "a_b", .sequence = 0});
    // As a pattern, "s%" would match "screen", so an unescaped type would find a marker here.
    insertPart(PartRow{.filepath = "/F/final-screen.json", .uuid = "F", .type = "s%", .sequence = 0});
    // The type is a, backslash, b. If the backslash acted as an escape character, the pattern
    // would shrink to "ab" and match this file.
    insertPart(PartRow{.filepath = "/F/final-ab.json", .uuid = "F", .type = "a\\b", .sequence = 0});
    EXPECT_FALSE(run(service->hasFinalJson("F", "a_b")));
    EXPECT_FALSE(run(service->hasFinalJson("F", "s%")));
    EXPECT_FALSE(run(service->hasFinalJson("F", "a\\b")));
    // Markers whose names hold the special characters literally must be found, so escaping may not
    // turn a real match away either.
    insertPart(PartRow{.filepath = "/F/final-a_b.json", .uuid = "F", .type = "a_b", .sequence = 0});
    insertPart(PartRow{.filepath = "/F/final-a\\b.json", .uuid = "F", .type = "a\\b", .sequence = 0});
    EXPECT_TRUE(run(service->hasFinalJson("F", "a_b")));
    EXPECT_TRUE(run(service->hasFinalJson("F", "a\\b")));
}

// The sum covers the rows of one track with a lower sequence, whatever their status, and a missing
// duration adds nothing.
TEST_F(SQLiteServiceQueryTests, StartOfASegmentFromStoredDurations) {
    insertPart(PartRow{.filepath = "/S/1", .uuid = "S", .sequence = 1, .duration = 2.0});
    insertPart(
        PartRow{.filepath = "/S/2", .uuid = "S", .sequence = 2, .status = S::removed, .duration = 2.0});
    insertPart(PartRow{.filepath = "/S/3", .uuid = "S", .sequence = 3, .duration = std::nullopt});
    EXPECT_EQ(run(service->sumDurationsBefore("S", "screen", 1)), 0.0);
    // 2.0 from the first part, 2.0 from the removed one and 0 for the missing duration give 4.0.
    // Skipping removed parts would move later segments to an earlier start.
    EXPECT_EQ(run(service->sumDurationsBefore("S", "screen", 4)), 4.0);
    // A track without rows gives 0.0, not an error or an empty value.
    EXPECT_EQ(run(service->sumDurationsBefore("S", "camera", 4)), 0.0);
}

TEST_F(SQLiteServiceQueryTests, PartsByStatusPathAndShare) {
    insertPart(PartRow{.filepath = "/A/1", .uuid = "A", .status = S::failed});
    insertPart(PartRow{.filepath = "/A/2", .uuid = "A", .status = S::pending});
    insertPart(PartRow{.filepath = "/B/1", .uuid = "B", .status = S::failed});
    insertPart(PartRow{.filepath = "/C/1", .uuid = "C", .status = S::failed});
    insertUpload("A", "share-a");
    insertUpload("B");

    EXPECT_EQ(run(service->fetchAllFailedParts()).size(), 3u);
    EXPECT_EQ(paths(run(service->fetchRecordingFailedParts("A"))), std::vector<std::string>{"/A/1"});
    EXPECT_EQ(paths(run(service->fetchUploadParts("A", S::pending))), std::vector<std::string>{"/A/2"});
    // The lookup accepts a file URL as well as a plain path for the same stored row.
    EXPECT_TRUE(run(service->fetchUploadPart("file:///A/1")));
    EXPECT_FALSE(run(service->fetchUploadPart("/A/9")));

    auto shared = run(service->fetchUploadPartsWithShare(S::failed));
    // Sorted here so that the checks by index don't depend on the order of the query.
    std::sort(shared.begin(), shared.end(), [](auto& a, auto& b) { return a.uuid < b.uuid; });
    ASSERT_EQ(shared.size(), 2u); // C has no uploads row
    EXPECT_EQ(shared[0].shareId, "share-a");
    // B has an uploads row without a share id: its failed part is still returned, with the id left
    // empty. What decides is the row, not the share.
    EXPECT_FALSE(shared[1].shareId);
}

// The engine's question after each pass, read at once: ready parts as the pass would pick them (a part
// waiting out its backoff is not ready yet), up to the limit, and the parts being uploaded.
TEST_F(SQLiteServiceQueryTests, UploadsLeftCountsReadyPartsUpToTheLimitAndUploadingParts) {
    // An empty queue has neither ready nor uploading parts.
    EXPECT_TRUE(run(service->fetchUploadsLeft(1)).none());

    insertPart(PartRow{.filepath = "/A/1", .uuid = "A"});
    insertPart(PartRow{.filepath = "/A/2", .uuid = "A"});
    insertPart(PartRow{.filepath = "/A/3", .uuid = "A", .backoffUntil = now().addingSeconds(30)});
    insertPart(PartRow{.filepath = "/B/1", .uuid = "B", .status = S::uploading});
    insertPart(PartRow{.filepath = "/B/2", .uuid = "B", .status = S::uploaded});

    // A/1 and A/2 are ready, but the limit of 1 caps the answer at 1. That is enough to know that
    // work is left.
    const auto first = run(service->fetchUploadsLeft(1));
    EXPECT_EQ(first.ready, 1u);
    EXPECT_EQ(first.uploading, 1u);
    const auto all = run(service->fetchUploadsLeft(SQLiteService::kAllRows));
    // Without the cap both ready parts are counted. A/3 is still in its backoff, B/1 is counted as
    // uploading, and B/2 is finished.
    EXPECT_EQ(all.ready, 2u);
    EXPECT_EQ(all.uploading, 1u);
    // One second past the 30-second backoff, so A/3 joins A/1 and A/2.
    advance(31);
    EXPECT_EQ(run(service->fetchUploadsLeft(SQLiteService::kAllRows)).ready, 3u) << "the backoff is over";
}

// Adding a recording again replaces its project JSON but must keep the recording id, the share id
// and the creation date. Losing the ids would cut the local row off from the recording the backend
// already knows.
TEST_F(SQLiteServiceQueryTests, ReAddingARecordingKeepsItsBackendIdentifiers) {
    run(service->addUpload("R", "{\"v\":1}"));
    auto row = run(service->fetchUpload("R"));
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->recordingId);
    EXPECT_EQ(row->createdAt, now());

    QueueChangedCounter posts;
    run(service->setRecordingDetails("R", "rec-1", "share-1"));
    advance(60);
    run(service->addUpload("R", "{\"v\":2}"));
    row = run(service->fetchUpload("R"));
    EXPECT_EQ(row->recordingId, "rec-1");
    EXPECT_EQ(row->shareId, "share-1");
    EXPECT_EQ(row->projectJson, "{\"v\":2}");
    // The clock has moved on by 60 seconds, so the original creation date is now() minus 60. A
    // re-add that reset it would give now().
    EXPECT_EQ(row->createdAt, now().addingSeconds(-60));
    // Neither setting the details nor adding again announces a queue change.
    EXPECT_EQ(posts.count(), 0);

    // An empty id clears the stored one instead of leaving it untouched.
    run(service->setRecordingId("R", std::nullopt));
    EXPECT_FALSE(run(service->fetchUpload("R"))->recordingId);
    EXPECT_FALSE(run(service->fetchUpload("nope")));
}

// Of the five situations, only a recording that has no recording id and still has an unfinished
// part is listed when no uuid is given.
TEST_F(SQLiteServiceQueryTests, UnassignedRecordingsNeedAnUnfinishedPart) {
    insertUpload("active");
    insertPart(PartRow{.filepath = "/a/1", .uuid = "active", .status = S::pending});
    // A finished part next to a pending one must not hide the recording.
    insertPart(PartRow{.filepath = "/a/2", .uuid = "active", .status = S::uploaded});
    insertUpload("done");
    insertPart(PartRow{.filepath = "/d/1", .uuid = "done", .status = S::uploaded});
    insertUpload("empty");
    insertUpload("assigned", std::nullopt, std::nullopt, "rec");
    insertPart(PartRow{.filepath = "/x/1", .uuid = "assigned", .status = S::pending});

    const auto unassigned = run(service->fetchUnassignedUploads());
    ASSERT_EQ(unassigned.size(), 1u);
    EXPECT_EQ(unassigned[0].uuid, "active");
    // Asking for one uuid drops the need for an unfinished part: "empty" has no parts at all and
    // is returned.
    EXPECT_EQ(run(service->fetchUnassignedUploads("empty")).size(), 1u);
    // The need for a missing recording id stays, even when the uuid is named.
    EXPECT_TRUE(run(service->fetchUnassignedUploads("assigned")).empty());
}

TEST_F(SQLiteServiceQueryTests, DeletingPartsAndRecordings) {
    insertUpload("A");
    insertPart(PartRow{.filepath = "/A/1", .uuid = "A"});
    insertPart(PartRow{.filepath = "/A/2", .uuid = "A"});
    QueueChangedCounter posts;

    // Deleting an unknown path changes nothing and logs nothing.
    run(service->deleteRecordingPart("/A/none"));
    // The file URL is matched to the stored path /A/1, which leaves one row. Deleting a single
    // part posts no queue change, unlike deleting a recording below.
    run(service->deleteRecordingPart("file:///A/1"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM upload_parts"), 1);
    EXPECT_EQ(posts.count(), 0);
    EXPECT_EQ(logs.lines("SQLiteService").size(), 0u);

    run(service->updateUploadStatus());
    // The new count is applied by a task on the executor, so the queue has to be drained before
    // pendingCount() is read.
    executor.runUntilIdle();
    EXPECT_EQ(service->pendingCount().get(), 1);
    // Removes the parts and the uploads row together, brings the pending count to 0 and posts one
    // change.
    EXPECT_TRUE(run(service->deleteRecording("A")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM upload_parts"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM uploads"), 0);
    EXPECT_EQ(service->pendingCount().get(), 0);
    EXPECT_EQ(posts.count(), 1);
    EXPECT_TRUE(run(service->deleteRecording("unknown"))); // nothing to delete: still refreshed and announced
    EXPECT_EQ(posts.count(), 2);
}

// The age that counts is that of a recording's newest part, and its parts go together or not at
// all: one part that is too young or not yet removed keeps its siblings.
TEST_F(SQLiteServiceQueryTests, CleanUpDeletesPartsOfRecordingsFinishedMoreThan72HoursAgo) {
    const Date start = now();
    auto hoursAgo = [&](double hours) {
        return start.addingSeconds(-hours * 3600.0);
    };
    for (const char* uuid : {"A", "B", "C"}) {
        insertUpload(uuid);
    }
    insertPart(PartRow{.filepath = "/A/1", .uuid = "A", .status = S::removed, .createdAt = hoursAgo(80)});
    // 73 hours is just past the limit, and a part removed by hand counts as finished like one
    // removed after its upload.
    insertPart(
        PartRow{.filepath = "/A/2", .uuid = "A", .status = S::manuallyRemoved, .createdAt = hoursAgo(73)});
    insertPart(PartRow{.filepath = "/B/1", .uuid = "B", .status = S::removed, .createdAt = hoursAgo(80)});
    // At 71 hours this part is inside the limit, so it also keeps B/1, which is 80 hours old.
    insertPart(PartRow{.filepath = "/B/2", .uuid = "B", .status = S::removed, .createdAt = hoursAgo(71)});
    // Uploaded but not removed, so C isn't finished and keeps both parts even at 100 hours.
    insertPart(PartRow{.filepath = "/C/1", .uuid = "C", .status = S::uploaded, .createdAt = hoursAgo(100)});
    insertPart(PartRow{.filepath = "/C/2", .uuid = "C", .status = S::removed, .createdAt = hoursAgo(100)});
    QueueChangedCounter posts;
    run(service->deleteUploads());
    EXPECT_EQ(count("SELECT COUNT(*) FROM upload_parts WHERE uuid = 'A'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM upload_parts WHERE uuid = 'B'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM upload_parts WHERE uuid = 'C'"), 2);
    // Only part rows are cleaned up. The uploads rows stay, including that of A, which now has no
    // parts.
    EXPECT_EQ(count("SELECT COUNT(*) FROM uploads"), 3);
    EXPECT_EQ(posts.count(), 0);
    EXPECT_EQ(run(service->fetchUploads(S::removed)).size(), 3u);
}

} // namespace
} // namespace qv
