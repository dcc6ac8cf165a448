/*
 * Runs the upload queue service against a database file in a temporary folder, with its work
 * spread over four pool threads. A test gets a fresh folder, a test bundle identifier and a main
 * executor scope from the fixture, creates the service itself, and blocks on coroutines through
 * await(). Two of the tests create a second service on the same file after the first has gone out
 * of scope, so what they check has passed through the file and not through memory.
 */
#include "core/queue/SQLiteService.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Bundle.h"
#include "platform/base/UserFolders.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// The queue on a real database file, with real threads: a one-thread pool stands in for the main thread.
class SQLiteServiceIntegrationTests : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the main executor scope, the log capture and the
    // folder override are gone before the temporary folder is.
    TempDir dir{"qv-queue-file"};
    std::optional<UserFolders::ScopedOverride> folders;
    std::shared_ptr<const Bundle> previousBundle;
    LogCapture logs;
    // Like the process-wide pools, these live until the program exits: a task finishing on one pool may still
    // be inside post() on the other when a test ends.
    static ThreadPool& pool(bool mainThread) {
        // Function statics holding plain pointers, so both pools are built on the first call,
        // shared by the tests of this program, and never destroyed.
        static auto* main = new ThreadPool(1, "qv.test.main");
        static auto* work = new ThreadPool(4, "qv.test.work");
        return mainThread ? *main : *work;
    }
    ThreadPool& main = pool(true);
    std::optional<MainExecutor::Scope> mainScope;
    ThreadPool& work = pool(false);

    void SetUp() override {
        UserFolderPaths paths;
        paths.home = dir.path();
        paths.library = dir / "share";
        folders.emplace(paths);
        previousBundle =
            Bundle::setMain(Bundle::fromInfo({{"CFBundleIdentifier", "build.tarsel.quorvia.test"}}));
        mainScope.emplace(main);
    }
    // Runs before the members are destroyed, so the bundle is put back while the folder override
    // and the main executor scope still stand.
    void TearDown() override { Bundle::setMain(previousBundle); }

    // Database work, background tasks and callers all run on `work`.
    SQLiteService::Options options() {
        SQLiteService::Options options;
        options.backgroundExecutor = &work;
        options.database.blockingExecutor = &work;
        return options;
    }

    // Blocks the test's own thread, which belongs to neither pool, so a worker stays free to
    // finish the task. Calling it from a task on `work` would hold one of the four workers while
    // it waits.
    template <class T> T await(Task<T> task) { return spawn(work, std::move(task)).get(); }
    static Task<void> addTrack(std::shared_ptr<SQLiteService> service, std::string uuid, std::string type,
                               int from, int to) {
        // Awaiting inside the loop keeps one track in order: a part is added only after the one
        // before it has finished. Different tracks still run side by side.
        for (int sequence = from; sequence <= to; ++sequence) {
            co_await service->addUploadPart("/" + uuid + "/" + type + "-" + std::to_string(sequence) + ".m4s",
                                            uuid, 1.5, sequence, type);
        }
    }
};

TEST_F(SQLiteServiceIntegrationTests, ConcurrentTracksGetConsecutiveStartTimes) {
    auto service = SQLiteService::create(false, options());
    std::vector<TaskHandle<void>> writers;
    for (const char* uuid : {"A", "B"}) {
        for (const char* type : {"screen", "camera"}) {
            writers.push_back(spawn(work, addTrack(service, uuid, type, 1, 40)));
        }
    }
    // The uploads window polls while the recorders write.
    for (int i = 0; i < 20; ++i) {
        EXPECT_LE(await(service->fetchInProgressRecordingSummaries()).size(), 2u);
    }
    for (auto& writer : writers) {
        writer.get();
    }
    const auto parts = await(service->fetchAllPendingParts());
    // Two recordings with two tracks of 40 parts make 160.
    ASSERT_EQ(parts.size(), 160u);
    for (const auto& part : parts) {
        // Sequence 40 must start at 39 * 1.5 = 58.5. Multiples of 1.5 this small are exact in a
        // double, so comparing with EXPECT_EQ holds.
        EXPECT_EQ(part.startTime, (part.sequence - 1) * 1.5) << part.filepath;
    }
    await(service->updateUploadStatus());
    spawn(main, []() -> Task<void> { co_return; }).get(); // the apply queued before this has run
    // The count is of recordings, A and B, not of their 160 parts.
    EXPECT_EQ(service->pendingCount().get(), 2);
}

TEST_F(SQLiteServiceIntegrationTests, AfterARestartTheCacheContinuesTheTracks) {
    {
        auto service = SQLiteService::create(false, options());
        await(addTrack(service, "A", "screen", 1, 3));
    }
    // A new service on the same file begins without the first one's cache, so warmUp() has to read
    // the three rows back.
    auto service = SQLiteService::create(false, options());
    await(service->warmUp());
    EXPECT_TRUE(logs.contains("[SQLiteService] Loaded 3 active segments into cache (1 recordings)"));
    await(addTrack(service, "A", "screen", 4, 4));
    // Three earlier parts of 1.5 seconds give 4.5. The missing "Cache miss" line below shows that
    // the sum came from the warmed cache.
    EXPECT_EQ(await(service->fetchUploadPart("/A/screen-4.m4s"))->startTime, 4.5);
    EXPECT_FALSE(logs.containsSubstring("Cache miss"));
}

TEST_F(SQLiteServiceIntegrationTests, IncrementalVacuumReturnsFreePages) {
    {
        auto service = SQLiteService::create(false, options());
        service->vacuum(); // the quit-time vacuum puts the file in incremental mode
    }
    auto service = SQLiteService::create(false, options());
    // Writes the rows directly in one call, past the service, to fill enough pages for the
    // deletion to leave well over 100 of them free.
    service->db().dbPool().write([](db::Connection& c) {
        for (int i = 0; i < 5000; ++i) {
            UploadPart part;
            part.filepath = "/A/screen-" + std::to_string(i) + ".m4s";
            part.uuid = "A";
            part.type = "screen";
            part.sequence = i;
            part.insert(c);
        }
    });
    const auto freePages = [&] {
        return service->db().dbPool().read([](db::Connection& c) {
            return c.fetchValue<std::int64_t>("PRAGMA freelist_count").value_or(0);
        });
    };
    await(service->deleteRecording("A"));
    const auto before = freePages();
    // With more than 100 free pages the vacuum can take its full 100, so the exact difference
    // below is meaningful.
    ASSERT_GT(before, 100);
    await(service->incrementalVacuum(100));
    EXPECT_EQ(freePages(), before - 100);
}

} // namespace
} // namespace qv
