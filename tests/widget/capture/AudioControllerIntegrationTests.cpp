#include "widget/capture/AudioController.h"

#include "ControllerTestSupport.h"
#include "MediaReadBack.h"
#include "core/model/ProjectState.h"
#include "core/queue/SQLiteService.h"
#include "core/recording/AudioFragmentRecorder.h"
#include "core/recording/MasterClock.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/SyncWait.h"
#include "platform/base/Subprocess.h"
#include "platform/base/UserFolders.h"
#include "platform/capture/PulseMicrophones.h"
#include "support/LogCapture.h"
#include "support/PulseSession.h"
#include "support/TempDir.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace qv {
namespace {

// A real sound server with two microphones that hear what is played into the null sink. The recording path
// of a take is played by a data output on the controller's session that meters every buffer.
class AudioControllerIntegrationTests : public testing::Test {
protected:
    AudioControllerIntegrationTests() {
        firstModule = pulse.loadModule("module-remap-source", "master=qv_sink.monitor source_name=qv_mic_a "
                                                              "source_properties=device.description=MicA");
        pulse.loadModule("module-remap-source", "master=qv_sink.monitor source_name=qv_mic_b "
                                                "source_properties=device.description=MicB");
        pulse.run({"pactl", "set-default-source", "qv_mic_a"});
        provider = std::make_unique<PulseMicrophoneProvider>(pulse.server(), center);
        provider->refresh();
        controller =
            AudioController::make(AudioControllerEnvironment{*provider, executor, executor, Clock::system(),
                                                             *defaults, center, workspace},
                                  recordingState, levels);
    }

    ~AudioControllerIntegrationTests() override {
        if (output) {
            output->setSampleBufferDelegate(nullptr, nullptr);
        }
        executor.drive(controller->stopAudio());
        executor.runUntilIdle();
    }

    // What the recording controller does at the start of a take: its own output on the microphone session,
    // metering the buffers into the controller's meter (and handing them to `record`, when given).
    void attachMeteringOutput(std::function<void(const SampleBuffer&)> record = nullptr) {
        auto session = executor.drive(controller->captureSession());
        ASSERT_TRUE(session);
        auto meter = executor.drive(controller->powerMeter());
        output = std::make_shared<CaptureAudioDataOutput>();
        output->setSampleBufferDelegate(
            [meter, record](const SampleBuffer& sample) {
                if (auto pcm = makePCMBuffer(sample)) {
                    meter->process(*pcm);
                }
                if (record) {
                    record(sample);
                }
            },
            &outputQueue);
        session->addOutput(output);
        executor.drive(controller->setAudioDataOutput(output));
    }

    std::optional<MicrophoneSpec> spec() { return executor.drive(controller->microphoneSpec()); }

    LogCapture logs;
    PulseSession pulse;
    int firstModule = -1;
    PumpedExecutor executor;
    NotificationCenter center;
    NotificationCenter workspace;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::unique_ptr<PulseMicrophoneProvider> provider;
    std::shared_ptr<RecordingStateProbe> recordingState = std::make_shared<RecordingStateProbe>(executor);
    std::shared_ptr<AudioLevelsProvider> levels =
        std::make_shared<AudioLevelsProvider>(Clock::system(), center);
    std::shared_ptr<AudioController> controller;
    SerialQueue outputQueue{"qv.test.microphoneOutput"};
    std::shared_ptr<CaptureAudioDataOutput> output;
};

TEST_F(AudioControllerIntegrationTests, ATonePlayedIntoTheMicrophoneMovesTheLevels) {
    executor.drive(controller->setUp());
    executor.runUntil([&] { return spec().has_value(); });
    EXPECT_EQ(spec(), (MicrophoneSpec{"qv_mic_a", "MicA"}));
    attachMeteringOutput();

    // Silence first: the meter reads nothing.
    EXPECT_LT(levels->audioLevels.get().level, 0.05f);
    auto tone = pulse.playTone(PulseSession::kSink, 440, 30, 0.5);
    executor.runUntil([&] { return levels->hasAudioLevels.get(); });
    // Buffers are short slices of the wave, so one reading may catch a low stretch: judge the loudest of two
    // seconds of readings. A sine of amplitude 0.5 has an RMS of -9 dBFS over whole periods (a slice around a
    // crest measures more, never above the peak) and a peak of -6 dBFS.
    AudioLevels loudest;
    int readings = 0;
    auto token = levels->audioLevels.observe([&](const AudioLevels& published) {
        loudest.level = std::max(loudest.level, published.level);
        loudest.peakLevel = std::max(loudest.peakLevel, published.peakLevel);
        ++readings;
    });
    executor.runUntil([&] { return readings >= 20; });
    EXPECT_GE(loudest.level, MeterTable().valueAt(-9.5f));
    EXPECT_LE(loudest.level, MeterTable().valueAt(-5.9f));
    EXPECT_NEAR(loudest.peakLevel, MeterTable().valueAt(-6.0f), 0.05f);
}

TEST_F(AudioControllerIntegrationTests, ATonePlayedIntoTheMicrophoneIsRecordedIntoSegmentsThatDecode) {
    namespace fs = std::filesystem;
    SerialQueue main("main"); // the upload queue announces its changes there
    MainExecutor::Scope mainScope(main);
    TempDir home{"qv-microphone-recording"};
    UserFolders::ScopedOverride folders(makePrivateUserFolders(home.path()));
    auto queue = SQLiteService::create(true);
    auto project = ProjectState::make();
    const std::string package = syncWait(project->createProject());
    const fs::path folder = home.path() / "Videos" / "Quorvia" / package;
    auto master = std::make_shared<MasterClock>(Clock::system());
    std::vector<std::string> failures;
    std::mutex failuresMutex;
    AudioFragmentRecorder::Parameters parameters;
    parameters.outputDirectory = folder;
    parameters.projectState = project;
    parameters.masterClock = master;
    parameters.recordingType = RecordingType::microphone;
    parameters.onError = [&](Error error, std::optional<std::string>) -> Task<void> {
        std::lock_guard lock(failuresMutex);
        failures.push_back(error.description());
        co_return;
    };
    RecorderOptions options;
    options.sqliteService = queue;
    auto recorder = AudioFragmentRecorder::make(parameters, options);
    syncWait(recorder->startWriting());

    executor.drive(controller->setUp());
    executor.runUntil([&] { return spec().has_value(); });
    auto tone = pulse.playTone(PulseSession::kSink, 440, 30, 0.5);
    master->reset();
    const MediaTime start = master->startTime();
    recorder->startSession(start);
    // Seconds of sound handed to the recorder, from the first buffer's start to the last one's end.
    std::atomic<double> firstSeconds{-1};
    std::atomic<double> endSeconds{0};
    attachMeteringOutput([&](const SampleBuffer& sample) {
        if (sample.presentationTimeStamp() < start) {
            return; // captured before the take began
        }
        recorder->append(sample, start, MediaTime::zero(), AssetType::audio, MediaTime::zero());
        if (firstSeconds < 0) {
            firstSeconds = (sample.presentationTimeStamp() - start).seconds();
        }
        endSeconds = (sample.presentationTimeStamp() + sample.duration() - start).seconds();
    });
    executor.runUntil([&] { return firstSeconds >= 0 && endSeconds - firstSeconds >= 5.0; });
    output->setSampleBufferDelegate(nullptr, nullptr);
    syncWait(recorder->finishAssetWriter("stop"));
    EXPECT_TRUE(levels->hasAudioLevels.get());
    {
        std::lock_guard lock(failuresMutex);
        EXPECT_TRUE(failures.empty()) << failures.front();
    }

    // About 5 s in segments (4 s, then 2 s): each decodes on its own, as AAC at the capture's rate, and
    // carries the tone at its amplitude (0.5), not silence; together they hold all the sound handed over.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind("audio-", 0) == 0) {
            files.push_back(entry.path());
        }
    }
    ASSERT_GE(files.size(), 2u);
    std::int64_t samples = 0;
    // The take may end just past a segment's start: that last segment holds a sliver of sound, too short to
    // carry a level.
    int slivers = 0;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const ReadBack segment = readBack(Bytes(std::istreambuf_iterator<char>(in), {}));
        ASSERT_TRUE(segment.opened) << file;
        EXPECT_EQ(segment.codecName, "aac");
        EXPECT_EQ(segment.sampleRate, 48'000);
        EXPECT_EQ(segment.decodeErrors, 0) << file;
        if (!segment.holdsMeasurableSound()) {
            ++slivers;
        } else {
            EXPECT_NEAR(segment.audioLevel, 0.5, 0.1) << file << ", " << segment.decodedSamples << " samples";
        }
        samples += segment.decodedSamples;
    }
    EXPECT_LE(slivers, 1);
    // Within 0.1 s: capture stamps jitter and the encoder's priming is trimmed; a lost segment is 2 s.
    EXPECT_NEAR(double(samples), (endSeconds - firstSeconds) * 48'000, 4'800);
}

TEST_F(AudioControllerIntegrationTests, AMicrophoneUnpluggedMidCaptureFallsBackToTheDefault) {
    executor.drive(controller->setUp());
    executor.runUntil([&] { return spec() == MicrophoneSpec{"qv_mic_a", "MicA"}; });
    attachMeteringOutput();

    pulse.unloadModule(firstModule);
    pulse.run({"pactl", "set-default-source", "qv_mic_b"});
    executor.runUntil([&] { return spec() == MicrophoneSpec{"qv_mic_b", "MicB"}; });
    EXPECT_EQ(controller->state().error.get(), AudioError::deviceDisconnected("MicA"));
    EXPECT_EQ(controller->state().disconnectedDeviceName.get(), "MicA");
    EXPECT_TRUE(executor.drive(controller->isRunning()));
    // Every stop dropped the take's output: the recording controller attaches a new one.
    EXPECT_FALSE(executor.drive(controller->audioDataOutput()));
    EXPECT_FALSE(defaults->stringValue(AudioController::kPreferredMicrophoneKey));

    // The new microphone hears the tone.
    attachMeteringOutput();
    auto tone = pulse.playTone(PulseSession::kSink, 440, 30, 0.5);
    executor.runUntil([&] { return levels->hasAudioLevels.get(); });
}

} // namespace
} // namespace qv
