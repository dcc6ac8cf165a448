// A whole display take on the real stack, for each way a microphone hands over its sound: a private sound
// server's sine source, which delivers blocks of seconds, and a microphone remapped over the null sink's
// monitor, which delivers the stream's small fragments. Its buffers pass the frame bridge into the real
// sample sink, next to synthetic screen frames at 30 fps and the monitor's system sound, all stamped on the
// machine's clock. Read back whole from the uploaded parts, the microphone and system-sound tracks start and
// end with the screen track, and every part of every sound track but the last holds one segment's length of
// sound.

#include "MediaReadBack.h"
#include "RealCaptureTestSupport.h"
#include "RecordingControllerStackTest.h"

#include "platform/base/Subprocess.h"
#include "support/PulseSession.h"
#include "widget/session/AVFoundationWrapper.h"
#include "widget/session/RecordingSampleSink.h"
#include "widget/session/RecordingSampleWiring.h"

#include <algorithm>
#include <limits>
#include <map>

namespace qv {
namespace {

using namespace stack_test;
using test::FakeBackend;

/// The writer hands out a segment every two seconds; an AAC frame is 1024 samples.
constexpr double kSegmentSeconds = 2.0;
constexpr double kAacFrameSeconds = 1024.0 / 48'000;
/// How far the microphone may start or end from the picture.
constexpr double kSyncTolerance = 0.04;

class MicrophoneSyncTest : public RecordingControllerStackTest,
                           public ::testing::WithParamInterface<ToneMicrophone::Delivery> {
protected:
    void wire(RecordingControllerDependencies& deps) override {
        defaults->set("systemSound", DefaultsValue(true));
        microphone = std::make_unique<ToneMicrophone>(pulse, executor, *defaults, GetParam());
        audio = microphone->controller;
        realSink = std::make_shared<RecordingSampleSink>(nullptr, defaults.get());
        bridge = AVFoundationWrapper::make();
        routeFrameBridgeToSink(*bridge, realSink);
        // The take is timed against the capture's buffers, which are stamped on the machine's clock.
        deps.clock = &Clock::system();
        deps.audioController = audio;
        deps.sampleSink = realSink;
        deps.frameBridge = bridge;
        run(audio->setUp());
        for (int attempt = 0; attempt < 200 && !run(audio->microphoneSpec()); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(run(audio->microphoneSpec()), ToneMicrophone::spec()) << logs.dump();
    }

    void TearDown() override {
        if (feed) {
            feed->stop();
        }
        RecordingControllerStackTest::TearDown();
        bridge->tearDown();
        run(audio->stopAudio());
        settle();
    }

    /// The parts of one track of the take, in order, the initialization segment first.
    std::vector<Bytes> trackParts(const std::string& uuid, const std::string& prefix,
                                  const std::string& type) {
        std::vector<UploadPart> parts;
        for (auto& part : allParts()) {
            if (part.uuid == uuid && part.type == type) {
                parts.push_back(std::move(part));
            }
        }
        std::sort(parts.begin(), parts.end(),
                  [](const UploadPart& a, const UploadPart& b) { return a.sequence < b.sequence; });
        std::vector<Bytes> bodies;
        for (const auto& part : parts) {
            const auto object = s3->getObject(
                s3->bucket(), prefix + std::filesystem::path(part.filepath).filename().string());
            EXPECT_TRUE(object) << part.filepath;
            if (object) {
                bodies.emplace_back(object->body.begin(), object->body.end());
            }
        }
        return bodies;
    }

    PulseSession pulse;
    std::unique_ptr<ToneMicrophone> microphone;
    std::shared_ptr<AudioController> audio;
    std::shared_ptr<RecordingSampleSink> realSink;
    std::shared_ptr<AVFoundationWrapper> bridge;
    std::unique_ptr<CaptureFeed> feed;
};

/// Where a track read whole starts and ends on the take's time line, in seconds: its pictures from the first
/// one's start to the last one's end (the demuxer gives the pictures no duration: the last lasts as long as
/// the one before it), or its sound from where it is first heard to where it is last heard (the encoder's
/// priming and the padding of its last frame are silent).
ReadBack::Span spanOf(const ReadBack& track) {
    if (track.sampleRate > 0) {
        return track.heard.value_or(ReadBack::Span{});
    }
    std::vector<std::int64_t> times;
    for (const auto& packet : track.packets) {
        times.push_back(packet.pts);
    }
    std::sort(times.begin(), times.end());
    if (times.size() < 2) {
        return {};
    }
    const std::int64_t end = times.back() + (times.back() - times[times.size() - 2]);
    return {static_cast<double>(times.front()) / track.timeBaseDen,
            static_cast<double>(end) / track.timeBaseDen};
}

TEST_P(MicrophoneSyncTest, TheSoundStartsAndEndsWithThePictureInSegmentsOfTwoSeconds) {
    // The take starts as soon as the microphone delivers, as after a relaunch, while the sine source's stream
    // is in its first seconds: its first block, made ahead of time, lies where the stream began, and the
    // blocks after it where the server's latency puts them.
    auto tone = pulse.playTone(PulseSession::kSink, 440, 60, 0.5);
    feed = std::make_unique<CaptureFeed>(realSink, pulse.server());
    feed->start();
    auto start =
        spawn(executor, controller->startRecording(CaptureSpec(CaptureTarget::display(nullptr), {})));
    ASSERT_TRUE(stepUntil([&] { return start.isDone() && controller->isRecordingNow(); })) << logs.dump();
    start.get();
    const std::string uuid = *project->uuid();
    // Seven seconds of the take, on the real clock the capture runs on: three whole segments and a last one.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(7);
    ASSERT_TRUE(
        pumpUntil([&] { return std::chrono::steady_clock::now() >= until; }, std::chrono::seconds(15)));
    state->state = SessionState::recording(7);
    auto stop = spawn(executor, controller->stopRecording());
    ASSERT_TRUE(stepUntil([&] { return stop.isDone(); })) << logs.dump();
    EXPECT_TRUE(stop.get()) << logs.dump();
    feed->stop();

    const auto recordings = backend->recordings();
    ASSERT_EQ(recordings.size(), 1u);
    const std::string prefix = FakeBackend::keyPrefixFor(recordings[0].id);
    ASSERT_TRUE(driveUntil([&] {
        for (const char* marker : {"final-screen.json", "final-audio.json", "final-system.json"}) {
            if (!s3->getObject(s3->bucket(), prefix + marker)) {
                return false;
            }
        }
        return true;
    })) << logs.dump();

    std::map<std::string, ReadBack::Span> spans;
    for (const char* type : {"screen", "audio", "system"}) {
        SCOPED_TRACE(type);
        const auto bodies = trackParts(uuid, prefix, type);
        ASSERT_GE(bodies.size(), 4u) << "an initialization and three segments at least";
        const ReadBack whole = readBack(wholeTrack(bodies));
        ASSERT_TRUE(whole.opened);
        ASSERT_FALSE(whole.packets.empty());
        spans[type] = spanOf(whole);
        if (std::string(type) == "screen") {
            continue;
        }
        // The writer cuts the sound at every two seconds of the take from four seconds on, so with the track
        // starting at the take's start every part but the last holds two seconds (the first two segment
        // lengths), to the AAC frame, and each goes on where the one before ended.
        double partStart = 0;
        for (std::size_t index = 1; index + 1 < bodies.size(); ++index) {
            // A part carries the initialization itself or follows the one of the track.
            ReadBack part = readBack(bodies[index]);
            if (!part.opened) {
                part = readBack(concat({bodies.front(), bodies[index]}));
            }
            ASSERT_TRUE(part.opened) << "part " << index;
            const double start = part.packets.front().pts / static_cast<double>(part.timeBaseDen);
            const double end = start + part.packetSpanSeconds();
            if (index > 1) {
                EXPECT_NEAR(start, partStart, 1e-3) << "part " << index;
            }
            EXPECT_NEAR(end, kSegmentSeconds * static_cast<double>(index + 1), kAacFrameSeconds)
                << "part " << index << " from " << start << " s";
            partStart = end;
        }
    }
    const ReadBack::Span& screen = spans["screen"];
    const ReadBack::Span& mic = spans["audio"];
    const ReadBack::Span& system = spans["system"];
    const std::string where = "screen " + std::to_string(screen.start) + ".." + std::to_string(screen.end) +
                              " s, microphone " + std::to_string(mic.start) + ".." + std::to_string(mic.end) +
                              " s, system " + std::to_string(system.start) + ".." +
                              std::to_string(system.end) + " s";
    RecordProperty("spans", where);
    EXPECT_NEAR(mic.start, screen.start, kSyncTolerance) << where << logs.dump();
    EXPECT_NEAR(mic.end, screen.end, kSyncTolerance) << where << logs.dump();
    EXPECT_NEAR(system.start, screen.start, kSyncTolerance) << where << logs.dump();
    EXPECT_NEAR(system.end, screen.end, kSyncTolerance) << where << logs.dump();
}

INSTANTIATE_TEST_SUITE_P(, MicrophoneSyncTest,
                         ::testing::Values(ToneMicrophone::Delivery::blocks,
                                           ToneMicrophone::Delivery::smallBuffers),
                         [](const ::testing::TestParamInfo<ToneMicrophone::Delivery>& info) {
                             return info.param == ToneMicrophone::Delivery::blocks
                                        ? std::string("Blocks")
                                        : std::string("SmallBuffers");
                         });

} // namespace
} // namespace qv
