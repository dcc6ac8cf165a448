/*
 * Checks the small rules that a take's start and its finished project rest on: how startup sources
 * are named and ordered, when a project holds all the streams it should, and how long the count-in
 * runs. Most of it calls plain functions with tables of cases. The last test spawns the gate's
 * wait on a manual executor and clock.
 */
#include "platform/async/ManualExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/base/UserDefaults.h"
#include "widget/session/CountInGate.h"
#include "widget/session/RecordingExpectations.h"

#include <gtest/gtest.h>

#include <limits>

namespace qv {
namespace {

TEST(RecordingStartupSourceTest, OnlyTheFourRawValuesBuildASource) {
    EXPECT_EQ(recordingStartupSource("mic"), RecordingStartupSource::mic);
    EXPECT_EQ(recordingStartupSource("systemAudio"), RecordingStartupSource::systemAudio);
    // The match is exact: the display name "microphone", another case, an inner space or a
    // trailing one all give no source.
    for (const char* text : {"microphone", "Mic", "system audio", "", "screen "}) {
        EXPECT_FALSE(recordingStartupSource(text).has_value()) << text;
    }
}

TEST(RecordingStartupSourceTest, PendingSourcesKeepSourceOrderAndTheirDisplayNames) {
    // The first set says what is expected, the second what has already arrived. The camera has
    // arrived and drops out, and the others keep their order.
    const auto pending = pendingStartupSources({true, true, true, true}, {false, true, false, false});
    EXPECT_EQ(pending, (std::vector<RecordingStartupSource>{RecordingStartupSource::screen,
                                                            RecordingStartupSource::mic,
                                                            RecordingStartupSource::systemAudio}));
    EXPECT_EQ(joinedDisplayNames(pending), "screen, microphone, system audio");
    EXPECT_TRUE(pendingStartupSources({false, false, false, false}, {}).empty());
    EXPECT_EQ(failType(RecordingStartupSource::mic), RecordingFailType::audio);
    EXPECT_EQ(failType(RecordingStartupSource::systemAudio), RecordingFailType::systemSound);
}

TEST(RecordingExpectationsTest, SatisfiedOnlyWhenDecidedAndEveryExpectedStreamHasItsStamp) {
    const Date stamp = Date::fromTimePoint(std::chrono::system_clock::time_point(std::chrono::seconds(1)));
    ProjectJson empty;
    ProjectJson cameraAndAudio;
    cameraAndAudio.cameraTimestamp = stamp;
    cameraAndAudio.audioTimestamp = stamp;
    ProjectJson cameraOnly;
    cameraOnly.cameraTimestamp = stamp;

    struct Case {
        RecordingExpectations expectations;
        ProjectJson project;
        bool satisfied;
    };
    // An undecided stream fails the check even when the rest have their stamps. Once all are
    // decided, only expected streams count, so a project without stamps satisfies a take that
    // expects none.
    const std::vector<Case> cases = {
        {{}, cameraAndAudio, false},
        {{true, true, false, std::nullopt}, cameraAndAudio, false},
        {{false, false, false, false}, empty, true},
        {{true, true, false, false}, cameraAndAudio, true},
        {{true, true, false, false}, cameraOnly, false},
        {{true, false, false, true}, cameraOnly, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].expectations.isSatisfied(cases[i].project), cases[i].satisfied) << "case " << i;
    }
}

TEST(CountInTest, TheLengthIsThreeWhenUnsetAndClampedToZeroToFive) {
    auto defaults = UserDefaults::inMemory();
    EXPECT_EQ(countInSeconds(*defaults), 3);
    // Stored values outside the range go to its nearer end: 9 becomes 5 and -2 becomes 0.
    const std::vector<std::pair<std::int64_t, int>> cases = {{9, 5}, {-2, 0}, {0, 0}, {4, 4}};
    for (auto [stored, expected] : cases) {
        defaults->set("countIn", DefaultsValue(stored));
        EXPECT_EQ(countInSeconds(*defaults), expected) << stored;
    }
    // A hand-edited file may hold a real number, or one that is none.
    const std::vector<std::pair<double, int>> reals = {
        {2.5, 2}, {1e300, 5}, {-1e300, 0}, {std::numeric_limits<double>::quiet_NaN(), 0}};
    for (auto [stored, expected] : reals) {
        defaults->set("countIn", DefaultsValue(stored));
        EXPECT_EQ(countInSeconds(*defaults), expected) << stored;
    }
}

TEST(CountInTest, AGateWhoseDeadlineHasPassedDoesNotWaitAndAFutureOneWaitsForIt) {
    ManualExecutor executor;
    ManualClock clock;
    const auto start = clock.continuousNow();
    clock.advance(std::chrono::seconds(5));
    // The count began at start and needed three seconds, but the clock is already five past it, so
    // the wait ends without time moving.
    const CountInGate past(clock, std::chrono::seconds(3), start);
    auto done = spawn(executor, past.wait());
    executor.runUntilIdle();
    EXPECT_TRUE(done.isDone());

    // With no start given the count begins now, so the wait lasts the full 3000 ms and is still
    // open at 2999.
    const CountInGate future(clock, std::chrono::seconds(3));
    auto waiting = spawn(executor, future.wait());
    executor.runUntilIdle();
    clock.advance(std::chrono::milliseconds(2999), executor);
    EXPECT_FALSE(waiting.isDone());
    clock.advance(std::chrono::milliseconds(1), executor);
    EXPECT_TRUE(waiting.isDone());
}

} // namespace
} // namespace qv
