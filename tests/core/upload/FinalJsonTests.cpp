// The final marker file of a finished track: when it is written, what it holds, and when a track is given up.

#include "core/upload/FinalJsonCreationTracker.h"

#include "UploadEngineTestSupport.h"
#include "platform/async/SyncWait.h"

#include <fstream>
#include <sstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using upload_test::LifecycleTest;
using upload_test::PartRow;
using S = UploadPartStatus;

// Works on one package folder and, unless told otherwise, on the recording REC-1. The members are
// public because the validation cases reach them through a FinalJsonTests reference, which
// protected access would not allow from a derived test.
class FinalJsonTests : public LifecycleTest {
public:
    fs::path folder;

    void SetUp() override {
        LifecycleTest::SetUp();
        folder = package("2025-01-01_120000.quorvia");
    }

    // Segment "<type>-<n>.<ext>" on disk (unless onDisk is false) with its queue row.
    std::string segment(const std::string& type, std::int64_t n, S status = S::uploaded, bool onDisk = true,
                        const std::string& uuid = "REC-1") {
        // The extension follows the track type: audio and system give .m4a, all others .m4s.
        // Numbers are not padded, so screen 3 is "screen-3.m4s".
        const std::string ext = type == "audio" || type == "system" ? ".m4a" : ".m4s";
        const fs::path path = folder / (type + "-" + std::to_string(n) + ext);
        if (onDisk) {
            writeFile(path, "media");
        }
        // Fields not named here keep the PartRow defaults, and the creation time becomes the
        // manual clock's now, from which the one-day limit is measured.
        insertPart(
            PartRow{.filepath = path.string(), .uuid = uuid, .type = type, .sequence = n, .status = status});
        return path.string();
    }
    void track(const std::string& type, int count) {
        for (int n = 1; n <= count; ++n) {
            segment(type, n);
        }
    }
    // A file that cannot be opened reads as empty text, so a missing marker fails the comparison
    // instead of throwing.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void pass() { run(engine->createMissingFinalJsons()); }
    std::pair<bool, std::string> validate(const std::string& type) {
        // Only uploaded rows reach the validation; it compares them with the files it finds in the
        // folder.
        auto segments = run(queue->fetchUploadedSegments("REC-1", type));
        return run(engine->validateUploadedSegments(segments, folder, type));
    }
};

TEST_F(FinalJsonTests, ACompleteTrackGetsItsMarkerWrittenAndQueuedOnce) {
    track("screen", 3);
    track("audio", 1);
    pass();

    const fs::path marker = folder / "final-screen.json";
    EXPECT_EQ(read(marker), "{ \"expectedParts\": 3 }");
    EXPECT_EQ(read(folder / "final-audio.json"), "{ \"expectedParts\": 1 }");
    // The text is 22 bytes with a one-digit count, which also rules out a trailing newline.
    EXPECT_EQ(fs::file_size(folder / "final-audio.json"), 22u);

    const auto row = part(marker.string());
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->uuid, "REC-1");
    EXPECT_EQ(row->type, "screen");
    // Segments of a track count from 1, so the marker's 0 keeps it apart from them.
    EXPECT_EQ(row->sequence, 0);
    EXPECT_EQ(row->duration, 0.0);
    EXPECT_EQ(row->partStatus(), S::pending);
    EXPECT_TRUE(
        logs.contains("[ProjectService] Self-healing: Successfully created final-screen.json (3 segments)"));
    EXPECT_TRUE(
        logs.contains("[ProjectService] Self-healing: Successfully created final-audio.json (1 segments)"));

    // A marker row in any status keeps the track from getting another.
    queue->db().dbPool().write([&](db::Connection& c) {
        c.execute("UPDATE upload_parts SET status = 5 WHERE filepath = ?", marker.string());
    });
    // With the file gone but its row kept, a pass that looked only at the disk would write the
    // marker again.
    fs::remove(marker);
    pass();
    EXPECT_FALSE(fs::exists(marker));
    // Six rows are three screen segments, one audio segment and one marker for each of the two
    // tracks.
    EXPECT_EQ(allParts().size(), 6u);
}

TEST_F(FinalJsonTests, TheMarkerCountsAllDigitsOfN) {
    track("camera", 42);
    pass();
    EXPECT_EQ(read(folder / "final-camera.json"), "{ \"expectedParts\": 42 }");
    // Two digits make the file one byte longer than the 22 bytes of a one-digit count.
    EXPECT_EQ(fs::file_size(folder / "final-camera.json"), 23u);
}

TEST_F(FinalJsonTests, ATrackStillMovingOrRecordedGetsNoMarker) {
    track("screen", 2);
    // Segments 1 and 2 alone would pass as a complete track, and a marker written now would
    // promise two parts where three are coming.
    segment("screen", 3, S::uploading);
    pass();
    EXPECT_FALSE(fs::exists(folder / "final-screen.json"));

    // Activity files alone are no media: no marker, no log.
    insertPart(PartRow{.filepath = (folder / "keyboard_activity.csv").string(),
                       .uuid = "CSV",
                       .type = "metadata",
                       .status = S::uploaded});
    // Cleared so that the check below sees only what the next pass logs.
    logs.clear();
    pass();
    EXPECT_FALSE(logs.containsSubstring("final-metadata"));

    // While any take records, the pass touches nothing.
    queue->db().dbPool().write(
        [&](db::Connection& c) { c.execute("UPDATE upload_parts SET status = 2 WHERE sequence = 3"); });
    // The third segment no longer holds the track back, so only the recording state does. The
    // active uuid is a different one, which shows that the block covers all recordings and not
    // just the one being taken.
    run(engine->setRecording(true, std::string("OTHER"), std::nullopt));
    logs.clear();
    pass();
    EXPECT_FALSE(fs::exists(folder / "final-screen.json"));
    EXPECT_TRUE(logs.contains(LogLevel::debug, "ProjectService",
                              "[ProjectService] Self-healing: Skipping entirely - recording is active "
                              "(state=recording(uuid: OTHER RecordingId: nil)"));

    run(engine->setRecording(false, std::nullopt, std::nullopt));
    // Nothing but the recording state changed since the last pass, and the marker now counts all
    // three segments.
    pass();
    EXPECT_EQ(read(folder / "final-screen.json"), "{ \"expectedParts\": 3 }");
}

// A process killed after a segment was queued and before it took its name leaves a row without its file and a
// hidden partial file: once the missing-file pass has retired the row, the track's marker counts the others.
TEST_F(FinalJsonTests, ASegmentQueuedButNeverNamedIsRetiredAndTheMarkerCountsTheRest) {
    track("screen", 2);
    const fs::path never = folder / "screen-3.m4s";
    insertPart(PartRow{.filepath = never.string(),
                       .uuid = "REC-1",
                       .type = "screen",
                       .sequence = 3,
                       .createdAt = now().addingSeconds(-31)});
    // The partial file must not count as a screen segment: the last pass has to find two files for
    // two uploaded rows.
    writeFile(folder / ".screen-3.m4s.partial-4242-7", "media, cut short");
    pass();
    EXPECT_FALSE(fs::exists(folder / "final-screen.json")) << "no marker while a part is pending";

    // The retired row is neither pending nor uploaded, so it drops out of the track. Segments 1
    // and 2 stay contiguous because the lost one was the last; a lost segment in the middle would
    // leave a gap and no marker.
    run(engine->markMissingFilesRemoved());
    EXPECT_EQ(part(never.string())->partStatus(), S::manuallyRemoved);
    pass();
    EXPECT_EQ(read(folder / "final-screen.json"), "{ \"expectedParts\": 2 }");
}

// The checks run in a fixed order and the first failure is reported: number gaps, then rows
// without a file, then the file count, then the highest number. Several cases break more than one
// rule, so changing the order changes the reasons expected here.
TEST_F(FinalJsonTests, ValidationNamesTheFirstInconsistency) {
    struct Case {
        const char* what;
        std::function<void(FinalJsonTests&)> fill;
        std::string reason;
    };
    const Case cases[] = {
        {"numbered from 0",
         [](auto& t) {
             // Three rows must carry the numbers 1 to 3. These carry 0 to 2, so 3 is missing and 0
             // is extra.
             for (int n = 0; n < 3; ++n)
                 t.segment("screen", n);
         },
         "Sequence gap - expected 3 contiguous, missing [3], extra [0]"},
        {"a repeated number",
         [](auto& t) {
             t.segment("screen", 1);
             t.segment("screen", 2);
             // Three rows again call for 1 to 3, but the numbers present are only 1 and 2. The
             // repeat itself is not listed as extra. This row has no file either, yet the gap is
             // reported first.
             t.insertPart(PartRow{
                 .filepath = (t.folder / "screen-2b.m4s").string(), .sequence = 2, .status = S::uploaded});
         },
         "Sequence gap - expected 3 contiguous, missing [3], extra []"},
        {"a row whose file is gone",
         [](auto& t) {
             t.segment("screen", 1);
             // Segments 2 and 3 both lack a file and only the first is named. The disk count of 1
             // against 3 rows is wrong too, but that check comes later.
             t.segment("screen", 2, S::uploaded, false);
             t.segment("screen", 3, S::uploaded, false);
         },
         "File in DB not found on disk: screen-2.m4s"},
        {"a leftover file without a row",
         [](auto& t) {
             t.track("screen", 2);
             // The disk now holds screen files 1 to 3 against two rows. The highest number differs
             // as well, but the count is compared first.
             writeFile(t.folder / "screen-3.m4s", "late");
             writeFile(t.folder / "audio-1.m4a", "other track"); // other tracks are not counted
             writeFile(t.folder / "screen-1.mp4.tmp", "not a segment");
         },
         "Disk file count (3) doesn't match DB count (2)"},
        {"the highest number on disk differs",
         [](auto& t) {
             t.track("screen", 1);
             // Both rows have a file and two files match two rows, so the earlier checks pass. The
             // name "screen-x" yields no number, which leaves 1 as the highest on disk against a
             // count of 2.
             t.insertPart(PartRow{.filepath = writeFile(t.folder / "screen-x.m4s", "m"),
                                  .sequence = 2,
                                  .status = S::uploaded});
         },
         "Max sequence on disk (1) doesn't match DB count (2) - DB inserts may still be in flight"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs an empty folder and queue, since files or rows of the case before would
        // change the counts.
        fs::remove_all(folder);
        fs::create_directories(folder);
        run(queue->deleteAll());
        c.fill(*this);
        EXPECT_EQ(validate("screen"), (std::pair<bool, std::string>{false, c.reason}));
    }

    // A type other than audio, camera and system counts the "screen-" files.
    fs::remove_all(folder);
    fs::create_directories(folder);
    run(queue->deleteAll());
    track("screen", 2);
    auto segments = run(queue->fetchUploadedSegments("REC-1", "screen"));
    EXPECT_EQ(run(engine->validateUploadedSegments(segments, folder, "window")),
              (std::pair<bool, std::string>{true, ""}));
}

// A part that is pending or uploading makes the pass leave the track alone before any validation,
// so age does not matter and the uploaded neighbours keep their status.
TEST_F(FinalJsonTests, ATrackOlderThanADayIsNotGivenUpWhileAPartOfItStillMoves) {
    for (const S moving : {S::uploading, S::pending}) {
        SCOPED_TRACE(static_cast<int>(moving));
        run(queue->deleteAll());
        const auto first = segment("screen", 1);
        const auto second = segment("screen", 2);
        const auto third = segment("screen", 3, moving);
        // One second more than a day, the age at which an inconsistent track with no moving part
        // is given up.
        advance(86401.0);
        logs.clear();
        pass();
        EXPECT_EQ(statusOf(first), S::uploaded);
        EXPECT_EQ(statusOf(second), S::uploaded);
        EXPECT_EQ(statusOf(third), moving);
        EXPECT_FALSE(fs::exists(folder / "final-screen.json"));
        EXPECT_FALSE(logs.containsSubstring("Validation failed")) << logs.dump();
    }
}

TEST_F(FinalJsonTests, AnInconsistentTrackIsWarnedOnceAndGivenUpAfterADay) {
    // Two rows call for numbers 1 and 2, so with 1 and 3 present the reason names 2 as missing and
    // 3 as extra.
    const auto first = segment("screen", 1);
    const auto third = segment("screen", 3);
    const std::string warning =
        "[ProjectService] Self-healing: Validation failed for REC-1 type screen - Sequence "
        "gap - expected 2 contiguous, missing [2], extra [3]. Will retry on next check.";
    pass();
    // The second pass finds the same fault but stays silent, because the engine remembers the
    // track under the key "<uuid>-<type>".
    pass();
    EXPECT_EQ(logs.count(warning), 1u);
    EXPECT_EQ(run(engine->loggedFinalJsonValidationFailures()), (std::set<std::string>{"REC-1-screen"}));

    // The limit is exclusive: at exactly 86400 seconds the segments are kept, and one second later
    // they are given up.
    advance(86400.0); // not more than 24 hours yet
    pass();
    EXPECT_EQ(statusOf(first), S::uploaded);

    advance(1.0);
    pass();
    EXPECT_EQ(statusOf(first), S::manuallyRemoved);
    EXPECT_EQ(statusOf(third), S::manuallyRemoved);
    EXPECT_TRUE(logs.contains(
        LogLevel::error, "ProjectService",
        "[ProjectService] Self-healing: Validation failed for REC-1 type screen - Sequence gap - "
        "expected 2 contiguous, missing [2], extra [3]. Segments are >24h old, marking as "
        "manually removed."));
    // Giving the track up also forgets its key, so the set does not keep entries for tracks that
    // are finished with.
    EXPECT_TRUE(run(engine->loggedFinalJsonValidationFailures()).empty());
    EXPECT_FALSE(fs::exists(folder / "final-screen.json"));
}

TEST_F(FinalJsonTests, ConcurrentPassesWriteOneMarker) {
    track("screen", 2);
    // Both passes are queued before the executor runs, so they can interleave and meet the same
    // track while it has no marker row yet.
    auto a = spawn(executor, engine->createMissingFinalJsons());
    auto b = spawn(executor, engine->createMissingFinalJsons());
    executor.runUntilIdle();
    ASSERT_TRUE(a.isDone() && b.isDone());
    EXPECT_EQ(
        logs.count("[ProjectService] Self-healing: Successfully created final-screen.json (2 segments)"), 1u);
    int markers = 0;
    for (const auto& row : allParts()) {
        markers += row.filepath.find("final-") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(markers, 1);
    // An entry left behind here would mean that a pass ended without giving up its claim on the
    // track.
    EXPECT_TRUE(engine->finalJsonTracker()->inProgress().empty());
}

TEST_F(FinalJsonTests, AFailedQueueReadWritesNoMarker) {
    track("screen", 2);
    // Listing the recordings and types works; the read of the track's pending segments fails.
    int reads = 0;
    // The && counts reads only, so writes do not shift the number. Just the third read fails; the
    // two before it list the recordings and the types.
    failDatabase(
        [&](db::DatabaseAccess access) { return access == db::DatabaseAccess::read && ++reads == 3; });
    pass();
    // The hook refers to the local counter, so it has to go before the test body ends and TearDown
    // uses the queue again.
    failDatabase(nullptr);
    EXPECT_FALSE(fs::exists(folder / "final-screen.json"));
    // A failed read must not be taken for "nothing pending", or the marker could be written with
    // too small a count.
    EXPECT_TRUE(
        logs.containsSubstring("[ProjectService] Self-healing: DB query failed for REC-1 type screen - "
                               "skipping to prevent premature final JSON: "));
}

} // namespace
} // namespace qv
