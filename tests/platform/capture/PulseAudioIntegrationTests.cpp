#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "CaptureTestSupport.h"
#include "platform/base/SharedLibraries.h"
#include "platform/base/Subprocess.h"
#include "platform/capture/CaptureSession.h"
#include "platform/capture/PulseMicrophones.h"
#include "platform/capture/SystemAudioCapture.h"
#include "platform/media/HostClock.h"
#include "support/PulseSession.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Keeps the audio buffers a capture delivers and lets the test wait until enough sound arrived.
class AudioRecorder {
public:
    void add(const SampleBuffer& sample) {
        std::lock_guard lock(mutex_);
        samples_.push_back(sample);
        arrivals_.push_back(HostClock::now());
        const auto* description = sample.formatDescription()->audioStreamBasicDescription();
        if (rms(sample) > 0.05) {
            loudSeconds_ += static_cast<double>(sample.sampleCount()) / description->sampleRate;
        }
        changed_.notify_all();
    }
    double loudSeconds() {
        std::lock_guard lock(mutex_);
        return loudSeconds_;
    }
    // Waits (up to 20 s) for `seconds` of buffers that carry sound.
    bool waitForSound(double seconds) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return loudSeconds_ >= seconds; });
    }
    std::vector<SampleBuffer> samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    // The host time at which each buffer was handed over.
    std::vector<MediaTime> arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

    static std::vector<float> floats(const SampleBuffer& sample) {
        const auto bytes = sample.dataBuffer();
        std::vector<float> values(bytes.size() / sizeof(float));
        std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
        return values;
    }
    static double rms(const SampleBuffer& sample) {
        const auto values = floats(sample);
        double sum = 0;
        for (float v : values) {
            sum += static_cast<double>(v) * v;
        }
        return values.empty() ? 0 : std::sqrt(sum / static_cast<double>(values.size()));
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SampleBuffer> samples_;
    std::vector<MediaTime> arrivals_;
    double loudSeconds_ = 0;
};

// Checks the buffers lie on one unbroken host-time line: each starts where the one before ended. The server
// loses no sound here, so there is nothing to pass over, however late the reading thread runs.
void expectUnbrokenTimeline(const std::vector<SampleBuffer>& samples) {
    int breaks = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const MediaTime expectedStart = samples[i - 1].presentationTimeStamp() + samples[i - 1].duration();
        const double gap = (samples[i].presentationTimeStamp() - expectedStart).seconds();
        if (std::abs(gap) > 1e-6 && ++breaks <= 5) {
            ADD_FAILURE() << "buffer " << i << " of " << samples.size() << " is " << gap
                          << " s off the end of the one before";
        }
    }
    EXPECT_EQ(breaks, 0);
}

double secondsOfSound(const std::vector<SampleBuffer>& samples) {
    double seconds = 0;
    for (const auto& sample : samples) {
        seconds += static_cast<double>(sample.sampleCount()) /
                   sample.formatDescription()->audioStreamBasicDescription()->sampleRate;
    }
    return seconds;
}

// Sign changes per second of the first channel of the loud buffers: twice the tone's frequency.
double crossingsPerSecond(const std::vector<SampleBuffer>& samples, std::uint32_t channels, double rate) {
    long crossings = 0;
    long frames = 0;
    float previous = 0;
    for (const auto& sample : samples) {
        if (AudioRecorder::rms(sample) < 0.05) {
            continue;
        }
        const auto values = AudioRecorder::floats(sample);
        for (std::size_t i = 0; i < values.size(); i += channels) {
            if ((values[i] >= 0) != (previous >= 0)) {
                ++crossings;
            }
            previous = values[i];
            ++frames;
        }
    }
    return frames == 0 ? 0 : crossings * rate / static_cast<double>(frames);
}

TEST(SystemAudioCaptureIntegrationTests, ATonePlayedIntoTheDefaultSinkIsRecordedAsContinuousStereo48k) {
    PulseSession pulse;
    AudioRecorder recorder;
    AudioRecorder witness; // a second capture, which hears what the stopped one would have
    std::atomic<int> errors{0};
    SystemAudioCapture capture(pulse.server());
    SystemAudioCapture witnessCapture(pulse.server());
    capture.start([&](const SampleBuffer& sample) { recorder.add(sample); }, [&](const Error&) { ++errors; });
    witnessCapture.start([&](const SampleBuffer& sample) { witness.add(sample); }, [](const Error&) {});
    auto tone = pulse.playTone("qv_sink", 440, 10, 0.5);
    ASSERT_TRUE(recorder.waitForSound(1.5));
    capture.stop();
    const MediaTime stoppedAt = HostClock::now();
    const auto samples = recorder.samples();
    // The server goes on delivering the tone: the witness hears another half second of it, the stopped
    // capture nothing.
    ASSERT_TRUE(witness.waitForSound(witness.loudSeconds() + 0.5));
    EXPECT_EQ(recorder.samples().size(), samples.size());

    for (const auto& sample : samples) {
        const auto* description = sample.formatDescription()->audioStreamBasicDescription();
        ASSERT_NE(description, nullptr);
        EXPECT_EQ(description->sampleRate, 48'000);
        EXPECT_EQ(description->channelsPerFrame, 2u);
        EXPECT_TRUE(description->isFloat() && description->isInterleaved());
        EXPECT_TRUE(sample.isValid() && sample.dataIsReady());
    }
    expectUnbrokenTimeline(samples);
    // Stamped on the host clock: the last buffer was captured just before the stop.
    const double lag = (stoppedAt - samples.back().presentationTimeStamp()).seconds();
    EXPECT_GT(lag, 0);
    EXPECT_LT(lag, 1.0);
    EXPECT_NEAR(crossingsPerSecond(samples, 2, 48'000), 880, 40);
    // The level of the tone: RMS over every buffer that carries it.
    double squares = 0;
    std::size_t count = 0;
    for (const auto& sample : samples) {
        if (AudioRecorder::rms(sample) > 0.05) {
            for (float v : AudioRecorder::floats(sample)) {
                squares += static_cast<double>(v) * v;
                ++count;
            }
        }
    }
    EXPECT_NEAR(std::sqrt(squares / static_cast<double>(count)), 0.5 / std::sqrt(2.0), 0.03);
    EXPECT_EQ(errors.load(), 0);
}

TEST(SystemAudioCaptureIntegrationTests, NoServerMeansStartThrows) {
    SystemAudioCapture capture("unix:/nonexistent/quorvia/native");
    EXPECT_THROW(capture.start([](const SampleBuffer&) {}, [](const Error&) {}), Error);
    EXPECT_FALSE(capture.isRunning());
}

class PulseMicrophoneIntegrationTests : public testing::Test {
protected:
    // A microphone carrying whatever plays into the null sink.
    int addMicrophone(const std::string& name, const std::string& description) {
        return pulse.loadModule("module-remap-source",
                                "master=qv_sink.monitor source_name=" + name +
                                    " source_properties=device.description=" + description);
    }
    std::vector<std::string> ids(const CaptureDeviceList& devices) {
        std::vector<std::string> result;
        for (const auto& device : devices) {
            result.push_back(device->uniqueID());
        }
        return result;
    }

    // A session posts its notices through `center` from its own queue, whose last job may hold the session a
    // moment after the test let it go. The fixture keeps each session and lets it go here, once nothing else
    // holds it, so that it ends (and its queue is joined) on this thread, before the center goes.
    std::shared_ptr<CaptureSession> makeSession() {
        sessions_.push_back(CaptureSession::create(center));
        return sessions_.back();
    }
    void TearDown() override {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const auto alone = [&] {
            return std::all_of(sessions_.begin(), sessions_.end(),
                               [](const auto& s) { return s.use_count() == 1; });
        };
        while (!alone() && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        ASSERT_TRUE(alone()) << "a job of a session's queue never ended";
        sessions_.clear();
    }

    PulseSession pulse;
    NotificationCenter center;
    NoticeRecorder notices{center};

private:
    std::vector<std::shared_ptr<CaptureSession>> sessions_;
};

TEST_F(PulseMicrophoneIntegrationTests, MicrophonesAreTheSourcesWithoutMonitorsAndFollowHotPlug) {
    addMicrophone("qv_desk", "DeskMic");
    PulseMicrophoneProvider provider(pulse.server(), center);
    EXPECT_EQ(ids(provider.devices()), (std::vector<std::string>{"qv_desk"}));
    const auto desk = provider.devices().front();
    EXPECT_EQ(desk->localizedName(), "DeskMic");
    ASSERT_EQ(desk->formats().size(), 1u);
    EXPECT_GT(desk->formats()[0].sampleRate, 0);
    EXPECT_GT(desk->formats()[0].channelCount, 0u);
    EXPECT_EQ(provider.authorizationStatus(), CaptureAuthorizationStatus::authorized);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<std::string>> lists;
    auto token = provider.observeDevices([&](const CaptureDeviceList& devices) {
        std::lock_guard lock(mutex);
        lists.push_back(ids(devices));
        changed.notify_all();
    });
    auto waitForLists = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return lists.size() >= count; });
    };
    const int usb = addMicrophone("qv_usb", "UsbMic");
    ASSERT_TRUE(waitForLists(2));
    pulse.unloadModule(usb);
    ASSERT_TRUE(waitForLists(3));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(lists,
                  (std::vector<std::vector<std::string>>{{"qv_desk"}, {"qv_desk", "qv_usb"}, {"qv_desk"}}));
    }
    EXPECT_EQ(provider.devices().front(), desk); // the same object throughout
    const auto all = notices.notices();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].userInfo["uniqueID"], "qv_usb");
    EXPECT_EQ(all[2].name, "captureDeviceWasDisconnected");
    EXPECT_EQ(all[2].userInfo["localizedName"], "UsbMic");
}

TEST_F(PulseMicrophoneIntegrationTests, ASessionRecordsTheMicrophoneWithLevelsAndContinuousTime) {
    const int module = addMicrophone("qv_desk", "DeskMic");
    PulseMicrophoneProvider provider(pulse.server(), center);
    ASSERT_EQ(provider.devices().size(), 1u);
    const auto microphone = provider.devices().front();
    const auto format = microphone->activeFormat();

    AudioRecorder recorder;               // outlives the queue that feeds it,
    SerialQueue queue("test.microphone"); // which outlives the session that feeds it
    auto session = makeSession();
    auto output = std::make_shared<CaptureAudioDataOutput>();
    output->setSampleBufferDelegate([&](const SampleBuffer& sample) { recorder.add(sample); }, &queue);
    session->addInput(CaptureDeviceInput::create(microphone));
    session->addOutput(output);
    session->startRunning();
    ASSERT_TRUE(session->isRunning());
    auto tone = pulse.playTone("qv_sink", 1000, 10, 0.5);
    ASSERT_TRUE(recorder.waitForSound(1.0));

    const auto levels = output->audioChannels();
    ASSERT_EQ(levels.size(), format.channelCount);
    for (const auto& level : levels) {
        // Far above silence (-160 dB); the window may still hold some of the quiet before the tone began.
        EXPECT_GT(level.averagePowerLevel, -40.0f);
        EXPECT_GE(level.peakHoldLevel, level.averagePowerLevel);
    }
    const auto samples = recorder.samples();
    for (const auto& sample : samples) {
        EXPECT_EQ(sample.formatDescription()->audioStreamBasicDescription()->sampleRate, format.sampleRate);
    }
    expectUnbrokenTimeline(samples);
    EXPECT_NEAR(crossingsPerSecond(samples, format.channelCount, format.sampleRate), 2000, 100);

    // Unplugged while recording: the provider announces it and the session lets the capture go.
    tone.reset();
    pulse.unloadModule(module);
    ASSERT_TRUE(notices.waitFor("captureDeviceWasDisconnected"));
    EXPECT_FALSE(microphone->isConnected());
    session->stopRunning();
}

// A source that hands over two seconds of sound at a time (float32 mono 48 kHz), as some Bluetooth devices,
// graph nodes and large fragment settings do in smaller measure. When the stream begins it hands over a block
// it made ahead of time, which lies where the stream began; every later block was heard in the two seconds
// before it was read, as the server's latency says. Once the reads have shown that, the line moves back by a
// block, once, and from there each block ends where it was read, on one unbroken line.
TEST_F(PulseMicrophoneIntegrationTests, AMicrophoneDeliveringInLargeBlocksIsRecordedWhereItWasHeard) {
    pulse.loadModule(
        "module-sine-source",
        "source_name=qv_sine rate=48000 frequency=1000 source_properties=device.description=SineMic");
    PulseMicrophoneProvider provider(pulse.server(), center);
    ASSERT_EQ(provider.devices().size(), 1u);
    const auto microphone = provider.devices().front();
    ASSERT_EQ(microphone->activeFormat().sampleRate, 48'000);
    ASSERT_EQ(microphone->activeFormat().channelCount, 1u);

    AudioRecorder recorder;
    SerialQueue queue("test.microphone");
    auto session = makeSession();
    auto output = std::make_shared<CaptureAudioDataOutput>();
    output->setSampleBufferDelegate([&](const SampleBuffer& sample) { recorder.add(sample); }, &queue);
    session->addInput(CaptureDeviceInput::create(microphone));
    session->addOutput(output);
    const MediaTime startedAt = HostClock::now();
    session->startRunning();
    ASSERT_TRUE(session->isRunning());
    // Four blocks.
    ASSERT_TRUE(recorder.waitForSound(7.0));
    session->stopRunning();
    const auto samples = recorder.samples();
    const auto arrivals = recorder.arrivals();
    ASSERT_GT(samples.size(), 10u) << "the server's pieces of each block";

    // No sound from before the capture began.
    EXPECT_GE((samples.front().presentationTimeStamp() - startedAt).seconds(), -0.05);
    std::size_t moved = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const double gap = (samples[i].presentationTimeStamp() -
                            (samples[i - 1].presentationTimeStamp() + samples[i - 1].duration()))
                               .seconds();
        if (std::abs(gap) > 1e-6) {
            EXPECT_EQ(moved, 0u) << "buffer " << i << " is " << gap << " s off the end of the one before";
            EXPECT_NEAR(gap, -2.0, 0.1) << "buffer " << i;
            moved = i;
        }
    }
    ASSERT_GT(moved, 0u) << "the line moved back once";
    std::vector<SampleBuffer> after(samples.begin() + static_cast<std::ptrdiff_t>(moved), samples.end());
    EXPECT_GE(secondsOfSound(after), 2.0) << "whole blocks after the move";
    // Heard before it was handed over, the last piece of a block just before. The line is one line, so where
    // it lies is one figure: a busy machine may hand any one block to the delegate's queue late, and the
    // promptest block shows the line's place.
    std::optional<double> latestBlockEnd;
    for (std::size_t i = moved; i < samples.size(); ++i) {
        const double end =
            (samples[i].presentationTimeStamp() + samples[i].duration() - arrivals[i]).seconds();
        EXPECT_LE(end, 0.001) << "buffer " << i;
        if (i + 1 < samples.size() && (arrivals[i + 1] - arrivals[i]).seconds() > 1.0) {
            latestBlockEnd = std::max(latestBlockEnd.value_or(end), end);
        }
    }
    ASSERT_TRUE(latestBlockEnd.has_value()) << "a whole block after the move";
    EXPECT_GE(*latestBlockEnd, -0.1) << "the last piece of a block, against when the block reached us";
    EXPECT_NEAR(crossingsPerSecond(samples, 1, 48'000), 2000, 100);
}

TEST_F(PulseMicrophoneIntegrationTests, ASuspendedMicrophoneInterruptsTheSessionUntilItResumes) {
    addMicrophone("qv_desk", "DeskMic");
    PulseMicrophoneProvider provider(pulse.server(), center);
    ASSERT_EQ(provider.devices().size(), 1u);
    auto session = makeSession();
    session->addInput(CaptureDeviceInput::create(provider.devices().front()));
    session->startRunning();

    ASSERT_EQ(pulse.run({"pactl", "suspend-source", "qv_desk", "1"}), 0);
    ASSERT_TRUE(notices.waitFor("captureSessionWasInterrupted"));
    EXPECT_TRUE(session->isInterrupted());
    ASSERT_EQ(pulse.run({"pactl", "suspend-source", "qv_desk", "0"}), 0);
    ASSERT_TRUE(notices.waitFor("captureSessionInterruptionEnded"));
    EXPECT_FALSE(session->isInterrupted());
    EXPECT_TRUE(session->isRunning());
    session->stopRunning();
}

TEST_F(PulseMicrophoneIntegrationTests, WhenTheServerGoesAwayEveryMicrophoneIsDisconnected) {
    addMicrophone("qv_desk", "DeskMic");
    PulseMicrophoneProvider provider(pulse.server(), center);
    ASSERT_EQ(provider.devices().size(), 1u);
    const auto microphone = provider.devices().front();
    auto session = makeSession();
    session->addInput(CaptureDeviceInput::create(microphone));
    session->startRunning();

    ASSERT_EQ(pulse.run({"pactl", "exit"}), 0);
    ASSERT_TRUE(notices.waitFor("captureDeviceWasDisconnected"));
    EXPECT_FALSE(microphone->isConnected());
    EXPECT_TRUE(provider.devices().empty());
    EXPECT_EQ(provider.authorizationStatus(), CaptureAuthorizationStatus::denied);
    EXPECT_THROW(CaptureDeviceInput::create(microphone), Error);
    session->stopRunning();
}

TEST_F(PulseMicrophoneIntegrationTests, AServerThatAnswersLateHoldsTheFirstReadersNotTheConstruction) {
    addMicrophone("qv_desk", "DeskMic");
    pulse.pause();
    // Made while the server cannot answer: the program goes on with its launch.
    PulseMicrophoneProvider provider(pulse.server(), center);
    auto list = std::async(std::launch::async, [&] { return ids(provider.devices()); });
    auto fallback = std::async(std::launch::async, [&] { return provider.defaultDevice(); });
    auto access = std::async(std::launch::async, [&] { return provider.authorizationStatus(); });
    // No reader takes the list it would have before the server answered (empty, no access) for the truth.
    EXPECT_EQ(list.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(access.wait_for(0ms), std::future_status::timeout);
    pulse.resume();
    EXPECT_EQ(list.get(), (std::vector<std::string>{"qv_desk"}));
    const auto first = fallback.get();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isConnected());
    EXPECT_EQ(access.get(), CaptureAuthorizationStatus::authorized);
    std::vector<std::vector<std::string>> observed;
    auto token =
        provider.observeDevices([&](const CaptureDeviceList& devices) { observed.push_back(ids(devices)); });
    EXPECT_EQ(observed, (std::vector<std::vector<std::string>>{{"qv_desk"}}));
}

TEST_F(PulseMicrophoneIntegrationTests, ALaunchHoldingLoadsBackKeepsTheFirstConnectionUntilItLetsGo) {
    addMicrophone("qv_desk", "DeskMic");
    LaunchLoadHold::hold(60s);
    // Made on the launch's main thread, which never waits on its own hold.
    PulseMicrophoneProvider provider(pulse.server(), center);
    auto list = std::async(std::launch::async, [&] { return ids(provider.devices()); });
    EXPECT_EQ(list.wait_for(100ms), std::future_status::timeout) << "connected before the first window was drawn";
    LaunchLoadHold::release();
    EXPECT_EQ(list.get(), (std::vector<std::string>{"qv_desk"}));
}

TEST(PulseMicrophoneProviderTests, WithoutAServerThereAreNoMicrophonesAndNoAccess) {
    NotificationCenter center;
    PulseMicrophoneProvider provider("unix:/nonexistent/quorvia/native", center);
    EXPECT_TRUE(provider.devices().empty());
    EXPECT_EQ(provider.defaultDevice(), nullptr);
    EXPECT_EQ(provider.authorizationStatus(), CaptureAuthorizationStatus::denied);
}

} // namespace
} // namespace qv
