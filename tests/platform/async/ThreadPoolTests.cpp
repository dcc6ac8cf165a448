#include "platform/async/SerialQueue.h"
#include "platform/async/ThreadPool.h"
#include "platform/async/ThreadStart.h"
#include "support/ProcessHelpers.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace qv {
namespace {

using test::threadsNamed;

/// Waits (10 s at the most) until `condition` holds: threads start and end in their own time.
template <class Condition> bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/// Waits until no thread of this process has this name.
bool noThreadNamed(const std::string& name) {
    return eventually([&] { return threadsNamed(name) == 0; });
}

/// Jobs that wait until `expected` of them are running at once, then all go on.
struct Rendezvous {
    explicit Rendezvous(int expected) : expected(expected) {}

    void arrive() {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait(lock, [&] { return arrived >= expected; });
    }
    void waitForArrivals(int count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return arrived >= count; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    int expected;
    int arrived = 0;
};

TEST(ThreadPool, StartsWorkersOnlyAsJobsNeedThemUpToItsSize) {
    ThreadPool pool(3, "qv.test.lazy");
    EXPECT_EQ(pool.size(), 3u);
    EXPECT_EQ(pool.started(), 0u);
    EXPECT_EQ(threadsNamed("qv.test.lazy"), 0);

    // Three at once need three; a fourth, posted while they may all still be busy, starts none past the size.
    Rendezvous three(3);
    for (int i = 0; i < 3; ++i) {
        pool.post([&] { three.arrive(); });
    }
    three.waitForArrivals(3);
    Rendezvous fourth(1);
    pool.post([&] { fourth.arrive(); });
    fourth.waitForArrivals(1);
    EXPECT_EQ(pool.started(), 3u);
    EXPECT_EQ(threadsNamed("qv.test.lazy"), 3);
}

/// Waits until the pool runs `count` workers and the system lists as many threads of its name. Both at once:
/// a listing of /proc taken while other threads exit can miss a live one.
bool settlesAt(const ThreadPool& pool, const std::string& name, std::size_t count) {
    return eventually(
        [&] { return pool.started() == count && threadsNamed(name) == static_cast<int>(count); });
}

TEST(ThreadPool, IdleWorkersBeyondItsFloorEndAndTheNextBurstStartsThemAgain) {
    // No wait at all: a worker past the floor ends as soon as it finds no job.
    ThreadPool pool(3, "qv.test.idle", ThreadPool::IdleExit{1, std::chrono::milliseconds(0)});
    // Each burst's meeting points live as long as the test: a worker may still be leaving one when the next
    // burst starts.
    std::deque<Rendezvous> meetings;
    for (int burst = 0; burst < 2; ++burst) {
        SCOPED_TRACE(burst);
        auto& three = meetings.emplace_back(3);
        auto& finished = meetings.emplace_back(1);
        for (int i = 0; i < 3; ++i) {
            pool.post([&] {
                three.arrive();
                finished.arrive();
            });
        }
        three.waitForArrivals(3); // three ran at once: the ended workers came back
        finished.waitForArrivals(3);
        EXPECT_TRUE(settlesAt(pool, "qv.test.idle", 1));
    }
    // The pool still takes work, and settles back to its floor after it.
    auto& one = meetings.emplace_back(1);
    pool.post([&] { one.arrive(); });
    one.waitForArrivals(1);
    EXPECT_TRUE(settlesAt(pool, "qv.test.idle", 1));
}

TEST(ThreadPool, RunsEveryQueuedJobBeforeItGoes) {
    std::mutex mutex;
    int ran = 0;
    {
        ThreadPool pool(2, "qv.test.drain");
        for (int i = 0; i < 50; ++i) {
            pool.post([&] {
                std::lock_guard lock(mutex);
                ++ran;
            });
        }
    }
    EXPECT_EQ(ran, 50);
    EXPECT_TRUE(noThreadNamed("qv.test.drain"));
}

TEST(SerialQueue, StartsItsThreadWithItsFirstJob) {
    {
        SerialQueue unused("qv.test.unused");
        EXPECT_EQ(threadsNamed("qv.test.unused"), 0);
    }
    SerialQueue queue("qv.test.serial");
    EXPECT_EQ(threadsNamed("qv.test.serial"), 0);
    EXPECT_EQ(queue.sync([] { return 7; }), 7);
    EXPECT_EQ(threadsNamed("qv.test.serial"), 1);
    queue.async([] {});
    EXPECT_EQ(queue.sync([] { return 8; }), 8);
    EXPECT_EQ(threadsNamed("qv.test.serial"), 1);
}

/// The calling thread's nice value.
int threadNice() {
    return getpriority(PRIO_PROCESS, 0);
}

TEST(ThreadPool, WorkersAndQueueThreadsStartedFromALoweredThreadRunAtTheProgramsPriority) {
    prepareLoweredPriority(); // as the video writer does before it lowers its own thread
    const int program = threadNice();
    if (program >= 19) {
        GTEST_SKIP() << "the program already runs at the lowest priority";
    }
    const int lowerTo = std::min(program + 5, 19);
    ThreadPool pool(2, "qv.test.nice");
    SerialQueue queue("qv.test.nice.q");
    std::mutex mutex;
    std::condition_variable changed;
    int lowered = -100;
    int poolNice = -100;
    int queueNice = -100;
    // The first job of each starts its thread, posted from a thread that lowered its own priority.
    std::thread([&] {
        ASSERT_EQ(setpriority(PRIO_PROCESS, 0, lowerTo), 0);
        lowered = threadNice();
        pool.post([&] {
            std::lock_guard lock(mutex);
            poolNice = threadNice();
            changed.notify_all();
        });
        queue.async([&] {
            std::lock_guard lock(mutex);
            queueNice = threadNice();
            changed.notify_all();
        });
    }).join();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return poolNice != -100 && queueNice != -100; }));
    EXPECT_EQ(lowered, lowerTo);
    EXPECT_EQ(poolNice, program);
    EXPECT_EQ(queueNice, program);
}

} // namespace
} // namespace qv
