#include "core/foundation/StorageDiagnostics.h"

#include "platform/async/Clock.h"
#include "platform/async/ManualExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/async/SyncWait.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Subprocess.h"
#include "support/TempDir.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// MARK: - Derived figures

TEST(StorageDiagnosticsFigures, DerivedValues) {
    struct Case {
        std::int64_t headline;
        std::int64_t important;
        std::int64_t real;
        std::optional<std::int64_t> hidden;
        std::int64_t excess;
        std::int64_t suspected;
        std::int64_t usable;
        bool overstates;
    };
    const Case cases[] = {
        {50'000'000'000, 30'000'000'000, 40'000'000'000, std::nullopt, 20'000'000'000, 20'000'000'000,
         30'000'000'000, true},
        {50'000'000'000, 36'000'000'000, 20'000'000'000, std::nullopt, 14'000'000'000, 14'000'000'000,
         20'000'000'000, false},
        {50'000'000'000, 35'000'000'000, 35'000'000'000, std::nullopt, 15'000'000'000, 15'000'000'000,
         35'000'000'000, true},
        {30'000'000'000, 50'000'000'000, 40'000'000'000, std::nullopt, 0, 0, 40'000'000'000, false},
        {90'000'000'000, 10'000'000'000, 10'000'000'000, 0, 80'000'000'000, 0, 10'000'000'000, false},
        {10, 10, 10, 16'000'000'000, 0, 16'000'000'000, 10, true},
    };
    for (const auto& c : cases) {
        StorageDiagnostics d;
        d.headlineFreeBytes = c.headline;
        d.importantFreeBytes = c.important;
        d.realFreeBytes = c.real;
        d.containerHiddenBytes = c.hidden;
        EXPECT_EQ(d.headlineExcessBytes(), c.excess) << c.headline << " / " << c.important;
        EXPECT_EQ(d.suspectedHiddenBytes(), c.suspected) << c.headline << " / " << c.important;
        EXPECT_EQ(d.usableFreeBytes(), c.usable) << c.headline << " / " << c.important;
        EXPECT_EQ(d.overstatesUsable(), c.overstates) << c.headline << " / " << c.important;
    }
}

// MARK: - The volume

// A tmpfs of the test's own, mounted in a private mount namespace by a helper process that holds it until the
// test ends; this process reaches it through the helper's root (/proc/<pid>/root/...).
class PrivateTmpfs {
public:
    PrivateTmpfs(const TempDir& dir, const std::string& options) {
        const fs::path mountPoint = dir / "mnt";
        const fs::path mounted = dir / "mounted";
        fs::create_directory(mountPoint);
        helper_ = Subprocess::launch(
            "/usr/bin/unshare", {"--user", "--map-root-user", "--mount", "/bin/sh", "-c",
                                 "mount -t tmpfs -o \"$1\" qv-test \"$2\" && : > \"$3\" && exec sleep 1000",
                                 "sh", options, mountPoint.string(), mounted.string()});
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!fs::exists(mounted) && helper_->isRunning() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        if (fs::exists(mounted)) {
            path_ = fs::path("/proc") / std::to_string(helper_->pid()) / "root" / mountPoint.relative_path();
        }
    }

    // Empty when the tmpfs could not be mounted (no user namespaces).
    const fs::path& path() const { return path_; }

private:
    std::unique_ptr<Subprocess> helper_;
    fs::path path_;
};

constexpr std::int64_t kMiB = 1024 * 1024;

// The budget is on a clock that never moves, so a loaded machine's slow read still counts.
StorageDiagnostics captureOf(const fs::path& folder) {
    ManualClock clock;
    StorageDiagnostics::Configuration configuration;
    configuration.folder = folder;
    configuration.clock = &clock;
    return syncWait(StorageDiagnostics::capture(2.0, configuration));
}

TEST(StorageDiagnosticsVolume, TheFiguresAreThoseOfTheVolumeHoldingTheFolder) {
    TempDir dir("qv-storage");
    PrivateTmpfs volume(dir, "size=64m");
    ASSERT_FALSE(volume.path().empty()) << "no private tmpfs: unshare --user --mount failed";

    const auto empty = captureOf(volume.path());
    EXPECT_EQ(empty.totalBytes, 64 * kMiB);
    EXPECT_EQ(empty.headlineFreeBytes, 64 * kMiB);
    EXPECT_EQ(empty.importantFreeBytes, 64 * kMiB);
    EXPECT_EQ(empty.realFreeBytes, 64 * kMiB);
    EXPECT_EQ(empty.localSnapshotCount, 0);
    EXPECT_EQ(empty.containerHiddenBytes, std::nullopt);

    std::ofstream(volume.path() / "segment.mp4") << std::string(4 * kMiB, 'x');
    // The recordings folder is made at the first take: a folder not made yet is measured on its volume.
    const auto used = captureOf(volume.path() / "Videos" / "Quorvia");
    EXPECT_EQ(used.totalBytes, 64 * kMiB);
    EXPECT_EQ(used.realFreeBytes, 60 * kMiB);
    EXPECT_EQ(used.usableFreeBytes(), 60 * kMiB);
    EXPECT_EQ(used.suspectedHiddenBytes(), 0);
}

TEST(StorageDiagnosticsVolume, AVolumeThatCannotTakeANewFileHasNothingUsable) {
    struct Case {
        const char* name;
        std::string options;
        int filesToMake;
    };
    const Case cases[] = {
        {"mounted read-only", "ro,size=64m", 0},
        {"out of file slots", "size=64m,nr_inodes=2", 1}, // the root folder takes one
    };
    for (const auto& c : cases) {
        TempDir dir("qv-storage");
        PrivateTmpfs volume(dir, c.options);
        ASSERT_FALSE(volume.path().empty()) << c.name;
        for (int i = 0; i < c.filesToMake; ++i) {
            std::ofstream(volume.path() / ("file" + std::to_string(i))) << "x";
        }
        const auto result = captureOf(volume.path());
        EXPECT_EQ(result.totalBytes, 64 * kMiB) << c.name;
        EXPECT_GT(result.headlineFreeBytes, 63 * kMiB) << c.name;
        EXPECT_EQ(result.realFreeBytes, result.headlineFreeBytes) << c.name;
        EXPECT_EQ(result.importantFreeBytes, 0) << c.name;
        EXPECT_EQ(result.usableFreeBytes(), 0) << c.name;
        EXPECT_EQ(result.suspectedHiddenBytes(), result.headlineFreeBytes) << c.name;
    }
}

TEST(StorageDiagnosticsVolume, TheProductionCaptureMeasuresTheRecordingsVolume) {
    TempDir dir("qv-storage");
    PrivateTmpfs videos(dir, "size=32m");
    ASSERT_FALSE(videos.path().empty());
    // The home folder stays on the disk; only the videos folder, where the recordings go, is on the tmpfs.
    UserFolderPaths folders = makePrivateUserFolders(dir / "home");
    folders.movies = videos.path();
    UserFolders::ScopedOverride override(folders);
    ManualClock clock;
    const Clock::Scope scope(clock);

    const auto result = syncWait(StorageDiagnostics::capture(2.0));
    EXPECT_EQ(result.totalBytes, 32 * kMiB);
    EXPECT_EQ(result.usableFreeBytes(), 32 * kMiB);
}

// MARK: - The budget

class StorageDiagnosticsBudgetTest : public ::testing::Test {
protected:
    TaskHandle<StorageDiagnostics> start(double timeout, Executor* pool) {
        StorageDiagnostics::Configuration configuration;
        configuration.folder = dir_.path();
        configuration.clock = &clock_;
        configuration.blockingPool = pool;
        return spawn(ThreadPool::shared(), StorageDiagnostics::capture(timeout, configuration));
    }

    // Waits (in real time, bounded) for what the test cannot drive: a pool thread.
    static bool eventually(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    TempDir dir_{"qv-storage"};
    ManualClock clock_;
    ManualExecutor stalledPool_; // a volume that does not answer until the test runs its read
};

TEST_F(StorageDiagnosticsBudgetTest, AVolumeThatAnswersInTimeIsUsedAndTheBudgetLetGo) {
    auto capture = start(2.0, nullptr);
    ASSERT_TRUE(eventually([&] { return capture.isDone(); })); // no clock time needed
    EXPECT_GT(capture.get().totalBytes, 0);
    EXPECT_EQ(clock_.pendingTimers(), 0u);
}

TEST_F(StorageDiagnosticsBudgetTest, AVolumeThatDoesNotAnswerWithinTheBudgetGivesTheEmptyRecord) {
    auto capture = start(2.0, &stalledPool_);
    ASSERT_TRUE(eventually([&] { return clock_.pendingTimers() == 1 && stalledPool_.pending() == 1; }));
    clock_.advance(1999ms);
    EXPECT_FALSE(capture.isDone());

    clock_.advance(1ms);
    ASSERT_TRUE(eventually([&] { return capture.isDone(); }));
    EXPECT_EQ(capture.get(), StorageDiagnostics{});
    EXPECT_EQ(stalledPool_.runUntilIdle(), 1u); // the late answer is dropped
    EXPECT_EQ(capture.get(), StorageDiagnostics{});
}

TEST_F(StorageDiagnosticsBudgetTest, ACancelledCallerGetsTheEmptyRecordAtOnce) {
    auto capture = start(30.0, &stalledPool_);
    ASSERT_TRUE(eventually([&] { return clock_.pendingTimers() == 1; }));
    capture.cancel(); // no clock time, no answer from the volume
    ASSERT_TRUE(eventually([&] { return capture.isDone(); }));
    EXPECT_EQ(capture.get(), StorageDiagnostics{}); // no CancellationError
    EXPECT_EQ(clock_.pendingTimers(), 0u);
}

} // namespace
} // namespace qv
