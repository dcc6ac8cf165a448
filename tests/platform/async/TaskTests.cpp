/*
 * Exercises the coroutine Task type: when a body starts, how values and exceptions travel along a
 * chain of awaits, how often a task can be awaited, and on which executor or thread it continues
 * after a suspension. The small coroutines at namespace scope are building blocks for the chains.
 * syncWait drives a task to its end from the plain test thread, while tests that need to see each
 * resumption spawn onto manual executors, pools or strands and compare the current executor or
 * thread id.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/async/Async.h"

namespace qv {
namespace {

Task<int> answer() {
    co_return 42;
}

// The inner task is taken by value so that it lives in this coroutine's frame until the await is
// over.
Task<int> addOne(Task<int> inner) {
    co_return co_await std::move(inner) + 1;
}

// The message is copied into the frame, because a lazy body may run after the caller's argument is
// gone.
Task<void> failWith(std::string message) {
    throw std::runtime_error(message);
    // Unreachable, but it makes this function a coroutine, so the exception appears at the await
    // and not at the call.
    co_return;
}

Task<int> rethrowsThroughChain() {
    co_await failWith("deep failure");
    co_return 0;
}

Task<int> catchesAndRecovers() {
    try {
        co_await failWith("recoverable");
    } catch (const std::runtime_error& error) {
        // "recoverable" has 11 characters, so 11 proves that the handler ran with the original
        // text, while -1 would mean that nothing was thrown.
        co_return static_cast<int>(std::string(error.what()).size());
    }
    co_return -1;
}

TEST(TaskTests, ValuesAndExceptionsPropagateThroughChains) {
    // 42 passes through two levels that add one each, which gives 44.
    EXPECT_EQ(syncWait(addOne(addOne(answer()))), 44);
    EXPECT_EQ(syncWait(catchesAndRecovers()), 11);
    try {
        syncWait(rethrowsThroughChain());
        FAIL() << "expected an exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "deep failure");
    }
}

TEST(TaskTests, IsLazyAndAnUnstartedTaskIsDestroyedCleanly) {
    auto flag = std::make_shared<bool>(false);
    auto body = [](std::shared_ptr<bool> ran) -> Task<void> {
        *ran = true;
        co_return;
    };
    {
        auto never = body(flag);
        EXPECT_EQ(flag.use_count(), 2); // the parameter lives in the frame
    }
    EXPECT_EQ(flag.use_count(), 1); // frame destroyed without running
    EXPECT_FALSE(*flag);
    auto task = body(flag);
    EXPECT_FALSE(*flag);
    syncWait(std::move(task));
    EXPECT_TRUE(*flag);
}

TEST(TaskTests, MoveOnlyResults) {
    auto make = []() -> Task<std::unique_ptr<int>> {
        co_return std::make_unique<int>(7);
    };
    EXPECT_EQ(*syncWait(make()), 7);
}

TEST(TaskTests, AwaitingAnEmptyTaskThrows) {
    EXPECT_THROW(syncWait([]() -> Task<int> {
                     // A default-constructed task has no coroutine behind it, so the await must
                     // throw instead of resuming nothing.
                     Task<int> empty;
                     co_return co_await std::move(empty);
                 }),
                 std::logic_error);
}

// An lvalue task cannot be awaited at all; awaiting a moved task a second time is a caught error, never a
// moved-from value.
template <class T>
concept AwaitableAsLvalue = requires(T& task) {
    // The parameter is a named reference and therefore an lvalue, so this holds only if the
    // operator can be called without std::move.
    task.operator co_await();
};
static_assert(!AwaitableAsLvalue<Task<int>>);
static_assert(!AwaitableAsLvalue<Task<void>>);

TEST(TaskTests, ATaskIsAwaitedAtMostOnce) {
    const auto outcome = syncWait([]() -> Task<std::string> {
        // The lambda is a temporary destroyed after this statement. That is harmless only because
        // it captures nothing: captures live in the lambda object, not in the coroutine frame.
        auto task = []() -> Task<std::string> {
            co_return std::string("value");
        }();
        std::string first = co_await std::move(task);
        try {
            std::string second = co_await std::move(task);
            co_return first + ", then \"" + second + "\"";
        } catch (const std::logic_error&) {
            co_return first + ", then an error";
        }
    });
    EXPECT_EQ(outcome, "value, then an error");
}

// Started on this plain thread, which runs no executor: whoever wakes the task (a clock advanced here, a
// continuation resumed on another plain thread), it continues on the shared pool.
TEST(TaskTests, ATaskOnNoExecutorResumesOnTheSharedPoolWhateverWakesIt) {
    enum class Waker { manualClock, continuationFromAnotherThread };
    for (auto waker : {Waker::manualClock, Waker::continuationFromAnotherThread}) {
        SCOPED_TRACE(static_cast<int>(waker));
        ASSERT_EQ(currentExecutor(), nullptr);
        ManualClock clock;
        std::optional<Continuation<void>> continuation;
        auto resumedOnPool = std::make_shared<std::promise<bool>>();
        auto outcome = resumedOnPool->get_future();
        auto body = [&, waker]() -> Task<bool> {
            if (waker == Waker::manualClock) {
                co_await sleepFor(clock, std::chrono::seconds(1));
            } else {
                co_await withContinuation<void>(
                    [&](Continuation<void> c) { continuation.emplace(std::move(c)); });
            }
            co_return ThreadPool::shared().isCurrent();
        };
        // By the time start returns, the body must have run on this thread up to its suspension,
        // since the code below advances the clock or checks the continuation straight away.
        detail::runRoot(body, [resumedOnPool](detail::Result<bool> result) {
            resumedOnPool->set_value(result.hasValue() && result.get());
        }).start(std::make_shared<detail::CancellationState>(), nullptr);

        if (waker == Waker::manualClock) {
            clock.advance(std::chrono::seconds(1));
        } else {
            ASSERT_TRUE(continuation);
            std::thread([&] { continuation->resume(); }).join();
        }
        // The completion callback fulfils the promise on another thread, so the test waits, with a
        // limit that turns a lost wake-up into a failure instead of a hang.
        ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_TRUE(outcome.get());
    }
}

// Each level awaits the next and adds one on the way back, so depth(n) yields n with n + 1 frames
// alive at the deepest point.
Task<int> depth(int n) {
    if (n == 0) {
        co_return 0;
    }
    co_return co_await depth(n - 1) + 1;
}

Task<void> nothing() {
    co_return;
}

// Symmetric transfer: neither a deep recursion of awaits nor a long loop of synchronously completing awaits
// may grow the thread's stack (a million frames would overflow it otherwise).
TEST(TaskTests, DeepAwaitChainsDoNotGrowTheStack) {
    EXPECT_EQ(syncWait(depth(200'000)), 200'000);
    EXPECT_NO_THROW(syncWait([]() -> Task<void> {
        for (int i = 0; i < 1'000'000; ++i) {
            co_await nothing();
        }
    }));
}

TEST(TaskTests, AwaiterResumesOnItsOwnExecutorAfterTheChildHopped) {
    ManualExecutor main;
    ThreadPool pool(2);
    const auto mainThread = std::this_thread::get_id();
    // Atomic because a pool thread writes it; backOnMain can stay plain, as jobs of main run only
    // on this thread.
    std::atomic<bool> childOnPool{false};
    bool backOnMain = false;
    auto child = [&]() -> Task<int> {
        co_await hop(pool);
        childOnPool = pool.isCurrent() && std::this_thread::get_id() != mainThread;
        co_return 3;
    };
    auto handle = spawn(main, [&]() -> Task<int> {
        const int v = co_await child();
        backOnMain = main.isCurrent() && std::this_thread::get_id() == mainThread;
        co_return v;
    });
    // This thread is the only one that runs jobs of main, and the child finishes on the pool at an
    // unknown moment, so main has to be run repeatedly until the parent is done.
    while (!handle.isDone()) {
        main.runUntilIdle();
        std::this_thread::yield();
    }
    EXPECT_TRUE(childOnPool);
    EXPECT_TRUE(backOnMain);
    EXPECT_EQ(handle.get(), 3);
}

TEST(TaskTests, HopToTheCurrentExecutorDoesNotSuspend) {
    ManualExecutor main;
    int steps = 0;
    auto handle = spawn(main, [&]() -> Task<void> {
        co_await hop(main);
        ++steps;
        co_await hop(main);
        ++steps;
    });
    // One job must be enough: if a hop to the current executor posted a new job, steps would still
    // be 0 here.
    EXPECT_TRUE(main.runOne()); // the start runs the whole body
    EXPECT_EQ(steps, 2);
    EXPECT_TRUE(handle.isDone());
}

TEST(TaskTests, RunBlockingRunsOnThePoolAndResumesOnTheCallersStrand) {
    ThreadPool pool(2);
    ThreadPool io(1, "test.io");
    SerialExecutor strand(pool);
    auto handle = spawn(strand, [&]() -> Task<std::pair<bool, bool>> {
        const bool ranOnIo = co_await runBlocking(io, [&] { return io.isCurrent(); });
        co_return std::make_pair(ranOnIo, strand.isCurrent());
    });
    // No pumping is needed, since real pool threads run the strand; waiting here also keeps the
    // locals captured by reference alive until the task ends.
    const auto [ranOnIo, resumedOnStrand] = handle.get();
    EXPECT_TRUE(ranOnIo);
    EXPECT_TRUE(resumedOnStrand);

    // An exception thrown by the blocking job crosses back to the awaiter instead of escaping on
    // the io thread.
    EXPECT_THROW(syncWait(runBlocking(io, []() -> int { throw std::runtime_error("disk on fire"); })),
                 std::runtime_error);
}

TEST(TaskTests, SyncWaitResumesOnTheWaitingThread) {
    ThreadPool pool(2);
    const auto waiting = std::this_thread::get_id();
    const bool sameThread = syncWait([&]() -> Task<bool> {
        co_await runBlocking(pool, [] {});
        co_return std::this_thread::get_id() == waiting;
    });
    EXPECT_TRUE(sameThread);
}

TEST(TaskTests, OnMainRunsOnTheInstalledMainExecutor) {
    ManualExecutor main;
    ManualExecutor other;
    EXPECT_THROW(
        {
            MainExecutor::set(nullptr);
            MainExecutor::get();
        },
        std::logic_error);
    MainExecutor::Scope scope(main);
    bool ranOnMain = false;
    auto handle = spawn(other, [&]() -> Task<void> {
        co_await onMain();
        ranOnMain = MainExecutor::isCurrent();
    });
    // Runs the body on other up to onMain(), which leaves the remainder queued on main. Running
    // main then finishes the body, and a last run of other completes the handle.
    other.runUntilIdle();
    EXPECT_FALSE(handle.isDone());
    main.runUntilIdle();
    EXPECT_TRUE(ranOnMain);
    EXPECT_FALSE(handle.isDone()); // the spawning root resumes on its own executor
    other.runUntilIdle();
    EXPECT_TRUE(handle.isDone());
}

TEST(TaskTests, ThreadPoolDrainsQueuedWorkOnDestruction) {
    // Declared outside the pool's scope so that it outlives the jobs, which the pool's destructor
    // still runs before it returns.
    std::atomic<int> ran{0};
    {
        ThreadPool pool(2);
        for (int i = 0; i < 100; ++i) {
            pool.post([&] { ++ran; });
        }
    }
    EXPECT_EQ(ran.load(), 100);
}

} // namespace
} // namespace qv
