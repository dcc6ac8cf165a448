/*
 * Drives the audio recorder with hand-built sample buffers against a fake asset writer, with a
 * manual clock and executor in place of real time and threads. The fixture puts the recorder's
 * queues on one executor, so a test starts the recorder, appends buffers, moves the clock and then
 * looks at what came out. Results are read from the samples the fake writer received, the captured
 * log, the error callback, the posted notifications and the package folder. The fake writer has to
 * be configured or replaced before the recorder that should use it is made.
 */
#include "RecordingTestSupport.h"

#include "core/recording/AudioFragmentRecorder.h"
#include "platform/base/NotificationCenter.h"
#include "support/doubles/FakeAssetWriter.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qv::recording_test {
namespace {

using namespace std::chrono_literals;

// An interleaved float buffer of `frames` frames whose channel c holds c + 1 + frame / 1000.
SampleBuffer floatStereo(double seconds, int frames = 480, std::size_t byteCount = 0) {
    auto format =
        FormatDescription::makeAudio(AudioStreamBasicDescription::linearPCM(48'000, 2, 32, true, true));
    std::vector<float> samples;
    for (int i = 0; i < frames; ++i) {
        samples.push_back(1.0f + i / 1000.0f);
        samples.push_back(2.0f + i / 1000.0f);
    }
    std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    // The frame count stays as given while the bytes are cut: four stereo float frames need 4 * 2
    // * 4 = 32 bytes, so floatStereo(1.0, 4, 12) claims more frames than it carries.
    if (byteCount != 0) {
        bytes.resize(byteCount);
    }
    // The duration is that of one frame, 1/48000 s, not of the whole buffer.
    SampleTimingInfo timing{MediaTime::make(1, 48'000), MediaTime::makeWithSeconds(seconds, 48'000),
                            MediaTime::invalid()};
    auto buffer = SampleBuffer::createAudio(format, std::move(bytes), frames, timing);
    if (!buffer) {
        // createAudio refuses bytes that do not fit: build the short buffer around a block payload instead.
        auto payload = std::make_shared<BlockBufferPayload>(std::vector<std::uint8_t>(byteCount));
        // The payload is byteCount zero bytes, yet the full frame count is still claimed, which is
        // the mismatch the caller asked for.
        return *SampleBuffer::create(payload, frames, {timing});
    }
    return *buffer;
}

// Holds both arguments of one onError call, so the number of entries is the number of reports.
struct ReportedError {
    Error error;
    std::optional<std::string> title;
};

// Builds recorders on fakes and collects what they report. Options are read when make() runs, so a
// test changes the writer or the segment queue before calling make() or start().
class AudioFragmentRecorderTest : public RecordingWorld {
protected:
    // The factory hands out whatever this holds when it is called. A test that makes a second
    // recorder assigns a new fake first, or both recorders would share inputs and samples.
    std::shared_ptr<FakeAssetWriter> writer = std::make_shared<FakeAssetWriter>();
    std::vector<ReportedError> errors;
    std::vector<bool> invalidPosts;
    // Declared after invalidPosts, so it is destroyed before the vector its callback writes to.
    ObserverToken observer = NotificationCenter::defaultCenter().addObserver(
        std::string(kRecordingMicSendingInvalidData),
        [this](const Notification& n) { invalidPosts.push_back(n.userInfo.at("invalid").get<bool>()); });
    FreeSpaceCache cache;
    std::shared_ptr<AudioFragmentRecorder> recorder;
    Executor* segmentQueue = &executor; // a test may hold the segment queue apart

    // Its workers and timers end on the manual executor: release it while the executor still runs.
    void TearDown() override {
        recorder.reset();
        settle();
        RecordingWorld::TearDown();
    }

    // Overwrites the output directory, project state and error callback of the parameters passed
    // in; the other fields reach the recorder as the test set them. The executor is drained before
    // returning, so work queued on it during construction has run.
    std::shared_ptr<AudioFragmentRecorder> make(AudioFragmentRecorder::Parameters p) {
        p.outputDirectory = packageFolder();
        p.projectState = project;
        p.onError = [this](Error error, std::optional<std::string> title) -> Task<void> {
            errors.push_back({std::move(error), std::move(title)});
            co_return;
        };
        RecorderOptions o;
        o.writerFactory = [this](AssetContentType) {
            return writer;
        };
        o.taskExecutor = &executor;
        o.clock = &clock;
        o.workerExecutor = &executor;
        o.writerQueue = &executor;
        o.segmentQueue = segmentQueue;
        o.shared.ioExecutor = &executor;
        o.shared.workerExecutor = &executor;
        o.shared.clock = &clock;
        o.shared.freeSpaceCache = &cache;
        // A fixed capacity keeps the results independent of the disk of the machine that runs the
        // tests.
        o.shared.capacity = [] {
            return std::optional<std::int64_t>(10'000'000'000);
        };
        o.sqliteService = queue;
        auto made = AudioFragmentRecorder::make(std::move(p), std::move(o));
        executor.runUntilIdle();
        return made;
    }
    // Makes the recorder, starts the writer and opens the session, in that order. The silence
    // time-out is measured from this point on the manual clock.
    void start(AudioFragmentRecorder::Parameters p = {}) {
        recorder = make(std::move(p));
        run(recorder->startWriting());
        // The session opens at 9 s, earlier than the 9.95 s that append() uses as its default
        // start time, so the two values cannot be mistaken for each other in a result.
        recorder->startSession(MediaTime::make(9, 1));
        executor.runUntilIdle();
    }
    // The recorder subtracts startTime from the buffer's own time, so floatStereo(10.0) with the
    // default arrives at 10.0 - 9.95 = 0.05 s. Draining the executor here lets a test check the
    // writer right after the call.
    void append(const SampleBuffer& buffer, double startTime = 9.95) {
        recorder->append(buffer, MediaTime::makeWithSeconds(startTime, 48'000), MediaTime::zero(),
                         AssetType::audio, MediaTime::zero());
        executor.runUntilIdle();
    }
    // Needs a recorder made on the current writer, because it reads the writer's first input. It
    // throws if that input holds settings other than audio ones.
    const AudioOutputSettings& settings() {
        return std::get<AudioOutputSettings>(writer->inputs().front()->outputSettings());
    }
};

TEST_F(AudioFragmentRecorderTest, RatesBecomeAacRatesAndChannelsChooseTheLayoutAndBitrate) {
    struct Case {
        double rate;
        double expected;
    };
    // 46,050 lies 1,950 from both 44,100 and 48,000, and the lower rate is expected. Rates below
    // the range rise to 22,050, and 96,000 comes down to 48,000.
    for (const Case c : std::vector<Case>{{44'100, 44'100},
                                          {48'000, 48'000},
                                          {96'000, 48'000},
                                          {16'000, 22'050},
                                          {8'000, 22'050},
                                          {28'000, 24'000},
                                          {46'050, 44'100}}) {
        EXPECT_EQ(AudioFragmentRecorder::aacCompatibleSampleRate(c.rate), c.expected) << c.rate;
    }
    AudioFragmentRecorder::Parameters p;
    p.sampleRate = 96'000;
    p.channels = 6;
    recorder = make(p);
    EXPECT_TRUE(
        logs.contains("[AudioFragmentRecorder] Device sample rate 96000Hz is not supported by AAC encoder. "
                      "Resampling to 48000Hz. AVFoundation will handle resampling automatically."));
    EXPECT_TRUE(logs.contains("[AudioFragmentRecorder] Multi-channel audio (6 channels) will be downmixed to "
                              "stereo for AAC encoding"));
    EXPECT_TRUE(
        logs.contains("[AudioFragmentRecorder] Initializing AAC encoder: 48000Hz, 2 channels, VBR 128kbps"));
    // Six source channels end as two, and the bitrate follows the encoded count: 128,000 for
    // stereo here, 64,000 for mono below.
    EXPECT_EQ(settings().numberOfChannels, 2);
    EXPECT_EQ(settings().encoderBitRate, 128'000);
    EXPECT_EQ(settings().channelLayout.channelLayoutTag, kAudioChannelLayoutTagStereo);

    // settings() reads the first input of the writer, so reusing the old fake would return the
    // settings of the six-channel recorder.
    writer = std::make_shared<FakeAssetWriter>();
    p.sampleRate = 0; // out of range: clamped, never fatal
    p.channels = 1;
    p.monoSourceChannel = 1;
    recorder = make(p);
    // Zero is not handled as a merely low rate: 8,000 gives 22,050 above, while 0 gives 44,100.
    EXPECT_EQ(recorder->sampleRate(), 44'100);
    EXPECT_EQ(recorder->monoSourceChannel(), 1);
    EXPECT_EQ(settings().encoderBitRate, 64'000);
    EXPECT_EQ(settings().channelLayout.channelLayoutTag, kAudioChannelLayoutTagMono);

    // p still carries monoSourceChannel = 1 from the previous case, so the empty result below
    // comes from the channel count alone.
    p.sampleRate = 48'000;
    p.channels = 2; // a mono source channel with two channels is dropped
    writer = std::make_shared<FakeAssetWriter>();
    EXPECT_EQ(make(p)->monoSourceChannel(), std::nullopt);
}

// Audio is kept whatever its rebased time is: negative and repeated times both reach the writer.
// This differs from FragmentRecorder, whose tests expect stale and repeated frames to be dropped.
TEST_F(AudioFragmentRecorderTest, BuffersAreRebasedButNeverDroppedForTheirTime) {
    RemoteCaptures captures;
    start();
    append(floatStereo(10.0)); // 0.05 s
    append(floatStereo(9.0));  // before the clock's start: still encoded
    append(floatStereo(9.0));  // not later than the previous one: still encoded
    std::vector<double> times;
    for (const auto& sample : writer->appendedSamples()) {
        times.push_back(sample.presentationTimeStamp().seconds());
    }
    // 10.0 - 9.95 gives 0.05 and 9.0 - 9.95 gives -0.95. These are 2,400 and -45,600 ticks of
    // 1/48000 s, so the doubles can be compared without a tolerance.
    EXPECT_EQ(times, (std::vector<double>{0.05, -0.95, -0.95}));
    EXPECT_TRUE(logs.contains("[AudioFragmentRecorder] first audio frame start offset 0.05s"));
    // The start offset of 0.05 s is written to the log but sends no remote message.
    EXPECT_TRUE(captures.messages().empty());
    EXPECT_TRUE(project->timestamp(AssetType::audio).has_value());
}

// Two separate five-second rules meet here: the interval between back-pressure log lines, and the
// time-out for a session in which no buffer reaches the encoder. Buffers dropped for back pressure
// do not count as received audio.
TEST_F(AudioFragmentRecorderTest, BackPressureLogsAtMostEveryFiveSecondsAndSilenceTimesOut) {
    start();
    writer->setReadyForMoreMediaData(false);
    append(floatStereo(10.0));
    append(floatStereo(10.01));
    clock.advance(4s, executor);
    append(floatStereo(10.02));
    // The first drop is logged at once. The second and third fall within 5 s of it and only raise
    // the total.
    EXPECT_EQ(logs.count("[AudioFragmentRecorder] Encoder backpressure - dropped 1 audio frames total"), 1u);
    EXPECT_TRUE(errors.empty());
    // Completes 4 + 1 = 5 s, so the fourth drop may log again. Its total of 4 includes the two
    // drops that were not logged.
    clock.advance(1s, executor);
    append(floatStereo(10.03));
    EXPECT_TRUE(logs.contains("[AudioFragmentRecorder] Encoder backpressure - dropped 4 audio frames total"))
        << logs.dump();
    settle();
    ASSERT_EQ(errors.size(), 1u) << "5 s after the session opened without a buffer reaching the encoder";
    EXPECT_TRUE(errors[0].error.is("AudioFragmentRecorder", 4));
    EXPECT_EQ(errors[0].error.description(), "No audio data received. Please check your microphone.");
    EXPECT_TRUE(logs.contains("[AudioFragmentRecorder] No audio frames received within 5 seconds"));
}

// The buffer arrives at 4 s, within the limit, and the 10 s of silence after it raise no error.
// The time-out therefore covers the start of a session and not later gaps.
TEST_F(AudioFragmentRecorderTest, AGoodBufferDisarmsTheTimeOut) {
    start();
    clock.advance(4s, executor);
    append(floatStereo(10.0));
    clock.advance(10s, executor);
    settle();
    EXPECT_TRUE(errors.empty());
}

// The warning depends on how long an unbroken run of invalid buffers lasts: 1.4 s is too short and
// 1.5 s is enough. A good buffer ends the run, and it posts a withdrawal only when a warning had
// been posted.
TEST_F(AudioFragmentRecorderTest, SustainedInvalidMicrophoneDataWarnsOnceAndRecoveryWithdrawsIt) {
    start();
    const auto invalid = floatStereo(10.0).withFlags(true, false);
    append(invalid);
    clock.advance(1400ms, executor);
    append(invalid);
    append(floatStereo(10.1));
    EXPECT_TRUE(invalidPosts.empty()) << "1.4 s of invalid data is no warning";

    // A new run starts here because the good buffer above ended the first one; the earlier 1.4 s
    // does not count towards it.
    append(invalid);
    clock.advance(1500ms, executor);
    append(invalid);
    append(invalid);
    // The buffer at 1.5 s posts the warning and the one right after it adds no second post. The
    // log says 4 buffers, two from each run, so the count is a running total that a good buffer
    // does not reset.
    EXPECT_EQ(invalidPosts, (std::vector<bool>{true}));
    EXPECT_TRUE(
        logs.contains("[AudioFragmentRecorder] Microphone delivering sustained invalid data (4 buffers) "
                      "\u2014 warning user"));
    append(floatStereo(10.2));
    EXPECT_EQ(invalidPosts, (std::vector<bool>{true, false}));
}

// The two invalid buffers are 2 s apart, longer than the 1.5 s that makes the microphone warn, so
// the missing post is due to the recording type. The count is still logged.
TEST_F(AudioFragmentRecorderTest, TheSystemSoundCountsInvalidBuffersButNeverWarns) {
    AudioFragmentRecorder::Parameters p;
    p.recordingType = RecordingType::systemSound;
    start(p);
    const auto invalid = floatStereo(10.0).withFlags(false, true);
    append(invalid);
    clock.advance(2s, executor);
    append(invalid);
    EXPECT_TRUE(invalidPosts.empty());
    EXPECT_TRUE(logs.contains("[AudioFragmentRecorder] Invalid or not-ready sample buffers: 1 total"));
}

TEST_F(AudioFragmentRecorderTest, TheMonoReductionKeepsTheLiveChannelAndNeverReadsPastTheData) {
    // Channel 1 holds 2 + frame / 1000, so four frames reduce to 2.0, 2.001, 2.002 and 2.003, one
    // float per frame. The time stamp must come through unchanged at 48,000 / 48,000 = 1 s.
    auto mono = AudioFragmentRecorder::monoSampleBuffer(floatStereo(1.0, 4), 1);
    ASSERT_TRUE(mono.has_value());
    ASSERT_EQ(mono->dataBuffer().size(), 4 * sizeof(float));
    std::vector<float> values(4);
    std::memcpy(values.data(), mono->dataBuffer().data(), mono->dataBuffer().size());
    EXPECT_EQ(values, (std::vector<float>{2.0f, 2.001f, 2.002f, 2.003f}));
    EXPECT_EQ(mono->formatDescription()->audioStreamBasicDescription()->channelsPerFrame, 1u);
    EXPECT_EQ(mono->presentationTimeStamp(), MediaTime::make(48'000, 48'000));

    // Channels count from zero, so index 2 is outside a stereo buffer and gives no result.
    EXPECT_FALSE(AudioFragmentRecorder::monoSampleBuffer(floatStereo(1.0, 4), 2).has_value());
    EXPECT_FALSE(AudioFragmentRecorder::monoSampleBuffer(floatStereo(1.0, 4, 12), 0).has_value())
        << "data shorter than its frame count";
    // Four frames of two 16-bit samples fill the 16 bytes exactly, so the size is right and only
    // the sample format stands in the way of the reduction.
    auto int16 = SampleBuffer::createAudio(
        FormatDescription::makeAudio(AudioStreamBasicDescription::linearPCM(48'000, 2, 16, false, true)),
        std::vector<std::uint8_t>(16), 4,
        SampleTimingInfo{MediaTime::make(1, 48'000), MediaTime::zero(), MediaTime::invalid()});
    ASSERT_TRUE(int16.has_value());
    EXPECT_FALSE(AudioFragmentRecorder::monoSampleBuffer(*int16, 0).has_value());

    AudioFragmentRecorder::Parameters p;
    p.channels = 1;
    p.monoSourceChannel = 1;
    start(p);
    append(floatStereo(10.0, 4));
    // Its time stamp is zero, so it is rebased to -9.95 s, and it is still appended like other
    // early audio.
    append(*int16);
    const auto appended = writer->appendedSamples();
    ASSERT_EQ(appended.size(), 2u);
    EXPECT_EQ(appended[0].formatDescription()->audioStreamBasicDescription()->channelsPerFrame, 1u);
    EXPECT_EQ(appended[1].formatDescription()->audioStreamBasicDescription()->channelsPerFrame, 2u)
        << "a layout the reduction does not take is appended unchanged";
}

// One buffer is encoded and one is dropped before the finish, so the summary has something to
// count. The last segment arrives only while the writer is finishing and must still reach the disk
// and the database.
TEST_F(AudioFragmentRecorderTest, FinishingWritesTheLastSegmentsAndSummarisesTheDrops) {
    start();
    append(floatStereo(10.0));
    writer->setReadyForMoreMediaData(false);
    append(floatStereo(10.01));
    writer->setReadyForMoreMediaData(true);
    writer->deliverSegment(toBytes("INIT"), AssetSegmentType::initialization, std::nullopt);
    AssetSegmentReport last;
    // The report gives a duration of 1/2 s starting at zero.
    last.trackReports.push_back({MediaType::audio, MediaTime::make(1, 2), MediaTime::zero()});
    writer->queueSegmentOnFinish({Bytes(200, 7), AssetSegmentType::separable, last});
    run(recorder->finishAssetWriter("stop"));
    EXPECT_TRUE(std::filesystem::exists(packageFolder() / "audio-1.m4a")) << "the last segment is never lost";
    // The length comes from the encoded buffer at 0.05 s; the one dropped at 0.06 s does not
    // extend it.
    EXPECT_TRUE(
        logs.contains("[AudioFragmentRecorder] Very short recording (0.05s) - may produce invalid segment"));
    EXPECT_TRUE(logs.contains(
        "[AudioFragmentRecorder] Recording finished - backpressure drops: 1, invalid buffers: 0"));
    EXPECT_TRUE(
        logs.contains(LogLevel::info, "AudioFragmentRecorder", "[AudioFragmentRecorder] Finished writing"));
    // A second finish returns normally and only logs its cause. The single row checked below shows
    // that it stores nothing again.
    run(recorder->finishAssetWriter("restart"));
    EXPECT_TRUE(logs.contains("[AudioFragmentRecorder] Duplicate finishAssetWriter(cause=restart) ignored"));
    settle();
    EXPECT_EQ(rows("audio").size(), 1u);
}

TEST_F(AudioFragmentRecorderTest, AFinishWaitingOnTheSegmentQueueEndsQuietlyWhenTheRecorderIsReleased) {
    // This queue runs only when the test tells it to, which holds the finish at a known point. It
    // is destroyed when the test body ends, before TearDown(), so the recorder that uses it has to
    // be released inside the body.
    ManualExecutor segments;
    segmentQueue = &segments;
    start();
    append(floatStereo(10.0));
    auto finishing = spawn(executor, recorder->finishAssetWriter("stop"));
    executor.runUntilIdle();
    ASSERT_FALSE(finishing.isDone()) << "the finish waits for the segment queue first";
    recorder.reset(); // its last owner lets go meanwhile
    // Lets the waiting finish continue after the fixture has given up its recorder. It has to
    // complete without an exception and without calling the writer's finish.
    segments.runUntilIdle();
    settle();
    ASSERT_TRUE(finishing.isDone());
    EXPECT_NO_THROW(finishing.get());
    EXPECT_EQ(writer->finishWritingCalls(), 0);
}

} // namespace
} // namespace qv::recording_test
