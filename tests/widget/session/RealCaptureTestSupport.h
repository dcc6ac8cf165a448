#pragma once

// Real capture parts around a take on the real stack: the microphone controller over a private sound server,
// and what the capture engine's consumers hand a real sample sink.

#include "RecordingControllerStackTest.h"

#include "core/recording/MasterClock.h"
#include "platform/base/NotificationCenter.h"
#include "platform/capture/PulseMicrophones.h"
#include "platform/capture/SystemAudioCapture.h"
#include "support/PulseSession.h"
#include "widget/capture/AudioController.h"
#include "widget/capture/AudioLevelsProvider.h"
#include "widget/session/RecordingSampleSink.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace qv::stack_test {

/// A microphone "qv_mic" ("ToneMic"), made the default input, behind the real microphone controller. Call the
/// controller's setUp() and wait for microphoneSpec() to name it before a take.
/// - smallBuffers: remapped over the monitor of the sound server's null sink, whatever plays into the sink is
///   what it hears, handed over in the stream's small fragments.
/// - blocks: the server's sine source (1 kHz at half scale), which hands over its sound in blocks of seconds.
class ToneMicrophone {
public:
    enum class Delivery { smallBuffers, blocks };

    ToneMicrophone(PulseSession& pulse, Executor& executor, UserDefaults& defaults,
                   Delivery delivery = Delivery::smallBuffers) {
        if (delivery == Delivery::smallBuffers) {
            pulse.loadModule("module-remap-source", std::string("master=") + PulseSession::kSink +
                                                        ".monitor source_name=qv_mic "
                                                        "source_properties=device.description=ToneMic");
        } else {
            pulse.loadModule("module-sine-source", "source_name=qv_mic rate=48000 frequency=1000 "
                                                   "source_properties=device.description=ToneMic");
        }
        pulse.run({"pactl", "set-default-source", "qv_mic"});
        provider = std::make_unique<PulseMicrophoneProvider>(pulse.server(), devices);
        provider->refresh();
        controller =
            AudioController::make(AudioControllerEnvironment{*provider, executor, executor, Clock::system(),
                                                             defaults, devices, workspace},
                                  std::make_shared<IgnoredDeviceState>(), levels);
    }

    static MicrophoneSpec spec() { return MicrophoneSpec{"qv_mic", "ToneMic"}; }

    NotificationCenter devices;
    NotificationCenter workspace;
    std::unique_ptr<PulseMicrophoneProvider> provider;
    std::shared_ptr<AudioLevelsProvider> levels =
        std::make_shared<AudioLevelsProvider>(Clock::system(), devices);
    std::shared_ptr<AudioController> controller;
};

class CaptureFeed {
public:
    CaptureFeed(std::shared_ptr<RecordingSampleSink> sink, const std::string& pulseServer)
        : sink_(std::move(sink)), systemSound_(pulseServer) {}
    ~CaptureFeed() { stop(); }
    CaptureFeed(const CaptureFeed&) = delete;
    CaptureFeed& operator=(const CaptureFeed&) = delete;

    void start() {
        systemSound_.start(
            [this](const SampleBuffer& buffer) {
                sink_->handleScreenSample(buffer, StreamOutputType::audio, nullptr);
            },
            [](const Error&) {});
        frames_ = std::thread([this] {
            const auto begin = std::chrono::steady_clock::now();
            for (int index = 0; feeding_; ++index) {
                std::this_thread::sleep_until(begin + std::chrono::milliseconds(1000 * index / kFps));
                const MediaTime now = MasterClock::hostTimeNow(Clock::system());
                sink_->handleScreenSample(screenFrame(index, now), StreamOutputType::screen, nullptr);
            }
        });
    }

    void stop() {
        feeding_ = false;
        if (frames_.joinable()) {
            frames_.join();
        }
        systemSound_.stop();
    }

private:
    std::shared_ptr<RecordingSampleSink> sink_;
    SystemAudioCapture systemSound_;
    std::atomic<bool> feeding_{true};
    std::thread frames_;
};

} // namespace qv::stack_test
