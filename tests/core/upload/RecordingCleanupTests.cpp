// Removing finished recordings from disk and queue: the marker gate, the six-hour rule, what is deleted and
// kept, the old failed parts, and the deletion of a cancelled take (without a backend recording).

#include "UploadEngineTestSupport.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using upload_test::LifecycleTest;
using upload_test::PartRow;
using S = UploadPartStatus;

// Fixture with one package folder for each test. Rows inserted without a uuid belong to REC-1, the
// name the cleanup log lines carry, so parts added separately in a test form one recording.
class RecordingCleanupTests : public LifecycleTest {
protected:
    fs::path folder;

    // The base SetUp has to run first, because package() relies on the environment it prepares.
    void SetUp() override {
        LifecycleTest::SetUp();
        folder = package("2025-01-01_120000.quorvia");
    }
    // Inserts an uploaded part and, unless onDisk is false, writes its file first. With onDisk
    // false the row points at nothing, which is how a test gets the "already removed" case. The
    // returned string is exactly the stored filepath, so it serves both for disk checks and as the
    // key for statusOf() and part().
    std::string uploaded(const std::string& name, const std::string& type, std::int64_t sequence = 1,
                         bool onDisk = true, std::optional<Date> createdAt = std::nullopt) {
        const auto path = (folder / name).string();
        if (onDisk) {
            writeFile(path, "data");
        }
        insertPart(PartRow{.filepath = path,
                           .type = type,
                           .sequence = sequence,
                           .status = S::uploaded,
                           .createdAt = createdAt});
        return path;
    }
    void cleanup() { run(engine->cleanupUploadedRecordings()); }
};

// Two passes over the same recording. In the first, one track's marker is not uploaded yet, and
// that holds back the files of both tracks; in the second, both markers are uploaded and each kind
// of file meets its own outcome.
TEST_F(RecordingCleanupTests, FilesGoOnlyOnceEveryTracksMarkerIsUploaded) {
    const auto screen = uploaded("screen-1.m4s", "screen");
    const auto screenMarker = uploaded("final-screen.json", "screen", 0);
    const auto audio = uploaded("audio-1.m4a", "audio");
    const auto audioMarker = (folder / "final-audio.json").string();
    // No status is given here, so unlike the rows from uploaded() this marker does not count as
    // uploaded and keeps the gate closed.
    insertPart(PartRow{.filepath = writeFile(audioMarker, "{}"), .type = "audio", .sequence = 0});

    cleanup();
    EXPECT_TRUE(
        logs.contains("[ProjectService] Skipping cleanup for UUID REC-1 - waiting for all final JSON files"));
    EXPECT_TRUE(fs::exists(screen));
    EXPECT_EQ(statusOf(screen), S::uploaded);

    // Writes the status straight into the table, so the number must stay in step with the value
    // stored for S::uploaded. This opens the gate for the second pass.
    queue->db().dbPool().write([&](db::Connection& c) {
        c.execute("UPDATE upload_parts SET status = 2 WHERE filepath = ?", audioMarker);
    });
    const auto playlist = uploaded("index.m3u8", "metadata");
    const auto other = uploaded("notes.txt", "metadata");
    const auto csv = uploaded("mouse_activity.csv", "metadata");
    const auto missing = uploaded("screen-2.m4s", "screen", 2, false);
    logs.clear();
    cleanup();

    // The eight rows split as the summary line counts them: these five files are deleted, the
    // playlist and the text file are skipped, and screen-2.m4s was never on disk. All eight rows
    // still end as removed, so that status does not prove a file is gone.
    for (const auto& path : {screen, screenMarker, audio, audioMarker, csv}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(statusOf(path), S::removed);
    }
    for (const auto& path : {playlist, other}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(fs::exists(path));
        EXPECT_EQ(statusOf(path), S::removed);
    }
    EXPECT_EQ(statusOf(missing), S::removed);
    EXPECT_TRUE(fs::is_directory(folder)); // the package folder itself stays
    EXPECT_TRUE(logs.contains(
        "[ProjectService] Cleanup for REC-1: removed 5, skipped 2, already removed 1, failed 0"))
        << logs.dump();
}

// Age is measured from the newest part, and the limit is strict. The newest part starts 18000 s
// old, and advancing 3600 s makes it exactly 21600 s, which still waits; one more second lets
// cleanup proceed. The older part is past the limit from the start at 30000 s, yet it has to wait
// too.
TEST_F(RecordingCleanupTests, WithoutMarkersARecordingIsCleanedSixHoursAfterItsNewestPart) {
    const auto older = uploaded("screen-1.m4s", "screen", 1, true, now().addingSeconds(-30000));
    const auto newest = uploaded("screen-2.m4s", "screen", 2, true, now().addingSeconds(-18000));
    cleanup();
    advance(21600.0 - 18000.0); // exactly six hours after the newest part: still waiting
    cleanup();
    EXPECT_TRUE(fs::exists(newest));
    // One line from each of the two waiting passes.
    EXPECT_EQ(
        logs.count("[ProjectService] Skipping cleanup for UUID REC-1 - waiting for all final JSON files"),
        2u);

    advance(1.0);
    cleanup();
    EXPECT_FALSE(fs::exists(older));
    EXPECT_FALSE(fs::exists(newest));
    EXPECT_TRUE(
        logs.contains(LogLevel::error, "ProjectService",
                      "[ProjectService] Final JSON missing for UUID REC-1 after 6 hours - proceeding with "
                      "cleanup anyway"));
}

// The csv goes on the first pass, with no marker row and without moving the clock, so neither the
// marker gate nor the six-hour wait applies to a recording that has only activity files.
TEST_F(RecordingCleanupTests, ActivityFilesAloneNeedNoMarker) {
    const auto csv = uploaded("keyboard_activity.csv", "metadata");
    cleanup();
    EXPECT_FALSE(fs::exists(csv));
    EXPECT_EQ(statusOf(csv), S::removed);
}

TEST_F(RecordingCleanupTests, AFailedRemovalKeepsTheRowForTheNextPass) {
    // A non-empty folder cannot be removed as a file.
    const auto stubborn = (folder / "screen-1.m4s").string();
    writeFile(fs::path(stubborn) / "inside", "x");
    // At 30000 s the part is beyond the 21600 s limit, so the pass gets through without a marker
    // and actually attempts the removal.
    insertPart(
        PartRow{.filepath = stubborn, .status = S::uploaded, .createdAt = now().addingSeconds(-30000)});
    cleanup();
    // Keeping the uploaded status is what makes the row eligible for another attempt.
    EXPECT_EQ(statusOf(stubborn), S::uploaded);
    EXPECT_TRUE(logs.containsSubstring("[ProjectService] Error removing file: screen-1.m4s, error: "));
    EXPECT_TRUE(logs.contains(
        "[ProjectService] Cleanup for REC-1: removed 0, skipped 0, already removed 0, failed 1"));
}

TEST_F(RecordingCleanupTests, NothingOutsideTheRecordingsFolderOrBehindALinkIsRemoved) {
    const auto outside = writeFile(home / "Documents" / "screen-1.m4s", "not ours");
    const auto link = (folder / "screen-2.m4s").string();
    const auto target = writeFile(home / "Documents" / "precious.m4s", "keep me");
    fs::create_symlink(target, link);
    // Old enough to pass the six-hour rule, so the files survive because of the path checks and
    // not because the gate was closed.
    const auto old = now().addingSeconds(-30000);
    insertPart(PartRow{.filepath = outside, .status = S::uploaded, .createdAt = old});
    insertPart(PartRow{.filepath = "file://" + link, .sequence = 2, .status = S::uploaded, .createdAt = old});
    cleanup();

    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(statusOf(outside), S::removed); // kept like any file not ours to delete
    EXPECT_TRUE(logs.contains(
        "[ProjectService] Cleanup for REC-1: removed 0, skipped 2, already removed 0, failed 0"))
        << logs.dump();
}

TEST_F(RecordingCleanupTests, FailedPartsLeaveTheQueueAfterSevenDaysButTheirFilesStay) {
    const auto week = uploaded("screen-1.m4s", "screen");
    const auto older = uploaded("screen-2.m4s", "screen", 2);
    // Both rows start as uploaded and are rewritten to status 5 with a chosen age. Seven days are
    // 604800 s: a part of exactly that age stays, and one second more removes the row.
    queue->db().dbPool().write([&](db::Connection& c) {
        c.execute("UPDATE upload_parts SET status = 5, createdAt = ? WHERE filepath = ?",
                  now().addingSeconds(-604800), week);
        c.execute("UPDATE upload_parts SET status = 5, createdAt = ? WHERE filepath = ?",
                  now().addingSeconds(-604801), older);
    });
    run(engine->removeFailedUploads());
    EXPECT_TRUE(part(week).has_value());
    EXPECT_FALSE(part(older).has_value());
    EXPECT_TRUE(fs::exists(older));
    EXPECT_TRUE(logs.contains("[ProjectService] removeFailedUploads: part " + older));
}

// Passing nullopt as the second argument means there is no backend recording. The upload row, its
// parts and the package folder all go.
TEST_F(RecordingCleanupTests, DeletingATakeWithoutBackendRecordingRemovesRowsAndPackage) {
    insertUpload("REC-1", "{}");
    uploaded("screen-1.m4s", "screen");
    run(engine->tryDeleteRecording("REC-1", std::nullopt, folder.filename().string()));
    EXPECT_TRUE(allParts().empty());
    EXPECT_FALSE(upload("REC-1").has_value());
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(logs.contains("[ProjectService] tryDeleteRecording REC-1 " + folder.filename().string()));
    EXPECT_TRUE(logs.contains("[ProjectService] deleting " + folder.string()));

    // Only the queue rows without a package name.
    logs.clear();
    insertPart(PartRow{.filepath = "/x/screen-1.m4s", .uuid = "REC-2"});
    run(engine->tryDeleteRecording("REC-2", std::nullopt, std::nullopt));
    EXPECT_TRUE(allParts().empty());
    // The single line is the opening tryDeleteRecording entry; without a package name no
    // "deleting" line follows.
    EXPECT_EQ(logs.lines("ProjectService").size(), 1u);
}

TEST_F(RecordingCleanupTests, OnlyPackageFoldersInsideTheRecordingsFolderAreDeleted) {
    const auto plain = package("not-a-package");
    const auto dev = package("2025-01-02_080000.quorviadev");
    writeFile(dev / "screen-1.m4s", "m");
    const auto sibling = writeFile(home / "Videos" / "keep.quorvia" / "file", "x");

    run(engine->tryDeleteRecording("A", std::nullopt, std::string("not-a-package")));
    EXPECT_TRUE(fs::exists(plain));
    // The "deleting" line is logged although the folder stays, so it marks an attempt and not a
    // finished removal.
    EXPECT_TRUE(logs.contains("[ProjectService] deleting " + plain.string()));

    // The .quorviadev suffix is accepted as a package name as well as .quorvia.
    run(engine->tryDeleteRecording("B", std::nullopt, dev.filename().string()));
    EXPECT_FALSE(fs::exists(dev));

    logs.clear();
    run(engine->tryDeleteRecording("C", std::nullopt, std::string("absent.quorvia")));
    EXPECT_FALSE(logs.containsSubstring("deleting"));

    // Names that climb out of the recordings folder. The last one hides it behind a leading
    // component: a/../../keep.quorvia normalizes to ../keep.quorvia.
    for (const char* name : {"../keep.quorvia", "..", "a/../../keep.quorvia"}) {
        SCOPED_TRACE(name);
        run(engine->tryDeleteRecording("D", std::nullopt, std::string(name)));
        EXPECT_TRUE(fs::exists(sibling));
    }
    EXPECT_TRUE(logs.contains("[ProjectService] tryDeleteRecording Invalid recording package name"));
    // Holds for the absent package and all three names, since the log was last cleared before
    // them.
    EXPECT_FALSE(logs.containsSubstring("deleting"));
}

// Links are placed directly in the package, two levels down, and as both folder and file links, so
// a recursive delete that followed any of them would destroy a file outside.
TEST_F(RecordingCleanupTests, DeletingAPackageNeverFollowsALinkAtAnyDepth) {
    const auto outsideFolder = home / "Documents" / "projects";
    const auto outsideFile = writeFile(outsideFolder / "thesis.txt", "keep me");
    const auto outsideSingle = writeFile(home / "Documents" / "notes.txt", "keep me too");
    writeFile(folder / "screen-1.m4s", "m");
    writeFile(folder / "captions" / "deep" / "a.json", "{}");
    fs::create_directory_symlink(outsideFolder, folder / "linked-folder");
    fs::create_directory_symlink(outsideFolder, folder / "captions" / "deep" / "linked-folder");
    fs::create_symlink(outsideSingle, folder / "captions" / "linked-file.txt");

    run(engine->tryDeleteRecording("REC-1", std::nullopt, folder.filename().string()));
    // symlink_status looks at the entry itself, so a link left at this path would also fail the
    // check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << logs.dump();
    EXPECT_TRUE(fs::exists(outsideFile));
    EXPECT_TRUE(fs::exists(outsideSingle));
    // Links inside a package go with it without a refusal; only a package that is itself a link is
    // refused, as shown next.
    EXPECT_FALSE(logs.containsSubstring("[ProjectService] tryDeleteRecording Refusing"));

    // The package itself as a link: nothing is removed, neither the link nor what it points to.
    const auto linkedPackage = recordingsFolder() / "2025-01-02_120000.quorvia";
    fs::create_directory_symlink(outsideFolder, linkedPackage);
    run(engine->tryDeleteRecording("REC-2", std::nullopt, linkedPackage.filename().string()));
    EXPECT_TRUE(fs::is_symlink(linkedPackage));
    EXPECT_TRUE(fs::exists(outsideFile));
    EXPECT_TRUE(logs.contains("[ProjectService] tryDeleteRecording Refusing to remove a symbolic link: " +
                              linkedPackage.filename().string()))
        << logs.dump();
}

} // namespace
} // namespace qv
