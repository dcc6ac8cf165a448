/*
 * Checks how the controller gets an audio output into a capture session, and which sample rate and
 * channel count it gives the microphone and system sound recorders. The tests swap the session,
 * output and capabilities held by the audio test object, call the controller, and judge by the
 * return value, the session's outputs and the log. Log lines are matched by their text, so
 * rewording one in the controller breaks a test here. Timeouts run on a clock the test advances by
 * hand, while the first test waits in real time for buffers from a running synthetic microphone.
 */
#include "ControllerTestSupport.h"

#include "core/recording/AudioChannelPolicy.h"

#include <condition_variable>

namespace qv::session_test {
namespace {

using namespace std::chrono_literals;

using RecordingControllerAudioTest = ControllerWorld;

TEST_F(RecordingControllerAudioTest, ANewOutputDeliversTheMicrophoneIntoTheSampleBridge) {
    auto microphone = plugInMicrophone(SyntheticMicrophone::Signal::tone(440));
    audio->session = sessionWith(microphone);
    // These values come back in the "96000Hz, 1 channels" line checked below.
    audio->capabilities = {{96'000, 1}};

    // The bridge's consumer may still deliver after the test body ends (the session runs until tear-down):
    // what it writes lives as long as the callback.
    struct Arrivals {
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<std::string> devices;
    };
    auto arrivals = std::make_shared<Arrivals>();
    // Registered before the output exists, so the first buffers of the session are already
    // counted. Noting the connection's device id is what lets the test tell the two microphones
    // apart.
    wrapper->setOnAudioBuffer(
        [arrivals](const SampleBuffer&, const std::shared_ptr<const CaptureConnection>& c) {
            std::lock_guard lock(arrivals->mutex);
            arrivals->devices.push_back(c ? c->deviceUniqueID() : "");
            arrivals->arrived.notify_all();
        });
    // A reference into the shared struct: hold arrivals->mutex while reading it, because the
    // callback appends to the same vector.
    auto& devices = arrivals->devices;

    EXPECT_TRUE(run(controller->ensureAudioOutput()));
    ASSERT_TRUE(audio->output);
    EXPECT_EQ(audio->session->outputs().size(), 1u);
    // The line describes the session before the output was added, hence "outputs: 0" although the
    // session holds one by now.
    EXPECT_TRUE(logs.contains("[RecordingController] Audio session state - inputs: 1, outputs: 0"));
    EXPECT_TRUE(logs.contains("[RecordingController] Audio capture: 96000Hz, 1 channels"));

    audio->session->startRunning();
    {
        // The predicate covers buffers that arrived before the wait began, and the 10 s limit
        // turns silence into a failure instead of a hang. The block releases the lock before the
        // session is stopped, since the callback needs the same mutex to finish.
        std::unique_lock lock(arrivals->mutex);
        ASSERT_TRUE(arrivals->arrived.wait_for(lock, 10s, [&] { return devices.size() >= 3; }));
        EXPECT_EQ(devices.front(), "synthetic-mic");
    }

    // The user plugs in another microphone: its controller builds a new session without an output, and the
    // output is attached again to the new device.
    audio->session->stopRunning();
    auto second = plugInMicrophone(SyntheticMicrophone::Signal::tone(880), "synthetic-mic-2");
    audio->session = sessionWith(second);
    // With the old output still held, ensureAudioOutput would return true at once and the new
    // session would stay without one.
    audio->output.reset();
    EXPECT_TRUE(run(controller->ensureAudioOutput()));
    audio->session->startRunning();
    std::unique_lock lock(arrivals->mutex);
    // Entries from the first microphone are still in the list, so the newest entry is the one to
    // look at.
    ASSERT_TRUE(arrivals->arrived.wait_for(
        lock, 10s, [&] { return !devices.empty() && devices.back() == "synthetic-mic-2"; }));
}

TEST_F(RecordingControllerAudioTest, AnExistingOutputIsKeptOrAdoptedAndAMissingSessionOrInputFails) {
    // The controller already holds one: true at once, the session is not touched.
    audio->session = sessionWith(nullptr);
    // This output belongs to no session. The call still succeeds and leaves the session's outputs
    // empty, which shows that holding an output is enough to end the work early.
    audio->output = std::make_shared<CaptureAudioDataOutput>();
    EXPECT_TRUE(run(controller->ensureAudioOutput()));
    EXPECT_TRUE(audio->session->outputs().empty());

    // The session carries one already: adopted.
    audio->output.reset();
    auto existing = std::make_shared<CaptureAudioDataOutput>();
    audio->session->addOutput(existing);
    EXPECT_TRUE(run(controller->ensureAudioOutput()));
    EXPECT_EQ(audio->output, existing);
    // Still one output: the existing one was taken over and no second one added.
    EXPECT_EQ(audio->session->outputs().size(), 1u);

    // No microphone in the session: the output has nothing to connect to and is taken out again.
    audio->output.reset();
    audio->session = sessionWith(nullptr);
    EXPECT_FALSE(run(controller->ensureAudioOutput()));
    EXPECT_TRUE(
        logs.contains(LogLevel::error, "RecordingController",
                      "[AudioController] AudioDataOutput connection failed — treating audio as unavailable"));
    EXPECT_TRUE(audio->session->outputs().empty());
    EXPECT_FALSE(audio->output);

    // No session at all is a different failure from a session without a microphone, and it has its
    // own error line.
    audio->session.reset();
    EXPECT_FALSE(run(controller->ensureAudioOutput()));
    EXPECT_TRUE(logs.contains(LogLevel::error, "RecordingController",
                              "[RecordingController] No audio capture session available"));
}

TEST_F(RecordingControllerAudioTest, ASecondConfigurationWaitsForTheFirstAtMostTwoSeconds) {
    auto microphone = plugInMicrophone(SyntheticMicrophone::Signal::silence());
    audio->session = sessionWith(microphone);
    // Parks the capability read at audio->gate until the test resumes it, which keeps the first
    // configuration unfinished for as long as needed.
    audio->holdCapabilities = true;
    auto first = spawn(executor, controller->ensureAudioOutput());
    executor.runUntilIdle();
    // The first call has to be parked before the second is spawned, or the second would find no
    // configuration in progress.
    ASSERT_TRUE(audio->gate);
    auto second = spawn(executor, controller->ensureAudioOutput());
    executor.runUntilIdle();
    EXPECT_TRUE(logs.contains("[RecordingController] Audio output configuration already in progress"));
    // 500 ms is well inside the 2 s limit, so the second call must still be waiting.
    clock.advance(500ms, executor);
    EXPECT_FALSE(second.isDone());

    audio->gate->resume();
    // Dropping the used gate leaves room for the one the next round creates; holdCapabilities is
    // still set, so that round parks too.
    audio->gate.reset();
    clock.advance(100ms, executor);
    executor.runUntilIdle();
    ASSERT_TRUE(first.isDone());
    ASSERT_TRUE(second.isDone());
    // Only 600 ms have passed on the clock, and both calls report success from the one
    // configuration.
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());

    // A first configuration that takes longer than 2 s: the waiter gives up.
    audio->output.reset();
    // A fresh session with no output held gives the next call real work to do, so it reaches the
    // gate again.
    audio->session = sessionWith(microphone);
    first = spawn(executor, controller->ensureAudioOutput());
    executor.runUntilIdle();
    second = spawn(executor, controller->ensureAudioOutput());
    executor.runUntilIdle();
    // Just past the 2 s limit, with the first call still parked.
    clock.advance(2100ms, executor);
    ASSERT_TRUE(second.isDone());
    EXPECT_FALSE(second.get());
    EXPECT_TRUE(logs.contains(LogLevel::error, "RecordingController",
                              "[RecordingController] Audio output configuration timed out"));
    audio->gate->resume();
    clock.advance(100ms, executor);
    // The waiter's timeout does not cancel the first configuration; once released, it still
    // succeeds.
    EXPECT_TRUE(first.get());
}

TEST_F(RecordingControllerAudioTest, ReconnectingWithoutARunningTakeDoesNothing) {
    // A session is present, so the refusal comes from the missing take and not from a missing
    // session.
    audio->session = sessionWith(nullptr);
    EXPECT_FALSE(run(controller->reconnectAudio()));
    EXPECT_TRUE(logs.contains(LogLevel::error, "RecordingController",
                              "[RecordingController] Cannot reconnect audio - not recording"));
    EXPECT_TRUE(audio->session->outputs().empty());
}

TEST_F(RecordingControllerAudioTest, TheMicrophoneRecorderFollowsTheDeviceAndTheChannelFacts) {
    // One row pairs what the device reports and which channel preferences are stored with the
    // expected log line, optional error line and recorder settings. An empty capabilities value
    // means the device could not be read.
    struct Case {
        const char* name;
        std::optional<std::pair<double, int>> capabilities;
        std::function<void()> facts;
        std::string line;
        std::optional<std::string> warning;
        int channels;
        std::optional<int> monoSourceChannel;
    };
    const std::string noCaps =
        "[RecordingController] Unable to determine device audio capabilities. Falling back "
        "to standard defaults (44.1kHz stereo). This may cause resampling if device uses "
        "different native format.";
    // Builds the expected line with the fixed device id mic-1, the same id under which the rows
    // store their preferences.
    auto line = [](const std::string& rate, int channels, const std::string& mode,
                   const std::string& detected, const std::string& mono) {
        return "[RecordingController] Creating AudioFragmentRecorder with " + rate + "Hz, " +
               std::to_string(channels) + " channels (mic: mic-1, mode: " + mode + ", detected: " + detected +
               ", monoSourceChannel: " + mono + ") for AAC encoding";
    };
    // Unreadable or 0 Hz capabilities fall back to 44100 Hz stereo, valid rates are kept, and four
    // channels are reduced to two. Both mono rows give one channel, but a source channel is named
    // only where a detection recorded one.
    const std::vector<Case> cases{
        {"unreadable", std::nullopt, [] {}, line("44100.0", 2, "automatic", "unknown", "none"), noCaps, 2,
         std::nullopt},
        {"0 Hz", std::pair<double, int>{0, 2}, [] {}, line("44100.0", 2, "automatic", "unknown", "none"),
         "[RecordingController] Invalid audio capabilities from device (sampleRate: 0.0, channels: 2). Using "
         "defaults.",
         2, std::nullopt},
        {"96 kHz", std::pair<double, int>{96'000, 2}, [] {},
         line("96000.0", 2, "automatic", "unknown", "none"), std::nullopt, 2, std::nullopt},
        {"four channels", std::pair<double, int>{48'000, 4}, [] {},
         line("48000.0", 2, "automatic", "unknown", "none"), std::nullopt, 2, std::nullopt},
        {"detected mono, live channel 1", std::pair<double, int>{48'000, 2},
         [this] { AudioChannelPreference::recordMonoDetection(1, "mic-1", *defaults); },
         line("48000.0", 1, "automatic", "mono", "1"), std::nullopt, 1, 1},
        {"user chose mono", std::pair<double, int>{48'000, 2},
         [this] { AudioChannelPreference::setMode(AudioChannelMode::mono, "mic-1", *defaults); },
         line("48000.0", 1, "mono", "unknown", "none"), std::nullopt, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        // The preferences outlive a row. Without clearing them, the mono detection of one row
        // would show up as "detected: mono" in the next, which expects "unknown".
        defaults->remove(AudioChannelPreference::kModeKey);
        defaults->remove(AudioChannelPreference::kDetectedKey);
        defaults->remove(AudioChannelPreference::kLiveChannelKey);
        c.facts();
        audio->capabilities = c.capabilities;
        // Some rows expect the same line, such as the first two with 44100.0 Hz, so a line left
        // from an earlier row could pass for this one's.
        logs.clear();
        auto session = run(controller->currentSession());
        auto recorder = run(controller->makeMicrophoneRecorder(folder.path(), session));
        ASSERT_TRUE(recorder) << c.name;
        EXPECT_TRUE(logs.contains(c.line)) << c.name;
        if (c.warning) {
            EXPECT_TRUE(logs.contains(LogLevel::error, "RecordingController", *c.warning)) << c.name;
        }
        EXPECT_EQ(recorder->numberOfChannels(), c.channels) << c.name;
        EXPECT_EQ(recorder->monoSourceChannel(), c.monoSourceChannel) << c.name;
    }

    auto session = run(controller->currentSession());
    // The last row's mono choice is still stored, yet system sound is recorded at 48000 Hz with
    // two channels.
    auto system = run(controller->makeSystemSoundRecorder(folder.path(), session));
    ASSERT_TRUE(system);
    EXPECT_TRUE(logs.contains(
        "[RecordingController] Creating SystemSoundRecorder with 48000Hz, 2 channels for AAC encoding"));
    EXPECT_EQ(system->sampleRate(), 48'000);
}

} // namespace
} // namespace qv::session_test
