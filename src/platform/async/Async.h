#pragma once

// The async kit in one include: tasks, executors, actors' strands, cancellation, clocks and timers,
// combinators, streams, continuations and dispatch-style queues. Each header documents its types' contracts.
//
// Where a task continues after a suspension: on the executor it was running on when it suspended
// (currentExecutor() then), whatever thread wakes it. No current executor: code that suspends while running
// on no executor (a plain thread, outside every executor's job) continues on ThreadPool::shared(), never on
// the waker's thread, so a timer thread, the HTTP transfer thread or a thread that cancels or resumes a
// continuation never runs a task's code. This holds for every suspension: sleeps, continuations and other
// resume gates, spawned-task waits, runBlocking, HTTP exchanges and awaited tasks that finished elsewhere (a
// chain of awaits that never suspends simply stays on its thread). Every awaiter resumes through
// detail::resumeOn, which applies the rule.
//
// An actor:
//
//     class Tracker {
//     public:
//         explicit Tracker(Executor& underlying = ThreadPool::shared()) : executor_(underlying, "tracker") {}
//         Task<int> count() {
//             co_await hop(executor_);                     // isolation: state is touched only on the strand
//             co_await sleepFor(std::chrono::seconds(1));  // reentrant here: re-check state afterwards
//             co_return count_;
//         }
//     private:
//         SerialExecutor executor_;
//         int count_ = 0;
//     };
//
// A timed test, with no real waiting and everything on the test thread:
//
//     ManualExecutor main;
//     ManualClock clock;
//     Clock::Scope clockScope(clock);                // sleepFor(d), SerialQueue, RepeatingTimer use it
//     MainExecutor::Scope mainScope(main);           // onMain() lands here
//     Tracker tracker(main);                         // the actor's strand runs on the manual executor too
//     auto handle = spawn(main, tracker.count());
//     clock.advance(std::chrono::seconds(1), main);  // fires due timers, runs what they woke
//     EXPECT_EQ(handle.get(), 0);                    // already done: get() does not block

#include "platform/async/AsyncStream.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Clock.h"
#include "platform/async/Combinators.h"
#include "platform/async/Continuation.h"
#include "platform/async/Executor.h"
#include "platform/async/Hop.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/ManualExecutor.h"
#include "platform/async/RepeatingTimer.h"
#include "platform/async/RunBlocking.h"
#include "platform/async/SerialExecutor.h"
#include "platform/async/SerialQueue.h"
#include "platform/async/Sleep.h"
#include "platform/async/Spawn.h"
#include "platform/async/SyncWait.h"
#include "platform/async/Task.h"
#include "platform/async/ThreadPool.h"
