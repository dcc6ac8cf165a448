/*
 * Checks how the audio format and channel count are chosen, how the choices are stored per device,
 * and how measured levels lead to a mono or stereo verdict. Stored mode and detection are kept as
 * dictionaries in the user defaults, keyed by device id. The channel count looks at the mode
 * first, then at the detection, then at the device. The probe tests stand apart from storage and
 * feed levels in dBFS directly.
 */
#include "core/recording/AudioChannelPolicy.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace qv {
namespace {

TEST(AudioCaptureFormatPolicyTests, ResolvesEachFieldIndependently) {
    struct Case {
        std::optional<double> rate;
        std::optional<int> channels;
        AudioCaptureFormat expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Rate and channels fall back separately: 192,000 Hz is still accepted, while 192,001 Hz
    // becomes 44,100 Hz and keeps its one channel. A channel count of 0 or -1 becomes 2 and leaves
    // a good rate alone. NaN is treated like a rate out of range.
    const std::vector<Case> cases = {
        {192'000, 6, {192'000, 6}}, {192'001, 1, {44'100, 1}}, {0, 0, {44'100, 2}},
        {-48'000, 2, {44'100, 2}},  {nan, 2, {44'100, 2}},     {std::nullopt, std::nullopt, {44'100, 2}},
        {48'000, -1, {48'000, 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AudioCaptureFormatPolicy::resolve(c.rate, c.channels), c.expected);
    }
    const AudioCaptureFormat device{48'000, 1};
    EXPECT_EQ(AudioCaptureFormatPolicy::effectiveFormat(std::nullopt, device), device);
    // A resolved format wins over the device even when it equals the fallback; only a missing one
    // lets the device decide.
    EXPECT_EQ(AudioCaptureFormatPolicy::effectiveFormat(AudioCaptureFormatPolicy::fallback, device),
              AudioCaptureFormatPolicy::fallback);
}

class AudioChannelPreferenceTest : public ::testing::Test {
protected:
    TempDir dir{"qv-channels"};
    std::shared_ptr<UserDefaults> defaults = UserDefaults::atPath(dir / "defaults.json");
};

TEST_F(AudioChannelPreferenceTest, ChannelCountFollowsModeThenDetectionThenTheDevice) {
    struct Case {
        const char* mode;     // stored mode text or null
        const char* detected; // stored detection text or null
        int deviceChannels;
        int expected;
    };
    // Stereo needs a device with two channels, so one channel gives 1 whatever is stored. A device
    // count of 0 does not limit the result, and more than two channels are cut to 2. An unknown
    // mode text counts as automatic and leaves the decision to the detection.
    const std::vector<Case> cases = {
        {"stereo", nullptr, 1, 1}, {"stereo", "mono", 2, 2},  {"mono", "stereo", 2, 1},
        {nullptr, nullptr, 0, 2},  {nullptr, "mono", 0, 1},   {"automatic", "stereo", 6, 2},
        {"bogus", "mono", 2, 1},   {nullptr, "stereo", 1, 1},
    };
    for (const auto& c : cases) {
        // The cases share one store, so both keys are removed first; a null in the table then
        // really means that nothing is stored.
        defaults->remove(AudioChannelPreference::kModeKey);
        defaults->remove(AudioChannelPreference::kDetectedKey);
        if (c.mode) {
            defaults->set(AudioChannelPreference::kModeKey, DefaultsValue::Dictionary{{"mic", c.mode}});
        }
        if (c.detected) {
            defaults->set(AudioChannelPreference::kDetectedKey,
                          DefaultsValue::Dictionary{{"mic", c.detected}});
        }
        EXPECT_EQ(AudioChannelPreference::channelCount("mic", c.deviceChannels, *defaults), c.expected)
            << (c.mode ? c.mode : "-") << " / " << (c.detected ? c.detected : "-") << " / "
            << c.deviceChannels;
    }
    EXPECT_EQ(AudioChannelPreference::channelCount("", 6, *defaults), 2);
}

TEST_F(AudioChannelPreferenceTest, FactsPersistPerDeviceAndANonTextValueReadsAsEmpty) {
    AudioChannelPreference::setMode(AudioChannelMode::stereo, "a", *defaults);
    AudioChannelPreference::recordMonoDetection(1, "b", *defaults);
    // A detection without a live channel keeps the channel 1 stored before instead of erasing it.
    AudioChannelPreference::recordMonoDetection(std::nullopt, "b", *defaults);
    // An empty device id is ignored, which is why the stored mode dictionary below has one entry
    // and not two.
    AudioChannelPreference::setMode(AudioChannelMode::mono, "", *defaults);

    auto reopened = UserDefaults::atPath(dir / "defaults.json");
    EXPECT_EQ(AudioChannelPreference::mode("a", *reopened), AudioChannelMode::stereo);
    EXPECT_EQ(AudioChannelPreference::mode("b", *reopened), AudioChannelMode::automatic);
    EXPECT_EQ(AudioChannelPreference::detected("b", *reopened), AudioChannelDetection::mono);
    EXPECT_EQ(AudioChannelPreference::monoSourceChannel("b", *reopened), 1)
        << "kept without a new live channel";
    EXPECT_EQ(AudioChannelPreference::monoSourceChannel("a", *reopened), std::nullopt);
    EXPECT_EQ(AudioChannelPreference::storedDictionary(AudioChannelPreference::kModeKey, *reopened).size(),
              1u);

    // One value that is not text makes the whole dictionary read as empty, so even the valid entry
    // for "a" is gone.
    defaults->set(AudioChannelPreference::kModeKey, DefaultsValue::Dictionary{{"a", "mono"}, {"c", 3}});
    EXPECT_EQ(AudioChannelPreference::mode("a", *defaults), AudioChannelMode::automatic);
    // The write starts from that empty reading, so the stored dictionary ends up with "d" alone.
    AudioChannelPreference::setMode(AudioChannelMode::mono, "d", *defaults);
    EXPECT_EQ(AudioChannelPreference::storedDictionary(AudioChannelPreference::kModeKey, *defaults),
              (std::map<std::string, std::string>{{"d", "mono"}}));

    // The whole text has to be a number: "1x" is refused despite its leading digit, while a plus
    // sign is accepted.
    for (const char* text : {"", "x1", "1x", "+1"}) {
        defaults->set(AudioChannelPreference::kLiveChannelKey, DefaultsValue::Dictionary{{"e", text}});
        const auto expected = std::string(text) == "+1" ? std::optional<int>(1) : std::nullopt;
        EXPECT_EQ(AudioChannelPreference::liveChannel("e", *defaults), expected) << text;
    }
}

TEST_F(AudioChannelPreferenceTest, ConcurrentWritesForDifferentDevicesLoseNoEntry) {
    auto memory = UserDefaults::inMemory();
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Every device shares one dictionary, so each write has to read, change and store
                // it as one step; otherwise two threads could overwrite each other's entry. 8
                // threads x 25 devices must leave 200 entries.
                AudioChannelPreference::setDetected(AudioChannelDetection::stereo,
                                                    "dev-" + std::to_string(t) + "-" + std::to_string(i),
                                                    *memory);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(AudioChannelPreference::storedDictionary(AudioChannelPreference::kDetectedKey, *memory).size(),
              200u);
}

TEST(ChannelProbeTests, GivesAVerdictOnlyAboveTheFloorAndJudgesTheGap) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    ChannelProbe probe;
    // A single channel, an infinite level and a NaN level are all ignored. Had the loud -5 of the
    // last two been used, there would be a verdict.
    probe.observe({-10});
    probe.observe({-inf, -5});
    probe.observe({nan, -5});
    EXPECT_EQ(probe.verdict(), std::nullopt);
    probe.observe({-50, -41});
    EXPECT_EQ(probe.verdict(), std::nullopt) << "below -40 dBFS there is no verdict";

    probe.reset();
    // The louder channel is above the floor and the gap is 25 dB, which is enough for mono.
    probe.observe({-35, -10});
    EXPECT_EQ(probe.verdict(), AudioChannelDetection::mono);
    EXPECT_EQ(probe.louderChannel(), 1);

    probe.reset();
    // A gap of 24.9 dB is just too small for mono, so the limit lies between this case and the one
    // before.
    probe.observe({-10, -34.9f});
    EXPECT_EQ(probe.verdict(), AudioChannelDetection::stereo);
    EXPECT_EQ(probe.louderChannel(), 0);
}

} // namespace
} // namespace qv
