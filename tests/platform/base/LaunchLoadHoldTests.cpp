#include "platform/base/SharedLibraries.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>

namespace qv {
namespace {

using namespace std::chrono_literals;

// A library opened on another thread, as the first request opens libcurl.
std::future<std::string> openElsewhere() {
    return std::async(std::launch::async, [] {
        static constexpr std::array<const char*, 1> kSonames = {"libz.so.1"};
        return SharedLibraries(kSonames).error();
    });
}

TEST(LaunchLoadHold, ALoadWaitsForTheReleaseButNeverOnTheHoldingThreadNorPastTheLimit) {
    // No hold: the library opens at once.
    EXPECT_EQ(openElsewhere().get(), "");

    LaunchLoadHold::hold(60s);
    auto held = openElsewhere();
    EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout) << "the load did not wait for the release";
    // The holding thread (the launch's main thread) opens what it needs without waiting for itself.
    static constexpr std::array<const char*, 1> kSonames = {"libz.so.1"};
    EXPECT_EQ(SharedLibraries(kSonames).error(), "");
    // A library the first window waits for, opened on another thread, does not wait for the release.
    auto needed = std::async(std::launch::async,
                             [] { return SharedLibraries(kSonames, SharedLibraries::Hold::ignore).error(); });
    ASSERT_EQ(needed.wait_for(30s), std::future_status::ready) << "a load the launch waits for was held";
    EXPECT_EQ(needed.get(), "");
    EXPECT_EQ(held.wait_for(0ms), std::future_status::timeout);
    LaunchLoadHold::release();
    EXPECT_EQ(held.get(), "");

    // A hold whose limit has passed keeps nothing back.
    LaunchLoadHold::hold(0ms);
    EXPECT_EQ(openElsewhere().wait_for(30s), std::future_status::ready);
    LaunchLoadHold::release();
}

} // namespace
} // namespace qv
