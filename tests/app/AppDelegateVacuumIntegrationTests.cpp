/*
 * Powers off a delegate whose queue lives in a file, then reads the log, the captured reports and
 * the noted quit or exit calls to see how the vacuum on the way out ended. The outcome is steered
 * through the access hook of the queue's database writer: left alone the vacuum succeeds, a
 * blocking hook makes it overrun its limit, and a throwing hook makes it fail. Hooks are set
 * before powerOff(), and settle() then runs the queued termination work on the test's own thread.
 */
#include "AppTestSupport.h"

#include "app/AppDelegate.h"
#include "core/queue/SQLiteService.h"
#include "platform/base/ReportService.h"
#include "platform/sqlite/DatabaseWriter.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::ServiceWorld;

/// Holds the queue's VACUUM at its start until released, and tells when it got there.
class VacuumGate {
public:
    // The hook keeps a bare pointer to this gate, so the gate has to live until the last access
    // outside a transaction has passed it. Accesses of other kinds return before touching it.
    void arm(db::DatabaseWriter& writer) {
        writer.setAccessHook([this](db::DatabaseAccess access) {
            // SQLite refuses VACUUM inside a transaction, so this kind of access singles it out
            // and lets transactional writes go on.
            if (access != db::DatabaseAccess::writeWithoutTransaction) {
                return;
            }
            std::unique_lock lock(mutex_);
            entered_ = true;
            changed_.notify_all();
            // Waiting gives up the mutex, which lets waitUntilEntered() and release() take it.
            // Since released_ is never reset, accesses after the release pass straight through.
            changed_.wait(lock, [this] { return released_; });
        });
    }
    // An arrival before this call counts too, because the predicate reads entered_ and not just
    // the notification. False means 30 s of real time went by without one.
    bool waitUntilEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [this] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

class AppDelegateVacuumIntegrationTests : public ::testing::Test, protected testing::DelegateWorld {
protected:
    // With the queue on disk, the factory does not put the database's blocking work on the manual
    // executor, so a held vacuum need not hold the thread that calls settle().
    AppDelegateVacuumIntegrationTests() : DelegateWorld(/*queueOnDisk=*/true) {}

    bool logged(const std::string& line) {
        // The abandoned vacuum finishes on its own thread: wait for its line, not for a time.
        return test::waitUntil(30s, [&] { return logs.contains(line); });
    }
    bool quitLoop() const { return count("quitEventLoop") == 1; }
    bool exitedNow() const { return count("exitNow") == 1; }

    LogCapture logs;
};

TEST_F(AppDelegateVacuumIntegrationTests, TheQueueFileIsVacuumedAtTerminationAndTheLoopEnds) {
    ASSERT_TRUE(std::filesystem::exists(world.home.path() / "Library" / "Quorvia"));

    delegate().powerOff();
    settle();

    EXPECT_TRUE(logs.contains("[AppDelegate] Database vacuumed successfully on app termination"));
    EXPECT_TRUE(logs.contains("[AppDelegate] Vacuum completed within timeout"));
    EXPECT_FALSE(logs.containsSubstring("Vacuum timeout"));
    EXPECT_TRUE(quitLoop());
    EXPECT_FALSE(exitedNow());
}

TEST_F(AppDelegateVacuumIntegrationTests, ASlowVacuumIsAbandonedAtFiveSecondsAndTheProcessLeavesAtOnce) {
    VacuumGate gate;
    gate.arm(container.sqliteService->db().dbPool());

    std::atomic<bool> earlyExit{false};
    // A second thread has to move the clock, because the test's thread is stuck inside settle() by
    // then. Time starts moving only once the vacuum is held: 4900 ms must not cause an exit yet,
    // and another 100 ms makes the full 5000 ms.
    std::thread timeKeeper([&] {
        ASSERT_TRUE(gate.waitUntilEntered());
        world.clock.advance(4900ms);
        earlyExit = exitedNow();
        world.clock.advance(100ms);
    });
    delegate().powerOff();
    settle(); // blocks in the bounded wait until the time keeper passes 5 s
    timeKeeper.join();

    EXPECT_FALSE(earlyExit);
    EXPECT_TRUE(exitedNow());
    EXPECT_FALSE(quitLoop());
    EXPECT_TRUE(logs.contains(LogLevel::error, "AppDelegate",
                              "[AppDelegate] Vacuum timeout (5s) on app termination - database may grow over "
                              "time without periodic cleanup"))
        << ::testing::PrintToString(logs.lines());
    EXPECT_FALSE(logs.contains("[AppDelegate] Vacuum completed within timeout"));

    // The container outlives the abandoned vacuum: it still finishes on the open database.
    gate.release();
    // This line is logged after the hook has returned, so waiting for it also keeps the gate on
    // this stack alive while the vacuum still needs it.
    EXPECT_TRUE(logged("[AppDelegate] Database vacuumed successfully on app termination"));
}

TEST_F(AppDelegateVacuumIntegrationTests, AFailedVacuumIsLoggedAndReportedAndTerminationGoesOn) {
    std::vector<std::string> captured;
    QuorviaLogger::setRemoteLogCaptureHook([&](const std::string& text) { captured.push_back(text); });
    // A hook that throws fails the access as the database would.
    container.sqliteService->db().dbPool().setAccessHook([](db::DatabaseAccess access) {
        if (access == db::DatabaseAccess::writeWithoutTransaction) {
            throw Error("SQLite", 13, "database or disk is full");
        }
    });

    delegate().powerOff();
    settle();
    // The hook refers to the local vector, so it is removed before that vector goes out of scope.
    QuorviaLogger::setRemoteLogCaptureHook(nullptr);

    EXPECT_TRUE(logs.containsSubstring("[AppDelegate]Failed to vacuum database on termination: "));
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_TRUE(captured[0].starts_with("[AppDelegate] App termination vacuum failed: "));
    // A failure comes back within the time limit, so termination ends through the event loop as
    // after a success; exitNow belongs to the timeout.
    EXPECT_TRUE(quitLoop());
    EXPECT_FALSE(exitedNow());
}

} // namespace
} // namespace qv
