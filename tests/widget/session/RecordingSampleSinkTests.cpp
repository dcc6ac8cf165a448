#include "widget/session/RecordingSampleSink.h"

#include "core/recording/AudioFragmentRecorder.h"
#include "core/recording/FragmentRecorder.h"
#include "platform/async/Clock.h"
#include "platform/async/ManualExecutor.h"
#include "platform/base/Bundle.h"
#include "platform/base/UserDefaults.h"
#include "platform/media/HostClock.h"
#include "support/LogCapture.h"
#include "support/doubles/FakeAssetWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

// What reached a recorder.
struct Append {
    const void* recorder = nullptr;
    AssetType type = AssetType::screen;
    double pts = 0;
    double start = 0;
    double pause = 0;
    double drift = 0;
    double seconds = 0; // of sound

    // Where the recorder puts it on the take's time line.
    double takeTime() const { return pts - start - pause - drift; }
};

class RecordingAppender final : public RecorderAppender {
public:
    void appendVideo(FragmentRecorder& recorder, const SampleBuffer& buffer, MediaTime startTime,
                     MediaTime pauseDuration, AssetType assetType) override {
        add({&recorder, assetType, buffer.presentationTimeStamp().seconds(), startTime.seconds(),
             pauseDuration.seconds(), 0});
    }
    void appendAudio(AudioFragmentRecorder& recorder, const SampleBuffer& buffer, MediaTime startTime,
                     MediaTime pauseDuration, AssetType assetType, MediaTime drift) override {
        add({&recorder, assetType, buffer.presentationTimeStamp().seconds(), startTime.seconds(),
             pauseDuration.seconds(), drift.seconds(), buffer.duration().seconds()});
    }
    std::vector<Append> appends() const {
        std::lock_guard lock(mutex_);
        return appends_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return appends_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        appends_.clear();
    }

private:
    void add(Append a) {
        std::lock_guard lock(mutex_);
        appends_.push_back(a);
    }
    mutable std::mutex mutex_;
    std::vector<Append> appends_;
};

class ScriptedConnection final : public CaptureConnection {
public:
    ScriptedConnection(std::string id, std::vector<float> levels)
        : id_(std::move(id)), levels_(std::move(levels)) {}
    std::string deviceUniqueID() const override { return id_; }
    std::vector<CaptureAudioChannelLevel> audioChannels() const override {
        std::vector<CaptureAudioChannelLevel> channels;
        for (float level : levels_) {
            channels.push_back({level, level});
        }
        return channels;
    }

private:
    std::string id_;
    std::vector<float> levels_;
};

SampleBuffer videoAt(double seconds) {
    SampleTimingInfo timing{MediaTime::make(1, 30), MediaTime::makeWithSeconds(seconds, 600),
                            MediaTime::invalid()};
    return *SampleBuffer::create(nullptr, 1, {timing});
}

// `frames` frames of interleaved float stereo at `level`.
SampleBuffer audioAt(double seconds, float level, int frames = 480) {
    auto format =
        FormatDescription::makeAudio(AudioStreamBasicDescription::linearPCM(48'000, 2, 32, true, true));
    std::vector<float> samples(static_cast<std::size_t>(frames) * 2, level);
    std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    SampleTimingInfo timing{MediaTime::make(1, 48'000), MediaTime::makeWithSeconds(seconds, 48'000),
                            MediaTime::invalid()};
    return *SampleBuffer::createAudio(format, std::move(bytes), frames, timing);
}

class RecordingSampleSinkTest : public ::testing::Test {
protected:
    LogCapture logs;
    ManualClock clock;
    Clock::Scope clockScope{clock};
    ManualExecutor executor;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<const Bundle> previousBundle =
        Bundle::setMain(Bundle::fromInfo({{"CFBundleIdentifier", std::string(kDevelopmentBundleId)}}));
    std::shared_ptr<RecordingAppender> appender = std::make_shared<RecordingAppender>();
    RecordingSampleSink sink{appender, defaults.get()};
    std::shared_ptr<FakeAssetWriter> writer = std::make_shared<FakeAssetWriter>();
    std::shared_ptr<FragmentRecorder> camera = makeVideo(RecordingType::camera);
    std::shared_ptr<FragmentRecorder> screen = makeVideo(RecordingType::screen);
    std::shared_ptr<AudioFragmentRecorder> mic = makeAudio(RecordingType::microphone);
    std::shared_ptr<AudioFragmentRecorder> system = makeAudio(RecordingType::systemSound);
    std::atomic<int> cameraSignals{0}, micSignals{0}, screenSignals{0}, systemSignals{0}, meterings{0};
    std::shared_ptr<const CaptureConnection> stereoMic =
        std::make_shared<ScriptedConnection>("mic-1", std::vector<float>{-20, -22});

    void SetUp() override {
        RecordingSampleSinkCallbacks callbacks;
        callbacks.firstCameraFrame = [this] {
            ++cameraSignals;
        };
        callbacks.firstMicFrame = [this] {
            ++micSignals;
        };
        callbacks.firstScreenFrame = [this] {
            ++screenSignals;
        };
        callbacks.firstSystemAudioFrame = [this] {
            ++systemSignals;
        };
        callbacks.processMicMetering = [this](const SampleBuffer&) {
            ++meterings;
        };
        sink.setCallbacks(callbacks);
    }
    void TearDown() override {
        sink.publishSnapshot({});
        camera.reset();
        screen.reset();
        mic.reset();
        system.reset();
        executor.runUntilIdle();
        Bundle::setMain(previousBundle);
    }

    RecorderOptions options() {
        RecorderOptions o;
        o.writerFactory = [this](AssetContentType) {
            return writer;
        };
        o.taskExecutor = &executor;
        o.clock = &clock;
        o.workerExecutor = &executor;
        o.writerQueue = &executor;
        o.segmentQueue = &executor;
        o.shared.ioExecutor = &executor;
        o.shared.workerExecutor = &executor;
        o.shared.clock = &clock;
        return o;
    }
    std::shared_ptr<FragmentRecorder> makeVideo(RecordingType type) {
        FragmentRecorder::Parameters p;
        p.type = type;
        return FragmentRecorder::make(p, options());
    }
    std::shared_ptr<AudioFragmentRecorder> makeAudio(RecordingType type) {
        AudioFragmentRecorder::Parameters p;
        p.recordingType = type;
        return AudioFragmentRecorder::make(p, options());
    }

    RecordingSampleSnapshot recording(bool paused = false) {
        RecordingSampleSnapshot s;
        s.isRecording = true;
        s.isPaused = paused;
        if (paused) {
            s.pausedAt = MediaTime::zero(); // before every buffer of these tests
        }
        s.startTime = MediaTime::make(100, 1);
        s.pauseDuration = MediaTime::make(2, 1);
        s.cameraRecorder = camera;
        s.micRecorder = mic;
        s.screenRecorder = screen;
        s.systemAudioRecorder = system;
        return s;
    }
};

TEST_F(RecordingSampleSinkTest, CameraSignalNeedsThreeFramesOverPointFourSecondsAndAGapRestartsTheRun) {
    // No take yet: the run and the signal still work, nothing is appended.
    for (int i = 1; i <= 4; ++i) {
        sink.handleCameraSample(videoAt(i * 0.1));
        EXPECT_EQ(cameraSignals, 0) << "frame " << i;
        clock.advance(100ms);
    }
    sink.handleCameraSample(videoAt(0.5)); // 0.4 s into the run
    EXPECT_EQ(cameraSignals, 1);
    sink.handleCameraSample(videoAt(0.6));
    EXPECT_EQ(cameraSignals, 1) << "raised once per arming";
    EXPECT_EQ(appender->count(), 0u);

    // Re-armed; a gap of more than 1.5 s starts the run again.
    sink.clearFirstFrameSignals();
    clock.advance(1600ms);
    sink.handleCameraSample(videoAt(2.3));
    clock.advance(200ms);
    sink.handleCameraSample(videoAt(2.5));
    clock.advance(100ms);
    sink.handleCameraSample(videoAt(2.6)); // third frame, only 0.3 s into the new run
    EXPECT_EQ(cameraSignals, 1);
    clock.advance(100ms);
    sink.handleCameraSample(videoAt(2.7));
    EXPECT_EQ(cameraSignals, 2);
}

TEST_F(RecordingSampleSinkTest, BuffersReachTheirRecordersOnlyWhileTheTakeRecordsUnpaused) {
    struct Case {
        const char* name;
        RecordingSampleSnapshot snapshot;
        bool appends;
    };
    RecordingSampleSnapshot noRecorders = recording();
    noRecorders.cameraRecorder.reset();
    noRecorders.micRecorder.reset();
    noRecorders.screenRecorder.reset();
    noRecorders.systemAudioRecorder.reset();
    RecordingSampleSnapshot notRecording = recording();
    notRecording.isRecording = false;
    const std::vector<Case> cases{{"recording", recording(), true},
                                  {"paused", recording(true), false},
                                  {"not recording", notRecording, false},
                                  {"no recorders", noRecorders, false}};
    for (const Case& c : cases) {
        appender->clear();
        sink.publishSnapshot(c.snapshot);
        sink.handleCameraSample(videoAt(1.0));
        sink.handleScreenSample(videoAt(1.0), StreamOutputType::screen, nullptr);
        sink.handleMicSample(audioAt(1.0, 0.5f), stereoMic);
        sink.handleScreenSample(audioAt(1.0, 0.5f), StreamOutputType::audio, nullptr);
        const auto appends = appender->appends();
        if (!c.appends) {
            EXPECT_TRUE(appends.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(appends.size(), 4u) << c.name;
        const std::vector<std::pair<const void*, AssetType>> expected{{camera.get(), AssetType::camera},
                                                                      {screen.get(), AssetType::screen},
                                                                      {mic.get(), AssetType::audio},
                                                                      {system.get(), AssetType::systemSound}};
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(appends[i].recorder, expected[i].first) << c.name << " " << i;
            EXPECT_EQ(appends[i].type, expected[i].second) << c.name << " " << i;
            // The sound starts where the screen's track does, at its first picture.
            const bool sound =
                expected[i].second == AssetType::audio || expected[i].second == AssetType::systemSound;
            EXPECT_EQ(appends[i].start, sound ? 1.0 : 100.0);
            EXPECT_EQ(appends[i].pause, 2.0);
        }
    }
}

TEST_F(RecordingSampleSinkTest, ScreenAndSystemSignalsComeWithTheFirstBufferPausedOrNotButNeedARecorder) {
    RecordingSampleSnapshot withoutScreen = recording(true);
    withoutScreen.screenRecorder.reset();
    withoutScreen.systemAudioRecorder.reset();
    sink.publishSnapshot(withoutScreen);
    sink.handleScreenSample(videoAt(1.0), StreamOutputType::screen, nullptr);
    sink.handleScreenSample(audioAt(1.0, 0.5f), StreamOutputType::audio, nullptr);
    EXPECT_EQ(screenSignals + systemSignals, 0);

    sink.publishSnapshot(recording(true));
    sink.handleScreenSample(videoAt(1.1), StreamOutputType::screen, nullptr);
    sink.handleScreenSample(audioAt(1.1, 0.5f), StreamOutputType::audio, nullptr);
    sink.handleScreenSample(videoAt(1.2), StreamOutputType::screen, nullptr);
    EXPECT_EQ(screenSignals, 1);
    EXPECT_EQ(systemSignals, 1);
    EXPECT_EQ(appender->count(), 0u) << "paused";

    sink.clearFirstFrameSignals();
    sink.handleScreenSample(videoAt(1.3), StreamOutputType::screen, nullptr);
    EXPECT_EQ(screenSignals, 2);
}

TEST_F(RecordingSampleSinkTest, ASilentMicrophoneIsGivenUpAfter512BuffersWithoutLosingOne) {
    RecordingSampleSnapshot withoutScreen = recording();
    withoutScreen.screenRecorder.reset();
    withoutScreen.startTime = MediaTime::zero();
    sink.publishSnapshot(withoutScreen);
    for (int i = 0; i < 512; ++i) {
        sink.handleMicSample(audioAt(i * 0.01, 0.0f), stereoMic);
    }
    EXPECT_FALSE(sink.failedToDetectAudio());
    sink.handleMicSample(audioAt(5.12, 0.0f), stereoMic);
    EXPECT_TRUE(sink.failedToDetectAudio());
    sink.handleMicSample(audioAt(5.13, 0.0f), stereoMic);
    // Every buffer of the take, the one at which detection gave up included, reached the recorder and the
    // metering saw every tenth.
    EXPECT_EQ(appender->count(), 514u);
    EXPECT_EQ(meterings, 51);

    // A new take examines again; a sound ends the examination.
    sink.resetForNewTake();
    EXPECT_FALSE(sink.failedToDetectAudio());
    sink.handleMicSample(audioAt(6.0, 0.0f), stereoMic);
    sink.handleMicSample(audioAt(6.01, 0.3f), stereoMic);
    for (int i = 0; i < 600; ++i) {
        sink.handleMicSample(audioAt(6.02 + i * 0.01, 0.0f), stereoMic);
    }
    EXPECT_FALSE(sink.failedToDetectAudio());
}

// Sound joins the take by when it was captured, not by when it arrives: a pause keeps what was captured
// before it began (a busy machine delivers it late) and drops what was captured until it ended.
TEST_F(RecordingSampleSinkTest, APausedTakeMetersNothingAndResumedBuffersCarryTheNewPause) {
    sink.publishSnapshot(recording());
    sink.handleScreenSample(videoAt(49.9), StreamOutputType::screen, nullptr); // the last before the pause
    appender->clear();
    auto paused = recording(true);
    paused.pausedAt = MediaTime::make(50, 1);
    sink.publishSnapshot(paused);
    auto both = [&](double seconds) {
        sink.handleMicSample(audioAt(seconds, 0.5f), stereoMic);
        sink.handleScreenSample(audioAt(seconds, 0.5f), StreamOutputType::audio, nullptr);
    };
    for (int i = 0; i < 30; ++i) {
        both(50 + i * 0.01);
    }
    EXPECT_EQ(meterings, 0);
    EXPECT_EQ(appender->count(), 0u);
    both(49.9); // from before the pause
    ASSERT_EQ(appender->count(), 2u);
    for (const auto& a : appender->appends()) {
        EXPECT_EQ(a.pause, 2.0);
    }
    EXPECT_EQ(meterings, 0);

    // Resumed after 5 s: until 55 s nothing is recorded, after it with the new pause.
    appender->clear();
    auto resumed = recording();
    resumed.pauseDuration = MediaTime::make(7, 1);
    sink.publishSnapshot(resumed);
    sink.handleScreenSample(videoAt(55.0), StreamOutputType::screen, nullptr);
    appender->clear();
    both(54.99);
    EXPECT_EQ(appender->count(), 0u);
    both(55.0);
    ASSERT_EQ(appender->count(), 2u);
    for (const auto& a : appender->appends()) {
        EXPECT_EQ(a.pause, 7.0);
    }
}

// The microphone's buffers are stamped when their sound was captured, on the pictures' clock: each line of
// sound lands where it was heard, however far behind the latest picture it is handed over (a block of two
// seconds, or a buffer a busy machine held back).
TEST_F(RecordingSampleSinkTest, MicrophoneSoundLandsWhereItWasCapturedHoweverLateItArrives) {
    sink.publishSnapshot(recording());
    sink.handleScreenSample(videoAt(10.0), StreamOutputType::screen, nullptr);
    sink.handleCameraSample(videoAt(10.0));
    sink.handleScreenSample(videoAt(12.5), StreamOutputType::screen, nullptr);
    sink.handleCameraSample(videoAt(12.5));
    for (int piece = 0; piece < 6; ++piece) { // a block of 2 s, handed over after it was heard
        sink.handleMicSample(audioAt(10.2 + piece / 3.0, 0.5f, 16'000), stereoMic);
    }
    sink.handleMicSample(audioAt(12.4, 0.5f), stereoMic); // a new line, 0.1 s behind the pictures
    std::vector<Append> sound;
    for (const auto& a : appender->appends()) {
        if (a.type == AssetType::audio) {
            sound.push_back(a);
        }
    }
    ASSERT_EQ(sound.size(), 7u);
    for (const auto& a : sound) {
        EXPECT_DOUBLE_EQ(a.drift, 0.0) << a.pts;
        EXPECT_NEAR(a.takeTime(), a.pts - 10.0 - 2.0, 1e-6);
    }
}

// The take's sound spans its pictures: microphone and system sound handed over before the first screen frame
// wait for it and start where that frame was captured, timed from it, a block reaching over the start or the
// end keeps only its part inside, and once the take has ended nothing captured from then on is recorded, the
// microphone's sound ending with the last picture. The microphone has caught up when its sound reaches that
// end, or once it stopped delivering.
TEST_F(RecordingSampleSinkTest, TheTakesSoundStartsWithItsFirstPictureAndEndsWithItsLast) {
    auto take = recording();
    take.startTime = MediaTime::make(10, 1);
    take.pauseDuration = MediaTime::zero();
    sink.publishSnapshot(take);
    auto sound = [&](AssetType type) {
        std::vector<Append> result;
        for (const auto& a : appender->appends()) {
            if (a.type == type) {
                result.push_back(a);
            }
        }
        return result;
    };
    // Half-second pieces of a block heard from 9.5 s, handed over before the first picture (10.02 s).
    sink.handleMicSample(audioAt(9.5, 0.5f, 24'000), stereoMic);
    sink.handleMicSample(audioAt(10.0, 0.5f, 24'000), stereoMic);
    EXPECT_TRUE(sound(AssetType::audio).empty()) << "the sound waits for the first picture";
    // System sound from 9.99 s and from 10.015 s, 10 ms each.
    sink.handleScreenSample(audioAt(9.99, 0.5f), StreamOutputType::audio, nullptr);
    sink.handleScreenSample(audioAt(10.015, 0.5f), StreamOutputType::audio, nullptr);
    EXPECT_TRUE(sound(AssetType::systemSound).empty()) << "the system sound waits for the first picture";
    for (int frame = 0; frame < 30; ++frame) { // the last one from 10.987 s to 11.020 s
        sink.handleScreenSample(videoAt(10.02 + frame / 30.0), StreamOutputType::screen, nullptr);
    }
    sink.handleCameraSample(videoAt(10.5));
    sink.handleScreenSample(audioAt(10.99, 0.5f), StreamOutputType::audio, nullptr);
    sink.handleMicSample(audioAt(10.5, 0.5f, 24'000), stereoMic);
    EXPECT_TRUE(sink.microphoneCaughtUp(MediaTime::make(11, 1)));

    // Stopped at 11 s: pictures and system sound from then on stay out; the microphone goes on until the last
    // picture ended.
    sink.endTakeAt(MediaTime::make(11, 1));
    sink.handleScreenSample(videoAt(11.02), StreamOutputType::screen, nullptr);
    sink.handleCameraSample(videoAt(11.0));
    sink.handleScreenSample(audioAt(11.0, 0.5f), StreamOutputType::audio, nullptr);
    EXPECT_FALSE(sink.microphoneCaughtUp(MediaTime::make(11, 1)));
    // A microphone that stopped delivering has caught up once its run is over: the three pieces carry it for
    // 1.5 s, and it breaks 1.5 s after that.
    clock.advance(2900ms);
    EXPECT_FALSE(sink.microphoneCaughtUp(MediaTime::make(11, 1)));
    clock.advance(200ms);
    EXPECT_TRUE(sink.microphoneCaughtUp(MediaTime::make(11, 1)));
    sink.handleMicSample(audioAt(11.0, 0.5f, 24'000), stereoMic);
    EXPECT_TRUE(sink.microphoneCaughtUp(MediaTime::make(11, 1)));

    const auto mic = sound(AssetType::audio);
    ASSERT_EQ(mic.size(), 3u);
    const std::vector<std::pair<double, double>> expected{{10.02, 0.48}, {10.5, 0.5}, {11.0, 0.02}};
    for (std::size_t i = 0; i < mic.size(); ++i) {
        EXPECT_NEAR(mic[i].pts, expected[i].first, 1e-6) << i;
        EXPECT_NEAR(mic[i].seconds, expected[i].second, 1e-6) << i;
        EXPECT_NEAR(mic[i].start, 10.02, 1e-9) << i;
    }
    EXPECT_NEAR(mic.back().takeTime() + mic.back().seconds, 1.0, 1e-6) << "as long as the pictures";
    EXPECT_EQ(sound(AssetType::screen).size(), 30u);
    EXPECT_EQ(sound(AssetType::camera).size(), 1u);
    const auto system = sound(AssetType::systemSound);
    ASSERT_EQ(system.size(), 2u);
    const std::vector<std::pair<double, double>> systemExpected{{10.02, 0.005}, {10.99, 0.01}};
    for (std::size_t i = 0; i < system.size(); ++i) {
        EXPECT_NEAR(system[i].pts, systemExpected[i].first, 1e-6) << i;
        EXPECT_NEAR(system[i].seconds, systemExpected[i].second, 1e-6) << i;
        EXPECT_NEAR(system[i].takeTime(), system[i].pts - 10.02, 1e-6)
            << i << ": timed from the first picture";
    }
}

// A stop finishes the screen's recorder while the microphone catches up: a picture from before the end that
// arrives once the recorder takes no more is not recorded, and the sound ends with the last recorded one. The
// stop is woken by the sound that reaches that end, once it is with its recorder, or at once when it is.
TEST_F(RecordingSampleSinkTest, AStopIsWokenWhenTheSoundReachesTheLastPictureTheScreenRecorderTook) {
    auto take = recording();
    take.startTime = MediaTime::make(10, 1);
    take.pauseDuration = MediaTime::zero();
    sink.publishSnapshot(take);
    auto recorded = [&](AssetType type) {
        std::vector<Append> result;
        for (const auto& a : appender->appends()) {
            if (a.type == type) {
                result.push_back(a);
            }
        }
        return result;
    };
    for (int frame = 0; frame < 27; ++frame) { // the last one ends at 10.9 s
        sink.handleScreenSample(videoAt(10.0 + frame / 30.0), StreamOutputType::screen, nullptr);
    }
    sink.handleMicSample(audioAt(10.0, 0.5f, 24'000), stereoMic);

    const MediaTime end = MediaTime::make(11, 1);
    sink.endTakeAt(end);
    sink.closePictures();
    sink.handleScreenSample(videoAt(10.9), StreamOutputType::screen, nullptr);
    EXPECT_EQ(recorded(AssetType::screen).size(), 27u);

    std::vector<std::size_t> wakes; // the microphone's buffers with the recorder at each wake
    const auto waiter = [&] {
        wakes.push_back(recorded(AssetType::audio).size());
    };
    sink.whenMicrophoneCaughtUp(end, waiter);
    sink.handleMicSample(audioAt(10.5, 0.5f, 9'600), stereoMic); // to 10.7 s
    EXPECT_TRUE(wakes.empty());
    sink.handleMicSample(audioAt(10.7, 0.5f, 9'600), stereoMic); // to 10.9 s
    ASSERT_EQ(wakes.size(), 1u);
    EXPECT_EQ(wakes[0], 3u) << "woken once that sound was with the recorder";
    sink.handleMicSample(audioAt(10.9, 0.5f, 9'600), stereoMic);
    EXPECT_EQ(wakes.size(), 1u) << "woken once";
    sink.whenMicrophoneCaughtUp(end, waiter);
    EXPECT_EQ(wakes.size(), 2u) << "caught up already: at once";

    const auto mic = recorded(AssetType::audio);
    ASSERT_EQ(mic.size(), 3u);
    EXPECT_NEAR(mic.back().takeTime() + mic.back().seconds, 0.9, 1e-6) << "as long as the pictures recorded";
}

TEST_F(RecordingSampleSinkTest, SystemSoundDriftIsMeasuredOverOneSecondWindowsAtMostEveryHalfSecond) {
    struct ObservedTimes : SystemAudioTimeObserver {
        std::vector<double> times;
        void updateLastSystemAudioTime(MediaTime time) override { times.push_back(time.seconds()); }
    } engine;
    sink.publishSnapshot(recording());
    auto systemAt = [&](double s) {
        sink.handleScreenSample(audioAt(s, 0.5f), StreamOutputType::audio, &engine);
    };
    auto screenAt = [&](double s) {
        sink.handleScreenSample(videoAt(s), StreamOutputType::screen, nullptr);
    };
    screenAt(50.0);
    systemAt(50.0); // anchors (50, 50), drift 0
    clock.advance(600ms);
    screenAt(50.5);
    systemAt(50.6); // within 1 s of the anchor: (0.6) - (0.5)
    clock.advance(100ms);
    systemAt(50.7); // less than 0.5 s since the last update: keeps the drift
    systemAt(50.7); // not later: appended, but the time does not count
    clock.advance(600ms);
    screenAt(51.0);
    systemAt(51.2); // more than 1 s from the anchor: re-anchored, drift 0
    std::vector<double> drifts;
    for (const auto& a : appender->appends()) {
        if (a.type == AssetType::systemSound) {
            drifts.push_back(a.drift);
        }
    }
    ASSERT_EQ(drifts.size(), 5u);
    EXPECT_DOUBLE_EQ(drifts[0], 0.0);
    EXPECT_NEAR(drifts[1], 0.1, 1e-6);
    EXPECT_NEAR(drifts[2], 0.1, 1e-6);
    EXPECT_NEAR(drifts[3], 0.1, 1e-6);
    EXPECT_DOUBLE_EQ(drifts[4], 0.0);
    EXPECT_EQ(engine.times.size(), 5u);
}

// A microphone that hands over its sound in blocks is as steady as one that delivers every 10 ms: three
// pieces of a block delivered at once carry a run of a second, and the run lasts until the block's sound
// would have played out.
TEST_F(RecordingSampleSinkTest, AMicrophoneDeliveringInBlocksRaisesItsSignalWithTheFirstBlock) {
    sink.publishSnapshot(recording());
    for (int piece = 0; piece < 6; ++piece) {
        sink.handleMicSample(audioAt(10.0 + piece / 3.0, 0.5f, 16'000), stereoMic);
        EXPECT_EQ(micSignals, piece >= 2 ? 1 : 0) << "piece " << piece;
    }
    const double now = HostClock::now().seconds();
    clock.advance(1900ms); // the next block is about due: the run is alive
    const DeliveryRun run = sink.deliveryRun(RecordingStartupSource::mic);
    ASSERT_TRUE(run.lastFrame && run.runStart);
    EXPECT_NEAR(*run.lastFrame - now, 2.0, 1e-6);
    sink.clearFirstFrameSignals();
    sink.handleMicSample(audioAt(12.0, 0.5f, 16'000), stereoMic);
    EXPECT_EQ(sink.deliveryRun(RecordingStartupSource::mic).runStart, run.runStart);
}

// Sound in blocks: the pieces of a block arrive together, each as far behind the screen as it was captured
// before the block was handed over, and a pause falls anywhere inside a block. The recorded sound is one
// unbroken line, also across the pause; a microphone that delivers every 10 ms also stays in step with the
// screen.
TEST_F(RecordingSampleSinkTest, SoundDeliveredInBlocksIsRecordedUnbrokenThroughAPause) {
    struct Case {
        const char* name;
        int blockSteps; // of 10 ms, between deliveries
        int pieces;     // in a block
    };
    for (const Case& c : {Case{"blocks of 2 s in 6 pieces", 200, 6}, Case{"every 10 ms", 1, 1}}) {
        SCOPED_TRACE(c.name);
        sink.resetForNewTake();
        appender->clear();
        auto take = recording();
        take.startTime = MediaTime::make(100, 1);
        take.pauseDuration = MediaTime::zero();
        sink.publishSnapshot(take);
        const int pieceFrames = 480 * c.blockSteps / c.pieces;
        for (int step = 1; step <= 1000; ++step) {
            const double now = 100.0 + step * 0.01;
            if (step == 450) { // paused at 104.5 s for 1.5 s
                take.isPaused = true;
                take.pausedAt = MediaTime::makeWithSeconds(104.5, 600);
                sink.publishSnapshot(take);
            } else if (step == 600) {
                take.isPaused = false;
                take.pausedAt.reset();
                take.pauseDuration = MediaTime::makeWithSeconds(1.5, 600);
                sink.publishSnapshot(take);
            }
            if (step % 3 == 0) {
                sink.handleScreenSample(videoAt(now), StreamOutputType::screen, nullptr);
            }
            if (step % c.blockSteps == 0) {
                const double blockStart = now - c.blockSteps * 0.01;
                for (int piece = 0; piece < c.pieces; ++piece) {
                    sink.handleMicSample(
                        audioAt(blockStart + piece * pieceFrames / 48'000.0, 0.5f, pieceFrames), stereoMic);
                }
            }
            clock.advance(10ms);
        }
        std::vector<Append> sound;
        for (const auto& a : appender->appends()) {
            if (a.type == AssetType::audio) {
                sound.push_back(a);
            }
        }
        ASSERT_GT(sound.size(), 3u);
        for (std::size_t i = 1; i < sound.size(); ++i) {
            ASSERT_NEAR(sound[i].takeTime(), sound[i - 1].takeTime() + sound[i - 1].seconds, 1e-6)
                << "buffer " << i << " of " << sound.size();
        }
        if (c.pieces == 1) {
            for (const auto& a : sound) {
                EXPECT_LT(std::abs(a.drift), 0.02) << a.pts;
            }
        }
    }
}

// A busy machine holds the system sound back for 0.7 s while the screen goes on, then hands over what it
// captured meanwhile all at once: the sound is recorded as one unbroken line, and the sound after it stays in
// step with the screen, whose track starts at its first picture (50 s).
TEST_F(RecordingSampleSinkTest, SystemSoundHeldBackAndDeliveredAtOnceStaysUnbroken) {
    sink.publishSnapshot(recording());
    int captured = 0; // system-sound buffers of 10 ms delivered
    for (int step = 0; step < 300; ++step) {
        if (step % 3 == 0) {
            sink.handleScreenSample(videoAt(50.0 + step * 0.01), StreamOutputType::screen, nullptr);
        }
        if (step < 100 || step >= 170) { // nothing delivered from 51.0 s to 51.7 s
            for (; captured <= step; ++captured) {
                sink.handleScreenSample(audioAt(50.0 + captured * 0.01, 0.5f), StreamOutputType::audio,
                                        nullptr);
            }
        }
        clock.advance(10ms);
    }
    std::vector<Append> sound;
    for (const auto& a : appender->appends()) {
        if (a.type == AssetType::systemSound) {
            sound.push_back(a);
        }
    }
    ASSERT_EQ(sound.size(), 300u);
    for (std::size_t i = 1; i < sound.size(); ++i) {
        ASSERT_NEAR(sound[i].takeTime(), sound[i - 1].takeTime() + sound[i - 1].seconds, 1e-6)
            << "buffer " << i << " at " << sound[i].pts;
    }
    EXPECT_NEAR(sound.back().takeTime(), sound.back().pts - 50.0 - 2.0, 0.02);
}

// A pause cuts its span out of both streams' times alike, so the system sound's drift after a resume is as
// small as before it: a drift window that paired a system time after the pause with a screen time from before
// it would shift the sound by the pause's length. Either stream may come first after the resume, and the
// capture may go on delivering through the pause or fall silent.
TEST_F(RecordingSampleSinkTest, SystemSoundDriftNeverSpansAPause) {
    for (const bool deliverWhilePaused : {true, false}) {
        SCOPED_TRACE(deliverWhilePaused ? "delivering while paused" : "silent while paused");
        sink.resetForNewTake();
        appender->clear();
        double now = 50.0;
        // Both streams at `now` for `seconds`, the system sound every 10 ms ahead of each screen frame.
        auto deliver = [&](double seconds) {
            for (int step = 0; step < static_cast<int>(std::lround(seconds * 100)); ++step) {
                sink.handleScreenSample(audioAt(now, 0.5f), StreamOutputType::audio, nullptr);
                if (step % 3 == 0) {
                    sink.handleScreenSample(videoAt(now), StreamOutputType::screen, nullptr);
                }
                now += 0.01;
                clock.advance(10ms);
            }
        };
        auto take = recording();
        sink.publishSnapshot(take);
        deliver(3.0);
        const std::size_t beforePause = appender->count();
        take.isPaused = true;
        take.pausedAt = MediaTime::makeWithSeconds(now, 600);
        sink.publishSnapshot(take);
        if (deliverWhilePaused) {
            deliver(3.1);
        } else {
            now += 3.1;
            clock.advance(3100ms);
        }
        EXPECT_EQ(appender->count(), beforePause);
        take.isPaused = false;
        take.pausedAt.reset();
        take.pauseDuration = take.pauseDuration + MediaTime::makeWithSeconds(3.1, 600);
        sink.publishSnapshot(take);
        deliver(3.0);

        int resumed = 0;
        for (const auto& a : appender->appends()) {
            if (a.type == AssetType::systemSound) {
                EXPECT_LT(std::abs(a.drift), 0.05) << "system sound at " << a.pts;
                resumed += a.pts > 53.5 ? 1 : 0;
            }
        }
        EXPECT_EQ(resumed, 300);
    }
}

TEST_F(RecordingSampleSinkTest, TheStallSimulationHoldsBackOneStreamAfterEachReset) {
    defaults->set(DebugSim::streamDefaultsKey, std::string("screen"));
    defaults->set(DebugSim::secondsDefaultsKey, 15.0);
    sink.resetForNewTake();
    sink.publishSnapshot(recording());
    sink.handleScreenSample(videoAt(1.0), StreamOutputType::screen, nullptr);
    sink.handleCameraSample(videoAt(1.0));
    clock.advance(14s);
    sink.handleScreenSample(videoAt(15.0), StreamOutputType::screen, nullptr);
    EXPECT_EQ(screenSignals, 0);
    clock.advance(1s);
    sink.handleScreenSample(videoAt(16.0), StreamOutputType::screen, nullptr);
    EXPECT_EQ(screenSignals, 1);
    const auto appends = appender->appends();
    ASSERT_EQ(appends.size(), 2u);
    EXPECT_EQ(appends[0].type, AssetType::camera);
    EXPECT_EQ(appends[1].type, AssetType::screen);
    EXPECT_EQ(appends[1].pts, 16.0);
}

TEST_F(RecordingSampleSinkTest, AMonoWiredMicrophoneIsDetectedOncePerDevice) {
    auto monoWired = std::make_shared<ScriptedConnection>("usb-mic", std::vector<float>{-60, -12});
    auto stereo = std::make_shared<ScriptedConnection>("stereo-mic", std::vector<float>{-15, -14});
    auto oneChannel = std::make_shared<ScriptedConnection>("mono-mic", std::vector<float>{-15});
    auto noDevice = std::make_shared<ScriptedConnection>("", std::vector<float>{-60, -12});
    AudioChannelPreference::setMode(AudioChannelMode::stereo, "forced-mic", *defaults);
    auto forced = std::make_shared<ScriptedConnection>("forced-mic", std::vector<float>{-60, -12});
    for (const auto& connection : {monoWired, stereo, oneChannel, noDevice, forced}) {
        sink.handleMicSample(audioAt(1.0, 0.5f), connection);
    }
    EXPECT_EQ(AudioChannelPreference::detected("usb-mic", *defaults), AudioChannelDetection::mono);
    EXPECT_EQ(AudioChannelPreference::liveChannel("usb-mic", *defaults), 1);
    EXPECT_EQ(AudioChannelPreference::detected("stereo-mic", *defaults), AudioChannelDetection::stereo);
    EXPECT_EQ(AudioChannelPreference::detected("mono-mic", *defaults), AudioChannelDetection::mono);
    EXPECT_EQ(AudioChannelPreference::liveChannel("mono-mic", *defaults), std::nullopt);
    EXPECT_EQ(AudioChannelPreference::detected("forced-mic", *defaults), AudioChannelDetection::unknown);

    // Once decided, the device is not probed again, whatever it shows later.
    auto nowStereo = std::make_shared<ScriptedConnection>("usb-mic", std::vector<float>{-12, -12});
    sink.handleMicSample(audioAt(1.1, 0.5f), nowStereo);
    EXPECT_EQ(AudioChannelPreference::detected("usb-mic", *defaults), AudioChannelDetection::mono);
}

TEST_F(RecordingSampleSinkTest, FourSourcesAndAPublisherRunConcurrently) {
    constexpr int kBuffers = 2000;
    std::atomic<bool> stop{false};
    std::thread publisher([&] {
        bool paused = false;
        while (!stop.load()) {
            sink.publishSnapshot(recording(paused));
            paused = !paused;
            sink.clearFirstFrameSignals();
        }
    });
    std::vector<std::thread> sources;
    sources.emplace_back([&] {
        for (int i = 0; i < kBuffers; ++i)
            sink.handleCameraSample(videoAt(i / 30.0));
    });
    sources.emplace_back([&] {
        for (int i = 0; i < kBuffers; ++i)
            sink.handleMicSample(audioAt(i / 100.0, 0.5f), stereoMic);
    });
    sources.emplace_back([&] {
        for (int i = 0; i < kBuffers; ++i)
            sink.handleScreenSample(videoAt(i / 30.0), StreamOutputType::screen, nullptr);
    });
    sources.emplace_back([&] {
        for (int i = 0; i < kBuffers; ++i)
            sink.handleScreenSample(audioAt(i / 100.0, 0.5f), StreamOutputType::audio, nullptr);
    });
    for (auto& t : sources) {
        t.join();
    }
    stop.store(true);
    publisher.join();
    // Once the take is published and stays, every source's next buffer gets through. The microphone may
    // first hand over sound it held back while the racing snapshots left it waiting for a picture.
    const std::size_t before = appender->count();
    sink.publishSnapshot(recording());
    sink.handleCameraSample(videoAt(100));
    sink.handleScreenSample(videoAt(100), StreamOutputType::screen, nullptr);
    sink.handleMicSample(audioAt(100, 0.5f), stereoMic);
    sink.handleScreenSample(audioAt(100, 0.5f), StreamOutputType::audio, nullptr);
    {
        const auto all = appender->appends();
        std::map<const void*, int> atTheEnd;
        for (std::size_t i = before; i < all.size(); ++i) {
            if (all[i].pts == 100.0) {
                ++atTheEnd[all[i].recorder];
            } else {
                EXPECT_EQ(all[i].recorder, mic.get()) << "only held-back sound comes before the last buffers";
                EXPECT_LT(all[i].pts, 100.0);
            }
        }
        const std::map<const void*, int> eachOnce = {
            {camera.get(), 1}, {screen.get(), 1}, {mic.get(), 1}, {system.get(), 1}};
        EXPECT_EQ(atTheEnd, eachOnce);
    }
    // No torn snapshot: every append names a recorder of the take with the take's timing, the sound's
    // starting at the take's first picture.
    const auto appends = appender->appends();
    std::optional<double> soundStart;
    for (const auto& a : appends) {
        EXPECT_TRUE(a.recorder == camera.get() || a.recorder == mic.get() || a.recorder == screen.get() ||
                    a.recorder == system.get());
        if (a.recorder != mic.get() && a.recorder != system.get()) {
            EXPECT_EQ(a.start, 100.0);
        } else {
            EXPECT_EQ(a.start, soundStart.value_or(a.start));
            soundStart = a.start;
        }
    }
}

} // namespace
} // namespace qv
