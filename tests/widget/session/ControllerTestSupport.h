/*
 * Gives controller tests a fixture that builds a fresh controller for each test out of members the
 * test can still reach, so a test steers it by changing those members and then draining the one
 * executor they share. SetUp collects the dependencies, lets configure amend them and only then
 * makes the controller; TearDown stops the source of sound before it lets go of what receives it.
 * The scripted audio controller answers for its device, output and session from public fields, and
 * can park a question about capabilities until the test resumes it.
 */
#pragma once

// A recording controller on the manual executor and clock, over a scripted microphone controller, the real
// sample bridge and sink, and recorders that write through a fake asset writer.

#include "SessionTestSupport.h"

#include "platform/async/Continuation.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/UserDefaults.h"
#include "platform/capture/CaptureSession.h"
#include "platform/capture/SyntheticDevices.h"
#include "support/TempDir.h"
#include "support/doubles/FakeAssetWriter.h"
#include "support/doubles/FakePowerAssertion.h"
#include "widget/capture/AudioLevelsProvider.h"
#include "widget/capture/AudioState.h"
#include "widget/session/AVFoundationWrapper.h"
#include "widget/session/RecordingController.h"
#include "widget/session/RecordingSampleSink.h"

namespace qv::session_test {

// A microphone controller that answers what the test sets; its capabilities can be held at a gate.
class ScriptedAudioController final : public AudioControllerProtocol {
public:
    std::optional<std::pair<double, int>> capabilities{{48'000, 2}};
    Device device{"mic-1", "Desk Microphone"};
    // Null until a test sets it. isRunning answers true as soon as it is set, whether or not the
    // session itself was started.
    std::shared_ptr<CaptureSession> session;
    std::shared_ptr<CaptureAudioDataOutput> output;
    bool holdCapabilities = false;
    // Empty until a held question has reached its wait, so let the coroutine run that far before
    // resuming through it.
    std::optional<Continuation<void>> gate;

    AudioState& state() override { return state_; }
    const std::shared_ptr<AudioLevelsProvider>& audioLevelsProvider() const override { return levels_; }
    Task<Device> selectedDevice() override { co_return device; }
    Task<std::shared_ptr<CaptureAudioDataOutput>> audioDataOutput() override { co_return output; }
    Task<std::shared_ptr<CaptureSession>> captureSession() override { co_return session; }
    Task<std::shared_ptr<AudioLevelProvider>> powerMeter() override { co_return nullptr; }
    Task<bool> isRunning() override { co_return session != nullptr; }
    Task<std::optional<MicrophoneSpec>> microphoneSpec() override { co_return std::nullopt; }
    Task<void> setUp() override { co_return; }
    Task<void> activateMicrophone() override { co_return; }
    Task<void> stopAudio() override { co_return; }
    Task<void> selectDevice(Device d, bool) override {
        device = d;
        co_return;
    }
    Task<void> setAudioDataOutput(std::shared_ptr<CaptureAudioDataOutput> o) override {
        output = std::move(o);
        co_return;
    }
    // While holdCapabilities is set, the coroutine parks its continuation in gate and reads
    // capabilities only after it is resumed, so a value changed in the meantime is the one
    // returned. Clearing the flag does not release a question that already waits. There is one
    // gate, so hold one question at a time.
    Task<std::optional<std::pair<double, int>>> microphoneCapabilities() override {
        if (holdCapabilities) {
            auto start = [this](Continuation<void> c) {
                gate.emplace(std::move(c));
            };
            co_await withContinuation<void>(start, "capabilities");
        }
        co_return capabilities;
    }
    Task<void> cancelSubscriptions() override { co_return; }

private:
    AudioState state_;
    // audioLevelsProvider returns a reference, so even an empty pointer needs a member to live in.
    std::shared_ptr<AudioLevelsProvider> levels_;
};

class ControllerWorld : public ManualWorld {
protected:
    TempDir folder{"qv-audio"};
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    FakePowerAssertion power;
    std::shared_ptr<ScriptedAudioController> audio = std::make_shared<ScriptedAudioController>();
    std::shared_ptr<AVFoundationWrapper> wrapper = AVFoundationWrapper::make(&ThreadPool::shared());
    // Built from the raw pointer of defaults, so it has to stay declared after it: members are
    // made in the order of declaration.
    std::shared_ptr<RecordingSampleSink> sink =
        std::make_shared<RecordingSampleSink>(nullptr, defaults.get());
    std::shared_ptr<FakeAssetWriter> writer = std::make_shared<FakeAssetWriter>();
    std::shared_ptr<RecordingController> controller;

    /// Fills in what a test adds to the controller's dependencies before it is made.
    virtual void configure(RecordingControllerDependencies&) {}

    void SetUp() override {
        RecordingControllerDependencies d;
        d.underlying = &executor;
        d.mainExecutor = &executor;
        d.clock = &clock;
        d.defaults = defaults.get();
        d.powerAssertion = &power;
        d.audioController = audio;
        d.frameBridge = wrapper;
        d.sampleSink = sink;
        // Each call gets the same writer, whatever the content type, so a test finds everything
        // written in one place. The lambda holds this, as other dependencies hold raw pointers to
        // members, so the controller must not outlive the fixture.
        d.recorderOptions.writerFactory = [this](AssetContentType) {
            return writer;
        };
        d.recorderOptions.taskExecutor = &executor;
        d.recorderOptions.clock = &clock;
        d.recorderOptions.workerExecutor = &executor;
        d.recorderOptions.writerQueue = &executor;
        d.recorderOptions.segmentQueue = &executor;
        // Runs after the fixture's own choices, so an override can replace any of them, and before
        // the move into make, after which changes to d would reach nobody.
        configure(d);
        controller = RecordingController::make(std::move(d));
        executor.runUntilIdle();
    }
    void TearDown() override {
        // The synthetic microphone runs on real time, so it is stopped first, while the controller
        // and the bridge still exist. The last drain runs the tasks still queued before the
        // members they may refer to are destroyed.
        if (audio->session) {
            audio->session->stopRunning();
        }
        controller.reset();
        wrapper->tearDown();
        executor.runUntilIdle();
    }

    SyntheticCaptureDeviceProvider microphones{MediaType::audio};

    /// A synthetic microphone on real time, plugged in.
    std::shared_ptr<SyntheticMicrophone> plugInMicrophone(SyntheticMicrophone::Signal signal,
                                                          std::string id = "synthetic-mic") {
        auto microphone = SyntheticMicrophone::make(id, "Synthetic", signal, 48'000, 1,
                                                    NotificationCenter::defaultCenter(), Clock::system());
        microphones.plugIn(microphone);
        return microphone;
    }

    // A null microphone gives a session without an input. The session is neither started nor
    // handed to audio here; TearDown stops it only if the test stored it in audio->session.
    std::shared_ptr<CaptureSession> sessionWith(std::shared_ptr<CaptureDevice> microphone) {
        auto session = CaptureSession::create();
        if (microphone) {
            session->addInput(CaptureDeviceInput::create(std::move(microphone)));
        }
        return session;
    }
};

} // namespace qv::session_test
