// The user picks another sound output in the middle of a take with system sound. A private sound server has
// two null sinks, each playing a tone of its own loudness, and a real microphone as its default source (so
// the server itself never moves the capture when the output changes). The take records the monitor of
// whichever sink is the default: its system-sound track must carry the first sink's tone before the switch
// and the second's after it, from one recorder, with no failure and no hole.

#include "RealCaptureTestSupport.h"
#include "MediaReadBack.h"
#include "RecordingControllerStackTest.h"

#include "platform/base/Subprocess.h"
#include "support/PulseSession.h"

#include <algorithm>

namespace qv {
namespace {

using namespace stack_test;
using test::FakeBackend;

constexpr const char* kSpeakers = "qv_speakers";
constexpr double kFirstLoudness = 0.2;
constexpr double kSecondLoudness = 0.5;

class SystemSoundReconnectionTest : public RecordingControllerStackTest {
protected:
    SystemSoundReconnectionTest() {
        pulse.loadModule("module-null-sink", std::string("sink_name=") + kSpeakers);
        pulse.loadModule("module-null-source", "source_name=qv_mic");
        pulse.run({"pactl", "set-default-source", "qv_mic"});
        pulse.run({"pactl", "set-default-sink", PulseSession::kSink});
    }

    void wire(RecordingControllerDependencies& deps) override {
        defaults->set("systemSound", DefaultsValue(true));
        realSink = std::make_shared<RecordingSampleSink>(nullptr, defaults.get());
        // The take is timed against the capture's buffers, which are stamped on the machine's clock.
        deps.clock = &Clock::system();
        deps.sampleSink = realSink;
        feed = std::make_unique<CaptureFeed>(realSink, pulse.server());
    }

    void TearDown() override {
        feed->stop();
        RecordingControllerStackTest::TearDown();
    }

    std::size_t systemPartsSealed(const std::string& uuid) { return partsOf(uuid, "system").size(); }

    PulseSession pulse;
    std::shared_ptr<RecordingSampleSink> realSink;
    std::unique_ptr<CaptureFeed> feed;
};

TEST_F(SystemSoundReconnectionTest, TheSystemSoundFollowsTheDefaultOutputMidTake) {
    auto first = pulse.playTone(PulseSession::kSink, 440, 60, kFirstLoudness);
    auto second = pulse.playTone(kSpeakers, 660, 60, kSecondLoudness);
    feed->start();
    auto start =
        spawn(executor, controller->startRecording(CaptureSpec(CaptureTarget::display(nullptr), {})));
    ASSERT_TRUE(stepUntil([&] { return start.isDone() && controller->isRecordingNow(); })) << logs.dump();
    start.get();
    const std::string uuid = *project->uuid();

    // Two sealed segments of the first output, then the user switches; two more after the switch.
    ASSERT_TRUE(pumpUntil([&] { return systemPartsSealed(uuid) >= 2; }, std::chrono::seconds(15)))
        << logs.dump();
    // The first output falls silent as the user leaves it (the server may carry its player along to the new
    // default, so it must not go on playing). Segments sealed before this point hold only the first output.
    const std::size_t beforeSwitch = systemPartsSealed(uuid);
    first.reset();
    ASSERT_EQ(pulse.run({"pactl", "set-default-sink", kSpeakers}), 0);
    ASSERT_TRUE(
        pumpUntil([&] { return systemPartsSealed(uuid) >= beforeSwitch + 2; }, std::chrono::seconds(15)))
        << logs.dump();

    state->state = SessionState::recording(8);
    auto stop = spawn(executor, controller->stopRecording());
    ASSERT_TRUE(stepUntil([&] { return stop.isDone(); })) << logs.dump();
    EXPECT_TRUE(stop.get()) << logs.dump();
    feed->stop();
    EXPECT_TRUE(feedback->alerts.empty()) << logs.dump();

    // One recorder for the whole take, in the format it was made with whatever the output.
    EXPECT_EQ(
        logs.count("[RecordingController] Creating SystemSoundRecorder with 48000Hz, 2 channels for AAC "
                   "encoding"),
        1u)
        << logs.dump();

    const auto recordings = backend->recordings();
    ASSERT_EQ(recordings.size(), 1u);
    const std::string prefix = FakeBackend::keyPrefixFor(recordings[0].id);
    ASSERT_TRUE(driveUntil([&] {
        return s3->getObject(s3->bucket(), prefix + "final-system.json").has_value();
    })) << logs.dump();

    auto parts = partsOf(uuid, "system");
    std::sort(parts.begin(), parts.end(),
              [](const UploadPart& a, const UploadPart& b) { return a.sequence < b.sequence; });
    ASSERT_GE(parts.size(), 4u);
    std::vector<double> levels;
    std::vector<std::int64_t> sampleCounts;
    for (const auto& part : parts) {
        EXPECT_EQ(part.status, static_cast<std::int64_t>(UploadPartStatus::uploaded)) << part.filepath;
        const auto object =
            s3->getObject(s3->bucket(), prefix + std::filesystem::path(part.filepath).filename().string());
        ASSERT_TRUE(object) << part.filepath;
        const ReadBack segment = readBack(Bytes(object->body.begin(), object->body.end()));
        ASSERT_TRUE(segment.opened) << part.filepath;
        EXPECT_EQ(segment.sampleRate, 48'000) << part.filepath;
        EXPECT_EQ(segment.channels, 2) << part.filepath;
        EXPECT_EQ(segment.decodeErrors, 0) << part.filepath;
        levels.push_back(segment.holdsMeasurableSound() ? segment.audioLevel : -1);
        sampleCounts.push_back(segment.decodedSamples);
    }
    // The first output's tone in the segments sealed before the switch, the second's in every one after the
    // segment the switch fell into: the capture moved with the output.
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (levels[i] < 0) {
            continue; // a tail too short to measure
        } else if (i < beforeSwitch) {
            EXPECT_NEAR(levels[i], kFirstLoudness, 0.1) << "segment " << i;
        } else if (i > beforeSwitch) {
            EXPECT_NEAR(levels[i], kSecondLoudness, 0.1) << "segment " << i;
        }
    }
    // No hole and nothing twice where the capture moved: every segment between the first and the last holds
    // two seconds of sound (within one AAC frame).
    for (std::size_t i = 1; i + 1 < sampleCounts.size(); ++i) {
        EXPECT_NEAR(double(sampleCounts[i]), 2 * 48'000, 1024) << "segment " << i;
    }
}

} // namespace
} // namespace qv
