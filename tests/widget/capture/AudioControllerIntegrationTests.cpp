#include "widget/capture/AudioController.h"

#include "ControllerTestSupport.h"
#include "platform/base/Subprocess.h"
#include "platform/capture/PulseMicrophones.h"
#include "support/LogCapture.h"
#include "support/PulseSession.h"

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
    // metering the buffers into the controller's meter.
    void attachMeteringOutput() {
        auto session = executor.drive(controller->captureSession());
        ASSERT_TRUE(session);
        auto meter = executor.drive(controller->powerMeter());
        output = std::make_shared<CaptureAudioDataOutput>();
        output->setSampleBufferDelegate(
            [meter](const SampleBuffer& sample) {
                if (auto pcm = makePCMBuffer(sample)) {
                    meter->process(*pcm);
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
