/*
 * Tests the parts beneath the segment hand-off: a clock that counts from its last reset, a tracker
 * that decides which segments to accept, and a worker that runs queued jobs one after another. The
 * tracker is tried row by row from a known last segment. Most worker tests run on a manual
 * executor and clock, where a job moves only when the test drains or advances; the last one uses a
 * real thread pool to look for overlap. A worker is finished, or released with its jobs still
 * queued, and in both cases those jobs have to run.
 */
#include "core/recording/MasterClock.h"
#include "core/recording/SegmentAcceptanceTracker.h"
#include "core/recording/SegmentWorker.h"
#include "platform/async/Clock.h"
#include "platform/async/Continuation.h"
#include "platform/async/ManualExecutor.h"
#include "platform/async/Sleep.h"
#include "platform/async/Spawn.h"
#include "platform/async/SyncWait.h"
#include "platform/async/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(MasterClockTests, ElapsedCountsFromTheLastReset) {
    ManualClock clock;
    MasterClock master(clock);
    clock.advance(10s);
    master.reset();
    EXPECT_EQ(master.elapsed(), MediaTime::zero());
    clock.advance(1500ms);
    EXPECT_EQ(master.elapsed(), MediaTime::make(3, 2));
    // The start can be worked out backwards: it lies 1.5 s before the present host time, not at
    // the moment the object was made 10 s earlier.
    EXPECT_EQ(master.startTime(), MasterClock::hostTimeNow(clock) - MediaTime::make(3, 2));
}

// Accepting and remembering are separate results: a segment without a usable start or duration is
// accepted but not stored.
struct AcceptanceCase {
    const char* name;
    std::optional<MediaTime> start;
    std::optional<MediaTime> duration;
    bool accepted;
    bool stored;
};

TEST(SegmentAcceptanceTrackerTests, FollowsTheRulesInOrder) {
    const MediaTime lastStart = MediaTime::make(4, 1);
    const MediaTime lastDuration = MediaTime::make(2, 1);
    // The stored segment starts at 4 s and lasts 2 s. The order of the rules shows in the first
    // row, where a missing duration is accepted before any look for a repeat. A duration of 0.0001
    // s is refused and 0.00011 s passes. 2400/600 and 1200/600 are again 4 s and 2 s, so that row
    // is a repeat. The overlapping row, 3 s to 5 s, passes because only an equal start with an
    // equal duration counts as one.
    const std::vector<AcceptanceCase> cases = {
        {"no duration, even as a repeat", lastStart, std::nullopt, true, false},
        {"invalid duration", lastStart, MediaTime::invalid(), true, false},
        {"exactly the minimum", MediaTime::make(9, 1), MediaTime::make(1, 10000), false, false},
        {"just above the minimum", MediaTime::make(9, 1), MediaTime::make(11, 100000), true, true},
        {"indefinite duration (NaN seconds)", MediaTime::make(9, 1), MediaTime::indefinite(), false, false},
        {"no start", std::nullopt, MediaTime::make(3, 1), true, false},
        {"invalid start", MediaTime::invalid(), MediaTime::make(3, 1), true, false},
        {"exact repeat in another timescale", MediaTime::make(2400, 600), MediaTime::make(1200, 600), false,
         false},
        {"same start, other duration", lastStart, MediaTime::make(3, 1), true, true},
        {"overlapping", MediaTime::make(3, 1), lastDuration, true, true},
    };
    for (const auto& c : cases) {
        // A new tracker for each row, so that what one row stores cannot decide the next.
        SegmentAcceptanceTracker tracker;
        tracker.lastStart = lastStart;
        tracker.lastDuration = lastDuration;
        EXPECT_EQ(tracker.accept(c.start, c.duration), c.accepted) << c.name;
        if (c.stored) {
            EXPECT_EQ(tracker.lastStart, c.start) << c.name;
            EXPECT_EQ(tracker.lastDuration, c.duration) << c.name;
        } else {
            EXPECT_EQ(tracker.lastStart, lastStart) << c.name;
            EXPECT_EQ(tracker.lastDuration, lastDuration) << c.name;
        }
    }
}

// The segment in the middle has no start and is not stored, so the third is still compared with
// the first and refused. After clear() there is nothing to compare with and the same segment
// passes.
TEST(SegmentAcceptanceTrackerTests, ASegmentWithoutStartDoesNotHideALaterRepeat) {
    SegmentAcceptanceTracker tracker;
    EXPECT_TRUE(tracker.accept(MediaTime::make(2, 1), MediaTime::make(2, 1)));
    EXPECT_TRUE(tracker.accept(std::nullopt, MediaTime::make(2, 1)));
    EXPECT_FALSE(tracker.accept(MediaTime::make(2, 1), MediaTime::make(2, 1)));
    tracker.clear();
    EXPECT_TRUE(tracker.accept(MediaTime::make(2, 1), MediaTime::make(2, 1)));
}

class SegmentWorkerTest : public ::testing::Test {
protected:
    ManualExecutor executor;
    ManualClock clock;
    Clock::Scope clockScope{clock};
    // Filled by jobs that run inside the test's own drains, so it needs no lock.
    std::vector<int> ran;

    SegmentWorker::Job record(int n) {
        // The captures belong to the lambda object and not to the coroutine's frame, so the worker
        // has to keep the job alive until its task has ended.
        return [this, n]() -> Task<void> {
            ran.push_back(n);
            co_return;
        };
    }
};

TEST_F(SegmentWorkerTest, AJobThatSuspendsKeepsTheNextWaiting) {
    SegmentWorker worker("test", executor);
    worker.enqueue([this]() -> Task<void> {
        // Sleeps on the clock set by `clockScope`, so the job stays suspended until the test
        // advances it by a second.
        co_await sleepFor(1s);
        ran.push_back(1);
    });
    worker.enqueue(record(2));
    executor.runUntilIdle();
    EXPECT_TRUE(ran.empty());
    clock.advance(1s, executor);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    auto done = spawn(executor, worker.finish());
    executor.runUntilIdle();
    EXPECT_TRUE(done.isDone());
}

TEST_F(SegmentWorkerTest, WaitUntilIdleWaitsOnlyForEarlierJobs) {
    SegmentWorker worker("test", executor);
    // With no job queued there is nothing to wait for, and one drain completes it.
    auto empty = spawn(executor, worker.waitUntilIdle());
    executor.runUntilIdle();
    EXPECT_TRUE(empty.isDone());

    std::optional<Continuation<void>> gate;
    worker.enqueue([&gate]() -> Task<void> {
        // Hands the continuation out to the test, which holds the job suspended until it resumes
        // the gate. The drain below has to come first, or the gate would still be empty.
        auto hold = [&gate](Continuation<void> c) {
            gate.emplace(std::move(c));
        };
        co_await withContinuation<void>(std::move(hold));
    });
    auto idle = spawn(executor, worker.waitUntilIdle());
    worker.enqueue(record(3));
    executor.runUntilIdle();
    // The first job is still held at the gate, so neither the waiter nor job 3 can have got
    // through.
    EXPECT_FALSE(idle.isDone());
    gate->resume();
    gate.reset();
    executor.runUntilIdle();
    EXPECT_TRUE(idle.isDone());
    EXPECT_EQ(ran, (std::vector<int>{3}));
    auto done = spawn(executor, worker.finish());
    executor.runUntilIdle();
}

TEST_F(SegmentWorkerTest, FinishRunsQueuedJobsThenRefusesNewOnes) {
    SegmentWorker worker("test", executor);
    for (int n = 1; n <= 3; ++n) {
        worker.enqueue(record(n));
    }
    // Closing does not throw away what is queued: the three jobs run in order before the finish
    // completes.
    auto finished = spawn(executor, worker.finish());
    executor.runUntilIdle();
    ASSERT_TRUE(finished.isDone());
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));

    // Enqueued after the close, this job is dropped without an error, and `ran` stays at three
    // entries.
    worker.enqueue(record(4));
    auto idle = spawn(executor, worker.waitUntilIdle());
    executor.runUntilIdle();
    EXPECT_TRUE(idle.isDone()) << "a closed worker must not leave the waiter suspended";
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST_F(SegmentWorkerTest, JobsQueuedBeforeReleaseStillRun) {
    {
        // The worker goes out of scope before the executor has run anything, so the queued jobs
        // must not depend on the worker object itself.
        SegmentWorker worker("test", executor);
        worker.enqueue(record(1));
        worker.enqueue(record(2));
    }
    executor.runUntilIdle();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// A failed job's description can carry a file name or a reply: on standard error it stays one line with no
// terminal controls, escaped as the log escapes it.
TEST_F(SegmentWorkerTest, AFailedJobIsReportedAsOneEscapedLine) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"disk full", "disk full"},
        {"no such file: a\nqv: segment worker test: forged",
         "no such file: a\\nqv: segment worker test: forged"},
        {"name \x1b]0;title\x07", "name \\x1b]0;title\\x07"},
    };
    // One worker serves all the cases, which also shows that a failed job does not stop the ones
    // after it.
    SegmentWorker worker("test", executor);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        // Capturing starts before the enqueue and ends after the drain, so it holds exactly the
        // output of this one job.
        testing::internal::CaptureStderr();
        worker.enqueue([text = c.text]() -> Task<void> {
            throw std::runtime_error(text);
            // Never reached, but it makes the lambda a coroutine; without it the exception would
            // leave the call itself and not come out of the task.
            co_return;
        });
        executor.runUntilIdle();
        // The line break in the second text must appear as a backslash and an n, so that the
        // forged words stay inside the one line that reports the failure.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "qv: segment worker test: a job failed: " + c.shown + "\n");
    }
    auto done = spawn(executor, worker.finish());
    executor.runUntilIdle();
    EXPECT_TRUE(done.isDone());
}

TEST(SegmentWorkerThreadTests, JobsFromManyThreadsRunOneAtATimeInEachThreadsOrder) {
    ThreadPool pool(4, "qv.test");
    SegmentWorker worker("test", pool);
    std::mutex mutex;
    std::vector<std::vector<int>> seen(4);
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                worker.enqueue([&, t, i]() -> Task<void> {
                    // fetch_add returns the count before the increment, so anything but 0 means
                    // that another job was still between its add and its subtract.
                    if (running.fetch_add(1) != 0) {
                        overlapped = true;
                    }
                    {
                        // Jobs should not overlap, but if they did the lock keeps the vectors
                        // whole and lets the flag report it.
                        std::lock_guard lock(mutex);
                        seen[t].push_back(i);
                    }
                    running.fetch_sub(1);
                    co_return;
                });
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    // Called only once the producers have joined, since a closed worker refuses jobs and the
    // counts would fall short. It also waits for the jobs that refer to the locals above.
    syncWait(worker.finish());
    EXPECT_FALSE(overlapped);
    for (const auto& list : seen) {
        // Order is promised for each producer, not between them. The numbers from one thread are
        // all different, so 200 entries in rising order mean that none was lost or moved.
        ASSERT_EQ(list.size(), 200u);
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    }
}

} // namespace
} // namespace qv
