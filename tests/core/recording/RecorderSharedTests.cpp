/*
 * Checks how recording segments get from memory to disk and into the upload queue, and what is
 * left behind when a step fails. The fixture gives RecorderShared one test executor, a clock moved
 * by hand and a scripted free-space query, so a test decides when a retry is due. A typical test
 * spawns write(), which wraps writeSegment in retry, lets the executor run idle so that the write
 * reaches its delay, advances the clock by that delay, and calls settle() before it reads rows.
 * The scripted figures must be in place before the work that asks for them starts.
 */
#include "RecordingTestSupport.h"

#include "core/queue/DatabaseManager.h"
#include "core/queue/UploadQueueNotifications.h"
#include "core/recording/RecorderShared.h"
#include "platform/base/NotificationCenter.h"
#include "platform/sqlite/DatabaseError.h"
#include "platform/sqlite/DatabaseWriter.h"
#include "support/FileSizeLimit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>

namespace qv::recording_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::shared_ptr<const Bytes> bytes(std::string_view text) {
    return std::make_shared<const Bytes>(toBytes(text));
}

class RecorderSharedTest : public RecordingWorld {
protected:
    FreeSpaceCache cache;
    // Held only inside the capacity function. A test assigns figures without it, which works
    // because no write or check is in flight at that moment.
    std::mutex figuresMutex;
    // Scripted answers of the free-space query; when empty it answers 10 GB. A value of -1 means "the query
    // fails", -2 "no figure".
    std::deque<std::int64_t> figures;
    // Raised before the answer is chosen, so failed queries and those without a figure count too.
    // An unchanged count therefore means that the cache answered.
    std::atomic<int> queries{0};

    // Hands out raw pointers to fixture members and a callback that captures the fixture, so a
    // RecorderShared built from it must not be used after the fixture is gone. File and worker
    // tasks share one executor, which lets a single runUntilIdle() move both. The cache is shared
    // by every instance a test makes.
    RecorderSharedOptions options() {
        RecorderSharedOptions o;
        o.ioExecutor = &executor;
        o.workerExecutor = &executor;
        o.clock = &clock;
        o.freeSpaceCache = &cache;
        o.capacity = [this]() -> std::optional<std::int64_t> {
            ++queries;
            std::int64_t figure = 10'000'000'000;
            {
                std::lock_guard lock(figuresMutex);
                // Each query uses up one scripted figure, and the default takes over when none is
                // left. With {-2, -2} the first two attempts find no figure and the third one sees
                // 10 GB and succeeds.
                if (!figures.empty()) {
                    figure = figures.front();
                    figures.pop_front();
                }
            }
            if (figure == -1) {
                throw std::runtime_error("statvfs failed");
            }
            if (figure == -2) {
                return std::nullopt;
            }
            return figure;
        };
        return o;
    }

    // The first argument, where the pipeline test passes its engine, stays empty here; the rows go
    // to the fixture's own queue.
    std::shared_ptr<RecorderShared> makeShared() {
        return RecorderShared::make({}, project, queue, options());
    }

    // The sequence shows up in the content: sequence 2 gives a file that reads "INITSEG2". Shared
    // state and name are taken by value because the coroutine sleeps between attempts, when
    // references to the caller's temporaries would be dangling. The attempt is a callable, not a
    // started task, so that retry can run it afresh up to three times, with delays of 0.1 s and
    // 0.2 s between.
    Task<void> write(std::shared_ptr<RecorderShared> shared, std::string name, std::int64_t sequence) {
        auto url = packageFolder() / name;
        auto attempt = [shared, url, sequence] {
            return shared->writeSegment(url, bytes("INIT"), bytes("SEG" + std::to_string(sequence)), 2.0,
                                        sequence, "screen");
        };
        co_await shared->retry(3, 0.1, std::move(attempt));
    }
};

TEST_F(RecorderSharedTest, WritesPrivateFilesIntoANewPackageFolderAndRegistersRowsInOrder) {
    // With the folder gone, the first write has to create it, so the mode checked below is the one
    // the recorder gave it.
    fs::remove_all(packageFolder());
    auto shared = makeShared();
    run(write(shared, "screen-1.mp4", 1));
    run(write(shared, "screen-2.m4s", 2));
    settle();

    EXPECT_EQ(readFile(packageFolder() / "screen-1.mp4"), "INITSEG1");
    EXPECT_EQ(readFile(packageFolder() / "screen-2.m4s"), "INITSEG2");
    struct stat st {};
    ASSERT_EQ(::stat(packageFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((packageFolder() / "screen-2.m4s").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The directory iterator also returns hidden entries, so a leftover temporary file would raise
    // the count above two.
    EXPECT_EQ(std::distance(fs::directory_iterator(packageFolder()), fs::directory_iterator()), 2)
        << "no temporary file may stay behind";

    auto parts = rows("screen");
    ASSERT_EQ(parts.size(), 2u);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].sequence, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(parts[i].uuid, uuid());
        EXPECT_EQ(parts[i].duration, 2.0);
        EXPECT_EQ(parts[i].status, 0);
    }
    EXPECT_EQ(parts[0].filepath, (packageFolder() / "screen-1.mp4").string());
    EXPECT_EQ(parts[1].filepath, (packageFolder() / "screen-2.m4s").string());
}

// A process killed between the two steps must never leave a complete segment the queue does not know: it
// would never be uploaded, and its track's final marker would wait for it for ever. The engine is told of the
// part only once it has its name: a pass woken before would find no file and leave it to the next pass.
TEST_F(RecorderSharedTest, ASegmentIsQueuedBeforeItHasItsNameAndAnnouncedOnceItHasIt) {
    ManualExecutor io; // the file work, one step at a time
    auto o = options();
    o.ioExecutor = &io;
    auto shared = RecorderShared::make({}, project, queue, o);
    const fs::path file = packageFolder() / "screen-1.mp4";
    std::vector<bool> namedAtNotice;
    auto token = NotificationCenter::defaultCenter().addObserver(
        std::string(kUploadQueueChanged), [&](auto&) { namedAtNotice.push_back(fs::exists(file)); });
    auto handle = spawn(executor, write(shared, "screen-1.mp4", 1));
    bool queuedUnnamed = false;
    bool namedUnqueued = false;
    // The bound turns a write that never finishes into a failed assertion below instead of a hang.
    for (int step = 0; step < 100 && !handle.isDone(); ++step) {
        // The executor is drained before and after the single file step, so whatever that step set
        // off is visible when the row and the name are looked up.
        executor.runUntilIdle();
        io.runOne();
        executor.runUntilIdle();
        const bool queued = !rows("screen").empty();
        const bool named = fs::exists(file);
        // Both flags latch: one step with a row but no name is enough to prove the order, and one
        // step with a name but no row is enough to break it.
        queuedUnnamed = queuedUnnamed || (queued && !named);
        namedUnqueued = namedUnqueued || (named && !queued);
    }
    ASSERT_TRUE(handle.isDone());
    handle.get();
    settle();

    EXPECT_FALSE(namedUnqueued) << "the segment had its name before its row";
    EXPECT_TRUE(queuedUnnamed) << "the row never came before the name";
    // The comparison covers two things at once: exactly one notice came, and the file already
    // existed under its name when it did.
    EXPECT_EQ(namedAtNotice, std::vector<bool>{true})
        << "the engine must hear of the part once, once it is named";
    EXPECT_EQ(readFile(file), "INITSEG1");
    EXPECT_EQ(rows("screen").size(), 1u);
}

// A row the queue refuses (a busy or full database) fails the attempt: a segment named without its row would
// never be uploaded and would keep its track from being finalised. The next attempt queues it; when every
// attempt is refused, the caller hears of it and no file is left, under its name or a hidden one.
TEST_F(RecorderSharedTest, ARowTheQueueRefusesFailsTheAttemptAndLeavesNoNamedSegment) {
    struct Case {
        int refusedWrites;
        bool written;
    };
    // write() makes three attempts, so one or two refusals still end in a stored segment, while
    // three use up every attempt.
    for (const Case c : {Case{1, true}, Case{2, true}, Case{3, false}}) {
        SCOPED_TRACE("refused writes: " + std::to_string(c.refusedWrites));
        const std::string name = "screen-" + std::to_string(c.refusedWrites) + ".mp4";
        auto refusals = std::make_shared<std::atomic<int>>(c.refusedWrites);
        queue->db().dbPool().setAccessHook([refusals](db::DatabaseAccess access) {
            // Reads are let through before the counter is touched, so they use up no refusal. With
            // a count of 2 the first two other accesses see 2 and 1 and throw; the third sees 0
            // and passes, as do later ones.
            if (access != db::DatabaseAccess::read && refusals->fetch_sub(1) > 0) {
                throw db::DatabaseError(10, "disk I/O error");
            }
        });
        auto shared = makeShared();
        auto handle = spawn(executor, write(shared, name, 1));
        executor.runUntilIdle();
        // These are the two retry delays, 0.1 s and 0.2 s. In the case with one refusal the first
        // is enough.
        clock.advance(100ms, executor);
        clock.advance(200ms, executor);
        ASSERT_TRUE(pumpUntil([&] { return handle.isDone(); }));
        queue->db().dbPool().setAccessHook(nullptr);
        std::optional<SQLiteService::UploadError> failure;
        try {
            handle.get();
        } catch (const SQLiteService::UploadError& error) {
            failure = error;
        }
        settle();

        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(packageFolder())) {
            names.push_back(entry.path().filename().string());
        }
        // Looks for the file name instead of counting rows, because the rows and files of the
        // earlier cases are still there.
        const auto rowOf = [&] {
            for (const auto& row : rows("screen")) {
                if (fs::path(row.filepath).filename() == name) {
                    return true;
                }
            }
            return false;
        };
        if (c.written) {
            EXPECT_FALSE(failure);
            EXPECT_EQ(readFile(packageFolder() / name), "INITSEG1");
            EXPECT_TRUE(rowOf());
        } else {
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->kind(), SQLiteService::UploadError::Kind::saveFailed);
            EXPECT_FALSE(rowOf());
            // Matching on a part of the name also catches a temporary file that carries the
            // segment's name inside its own.
            EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                    [&](const std::string& n) { return n.find(name) != std::string::npos; }),
                      0)
                << "a file of the refused segment was left behind";
        }
    }
}

TEST_F(RecorderSharedTest, TheRowNamesTheWrittenFileEvenWhenItsPathLooksPercentEncoded) {
    auto shared = makeShared();
    // "%41" is the percent-encoded letter A. If the path were decoded on its way into the queue,
    // the row would name "oddAname", where no file was written.
    const fs::path folder = home.path() / "Videos" / "Quorvia" / "odd%41name";
    // The lambda is kept in a variable because its coroutine reaches the captures through the
    // closure object, which must live until run() returns.
    auto task = [&]() -> Task<void> {
        co_await shared->writeSegment(folder / "audio-1.m4a", bytes("I"), bytes("S"), std::nullopt, 1,
                                      "audio");
    };
    run(task());
    settle();
    ASSERT_TRUE(fs::exists(folder / "audio-1.m4a"));
    auto parts = rows("audio");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].filepath, (folder / "audio-1.m4a").string());
    EXPECT_EQ(parts[0].duration, std::nullopt);
}

TEST_F(RecorderSharedTest, ALinkAtTheSegmentNameIsReplacedNotWrittenThrough) {
    auto shared = makeShared();
    const fs::path victim = home.path() / "victim.txt";
    std::ofstream(victim) << "keep";
    // A write that followed the link would put "INITSEG1" into victim.txt and leave the link in
    // place; replacing the name leaves the target alone.
    fs::create_symlink(victim, packageFolder() / "camera-1.mp4");
    run(write(shared, "camera-1.mp4", 1));
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(packageFolder() / "camera-1.mp4"));
    EXPECT_EQ(readFile(packageFolder() / "camera-1.mp4"), "INITSEG1");
}

TEST_F(RecorderSharedTest, ARetriedWriteWarnsWithDoublingDelaysAndRegistersOneRow) {
    auto shared = makeShared();
    figures = {-2, -2}; // no figure twice: "Not enough disk space", then a real figure
    auto handle = spawn(executor, write(shared, "screen-1.mp4", 1));
    // The write must be waiting in its first delay before the clock moves, since the delay is
    // counted from the moment it begins.
    executor.runUntilIdle();
    clock.advance(100ms, executor);
    clock.advance(200ms, executor);
    ASSERT_TRUE(pumpUntil([&] { return handle.isDone(); }));
    handle.get();
    settle();
    EXPECT_TRUE(
        logs.contains(LogLevel::error, "RecorderShared",
                      "[RecorderShared] Operation failed (attempt 1/3): Not enough disk space. Retrying in "
                      "0.1s..."))
        << logs.dump();
    EXPECT_TRUE(
        logs.contains("[RecorderShared] Operation failed (attempt 2/3): Not enough disk space. Retrying in "
                      "0.2s..."));
    EXPECT_EQ(rows("screen").size(), 1u);
}

TEST_F(RecorderSharedTest, ThreeFailuresReachTheCallerWithTheLastError) {
    auto shared = makeShared();
    // One missing figure for each attempt. A fourth attempt would get the default 10 GB and
    // succeed, and the FAIL below would report it.
    figures = {-2, -2, -2};
    auto handle = spawn(executor, write(shared, "screen-1.mp4", 1));
    executor.runUntilIdle();
    clock.advance(100ms, executor);
    clock.advance(200ms, executor);
    ASSERT_TRUE(pumpUntil([&] { return handle.isDone(); }));
    try {
        handle.get();
        FAIL() << "the write must fail";
    } catch (const Error& error) {
        EXPECT_TRUE(error.is(RecorderShared::kErrorDomain, 1));
        EXPECT_EQ(error.description(), "Not enough disk space");
    }
    EXPECT_TRUE(logs.contains("[RecorderShared] Operation failed after 3 attempts: Not enough disk space"));
    EXPECT_FALSE(fs::exists(packageFolder() / "screen-1.mp4"));
    EXPECT_TRUE(rows("screen").empty());
}

// A write that fails part-way, as on a full disk, leaves the file as it was and no temporary file beside it.
TEST(WriteFileReplacingTests, AWriteThatFailsPartWayLeavesNoPartialFileBehind) {
    TempDir folder("qv-write");
    const fs::path path = folder / "screen-3.m4s";
    std::ofstream(path) << "old";
    // The 16 KiB of initialization fit under the 32 KiB limit, so the failure strikes inside the
    // segment, when part of the data has already been written.
    const std::vector<std::uint8_t> initialization(16 * 1024, 'I');
    const std::vector<std::uint8_t> segment(64 * 1024, 'S');
    {
        const FileSizeLimit full(32 * 1024); // the segment's bytes stop half-way
        EXPECT_THROW(writeFileReplacing(path, initialization, segment), Error);
    }
    EXPECT_EQ(readFile(path), "old");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"screen-3.m4s"});
}

TEST_F(RecorderSharedTest, FreeSpaceIsServedFromTheCacheOnlyWhileFreshAndAmple) {
    auto shared = makeShared();
    auto check = [&](std::int64_t required) {
        return run(shared->hasEnoughDiskSpace(required));
    };

    // One byte short of 1 GB, so neither figure counts as ample and two checks cost two queries.
    figures = {999'999'999, 999'999'999};
    EXPECT_TRUE(check(100));
    EXPECT_TRUE(check(100));
    EXPECT_EQ(queries, 2) << "under 1 GB free every check asks the volume";

    figures = {2'000'000'000};
    EXPECT_TRUE(check(100));
    clock.advance(29s);
    EXPECT_TRUE(check(100));
    EXPECT_EQ(queries, 3) << "a fresh, ample figure is served from the cache";
    // The cached 2 GB cannot satisfy 3 GB, so the volume is asked again and again reports 2 GB,
    // which refuses. That query also restarts the freshness period: exactly 30 s later the figure
    // counts as stale.
    figures = {2'000'000'000};
    EXPECT_FALSE(check(3'000'000'000)) << "a requirement above the cached figure asks again";
    EXPECT_EQ(queries, 4);
    clock.advance(30s);
    EXPECT_TRUE(check(100));
    EXPECT_EQ(queries, 5) << "30 s after the last figure it asks again";

    figures = {-1};
    clock.advance(31s);
    EXPECT_TRUE(check(100)) << "a failed query lets the write go ahead";
    // The clock need not move here: the failed query stored no fresh figure, so the next check
    // asks again.
    figures = {-2};
    EXPECT_FALSE(check(100)) << "a volume without a figure refuses";
}

TEST_F(RecorderSharedTest, OverCapSegmentsAreCountedAndReportedAtTheFirstAndEvery500thDrop) {
    RemoteCaptures captures;
    auto shared = makeShared();
    const fs::path url = packageFolder() / "screen-2001.m4s";
    // The cap itself is still allowed; 2001 is the first sequence to be dropped.
    EXPECT_FALSE(shared->isOverSegmentCap(2000, url));
    for (int drop = 1; drop <= 500; ++drop) {
        EXPECT_TRUE(shared->isOverSegmentCap(2000 + drop, url));
    }
    // Drops 2 to 499 stay silent. The same path is passed each time, so both messages name
    // screen-2001.m4s although the second is about sequence 2500.
    EXPECT_EQ(logs.lines("RecorderShared").size(), 2u) << logs.dump();
    EXPECT_TRUE(
        logs.contains(LogLevel::error, "RecorderShared",
                      "[RecorderShared] Dropping over-cap segment screen-2001.m4s: sequence 2001 > 2000 (1 "
                      "dropped) \u2014 runaway recording"));
    EXPECT_TRUE(
        logs.contains("[RecorderShared] Dropping over-cap segment screen-2001.m4s: sequence 2500 > 2000 (500 "
                      "dropped) \u2014 runaway recording"));
    EXPECT_EQ(
        captures.messages(),
        (std::vector<std::string>{
            "[RecorderShared] Dropping over-cap segment screen-2001.m4s: sequence 2001 (1 dropped) \u2014 "
            "runaway recording",
            "[RecorderShared] Dropping over-cap segment screen-2001.m4s: sequence 2500 (500 dropped) \u2014 "
            "runaway recording"}));
}

TEST_F(RecorderSharedTest, WithoutAnyUuidTheFileStaysWithoutARow) {
    RemoteCaptures captures;
    // No project is created on this state, so there is no uuid to capture when the recorder part
    // is made. The reset then drops the test's own reference before the write begins.
    auto orphan = ProjectState::make(clock, executor);
    auto shared = RecorderShared::make({}, orphan, queue, options());
    orphan.reset();
    // The missing uuid does not fail the write: run() returns normally and the file is kept, with
    // the loss reported only through the log and the remote capture.
    run(write(shared, "screen-1.mp4", 1));
    settle();
    const fs::path file = packageFolder() / "screen-1.mp4";
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(
        logs.contains(LogLevel::error, "RecorderShared",
                      "[RecorderShared] CRITICAL: uuid is nil (both captured and projectState), cannot add "
                      "segment to database"));
    EXPECT_TRUE(logs.contains("[RecorderShared] File exists at: " + file.string() +
                              " but will not upload - recovery needed"));
    EXPECT_EQ(captures.messages(),
              (std::vector<std::string>{"[RecorderShared] uuid is nil for segment screen-1.mp4"}));
    EXPECT_TRUE(run(queue->fetchPendingUploads()).empty());
}

} // namespace
} // namespace qv::recording_test
