/*
 * Instantiates the async templates side by side with mixed argument and result types, so a
 * template that no longer compiles breaks the build here. The coroutine is spawned but the
 * executor is never run, so passing says nothing about runtime behaviour; the other tests cover
 * that.
 */
#include <gtest/gtest.h>

#include "platform/async/Async.h"

namespace qv {
namespace {

TEST(CompileAllTests, Instantiate) {
    ManualExecutor ex;
    ManualClock clock;
    Clock::Scope scope(clock);
    AsyncStream<int> stream(StreamBuffering::newest(2));
    auto h = spawn(ex, [&]() -> Task<int> {
        co_await race(sleepFor(std::chrono::seconds(1)), sleepFor(std::chrono::seconds(2)));
        auto v = co_await whenAll(std::vector<Task<int>>{});
        auto t = co_await whenAll([]() -> Task<int> { co_return 1; }(), []() -> Task<double> { co_return 2.0; }());
        co_await withTimeout(std::chrono::seconds(5), sleepFor(std::chrono::seconds(1)));
        auto x = co_await withContinuation<int>([](Continuation<int> c) { c.resume(3); });
        auto y = co_await stream.next();
        co_await withCancellationHandler(sleepFor(std::chrono::seconds(1)), [] {});
        co_return x + std::get<0>(t) + (y ? *y : 0) + static_cast<int>(v.size());
    });
    (void)h;
}

} // namespace
} // namespace qv
