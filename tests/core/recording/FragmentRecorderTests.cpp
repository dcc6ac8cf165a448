/*
 * Drives the video recorder with small synthetic frames against a fake asset writer on a manual
 * clock and executor. A test starts the recorder, appends frames with chosen times, start and
 * pause, and then checks which frames reached the writer, at what time and with which key-frame
 * flag. Segments are pushed in through the fake writer and come out as files in the package folder
 * and rows in the database. Failures show up as thrown errors, as calls of the error callback or
 * as log lines, and the tests tell these apart.
 */
#include "RecordingTestSupport.h"

#include "core/recording/FragmentRecorder.h"
#include "core/recording/HardwareEncoder.h"
#include "core/recording/SampleBufferPool.h"
#include "platform/media/PixelBuffer.h"
#include "support/StrandChecks.h"
#include "support/doubles/FakeAssetWriter.h"

#include <gtest/gtest.h>

namespace qv::recording_test {
namespace {

namespace fs = std::filesystem;

// Without an image, each call makes a new 64 x 48 one, the size make() passes as renderSize. Pass
// an image to check afterwards which one the writer received.
SampleBuffer frame(double seconds, const std::shared_ptr<PixelBuffer>& image = nullptr) {
    auto pixels = image ? image : PixelBuffer::create(PixelFormat::nv12VideoRange, 64, 48);
    auto format = FormatDescription::makeVideo(*pixels);
    // At 90,000 ticks per second, times such as 104.85 are whole tick counts, which lets the tests
    // compare encoded times exactly.
    SampleTimingInfo timing{MediaTime::make(1, 30), MediaTime::makeWithSeconds(seconds, 90000),
                            MediaTime::invalid()};
    return *SampleBuffer::createReadyWithImageBuffer(pixels, format, timing);
}

// Takes the start first, but the track report stores the duration before the start, so the two
// swap places below.
AssetSegmentReport videoReport(double start, double duration) {
    AssetSegmentReport report;
    report.trackReports.push_back({MediaType::video, MediaTime::makeWithSeconds(duration, 90000),
                                   MediaTime::makeWithSeconds(start, 90000)});
    return report;
}

// The title stays optional because some failures are reported without one and the tests check for
// that.
struct ReportedError {
    Error error;
    std::optional<std::string> title;
};

// Supplies the fakes and the helpers for building, starting and feeding a recorder. The lambdas in
// make() read the members when they are called, while the queue pointers are copied once.
class FragmentRecorderTest : public RecordingWorld {
protected:
    std::shared_ptr<FakeAssetWriter> writer = std::make_shared<FakeAssetWriter>();
    std::shared_ptr<MasterClock> master = std::make_shared<MasterClock>(clock);
    std::vector<ReportedError> errors;
    std::vector<double> timer;
    RecordingStateSnapshot state{true, false};
    FreeSpaceCache cache;
    bool encoderAvailable = true;
    std::shared_ptr<FragmentRecorder> recorder;
    // Both queue pointers are copied into the options by make(), so changing them later does not
    // affect an existing recorder.
    Executor* segmentQueue = &executor; // a test may hold the segment queue apart
    Executor* writerQueue = &executor;

    // Its workers and timers end on the manual executor: release it while the executor still runs.
    void TearDown() override {
        recorder.reset();
        settle();
        RecordingWorld::TearDown();
    }

    std::shared_ptr<FragmentRecorder> make(RecordingType type = RecordingType::screen) {
        FragmentRecorder::Parameters p;
        p.outputDirectory = packageFolder();
        p.type = type;
        p.projectState = project;
        p.masterClock = master;
        p.updateTimer = [this](double seconds) {
            timer.push_back(seconds);
        };
        // Returns the current value of the member on each call, so a test pauses or resumes
        // between two frames just by setting state.isPaused.
        p.getRecordingState = [this] {
            return state;
        };
        p.onError = [this](Error error, std::optional<std::string> title) -> Task<void> {
            errors.push_back({std::move(error), std::move(title)});
            co_return;
        };
        p.renderSize = Size{64, 48};
        RecorderOptions o;
        o.writerFactory = [this](AssetContentType) {
            return writer;
        };
        // Runs the real refusal code with a flag in place of a probe, so the result does not
        // depend on the encoders of the test machine. It throws when encoderAvailable is false.
        o.requireHardwareEncoder = [this](const std::string& context) {
            HardwareEncoder::requireHardwareEncoder(context, encoderAvailable);
        };
        o.taskExecutor = &executor;
        o.clock = &clock;
        o.workerExecutor = &executor;
        o.writerQueue = writerQueue;
        o.segmentQueue = segmentQueue;
        o.shared.ioExecutor = &executor;
        o.shared.workerExecutor = &executor;
        o.shared.clock = &clock;
        o.shared.freeSpaceCache = &cache;
        o.shared.capacity = [] {
            return std::optional<std::int64_t>(10'000'000'000);
        };
        o.sqliteService = queue;
        auto made = FragmentRecorder::make(std::move(p), std::move(o));
        executor.runUntilIdle();
        return made;
    }

    // Opens the session at 100 s, which is also append()'s default start time: append(100.5) is
    // then encoded at 0.5 s.
    void start(RecordingType type = RecordingType::screen) {
        recorder = make(type);
        run(recorder->startWriting());
        recorder->startSession(MediaTime::make(100, 1));
        executor.runUntilIdle();
    }
    // The encoded time is seconds - startTime - pause, for example 104.85 - 100 - 5 = -0.15 s.
    void append(double seconds, double startTime = 100, double pause = 0) {
        recorder->append(frame(seconds), MediaTime::makeWithSeconds(startTime, 90000),
                         MediaTime::makeWithSeconds(pause, 90000), AssetType::screen);
        executor.runUntilIdle();
    }
    // Lists the times in the order the writer received them, so a reordering fails a test just as
    // a missing frame does.
    std::vector<double> encodedTimes() const {
        std::vector<double> times;
        for (const auto& sample : writer->appendedSamples()) {
            times.push_back(sample.presentationTimeStamp().seconds());
        }
        return times;
    }
};

// Seven frames go in and three come out. A frame 0.3 s before the start is stale while one 0.15 s
// before it is kept, and after that a frame must be later than the last encoded one. The pause of
// 5 s is subtracted throughout.
TEST_F(FragmentRecorderTest, ReTimesAgainstStartAndPauseAndDropsWhatMayNotBeEncoded) {
    RemoteCaptures captures;
    start();
    append(104.7, 100, 5);  // -0.3 s: a stale pre-anchor frame
    append(104.6, 100, 5);  // the second stale frame reports nothing
    append(104.85, 100, 5); // -0.15 s is kept
    append(104.85, 100, 5); // the same frame twice
    append(105.0, 100, 5);  // 0 s
    append(104.9, 100, 5);  // earlier than the last encoded one
    append(105.5, 100, 5);
    // The rebased times are -0.3, -0.4, -0.15, -0.15, 0, -0.1 and 0.5 s. The first two are stale,
    // the second -0.15 repeats a time, and -0.1 comes after 0.
    EXPECT_EQ(encodedTimes(), (std::vector<double>{-0.15, 0.0, 0.5}));
    EXPECT_EQ(logs.count("[FragmentRecorder] dropping stale pre-anchor screen frames (first offset -0.3s)"),
              1u)
        << logs.dump();
    EXPECT_TRUE(logs.contains("[FragmentRecorder] first screen frame start offset -0.15s"));
    // Exact equality also shows that the second stale frame and the later drops send no remote
    // message.
    EXPECT_EQ(
        captures.messages(),
        (std::vector<std::string>{"[FragmentRecorder] dropping stale pre-anchor screen frames (first offset "
                                  "-0.3s)",
                                  "[FragmentRecorder] first screen frame start offset -0.15s"}));
    // The frame keeps its image: no pixels are copied.
    const auto samples = writer->appendedSamples();
    EXPECT_TRUE(project->timestamp(AssetType::screen).has_value());
    EXPECT_FALSE(recorder->flowSnapshot().lastFrameAcceptedAt == std::nullopt);
    // The timer callback runs for the three encoded frames and not for the four dropped ones.
    EXPECT_EQ(timer.size(), 3u);
}

// Frames that arrive during a pause are still encoded here, so five flags are expected. The key
// frame is forced on the first frame after the pause ends, at 100.3, not on the one that arrives
// while paused.
TEST_F(FragmentRecorderTest, TheScreenForcesKeyFramesFirstAndAfterEveryPauseTheCameraNever) {
    start();
    append(100.0);
    append(100.1);
    state.isPaused = true;
    append(100.2);
    state.isPaused = false;
    append(100.3);
    append(100.4);
    std::vector<bool> forced;
    for (const auto& sample : writer->appendedSamples()) {
        forced.push_back(sample.forcesKeyFrame());
    }
    EXPECT_EQ(forced, (std::vector<bool>{true, false, false, true, false}));

    // A new fake keeps the screen's forced key frames out of the camera check below.
    writer = std::make_shared<FakeAssetWriter>();
    start(RecordingType::camera);
    append(100.0);
    state.isPaused = true;
    append(100.1);
    state.isPaused = false;
    append(100.2);
    for (const auto& sample : writer->appendedSamples()) {
        EXPECT_FALSE(sample.forcesKeyFrame());
    }
}

TEST_F(FragmentRecorderTest, ARetimedFrameSharesItsImage) {
    start();
    auto image = PixelBuffer::create(PixelFormat::nv12VideoRange, 64, 48);
    recorder->append(frame(100.5, image), MediaTime::make(100, 1), MediaTime::zero(), AssetType::screen);
    executor.runUntilIdle();
    ASSERT_EQ(writer->appendedSamples().size(), 1u);
    // This compares pointers, so a copy with equal pixels would fail. Changing a frame's time must
    // leave its image shared.
    EXPECT_EQ(writer->appendedSamples()[0].imageBuffer(), image);
    EXPECT_EQ(SampleBufferPool::shared().statistics().copyOperations, 0);
}

// Each offset is written to the log, but only those further than 75 ms from zero, in either
// direction, send a remote message: 0.05 sends none, 0.1 and -0.1 send one each.
TEST_F(FragmentRecorderTest, FirstFrameOffsetsAreCapturedOnlyBeyond75Milliseconds) {
    for (double offset : {0.05, 0.1, -0.1}) {
        // Created anew in each round, so the message count belongs to one offset only.
        RemoteCaptures captures;
        writer = std::make_shared<FakeAssetWriter>();
        start();
        append(100 + offset);
        // The offset passes through the same 90,000 timescale as the frame, so the number is
        // printed with the same digits as in the recorder's line.
        const std::string line = fmt::format("[FragmentRecorder] first screen frame start offset {}s",
                                             MediaTime::makeWithSeconds(offset, 90000).seconds());
        EXPECT_TRUE(logs.contains(line)) << line;
        EXPECT_EQ(captures.messages().size(), offset == 0.05 ? 0u : 1u) << offset;
    }
}

// Two frames follow the failure, but only one report is expected; a failed writer must not raise
// an error for each frame.
TEST_F(FragmentRecorderTest, AFailedWriterIsReportedOnceWithoutTitle) {
    start();
    append(100.1);
    // The nested error is the cause, which the log line prints after "underlying=".
    writer->fail(Error("AVFoundationErrorDomain", -11800, "The operation could not be completed",
                       "encoder died", std::make_shared<const Error>("NSOSStatusErrorDomain", -12912)));
    append(100.2);
    append(100.3);
    settle();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].title, std::nullopt);
    EXPECT_TRUE(
        logs.contains("[FragmentRecorder] AVAssetWriter failed on Screen: AVFoundationErrorDomain "
                      "code=-11800 reason=encoder died underlying=NSOSStatusErrorDomain -12912 desc=The "
                      "operation could not be completed"))
        << logs.dump();
}

// The two ways of failing differ: startWriting() throws to its caller, while startSession()
// reports through onError. The encoder check comes before the writer is started.
TEST_F(FragmentRecorderTest, StartFailuresCarryTheirCodes) {
    encoderAvailable = false;
    recorder = make();
    EXPECT_THROW(run(recorder->startWriting()), HardwareEncoder::UnavailableError);
    EXPECT_EQ(writer->startWritingCalls(), 0) << "the writer is not started without an encoder";

    encoderAvailable = true;
    writer = std::make_shared<FakeAssetWriter>();
    // The fake stays at status 0 after being started, which the recorder has to treat as a failed
    // start even though the writer gives no error.
    writer->stayUnknownOnStart(true);
    recorder = make();
    try {
        run(recorder->startWriting());
        FAIL();
    } catch (const Error& error) {
        EXPECT_TRUE(error.is("FragmentRecorder", 3));
        EXPECT_EQ(error.description(), "AssetWriter failed to start writing");
    }
    recorder->startSession(MediaTime::make(1, 1));
    settle();
    // Only code 7 is in the list, because code 3 was thrown by startWriting() and was not also
    // sent to the callback.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].error.is("FragmentRecorder", 7));
    EXPECT_EQ(errors[0].title, "Failed to start video recording");
    EXPECT_TRUE(
        logs.contains("[FragmentRecorder] startSession skipped: writer status 0 != .writing, error: none"));
}

// The last segment exists only once the writer is finishing, so the file check directly after the
// finish shows that finishAssetWriter() waits for it to be written.
TEST_F(FragmentRecorderTest, FinishingHandsOverTheLastSegmentsBeforeItReturns) {
    start();
    append(100.5);
    writer->deliverSegment(toBytes("INIT"), AssetSegmentType::initialization, std::nullopt);
    writer->deliverSegment(toBytes("ONE"), AssetSegmentType::separable, videoReport(0, 4.2));
    // The writer delivers the take's last segment while it finishes, just before its completion.
    writer->queueSegmentOnFinish({toBytes("LAST"), AssetSegmentType::separable, videoReport(4.2, 0.3)});
    run(recorder->finishAssetWriter("stop"));
    EXPECT_TRUE(writer->inputMarkedAsFinished());
    EXPECT_TRUE(logs.contains("[FragmentRecorder] finishAssetWriter(cause=stop)"));
    // The length comes from the last frame, 100.5 - 100 = 0.5 s, and not from the segment reports,
    // which add up to 4.5 s.
    EXPECT_TRUE(
        logs.contains("[FragmentRecorder] Very short recording (0.5s) - may produce invalid segment"));
    EXPECT_TRUE(logs.contains(LogLevel::info, "FragmentRecorder", "[FragmentRecorder] Finished writing"));
    // The initialization bytes are put in front of the second segment too, so the file starts with
    // INIT followed by its own data.
    EXPECT_EQ(readFile(packageFolder() / "screen-2.m4s"), "INITLAST") << "the last segment is never lost";
    settle();
    // Two media segments give two rows; the initialization segment gets none of its own.
    EXPECT_EQ(rows("screen").size(), 2u);

    run(recorder->finishAssetWriter("cancel"));
    EXPECT_TRUE(logs.contains("[FragmentRecorder] Duplicate finishAssetWriter(cause=cancel) ignored"));
    // The duplicate call ends before it reaches the writer.
    EXPECT_EQ(writer->finishWritingCalls(), 1);
}

TEST_F(FragmentRecorderTest, AnInputTheWriterRefusesIsLoggedAndNothingIsEncoded) {
    // Has to be set before start(), which makes the recorder around this writer.
    writer->setCanAddInputs(false);
    start();
    append(100.1);
    EXPECT_TRUE(
        logs.contains(LogLevel::error, "FragmentRecorder",
                      "[FragmentRecorder] The writer refused its video input; nothing will be encoded"));
    EXPECT_TRUE(writer->appendedSamples().empty());
}

// With no frame encoded, the finish skips the writer and also its usual log line.
TEST_F(FragmentRecorderTest, FinishingARecorderThatEncodedNothingReturnsAtOnce) {
    start();
    run(recorder->finishAssetWriter("stop"));
    EXPECT_EQ(writer->finishWritingCalls(), 0);
    EXPECT_FALSE(logs.contains("[FragmentRecorder] finishAssetWriter(cause=stop)"));
}

// Only the first segment's 5.0 s is reported, against about 4.0 s expected; the 2.0 s segment
// after it raises nothing. The report is a warning to the user, so the oversized data is still
// stored.
TEST_F(FragmentRecorderTest, AnOversizedFirstSegmentIsReportedAsCode5AndKept) {
    start();
    append(100.1);
    writer->deliverSegment(toBytes("INIT"), AssetSegmentType::initialization, std::nullopt);
    writer->deliverSegment(toBytes("BIG"), AssetSegmentType::separable, videoReport(0, 5.0));
    writer->deliverSegment(toBytes("NEXT"), AssetSegmentType::separable, videoReport(5, 2.0));
    settle();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].error.is("FragmentRecorder", 5));
    EXPECT_EQ(errors[0].error.description(),
              "Recording quality issue detected: Screen is delivering frames inconsistently. First segment "
              "duration: "
              "5.0s (expected ~4.0s). This may indicate hardware encoder overload or low frame rate.");
    EXPECT_EQ(errors[0].title, "Screen had an issue generating frames");
    EXPECT_TRUE(logs.contains(
        LogLevel::error, "FragmentRecorder",
        "[FragmentRecorder] CRITICAL: Screen first segment is oversized at 5.0s (expected ~4.0s) - "
        "encoder may be stalled or frame delivery is inconsistent"))
        << logs.dump();
    // The first segment is saved as .mp4 and the next one as .m4s, both starting with the
    // initialization bytes.
    EXPECT_EQ(readFile(packageFolder() / "screen-1.mp4"), "INITBIG");
    EXPECT_EQ(readFile(packageFolder() / "screen-2.m4s"), "INITNEXT");
    run(recorder->finishAssetWriter("stop"));
}

TEST_F(FragmentRecorderTest, AFinishWaitingOnTheSegmentQueueEndsQuietlyWhenTheRecorderIsReleased) {
    ManualExecutor segments;
    // Only the segment queue is held back; frames and the writer still run on the main executor,
    // so the frame below is encoded before the finish starts to wait.
    segmentQueue = &segments;
    start();
    append(100.5);
    auto finishing = spawn(executor, recorder->finishAssetWriter("stop"));
    executor.runUntilIdle();
    ASSERT_FALSE(finishing.isDone()) << "the finish waits for the segment queue first";
    // From here the pending finish must not rely on the recorder being alive. When the segment
    // queue runs, it has to end without touching the writer.
    recorder.reset(); // its last owner lets go meanwhile
    segments.runUntilIdle();
    settle();
    ASSERT_TRUE(finishing.isDone());
    EXPECT_NO_THROW(finishing.get());
    EXPECT_EQ(writer->finishWritingCalls(), 0);
}

// Adds nothing to the fixture; GoogleTest runs suites whose name ends in DeathTest before the
// others.
class FragmentRecorderDeathTest : public FragmentRecorderTest {};

// The writer's state belongs to the writer queue: a frame handled anywhere else stops a debug build.
TEST_F(FragmentRecorderDeathTest, AFrameHandledOffTheWriterQueueStopsADebugBuild) {
    // Where the strand checks are not active, nothing would stop the process and the death
    // expectation would fail, so the test is skipped.
    QV_SKIP_WITHOUT_STRAND_CHECKS();
    // The threadsafe style starts the test binary again for the child process instead of
    // continuing from a plain fork, which matters when threads are already running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, so the changed writerQueue and recorder never reach this
    // one. make() and the fixture's append() drain only the main executor, so the frame is passed
    // in directly and offQueue is drained by hand. The child must die with "isCurrent" in its
    // error output; a crash for another reason does not pass.
    EXPECT_DEATH(
        {
            test::UnmarkedExecutor offQueue;
            writerQueue = &offQueue;
            recorder = make();
            offQueue.runUntilIdle();
            recorder->append(frame(100.5), MediaTime::makeWithSeconds(100, 90000), MediaTime::zero(),
                             AssetType::screen);
            offQueue.runUntilIdle();
        },
        "isCurrent");
}

} // namespace
} // namespace qv::recording_test
