/*
 * Feeds hand-made stream ages to the parts-flow check and compares its verdict with the exact text
 * expected, then does the same for the diagnostic log lines. Ages become instants counted back
 * from one fixed moment that is also passed to the check, so no test has to wait for real time to
 * pass.
 */
#include "widget/session/RecordingWatchdogs.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Any fixed instant would do as long as it exceeds the largest age used, 40 s, so that the
// instants counted back from it stay after the clock's zero.
const Clock::ContinuousTime kNow = Clock::ContinuousTime(1000s);

// A flow whose last frame and last part are the given ages before kNow (negative: never).
StreamFlow flow(PartsFlowStream stream, double frameAge, double partAge) {
    StreamFlow s{stream, {}};
    auto at = [](double age) {
        return kNow - std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(age));
    };
    if (frameAge >= 0) {
        s.flow.frameAcceptedAtContinuous = at(frameAge);
    }
    if (partAge >= 0) {
        s.flow.segmentWrittenAtContinuous = at(partAge);
    }
    return s;
}

TEST(PartsFlowCheck, StopsAStalledWriterOrAStarvedCameraOrMicrophone) {
    struct Case {
        const char* what;
        std::vector<StreamFlow> streams;
        // Empty means the check must return no verdict for these streams.
        std::optional<std::string> detail;
    };
    // A writer counts as stalled when frames are recent but the last part is more than 12 s old;
    // with frames 6 s old the same part age is ignored. Only the camera and microphone cases
    // expect starvation. The camera age of 12.25 s prints as 12.2 because it is exactly halfway
    // and goes to the even digit. In the last case system sound and microphone come first in the
    // vector, yet the screen is reported, so precedence does not follow the vector's order.
    const std::vector<Case> cases = {
        {"all flowing",
         {flow(PartsFlowStream::screen, 0.1, 1.5), flow(PartsFlowStream::microphone, 0.02, 2)},
         {}},
        {"no recorder", {}, {}},
        {"screen writer stalled",
         {flow(PartsFlowStream::screen, 0.5, 12.5)},
         "screen writer stalled (frameAge=0.5s partAge=12.5s)"},
        {"part age exactly 12 s is not yet stalled", {flow(PartsFlowStream::screen, 0.5, 12.0)}, {}},
        {"frames but never a part",
         {flow(PartsFlowStream::camera, 1.0, -1)},
         "camera writer stalled (frameAge=1.0s partAge=never)"},
        {"old frames do not count as a stalled writer", {flow(PartsFlowStream::screen, 6.0, 30)}, {}},
        {"a static screen is never starved", {flow(PartsFlowStream::screen, 40, 30)}, {}},
        {"silent system sound is never starved", {flow(PartsFlowStream::systemAudio, -1, -1)}, {}},
        {"microphone gave nothing",
         {flow(PartsFlowStream::microphone, -1, -1)},
         "microphone source starved (frameAge=never)"},
        {"camera went quiet",
         {flow(PartsFlowStream::camera, 12.25, 10)},
         "camera source starved (frameAge=12.2s)"},
        {"the first stream in order wins",
         {flow(PartsFlowStream::systemAudio, 0.1, 20), flow(PartsFlowStream::microphone, 13, 1),
          flow(PartsFlowStream::screen, 0.1, 13)},
         "screen writer stalled (frameAge=0.1s partAge=13.0s)"},
    };
    for (const Case& c : cases) {
        std::optional<PartsFlowVerdict> verdict = checkPartsFlow(c.streams, kNow);
        // An assertion rather than an expectation: the loop stops on a mismatch, so c.detail is
        // known to hold a value wherever verdict does.
        ASSERT_EQ(verdict.has_value(), c.detail.has_value()) << c.what;
        if (verdict) {
            EXPECT_EQ(verdict->detail, *c.detail) << c.what;
        }
    }
}

TEST(PartsFlowCheck, TellsTheUserWhatStoppedAndThatTheCaptureIsKept) {
    // Fresh frames with a 20 s old part make this the stalled writer. The microphone below has the
    // two ages swapped, which makes it a starved source with a message of its own.
    auto stalled = checkPartsFlow({flow(PartsFlowStream::systemAudio, 1, 20)}, kNow);
    EXPECT_EQ(stalled->stream, PartsFlowStream::systemAudio);
    EXPECT_EQ(stalled->message,
              "Recording stopped: system audio data was arriving but could no longer be written, "
              "so the recording could not continue. Everything captured so far has been "
              "preserved.");
    auto starved = checkPartsFlow({flow(PartsFlowStream::microphone, 20, 1)}, kNow);
    EXPECT_EQ(starved->message,
              "Recording stopped: the microphone stopped providing data, so nothing more was "
              "being saved. Everything captured so far has been preserved.");
}

TEST(PartsFlowCheck, AWallClockJumpFakesNoStall) {
    StreamFlow s = flow(PartsFlowStream::screen, 0.2, 1.0);
    // The dates say the last part is a day old (the wall clock was set forward meanwhile); the continuous
    // instants say it is one second old.
    s.flow.lastFrameAcceptedAt = Date::fromTimePoint(Clock::WallTime(std::chrono::seconds(1'700'000'000)));
    // 1,700,000,000 - 1,699,913,600 = 86,400 s, far over the 12 s limit, so a check that
    // subtracted these dates would report a stalled screen writer.
    s.flow.lastSegmentWrittenAt = Date::fromTimePoint(Clock::WallTime(std::chrono::seconds(1'699'913'600)));
    EXPECT_FALSE(checkPartsFlow({s}, kNow));
}

TEST(WatchdogDiagnostics, StatisticsAndStorageLines) {
    // With no copies and no reuses the line still has to print a plain 0%.
    EXPECT_EQ(bufferPoolStatisticsLine({}), "[SampleBufferPool] Copies: 0, Reuses: 0, Efficiency: 0%");
    // 0.997 is 99.7 percent and prints as 99%: the figure is cut, not rounded.
    EXPECT_EQ(bufferPoolStatisticsLine({3, 997, 0.997}),
              "[SampleBufferPool] Copies: 3, Reuses: 997, Efficiency: 99%");

    StorageDiagnostics storage;
    // Sizes print as whole units of 10^9 bytes with the rest cut off, so 120,999,999,999 reads
    // 120GB. The expected purgeable 20GB is headline minus important free space, 20,499,999,999
    // bytes, and usableFree equals the real free figure, the lowest of the three.
    storage.totalBytes = 494'384'795'648;
    storage.headlineFreeBytes = 120'999'999'999;
    storage.importantFreeBytes = 100'500'000'000;
    storage.realFreeBytes = 90'000'000'000;
    storage.localSnapshotCount = 2;
    // 17,179,869,184 bytes are 16 GiB, but the line counts in units of 10^9 and so shows ramGB=17.
    // Thermal state 2 is printed as serious.
    MachineFacts machine{17'179'869'184, false, false, 2, true};
    EXPECT_EQ(
        screenFailureStorageLine(storage, machine),
        "[RecordingController] screen-failure storage: total=494GB headlineFree=120GB importantFree=100GB "
        "realFree=90GB usableFree=90GB purgeable=20GB containerHidden=n/a suspectedHidden=20GB snapshots=2 "
        "overstatesUsable=true ramGB=17 memConstrained=false appleSilicon=false thermal=serious "
        "lowPower=true");
    // Once the container figure is known it takes the place of the purgeable one: suspectedHidden
    // goes from 20GB to 3GB, with the other storage values unchanged.
    storage.containerHiddenBytes = 3'000'000'000;
    EXPECT_NE(screenFailureStorageLine(storage, machine).find("containerHidden=3GB suspectedHidden=3GB"),
              std::string::npos);
}

} // namespace
} // namespace qv
