#include <gtest/gtest.h>

#include <variant>

#include "CaptureEngineTestSupport.h"
#include "RecordingTestSupport.h"
#include "platform/base/Json.h"
#include "platform/media/HostClock.h"

namespace qv::capture_test {
namespace {

using namespace std::chrono_literals;
using recording_test::RemoteCaptures;

bool isMarkedKeyframe(const SampleBuffer& sample) {
    const auto notSync = sample.attachment(kSampleAttachmentKeyNotSync);
    return notSync && std::holds_alternative<bool>(*notSync) && !std::get<bool>(*notSync);
}

class CaptureEngineStreamOutputTests : public CaptureEngineWorld {
protected:
    std::vector<SampleBuffer> screen() const { return delegate->samples(StreamOutputType::screen); }
    std::int64_t offsetMs(const SampleBuffer& sample) const {
        const MediaTime offset = sample.presentationTimeStamp() - at(0ms);
        return std::llround(offset.seconds() * 1000);
    }
};

TEST_F(CaptureEngineStreamOutputTests,
       HeartbeatResendsTheLastFrameAfterHalfASecondOfSilenceWithinTheKeepAliveLimit) {
    start();
    emit(FrameStatus::complete, 0ms);
    ASSERT_EQ(screen().size(), 1u);
    const auto image = screen()[0].imageBuffer();

    // Ticks every 0.1 s: the first copy once the platform has been silent for 0.5 s, then a copy of the same
    // frame only after 1.5 s, or once the last key frame is 2 s old; a key frame every 2 s of media time.
    std::vector<std::pair<std::int64_t, bool>> beats;
    for (int tick = 0; tick < 46; ++tick) {
        advance(100ms);
        const auto samples = screen();
        for (std::size_t i = 1 + beats.size(); i < samples.size(); ++i) {
            beats.emplace_back(offsetMs(samples[i]), isMarkedKeyframe(samples[i]));
            EXPECT_EQ(samples[i].imageBuffer(), image) << "a heartbeat frame reuses the stored image";
            EXPECT_EQ(samples[i].duration(), MediaTime::make(1, 15));
        }
    }
    const std::vector<std::pair<std::int64_t, bool>> expected{
        {500, true}, {2000, false}, {2500, true}, {4000, false}, {4500, true}};
    EXPECT_EQ(beats, expected);
    EXPECT_TRUE(logs.contains("[CaptureEngine] Started fixed heartbeat timer at 10.0 fps"));

    // A platform sample, of any status, holds the heartbeat back for another 0.5 s.
    emit(FrameStatus::idle, 4600ms);
    delegate->clear();
    advance(400ms);
    EXPECT_EQ(screen().size(), 0u);
}

TEST_F(CaptureEngineStreamOutputTests, HeartbeatTimingFollowsFreshSystemSoundAndFallsBackToUptime) {
    start();
    emit(FrameStatus::complete, 0ms);
    advance(400ms);
    engine->updateLastSystemAudioTime(at(450ms));
    advance(100ms);
    ASSERT_EQ(screen().size(), 2u);
    EXPECT_EQ(screen()[1].presentationTimeStamp(), at(450ms)) << "timed from the sound, at most 1 s old";

    // By the next copy (1.5 s later) the sound arrived 1.6 s ago: the uptime times it.
    advance(1500ms);
    ASSERT_EQ(screen().size(), 3u);
    EXPECT_EQ(screen()[2].presentationTimeStamp(), at(2000ms));
    advance(1500ms);
    ASSERT_EQ(screen().size(), 4u);
    EXPECT_EQ(logs.count("[CaptureEngine] Idle frame timing: audio-synced"), 1u);
    EXPECT_EQ(logs.count("[CaptureEngine] Idle frame timing: time-based increment"), 1u);
}

TEST_F(CaptureEngineStreamOutputTests,
       IdleFramesBecomeCopiesOfTheLastCompleteFrameWithKeyFramesEveryTwoSeconds) {
    start();
    emit(FrameStatus::idle, 0ms);
    EXPECT_TRUE(screen().empty()) << "no complete frame yet: nothing to fill with";
    EXPECT_TRUE(engine->firstFrameDelivered()) << "an idle frame is a first frame too";

    emit(FrameStatus::complete, 100ms);
    emit(FrameStatus::idle, 200ms);
    emit(FrameStatus::idle, 300ms);
    emit(FrameStatus::idle, 2200ms);
    const auto samples = screen();
    ASSERT_EQ(samples.size(), 4u);
    std::vector<std::pair<std::int64_t, bool>> seen;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        seen.emplace_back(offsetMs(samples[i]), isMarkedKeyframe(samples[i]));
        EXPECT_EQ(samples[i].imageBuffer(), samples[0].imageBuffer());
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, bool>>{{200, true}, {300, false}, {2200, true}}));
    EXPECT_TRUE(samples[2].attachment(kSampleAttachmentKeyNotSync).has_value())
        << "a fill is marked either way";
    EXPECT_EQ(engine->streamOutput()->idleKeyframeCount(), 2);

    delegate->clear();
    launch(engine->stopCapture());
    EXPECT_TRUE(logs.contains("[CaptureEngine] Final summary: Created 2 keyframes from idle frames"));
}

TEST_F(CaptureEngineStreamOutputTests, OutOfOrderFramesMoveOnByAThirtiethOfASecond) {
    start();
    emit(FrameStatus::complete, 1000ms);
    emit(FrameStatus::complete, 1000ms);
    emit(FrameStatus::complete, 900ms);
    const auto samples = screen();
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[1].presentationTimeStamp(), at(1000ms) + MediaTime::make(1, 30));
    EXPECT_EQ(samples[2].presentationTimeStamp(),
              samples[1].presentationTimeStamp() + MediaTime::make(1, 30));
    EXPECT_EQ(samples[2].imageBuffer(), samples[2].imageBuffer());
    EXPECT_TRUE(logs.contains(LogLevel::error, "CaptureEngineStreamOutput",
                              "[CaptureEngine] Received frame with timestamp earlier than last sent frame: " +
                                  json::swiftDoubleText(at(1000ms).seconds()) + " vs " +
                                  json::swiftDoubleText(at(1000ms).seconds())));
}

TEST_F(CaptureEngineStreamOutputTests, OtherStatusesAreLoggedOnChangeAndResendThePreviousFrameAsAKeyFrame) {
    start();
    emit(FrameStatus::complete, 0ms);
    emit(FrameStatus::blank, 100ms); // no key frame yet: the previous frame goes again as one
    emit(FrameStatus::blank, 200ms); // not due
    emit(FrameStatus::suspended, 2100ms);
    // The re-sent frame kept its own time, so the next key frame is due at once.
    emit(FrameStatus::started, 2200ms);
    const auto samples = screen();
    ASSERT_EQ(samples.size(), 4u);
    for (std::size_t i = 1; i < samples.size(); ++i) {
        EXPECT_TRUE(isMarkedKeyframe(samples[i]));
        EXPECT_EQ(offsetMs(samples[i]), 0) << "a re-sent frame keeps its own times";
        EXPECT_EQ(samples[i].imageBuffer(), samples[0].imageBuffer());
    }
    EXPECT_EQ(logs.count("[CaptureEngine] Screen became blank"), 1u);
    EXPECT_TRUE(logs.contains(LogLevel::error, "CaptureEngineStreamOutput",
                              "[CaptureEngine] Screen became suspended"));
    EXPECT_EQ(logs.count("[CaptureEngine] Screen started"), 1u);
}

TEST_F(CaptureEngineStreamOutputTests, SuspendedSyntheticEmissionStopsFillsAndHeartbeatButNotRealFrames) {
    start();
    emit(FrameStatus::complete, 0ms);
    engine->setSyntheticEmissionSuspended(true);
    emit(FrameStatus::idle, 100ms);
    advance(3s);
    EXPECT_EQ(screen().size(), 1u);
    emit(FrameStatus::complete, 3000ms);
    EXPECT_EQ(screen().size(), 2u);

    engine->setSyntheticEmissionSuspended(false);
    advance(600ms);
    EXPECT_EQ(screen().size(), 3u) << "the heartbeat goes on once the restart is over";
}

TEST_F(CaptureEngineStreamOutputTests, StopEndsTheStreamsAndTheHeartbeat) {
    start();
    emit(FrameStatus::complete, 0ms);
    const auto output = engine->streamOutput();
    const auto platform = stream();
    const SampleBuffer late = screen()[0];
    ASSERT_TRUE(output->heartbeatRunning());
    launch(engine->stopCapture());
    EXPECT_FALSE(output->heartbeatRunning());
    delegate->clear();
    output->stream(*platform, late, StreamOutputType::screen);
    advance(3s);
    EXPECT_TRUE(screen().empty()) << "nothing reaches the sink after the teardown";
}

// The consumer is held back while frames arrive; the bounded stream keeps the newest and the gaps in the
// sequence numbers are reported at most once a second.
TEST_F(CaptureEngineStreamOutputTests, DropsUnderBackPressureAreCountedAndReportedAtMostOnceASecond) {
    RemoteCaptures remote;
    auto platform = capture.makeStream(displayFilter(), smallConfiguration(), {});
    auto output = CaptureEngineStreamOutput::create(delegate, engine, queue, queue, 6, queue, clock);
    output->setSyntheticEmissionSuspended(true);
    drain();
    auto image = PixelBuffer::create(PixelFormat::nv12VideoRange, 64, 32);
    int next = 1;
    auto feed = [&](int count) {
        for (int i = 0; i < count; ++i, ++next) {
            const SampleTimingInfo timing{MediaTime::make(1, 30), at(next * 33ms), MediaTime::invalid()};
            auto sample =
                SampleBuffer::createReadyWithImageBuffer(image, FormatDescription::makeVideo(*image), timing)
                    ->withSampleAttachment(kFrameInfoStatus, std::int64_t{0});
            output->stream(*platform, sample, StreamOutputType::screen);
        }
        drain();
    };
    // Everything reported so far (a marker of its own waits for the remote-log queue).
    int markers = 0;
    auto reports = [&] {
        const std::string marker = "marker " + std::to_string(++markers);
        QuorviaLogger::remoteLogCapture(marker);
        EXPECT_TRUE(remote.waitFor(marker));
        std::vector<std::string> found;
        for (const auto& message : remote.messages()) {
            if (message.rfind("marker ", 0) != 0) {
                found.push_back(message);
            }
        }
        return found;
    };
    const std::string one = "[CaptureEngine] Dropped 1 video buffer(s) under back-pressure";
    const std::string two = "[CaptureEngine] Dropped 2 video buffer(s) under back-pressure";
    feed(1);
    feed(8); // 2 goes to the waiting consumer, 3 is pushed out by 4..9
    EXPECT_EQ(reports(), std::vector<std::string>{one});
    feed(9); // 11 and 12 are lost within the same second: counted, not yet reported
    EXPECT_EQ(reports(), std::vector<std::string>{one});
    advance(1s);
    feed(1);
    EXPECT_EQ(reports(), (std::vector<std::string>{one, two}));
    EXPECT_EQ(screen().size(), 19u - 3u);
    output->teardown();
    drain();
}

// A monitor hands over its sound a few milliseconds at a time: a consumer held back for a second must find
// that second still waiting, whatever the number of buffers; only beyond four seconds of sound is any refused,
// the newest, and reported.
TEST_F(CaptureEngineStreamOutputTests, SystemSoundWaitingForAHeldBackConsumerIsBoundedByItsLength) {
    RemoteCaptures remote;
    auto platform = capture.makeStream(displayFilter(), smallConfiguration(), {});
    auto output = CaptureEngineStreamOutput::create(delegate, engine, queue, queue, 6, queue, clock);
    output->setSyntheticEmissionSuspended(true);
    drain();
    const auto format =
        FormatDescription::makeAudio(AudioStreamBasicDescription::linearPCM(48'000, 2, 32, true, true));
    constexpr int kFrames = 240; // 5 ms
    int next = 0;
    auto feed = [&](int count) {
        for (int i = 0; i < count; ++i, ++next) {
            const SampleTimingInfo timing{MediaTime::make(1, 48'000), at(next * 5ms), MediaTime::invalid()};
            auto sample = SampleBuffer::createAudio(
                format, std::vector<std::uint8_t>(std::size_t(kFrames) * 2 * sizeof(float)), kFrames, timing);
            output->stream(*platform, *sample, StreamOutputType::audio);
        }
    };
    auto offsets = [&] {
        std::vector<std::int64_t> found;
        for (const auto& sample : delegate->samples(StreamOutputType::audio)) {
            found.push_back(offsetMs(sample));
        }
        return found;
    };
    auto from = [](std::int64_t first, std::int64_t count) {
        std::vector<std::int64_t> expected;
        for (std::int64_t i = 0; i < count; ++i) {
            expected.push_back((first + i) * 5);
        }
        return expected;
    };

    feed(200); // a second of sound while the consumer waits for the queue
    drain();
    EXPECT_EQ(offsets(), from(0, 200));

    delegate->clear();
    feed(1000); // five seconds: four are kept, the last second is refused
    drain();
    EXPECT_EQ(offsets(), from(200, 800));
    const std::string marker = "marker";
    feed(1);
    drain();
    QuorviaLogger::remoteLogCapture(marker);
    ASSERT_TRUE(remote.waitFor(marker));
    EXPECT_EQ(remote.messages().front(), "[CaptureEngine] Dropped 200 audio buffer(s) under back-pressure");
    output->teardown();
    drain();
}

} // namespace
} // namespace qv::capture_test
