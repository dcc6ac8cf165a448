#include "TakeTestSupport.h"

#include "platform/async/Cancellation.h"

#include <filesystem>

namespace qv::take_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

MediaTime secondsOf(double s) {
    return MediaTime::makeWithSeconds(s, 1'000'000'000);
}

class TakeTest : public TakeWorld {};

TEST_F(TakeTest, PauseAndResumeCutEveryPausedSpanOutOfTheTake) {
    // Without a live take both only log.
    run(controller->pauseRecording());
    run(controller->resumeRecording());
    EXPECT_TRUE(logs.contains("[RecordingController] Pause requested"));
    EXPECT_TRUE(logs.contains("[RecordingController] Resume requested"));
    EXPECT_TRUE(sink->snapshots.empty());

    auto start = startLiveCameraTake();
    ASSERT_TRUE(start.isDone()) << logs.dump();
    ASSERT_TRUE(sink->last().isRecording);

    run(controller->pauseRecording());
    EXPECT_TRUE(sink->last().isPaused);
    advance(10s);
    run(controller->resumeRecording());
    EXPECT_FALSE(sink->last().isPaused);
    EXPECT_EQ(sink->last().pauseDuration, secondsOf(10));

    advance(1s);
    run(controller->pauseRecording());
    advance(2s);
    run(controller->pauseRecording()); // a running pause keeps its start
    advance(3s);
    run(controller->resumeRecording());
    EXPECT_EQ(sink->last().pauseDuration, secondsOf(15));

    const std::size_t published = sink->snapshots.size();
    run(controller->resumeRecording());
    EXPECT_EQ(sink->snapshots.size(), published) << "a resume without a pause changes nothing";

    run(controller->pauseRecording());
    EXPECT_TRUE(run(controller->cancelRecording()));
    expectNothingLeft();
    EXPECT_EQ(sink->last().pauseDuration, MediaTime::zero());
}

} // namespace
} // namespace qv::take_test
