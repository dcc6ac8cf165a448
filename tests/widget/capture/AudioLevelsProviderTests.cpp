/*
 * Checks how a stream of level readings becomes an on/off state with notifications, and how a
 * separate detector judges one audio buffer as audible or not. The fixture's provider reads a
 * manual clock, so time passes only when a test advances it, and the state is judged at updates,
 * not by timers. An observer on the notification centre records each posted flag in posts_, which
 * lets tests check both the final state and the exact sequence of changes. The detector tests need
 * no fixture and build their sample buffers directly.
 */
#include "widget/capture/AudioLevelsProvider.h"

#include "platform/capture/AudioSamples.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qv {
namespace {

using namespace std::chrono_literals;

class AudioLevelsProviderTests : public ::testing::Test {
protected:
    AudioLevelsProviderTests() {
        // The handler reads the flag from the notification itself, not from the provider, so
        // posts_ shows what an observer was told at that moment. A notification sent with another
        // object fails the test.
        token_ = center_.addObserver(kAudioLevelsStateChanged, [this](const Notification& n) {
            EXPECT_EQ(n.object, &provider_);
            posts_.push_back(n.userInfo.at("hasAudioLevels").get<bool>());
        });
    }

    // Updates every 0.1 s for `duration`, starting now.
    void updateFor(Clock::Duration duration, float level) {
        // The update comes before the advance, so the last one falls 0.1 s before the end: 500ms
        // gives updates at 0.0 to 0.4 s and leaves the clock at 0.5 s. Reaching a limit exactly
        // takes one more update.
        for (Clock::Duration t{0}; t < duration; t += 100ms) {
            provider_.update(level, level);
            clock_.advance(100ms);
        }
    }

    ManualClock clock_;
    NotificationCenter center_;
    AudioLevelsProvider provider_{clock_, center_};
    std::vector<bool> posts_;
    ObserverToken token_;
};

TEST_F(AudioLevelsProviderTests, HalfASecondOfSoundTurnsLevelsOnWithOnePost) {
    for (int i = 0; i < 5; ++i) {
        provider_.update(0.3f, 0.5f);
        clock_.advance(100ms);
    }
    EXPECT_FALSE(provider_.hasAudioLevels.get()); // 0.0 ... 0.4 s
    EXPECT_TRUE(posts_.empty());
    provider_.update(0.3f, 0.5f); // 0.5 s
    EXPECT_TRUE(provider_.hasAudioLevels.get());
    updateFor(2s, 0.3f);
    EXPECT_EQ(posts_, std::vector<bool>{true});
    EXPECT_EQ(provider_.audioLevels.get(), (AudioLevels{0.3f, 0.3f}));
    EXPECT_TRUE(provider_.isReceivingSignal.get());
    // updateFor moved the clock on once more after its last update, hence the 100ms difference.
    EXPECT_EQ(provider_.lastSignalTime.get(), clock_.wallNow() - 100ms);
}

TEST_F(AudioLevelsProviderTests, FiveSecondsOfSilenceTurnLevelsOff) {
    updateFor(1s, 0.5f);
    ASSERT_TRUE(provider_.hasAudioLevels.get());
    updateFor(5s, 0.0001f); // the threshold itself is silence; the last update is at 4.9 s
    EXPECT_TRUE(provider_.hasAudioLevels.get());
    provider_.update(0, 0.0001f); // 5.0 s
    EXPECT_FALSE(provider_.hasAudioLevels.get());
    EXPECT_EQ(posts_, (std::vector<bool>{true, false}));
}

TEST_F(AudioLevelsProviderTests, AlternatingSoundAndSilenceNeverChangesTheState) {
    // Ten sound runs add up to 3 s, far over the half second needed, but each run's updates span
    // only 0.2 s before silence interrupts them. The run must be unbroken to count.
    for (int run = 0; run < 20; ++run) {
        updateFor(300ms, run % 2 ? 0.0f : 0.5f);
    }
    EXPECT_FALSE(provider_.hasAudioLevels.get());
    updateFor(1s, 0.5f);
    ASSERT_TRUE(provider_.hasAudioLevels.get());
    // The same the other way round: twenty silent runs make 6 s in total, more than the five
    // seconds that turn levels off, yet none lasts beyond 0.3 s.
    for (int run = 0; run < 40; ++run) {
        updateFor(300ms, run % 2 ? 0.5f : 0.0f);
    }
    EXPECT_TRUE(provider_.hasAudioLevels.get());
    EXPECT_EQ(posts_, std::vector<bool>{true});
}

TEST_F(AudioLevelsProviderTests, NothingChangesWithoutUpdatesAndResetClearsEverything) {
    updateFor(1s, 0.5f);
    clock_.advance(60s);
    EXPECT_TRUE(provider_.hasAudioLevels.get());
    provider_.reset();
    EXPECT_FALSE(provider_.hasAudioLevels.get());
    EXPECT_FALSE(provider_.isReceivingSignal.get());
    EXPECT_EQ(provider_.audioLevels.get(), AudioLevels{});
    EXPECT_FALSE(provider_.lastSignalTime.get());
    EXPECT_FALSE(provider_.activeStartTime.get());
    provider_.reset(); // already off: no post
    EXPECT_EQ(posts_, (std::vector<bool>{true, false}));
    // A new run of sound is timed afresh.
    updateFor(500ms, 0.5f);
    // The updates span only 0.4 s. Had reset() kept the earlier start of sound, over a minute old
    // by now, the first of them would already have turned levels on.
    EXPECT_FALSE(provider_.hasAudioLevels.get());
}

TEST_F(AudioLevelsProviderTests, AnnouncingPostsTheCurrentStateEveryTime) {
    provider_.postAudioLevelsStateChanged();
    provider_.postAudioLevelsStateChanged();
    EXPECT_EQ(posts_, (std::vector<bool>{false, false}));
}

TEST_F(AudioLevelsProviderTests, ObserversHearEveryLevelButOnlyChangedFlags) {
    int levelWrites = 0, receivingWrites = 0;
    auto levels = provider_.audioLevels.observe([&](const AudioLevels&) { ++levelWrites; });
    auto receiving = provider_.isReceivingSignal.observe([&](bool) { ++receivingWrites; });
    provider_.update(0.2f, 0.2f);
    provider_.update(0.2f, 0.2f);
    EXPECT_EQ(levelWrites, 2);
    EXPECT_EQ(receivingWrites, 1);
}

std::optional<SampleBuffer> stereo(std::vector<float> interleaved) {
    return makeFloatAudioSampleBuffer(interleaved.data(), interleaved.size() / 2, 2, 48000,
                                      Clock::HostTime{});
}

TEST(AudioStartDetectorTests, JudgesTheFirst4096Bytes) {
    const AudioStartDetector detector;
    // 2 % of the frames just above the activity threshold; RMS and peak stay below theirs.
    std::vector<float> sparse(2 * 512, 0.0f);
    // Frames 0, 50, ... 500 make 11 of 512, about 2.1 %; the single frame set in belowOnePercent
    // is about 0.2 %.
    for (std::size_t frame = 0; frame < 512; frame += 50) {
        sparse[2 * frame] = 0.0001f;
    }
    std::vector<float> belowOnePercent(2 * 512, 0.0f);
    belowOnePercent[0] = 0.0001f;
    // Sound after the first 4096 bytes (512 frames) is not looked at.
    std::vector<float> late(2 * 1024, 0.0f);
    // The offset counts floats: 1024 floats are 512 stereo frames of 8 bytes, exactly 4096 bytes.
    std::fill(late.begin() + 1024, late.end(), 0.5f);
    struct Case {
        const char* name;
        std::vector<float> samples;
        bool audible;
    } cases[] = {
        {"silence", std::vector<float>(2 * 512, 0.0f), false},
        {"2 % active frames", sparse, true},
        {"one active frame", belowOnePercent, false},
        {"a loud right channel", {0.0f, -0.5f, 0.0f, 0.0f}, true},
        {"rms above the threshold", std::vector<float>(2 * 512, 0.00035f), true},
        {"sound only after 4096 bytes", late, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detector.hasAudibleSignal(*stereo(c.samples)), c.audible) << c.name;
    }
    // Seven bytes do not fill even one stereo frame of two floats, so the buffer must count as
    // inaudible although its bytes are not zero.
    auto sevenBytes =
        SampleBuffer::create(std::make_shared<BlockBufferPayload>(std::vector<std::uint8_t>(7, 0xff)), 1, {});
    EXPECT_FALSE(detector.hasAudibleSignal(*sevenBytes));
}

} // namespace
} // namespace qv
