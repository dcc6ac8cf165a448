/*
 * Checks how the audio controller picks, opens, switches, recovers and stops a microphone, with
 * synthetic devices in place of real ones. The first tests cover the observable state, the error
 * texts and the numbering of repeated names without any controller. The others share a fixture
 * with two plugged-in microphones, a clock that moves when a test advances it and an executor that
 * runs queued work when a test pumps it. A test usually launches the controller, waits for the
 * selection to settle, then calls it or raises a device event. Results are read from the
 * controller's state, the recording-state probe, the stored preference and the captured log.
 */
#include "widget/capture/AudioController.h"

#include "ControllerTestSupport.h"
#include "platform/capture/SyntheticDevices.h"
#include "platform/desktop/SleepWakeMonitor.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

// The expected counts also fix that observing does not call back with the current value: one such
// call would raise each count by one.
TEST(AudioStateTests, NotifiesOnlyOnChangeExceptForTheSpec) {
    AudioState state;
    int selections = 0, errors = 0, specs = 0;
    auto a = state.selectedDevice.observe([&](const Device&) { ++selections; });
    auto b = state.error.observe([&](const std::optional<AudioError>&) { ++errors; });
    auto c = state.microphoneSpec.observe([&](const std::optional<MicrophoneSpec>&) { ++specs; });

    state.selectedDevice.set(Device{"mic-1", "Desk Mic"});
    // The same id under another name is no change, so the device count stays at 1.
    state.selectedDevice.set(Device{"mic-1", "Desk Mic (renamed)"});
    state.error.set(AudioError::setupFailed("Microphone setup failed, check it's plugged in and available"));
    state.error.set(AudioError::setupFailed("Microphone setup failed, check it's plugged in and available"));
    // The text is the same but the kind of error differs, which counts as a change and brings the
    // errors to 2.
    state.error.set(
        AudioError::deviceUnavailable("Microphone setup failed, check it's plugged in and available"));
    // Equal specs written with setAlways notify both times; the fixture's launch relies on this
    // when it counts spec writes.
    state.microphoneSpec.setAlways(MicrophoneSpec{"mic-1", "Desk Mic"});
    state.microphoneSpec.setAlways(MicrophoneSpec{"mic-1", "Desk Mic"});
    EXPECT_EQ(selections, 1);
    EXPECT_EQ(errors, 2);
    EXPECT_EQ(specs, 2);
}

// The first two kinds show the text they are given, a disconnection builds its text from the
// device name, and a denied permission takes no argument and has a fixed text.
TEST(AudioStateTests, ErrorsCarryTheirTitlesAndTexts) {
    struct Case {
        AudioError error;
        const char* title;
        const char* description;
    } cases[] = {
        {AudioError::setupFailed("Microphone setup failed, check it's plugged in and available"),
         "Microphone Setup Failed", "Microphone setup failed, check it's plugged in and available"},
        {AudioError::deviceUnavailable("Failed to switch to Desk Mic"), "Microphone Unavailable",
         "Failed to switch to Desk Mic"},
        {AudioError::deviceDisconnected("Desk Mic"), "Microphone Disconnected", "Desk Mic was disconnected"},
        {AudioError::permissionDenied(), "Microphone Permission Required",
         "Microphone access denied. Please check that the sound server is running."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.title(), c.title);
        EXPECT_EQ(c.error.errorDescription(), c.description);
    }
}

// The number goes to names that occur more than once, while the ids stay as they were, so a device
// can still be found by its id.
TEST(DisambiguateDeviceNamesTests, NumbersRepeatedNamesInListOrder) {
    NotificationCenter center;
    ManualClock clock;
    auto mic = [&](std::string id, std::string name) -> std::shared_ptr<CaptureDevice> {
        return SyntheticMicrophone::make(id, name, SyntheticMicrophone::Signal::silence(), 48000, 1, center,
                                         clock);
    };
    // The two "USB Audio" entries stand on either side of "Desk Mic": they become (1) and (2)
    // although they are not neighbours, and the single name between them gets no number.
    const CaptureDeviceList devices{mic("a", "USB Audio"), mic("b", "Desk Mic"), mic("c", "USB Audio")};
    const std::vector<Device> list = disambiguateDeviceNames(devices);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "a");
    EXPECT_EQ(list[0].name, "USB Audio (1)");
    EXPECT_EQ(list[1].name, "Desk Mic");
    EXPECT_EQ(list[2].id, "c");
    EXPECT_EQ(list[2].name, "USB Audio (2)");
    EXPECT_TRUE(disambiguateDeviceNames({}).empty());
}

// Members are destroyed in reverse order, so their order matters: the observer token goes before
// the counter its callback increments, and the fixture lets go of the controller before the clock,
// provider and executor that were handed to it.
class AudioControllerTests : public testing::Test {
protected:
    AudioControllerTests() {
        deskMic->setConnected(true);
        provider.plugIn(deskMic);
        provider.plugIn(usbMic);
        // With nothing stored, launch selects this device; tests that need another fallback change
        // it before launching.
        provider.setDefaultDevice("desk");
    }

    ~AudioControllerTests() override {
        // A test may have made no controller. Otherwise the microphone is stopped and the queued
        // work drained here, while the members that work may use still exist.
        if (controller) {
            executor.drive(controller->stopAudio());
            executor.runUntilIdle();
        }
    }

    // The same executor fills two places in the environment, so pumping it moves both kinds of
    // work along. The spec observer is attached before the caller starts anything, so launch's
    // count misses no write.
    std::shared_ptr<AudioController> makeController() {
        controller = AudioController::make(
            AudioControllerEnvironment{provider, executor, executor, clock, *defaults, center, workspace},
            recordingState, levels);
        specToken = controller->state().microphoneSpec.observe([this](const auto&) { ++specWrites; });
        return controller;
    }

    // Starts discovery and waits until the selection settled: the first selection starts the microphone when
    // permission is granted and then switches it to the selected device; or until `settled` holds.
    void launch(std::function<bool()> settled = {}) {
        makeController();
        executor.drive(controller->setUp());
        // The default condition counts two spec writes, one for the start and one for the switch.
        // Launches that end on None or on a denied permission pass their own condition instead of
        // counting on those writes.
        executor.runUntil([&] { return settled ? settled() : specWrites.load() >= 2; });
        // The condition can hold while work is still queued; draining it keeps late steps from
        // running in the middle of a test's checks.
        executor.runUntilIdle();
    }
    std::function<bool()> logged(std::string text) {
        // The text is captured by value because the returned condition is called after this
        // function has returned.
        return [this, text] {
            return logs.contains(text);
        };
    }

    // Pumps the executor until the task is done and returns its result, so the lines after a call
    // see the finished effect.
    template <class T> T drive(Task<T> task) { return executor.drive(std::move(task)); }
    bool running() { return drive(controller->isRunning()); }
    std::optional<MicrophoneSpec> spec() { return drive(controller->microphoneSpec()); }
    // Reads the stored setting itself, not the controller's selection. An empty result means no
    // choice was stored, which differs from a stored "none".
    std::optional<std::string> preference() {
        return defaults->stringValue(AudioController::kPreferredMicrophoneKey);
    }
    // Returns at once if the text was logged earlier in the test, so a message that repeats has to
    // be awaited by its count instead.
    void waitForLog(const std::string& text) {
        executor.runUntil([&] { return logs.contains(text); });
        executor.runUntilIdle();
    }

    // Only the presence of the variable matters; its value is not looked at.
    LogCapture logs{getenv("QV_TEST_LOGS") != nullptr};
    ManualClock clock;
    PumpedExecutor executor;
    NotificationCenter center;
    // Sleep and wake are posted here, apart from the center that the devices and the levels use.
    NotificationCenter workspace;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    SyntheticCaptureDeviceProvider provider{MediaType::audio, center};
    // This microphone has one channel and the USB one has two, so the reported capabilities tell
    // which of them is open.
    std::shared_ptr<SyntheticMicrophone> deskMic = SyntheticMicrophone::make(
        "desk", "Desk Mic", SyntheticMicrophone::Signal::tone(440), 48000, 1, center, clock);
    std::shared_ptr<SyntheticMicrophone> usbMic = SyntheticMicrophone::make(
        "usb", "USB Audio", SyntheticMicrophone::Signal::tone(880), 48000, 2, center, clock);
    std::shared_ptr<RecordingStateProbe> recordingState = std::make_shared<RecordingStateProbe>(executor);
    std::shared_ptr<AudioLevelsProvider> levels = std::make_shared<AudioLevelsProvider>(clock, center);
    std::shared_ptr<AudioController> controller;
    std::atomic<int> specWrites{0};
    ObserverToken specToken;
};

TEST_F(AudioControllerTests, LaunchSelectsTheSystemDefaultWithoutStoringItAndRunsTheMicrophone) {
    launch();
    ASSERT_EQ(recordingState->microphoneDeviceWrites.size(), 1u);
    const auto& list = recordingState->microphoneDeviceWrites.front();
    // Two microphones and the None entry, which comes last.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.back().id, "none");
    EXPECT_EQ(list.back().name, "None");
    EXPECT_EQ(drive(controller->selectedDevice()).id, "desk");
    // The default was picked for the user, not by the user, so it must not be stored as a choice.
    EXPECT_FALSE(preference());
    EXPECT_TRUE(running());
    EXPECT_EQ(spec(), (MicrophoneSpec{"desk", "Desk Mic"}));
    EXPECT_TRUE(controller->state().isRunning.get());
    EXPECT_TRUE(controller->state().microphoneGranted.get());
    EXPECT_EQ(controller->state().microphoneSpec.get(), (MicrophoneSpec{"desk", "Desk Mic"}));
    EXPECT_TRUE(recordingState->microphoneGranted);
    EXPECT_EQ(recordingState->selectedMicrophoneDevice.id, "desk");
    auto session = drive(controller->captureSession());
    ASSERT_TRUE(session);
    // The recording state must hold the very session the controller runs, since a take attaches
    // its output there.
    EXPECT_EQ(recordingState->microphoneSession, session);
    EXPECT_TRUE(session->isRunning());
    EXPECT_TRUE(recordingState->allOnMain);
    EXPECT_TRUE(logs.contains("[AudioController] Microphone isRunning true"));
    EXPECT_EQ(drive(controller->microphoneCapabilities()), std::make_pair(48000.0, 1));
}

TEST_F(AudioControllerTests, AStoredChoiceIsRestoredAndAStoredNoneKeepsTheMicrophoneOffWithoutAsking) {
    defaults->set(AudioController::kPreferredMicrophoneKey, std::string("usb"));
    launch();
    EXPECT_EQ(drive(controller->selectedDevice()).id, "usb");
    EXPECT_EQ(spec(), (MicrophoneSpec{"usb", "USB Audio"}));
    // The fixture's destructor stops only the controller it holds at the end, so the first one is
    // stopped here before it is released.
    drive(controller->stopAudio());
    controller.reset();
    specWrites = 0;

    defaults->set(AudioController::kPreferredMicrophoneKey, std::string("none"));
    // With the permission undecided, starting a microphone would have to ask for it; the zero
    // requests below show that a stored None never gets that far.
    provider.setAuthorizationStatus(CaptureAuthorizationStatus::notDetermined);
    launch(logged("[AudioController] Audio already selected none"));
    EXPECT_EQ(drive(controller->selectedDevice()).id, "none");
    EXPECT_FALSE(running());
    EXPECT_EQ(provider.accessRequests(), 0);
    EXPECT_TRUE(logs.contains("[AudioController] Audio already selected none"));
}

TEST_F(AudioControllerTests, WithoutAnyMicrophoneOnlyNoneIsListedAndSelected) {
    // Both are unplugged before the controller exists, so its first discovery already finds an
    // empty list.
    provider.unplug("desk");
    provider.unplug("usb");
    launch(logged("[AudioController] Audio already selected none"));
    ASSERT_EQ(recordingState->microphoneDeviceWrites.back().size(), 1u);
    EXPECT_EQ(recordingState->microphoneDeviceWrites.back().front().id, "none");
    EXPECT_TRUE(logs.contains("[AudioController] Audio already selected none"));
    EXPECT_FALSE(running());
    // Without a device the query gives an empty result and logs the reason, rather than reporting
    // made-up numbers.
    EXPECT_FALSE(drive(controller->microphoneCapabilities()));
    EXPECT_TRUE(logs.contains("[AudioController] No audio input or device available for capabilities query"));
}

TEST_F(AudioControllerTests, UnpluggingTheSelectedMicrophoneReportsItAndFallsBackToTheDefault) {
    // The default and the stored choice differ on purpose: the selection starts on the desk
    // microphone and has another device to fall back to.
    provider.setDefaultDevice("usb");
    defaults->set(AudioController::kPreferredMicrophoneKey, std::string("desk"));
    launch();
    ASSERT_EQ(spec(), (MicrophoneSpec{"desk", "Desk Mic"}));
    // With the stored choice gone, anything the fallback wrote would show up in the preference
    // check below.
    defaults->remove(AudioController::kPreferredMicrophoneKey);

    provider.unplug("desk");
    executor.runUntil([&] { return spec() == MicrophoneSpec{"usb", "USB Audio"}; });
    EXPECT_EQ(controller->state().disconnectedDeviceName.get(), "Desk Mic");
    EXPECT_EQ(controller->state().error.get(), AudioError::deviceDisconnected("Desk Mic"));
    EXPECT_TRUE(logs.contains(LogLevel::error, "AudioController",
                              "[AudioController] Selected device was disconnected: Desk Mic"));
    EXPECT_EQ(drive(controller->selectedDevice()).id, "usb");
    EXPECT_FALSE(preference()); // the fallback is not a choice of the user
    // The remaining microphone and None.
    EXPECT_EQ(recordingState->microphoneDeviceWrites.back().size(), 2u);
}

// The stored microphone is missing at launch, so the default is used; when it returns the list
// grows, but the microphone in use is not switched.
TEST_F(AudioControllerTests, TheStoredMicrophoneReturningDoesNotReplaceAnotherSelection) {
    defaults->set(AudioController::kPreferredMicrophoneKey, std::string("usb"));
    provider.unplug("usb");
    launch();
    EXPECT_EQ(drive(controller->selectedDevice()).id, "desk");
    provider.plugIn(usbMic);
    // The first write came from launch and the second from plugging in. Draining afterwards gives
    // a wrong switch the time to happen before the selection is checked.
    executor.runUntil([&] { return recordingState->microphoneDeviceWrites.size() == 2; });
    executor.runUntilIdle();
    EXPECT_EQ(drive(controller->selectedDevice()).id, "desk");
}

TEST_F(AudioControllerTests, SelectingTheSelectedDeviceOnlyLogs) {
    launch();
    // The true asks for the choice to be stored, as in the switching test below, yet choosing the
    // device already selected ends before anything is stored.
    drive(controller->selectDevice(Device{"desk", "Desk Mic"}, true));
    EXPECT_FALSE(preference());
    EXPECT_TRUE(logs.contains("[AudioController] Audio already selected desk"));
    // A refresh that finds the same devices publishes nothing.
    drive(controller->setUp());
    EXPECT_EQ(recordingState->microphoneDeviceWrites.size(), 1u);
}

TEST_F(AudioControllerTests, AUserChoiceSwitchesTheRunningSessionAndIsStored) {
    launch();
    const auto session = drive(controller->captureSession());
    drive(controller->selectDevice(Device{"usb", "USB Audio"}, true));
    EXPECT_EQ(preference(), "usb");
    // The switch replaces the input inside the same session, so whatever holds that session stays
    // connected to the one in use.
    EXPECT_EQ(drive(controller->captureSession()), session);
    EXPECT_EQ(spec(), (MicrophoneSpec{"usb", "USB Audio"}));
    // Exactly one input: the old microphone's input must be gone, not left beside the new one.
    ASSERT_EQ(session->inputs().size(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<CaptureDeviceInput>(session->inputs().front())->device(), usbMic);
    EXPECT_EQ(drive(controller->microphoneCapabilities()), std::make_pair(48000.0, 2));

    // Choosing None stops the microphone and is stored too.
    drive(controller->selectDevice(Device::none, true));
    EXPECT_EQ(preference(), "none");
    EXPECT_FALSE(running());
    // Choosing None also withdraws the session from the recording state, so no take can attach to
    // a stopped microphone.
    EXPECT_FALSE(recordingState->microphoneSession);
}

TEST_F(AudioControllerTests, ASwitchToADeviceThatCannotBeOpenedKeepsTheSessionAndReportsIt) {
    launch();
    usbMic->setConnected(false); // still listed, but its input cannot be made
    drive(controller->selectDevice(Device{"usb", "USB Audio"}, false));
    EXPECT_EQ(controller->state().error.get(),
              AudioError::deviceUnavailable("Failed to switch to USB Audio"));
    // Only the start of the message is compared, because the cause follows it.
    EXPECT_TRUE(
        logs.containsSubstring("[AudioController] Error occurred while creating audio device input: "));
    EXPECT_TRUE(running());
    // The failed switch left the earlier input in place, so the spec still names the desk
    // microphone.
    EXPECT_EQ(spec(), (MicrophoneSpec{"desk", "Desk Mic"}));
}

TEST_F(AudioControllerTests, DeniedPermissionKeepsTheSelectionAndReportsIt) {
    // An undecided permission makes the controller ask, and the answer set below is a refusal.
    provider.setAuthorizationStatus(CaptureAuthorizationStatus::notDetermined);
    provider.setAccessAnswer(false);
    launch([&] { return controller->state().error.get().has_value(); });
    EXPECT_EQ(provider.accessRequests(), 1);
    // The selection stays on the microphone and does not fall to None, although nothing runs.
    EXPECT_EQ(drive(controller->selectedDevice()).id, "desk");
    EXPECT_EQ(controller->state().error.get(), AudioError::permissionDenied());
    EXPECT_FALSE(running());
    EXPECT_FALSE(recordingState->microphoneGranted);
    EXPECT_TRUE(logs.contains("[AudioController] Microphone granted false"));
}

// The selected id belongs to no listed device and setUp is never called, so the start has to find
// an input by itself.
TEST_F(AudioControllerTests, AGoneSelectionStartsOnTheDefaultInput) {
    makeController();
    drive(controller->selectDevice(Device{"ghost", "Ghost Mic"}, false));
    executor.runUntil([&] { return controller->state().microphoneSpec.get().has_value(); });
    EXPECT_EQ(spec(), (MicrophoneSpec{"desk", "Desk Mic"}));
    // The two differ here: the selection keeps what was asked for, while the spec names the
    // microphone that was really opened.
    EXPECT_EQ(drive(controller->selectedDevice()).id, "ghost");
    // A session exists: a second activation does nothing.
    const auto session = drive(controller->captureSession());
    drive(controller->activateMicrophone());
    EXPECT_EQ(drive(controller->captureSession()), session);
}

// The widget's set-up and a permission answer can both start the microphone: the second waits for the first
// and must then find its session, not build another beside it (an output attached to the first would hear
// nothing once the second replaced it).
TEST_F(AudioControllerTests, TwoActivationsAtOnceOpenOneSession) {
    makeController();
    // Both are spawned rather than driven, since driving the first would finish it before the
    // second began.
    TaskHandle<void> first = spawn(executor, controller->activateMicrophone());
    TaskHandle<void> second = spawn(executor, controller->activateMicrophone());
    // The second waits for the first's guard while the first opens its session on the session queue.
    executor.runUntil([&] { return first.isDone() && second.isDone(); });
    const auto session = drive(controller->captureSession());
    ASSERT_TRUE(session);
    EXPECT_EQ(recordingState->microphoneSession, session);
    EXPECT_TRUE(session->isRunning());
    // A second start would have logged this line again, even if its session had replaced the first
    // unnoticed.
    EXPECT_EQ(logs.count("[AudioController] Microphone isRunning true"), 1u);
}

TEST_F(AudioControllerTests, StoppingClearsTheOutputTheSpecAndTheLevels) {
    // Stopping before any start is allowed and only logs. The whole log is compared, so this has
    // to come before launch adds lines of its own.
    makeController();
    drive(controller->stopAudio());
    EXPECT_EQ(logs.texts(),
              (std::vector<std::string>{"[AudioController] Stop audio requested",
                                        "[AudioController] No capture session to stop, skipping"}));
    launch();
    drive(controller->setAudioDataOutput(std::make_shared<CaptureAudioDataOutput>()));
    EXPECT_TRUE(drive(controller->audioDataOutput()));

    // The level task publishes what the recording path measured, ten times a second.
    const auto meter = drive(controller->powerMeter());
    // 480 frames at 48000 a second are 10 ms of sound. With every sample at 1.0 both the average
    // and the peak are full scale, hence the expected levels of 1.0 and 1.0.
    auto loud = PcmBuffer::create(AudioFormat::standard(48000, 1), 480);
    loud->setFrameLength(480);
    std::fill_n(loud->floatChannelData()[0], 480, 1.0f);
    meter->process(*loud);
    clock.advance(100ms);
    executor.runUntil([&] { return levels->audioLevels.get() == AudioLevels{1.0f, 1.0f}; });
    // One loud reading is not enough for hasAudioLevels; five more refreshes let the sound last
    // long enough to count.
    for (int i = 0; i < 5; ++i) {
        clock.advance(100ms);
        executor.runUntilIdle();
    }
    EXPECT_TRUE(levels->hasAudioLevels.get());

    drive(controller->stopAudio());
    EXPECT_FALSE(drive(controller->audioDataOutput()));
    EXPECT_FALSE(spec());
    EXPECT_FALSE(controller->state().microphoneSpec.get());
    // The meter fetched before the stop is the one that was cleared, so a recording path still
    // holding it reads silence too.
    EXPECT_EQ(meter->level(), AudioLevels{});
    EXPECT_EQ(levels->audioLevels.get(), AudioLevels{});
    EXPECT_FALSE(levels->hasAudioLevels.get());
    EXPECT_TRUE(logs.contains("[AudioController] Microphone isRunning false"));
    // The level task has ended: nothing more is published.
    levels->audioLevels.setAlways(AudioLevels{0.5f, 0.5f});
    // The planted 0.5 differs from the zero of the cleared meter, so a task still running would
    // overwrite it during this second.
    clock.advance(1s);
    executor.runUntilIdle();
    EXPECT_EQ(levels->audioLevels.get(), (AudioLevels{0.5f, 0.5f}));
}

TEST_F(AudioControllerTests, TheLevelTaskPublishesWhatChangesAndWaitsWhileNothingDoes) {
    launch();
    const auto meter = drive(controller->powerMeter());
    int published = 0;
    ObserverToken counting = levels->audioLevels.observe([&](const AudioLevels&) { ++published; });
    // Feeds 10 ms of a constant sample, so equal arguments give equal readings and different
    // arguments give different ones.
    auto measure = [&](float sample) {
        auto buffer = PcmBuffer::create(AudioFormat::standard(48000, 1), 480);
        buffer->setFrameLength(480);
        std::fill_n(buffer->floatChannelData()[0], 480, sample);
        meter->process(*buffer);
    };
    // Time moves in small steps with the queue drained after each, so the level task can wake,
    // publish and wait again before the next step.
    auto advance = [&](Clock::Duration step, int times) {
        for (int i = 0; i < times; ++i) {
            clock.advance(step);
            executor.runUntilIdle();
        }
    };

    // Sound: published, then again each refresh while the levels wait for it to last.
    measure(1.0f);
    advance(AudioController::audioLevelRefreshRate, 6);
    EXPECT_EQ(levels->audioLevels.get(), (AudioLevels{1.0f, 1.0f}));
    EXPECT_TRUE(levels->hasAudioLevels.get());

    // Settled, and the meter reads the same: nothing to publish however long it stays so.
    published = 0;
    advance(std::chrono::seconds(1), 10);
    // A fresh measurement with the same result must not be published either: the reading decides,
    // not the arrival of a buffer.
    measure(1.0f);
    advance(AudioController::audioLevelRefreshRate, 3);
    EXPECT_EQ(published, 0);

    // A new level is published within one refresh, once.
    measure(0.5f);
    advance(AudioController::audioLevelRefreshRate, 3);
    EXPECT_EQ(published, 1);
    // Only the bounds are checked, because the meter's scale need not map a sample of 0.5 to a
    // level of 0.5.
    EXPECT_LT(levels->audioLevels.get().level, 1.0f);
    EXPECT_GT(levels->audioLevels.get().level, 0.0f);

    // Changes faster than the refresh are published at its pace, the newest each time.
    published = 0;
    for (int i = 0; i < 10; ++i) {
        // The two values alternate so that every measurement differs from the one before it.
        measure(i % 2 == 0 ? 0.25f : 0.75f);
        advance(AudioController::audioLevelRefreshRate / 4, 1);
    }
    advance(AudioController::audioLevelRefreshRate, 1);
    // Ten quarter steps and one whole step make 3.5 refresh periods, so at most four values can
    // come out of the ten measurements. The lower bound shows that publishing did not stall.
    EXPECT_LE(published, 4);
    EXPECT_GE(published, 2);
}

TEST_F(AudioControllerTests, RuntimeErrorsAreRecoveredThreeTimesThenTheMicrophoneIsGivenUp) {
    launch();
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // Kept to compare with the session after the recovery, which must be a new one.
        const auto before = drive(controller->captureSession());
        deskMic->raise(CaptureSourceEvent::runtimeError,
                       captureError(kCaptureErrorDeviceFailed, "I/O error"));
        waitForLog("[AudioController] Attempting mic session recovery #" + std::to_string(attempt) +
                   " (runtime error)");
        waitForLog("[AudioController] Mic session recovered (runtime error)");
        // From the second round on the wait above is met by an earlier round's message, so the
        // count tells when this attempt has recovered.
        executor.runUntil([&] {
            return logs.count("[AudioController] Mic session recovered (runtime error)") ==
                   static_cast<std::size_t>(attempt);
        });
        EXPECT_TRUE(running());
        EXPECT_NE(drive(controller->captureSession()), before);
    }
    EXPECT_TRUE(logs.contains(LogLevel::error, "AudioController",
                              "[AudioController] AVCaptureSession runtime error: I/O error"));
    // The fourth error in a row finds the three attempts used up.
    deskMic->raise(CaptureSourceEvent::runtimeError, captureError(kCaptureErrorDeviceFailed, "I/O error"));
    waitForLog("[AudioController] Mic session failed repeatedly (runtime error) — giving up and deselecting "
               "microphone");
    // Giving up is stored as None, so by the rule for a stored None the next launch leaves the
    // microphone off.
    executor.runUntil([&] { return preference() == "none"; });
    executor.runUntilIdle();
    EXPECT_FALSE(running());
    EXPECT_EQ(drive(controller->selectedDevice()).id, "none");
    EXPECT_EQ(controller->state().selectedDevice.get().id, "none");
    EXPECT_FALSE(logs.containsSubstring("recovery #4"));

    // A new choice of device earns three attempts again.
    drive(controller->selectDevice(Device{"desk", "Desk Mic"}, true));
    deskMic->raise(CaptureSourceEvent::runtimeError, captureError(kCaptureErrorDeviceFailed, "I/O error"));
    // Three recoveries from the first series and one from the new one make 4.
    executor.runUntil(
        [&] { return logs.count("[AudioController] Mic session recovered (runtime error)") == 4; });
    // The numbering began again: attempt #1 was logged once in each series.
    EXPECT_EQ(logs.count("[AudioController] Attempting mic session recovery #1 (runtime error)"), 2u);
}

TEST_F(AudioControllerTests, AnInterruptionEndingRestartsTheSession) {
    launch();
    // Both events are raised before the executor is pumped, so the controller has to cope with an
    // interruption that ends before it has handled its start.
    deskMic->raise(CaptureSourceEvent::interrupted);
    deskMic->raise(CaptureSourceEvent::interruptionEnded);
    waitForLog("[AudioController] Mic session recovered (interruption ended)");
    EXPECT_TRUE(logs.contains(
        "[AudioController] AVCaptureSession interruption ended — attempting to resume microphone"));
    EXPECT_TRUE(running());
}

TEST_F(AudioControllerTests, SleepStopsTheMicrophoneAndWakeLeavesItOff) {
    launch();
    workspace.post(std::string(kWorkspaceWillSleepNotification));
    // The stop runs as queued work after the notification, so wake is posted only once the
    // microphone is known to be off.
    executor.runUntil([&] { return !controller->state().isRunning.get(); });
    workspace.post(std::string(kWorkspaceDidWakeNotification));
    // Drains whatever the wake set going; a restart would show in the next check.
    executor.runUntilIdle();
    EXPECT_FALSE(running());
    // Sleep ends the capture but not the choice, so the same microphone is still selected.
    EXPECT_EQ(drive(controller->selectedDevice()).id, "desk");
}

} // namespace
} // namespace qv
