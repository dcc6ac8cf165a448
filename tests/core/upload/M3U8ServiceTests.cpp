// Start times of media parts computed from the earlier segments of their track, and the pruning of rows that
// can never get one.

#include "core/upload/M3U8Service.h"

#include "UploadEngineTestSupport.h"

namespace qv {
namespace {

using upload_test::LifecycleTest;
using upload_test::PartRow;

class M3U8ServiceTests : public LifecycleTest {
protected:
    M3U8Service service;

    // Track rows "/p/screen-<n>.m4s" with the given (sequence, duration) pairs and no start times.
    void track(std::initializer_list<std::pair<std::int64_t, std::optional<double>>> rows) {
        for (const auto& [sequence, duration] : rows) {
            insertPart(PartRow{.filepath = path(sequence), .sequence = sequence, .duration = duration});
        }
    }
    static std::string path(std::int64_t sequence) {
        return "/p/screen-" + std::to_string(sequence) + ".m4s";
    }

    // The error text of fetchPartMeta, or "" when it returned.
    std::string failure(const std::string& filepath) {
        try {
            run(service.fetchPartMeta(queue, filepath));
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), "M3U8ServiceMetaError");
            EXPECT_EQ(error.code(), 500);
            return error.description();
        }
        return "";
    }
};

TEST_F(M3U8ServiceTests, StartTimeIsTheSumOfEarlierDurationsOfAContiguousTrack) {
    track({{1, 2.0}, {2, std::nullopt}, {3, 1.5}, {4, 2.0}});
    // Rows of the track that are not media segments take no part.
    insertPart(PartRow{.filepath = "/p/final-screen.json", .sequence = 0, .duration = 0.0});
    insertPart(PartRow{.filepath = "/p/keyboard_activity.csv", .sequence = 1, .duration = 9.0});

    struct Case {
        std::int64_t sequence;
        double start;
    };
    for (const Case& c : {Case{1, 0.0}, Case{3, 2.0}, Case{4, 3.5}}) { // a missing duration counts as 0
        SCOPED_TRACE(c.sequence);
        const UploadPart row = run(service.fetchPartMeta(queue, path(c.sequence)));
        ASSERT_TRUE(row.startTime.has_value());
        EXPECT_DOUBLE_EQ(*row.startTime, c.start);
    }
    // Computed on the returned value only.
    EXPECT_FALSE(part(path(3))->startTime.has_value());
    EXPECT_TRUE(
        logs.contains("[M3U8Service] Part /p/screen-3.m4s has nil start time, attempting to calculate"));
    EXPECT_TRUE(logs.contains("[M3U8Service] Successfully calculated start time 2.0 for /p/screen-3.m4s"));
}

TEST_F(M3U8ServiceTests, AStoredStartTimeIsReturnedAsItIs) {
    insertPart(PartRow{.filepath = path(2), .sequence = 2, .startTime = 7.25});
    const UploadPart row = run(service.fetchPartMeta(queue, path(2)));
    EXPECT_EQ(row.startTime, 7.25);
    EXPECT_TRUE(logs.lines("M3U8Service").empty());
}

TEST_F(M3U8ServiceTests, APartAfterAGapIsDeletedAsInvalidAndOnlyThatRow) {
    track({{1, 2.0}, {3, 1.5}});
    EXPECT_EQ(failure(path(3)), "Invalid part deleted /p/screen-3.m4s");
    EXPECT_FALSE(part(path(3)).has_value());
    EXPECT_TRUE(part(path(1)).has_value());
    EXPECT_TRUE(logs.contains(
        "[M3U8Service] Failed to calculate start time for /p/screen-3.m4s, deleting invalid part"));
}

TEST_F(M3U8ServiceTests, AnUnknownPathIsNotFoundAndNothingIsDeleted) {
    track({{1, 2.0}});
    EXPECT_EQ(failure("/p/screen-9.m4s"), "Part not found /p/screen-9.m4s");
    EXPECT_EQ(allParts().size(), 1u);
}

TEST_F(M3U8ServiceTests, AFailedTrackReadKeepsTheRowForALaterAttempt) {
    track({{1, 2.0}, {2, 2.0}});
    // The row itself is read; the read of its track fails.
    int reads = 0;
    failDatabase(
        [&](db::DatabaseAccess access) { return access == db::DatabaseAccess::read && ++reads == 2; });
    EXPECT_THROW(run(service.fetchPartMeta(queue, path(2))), std::exception);
    failDatabase(nullptr);

    EXPECT_TRUE(part(path(2)).has_value());
    EXPECT_TRUE(logs.containsSubstring("[M3U8Service] Failed to read the parts of REC-1 screen, keeping "
                                       "/p/screen-2.m4s for a later attempt"));
    EXPECT_FALSE(logs.containsSubstring("deleting orphaned part"));

    // Once the queue answers again the start time is found.
    EXPECT_EQ(run(service.fetchPartMeta(queue, path(2))).startTime, 2.0);
}

TEST(M3U8ServiceCalculation, PathsNotInTheTrackGiveTheTrackTotal) {
    std::vector<UploadPart> rows(2);
    rows[0].filepath = "/p/audio-2.m4a";
    rows[0].sequence = 2;
    rows[0].duration = 1.0;
    rows[1].filepath = "/p/audio-1.m4a";
    rows[1].sequence = 1;
    rows[1].duration = 2.5;
    EXPECT_EQ(M3U8Service::calculateStartTime("/p/audio-9.m4a", rows), 3.5); // sorted by sequence first
    EXPECT_EQ(M3U8Service::calculateStartTime("/p/audio-2.m4a", rows), 2.5);
    rows[1].sequence = 0; // numbering from 0 is out of step at once
    EXPECT_EQ(M3U8Service::calculateStartTime("/p/audio-2.m4a", rows), std::nullopt);
}

} // namespace
} // namespace qv
