/*
 * Drives a capture engine through its life on a manual queue and clock: start, a refused second
 * start, stop, a stop that hangs, a stream that dies, failing starts and updates, and destruction.
 * A start hands back a frames stream, and many outcomes are read from it: still open, ended
 * normally, or ended with an error that endingError() unpacks. The rest shows in the engine's
 * flags, the recording delegate and the log. Queued work waits until a helper such as drain(),
 * launch() or advance() runs it, so the order of these calls decides what a check sees. Scripts
 * tell the synthetic streams how to misbehave.
 */
#include <gtest/gtest.h>

#include "CaptureEngineTestSupport.h"
#include "RecordingTestSupport.h"

namespace qv::capture_test {
namespace {

using namespace std::chrono_literals;
using recording_test::RemoteCaptures;

// The message is the same for every code, so tests that expect different outcomes rest on the code
// alone.
Error streamError(CaptureStreamErrorCode code) {
    return captureStreamError(code, "stream error");
}

// A stop of such a stream stays unanswered until releaseHeldStop() is called or the engine gives
// up on it; draining the queue does not finish it.
SyntheticCaptureStream::Script hangingStop() {
    SyntheticCaptureStream::Script script;
    script.stopNeverReports = true;
    return script;
}

class CaptureEngineTests : public CaptureEngineWorld {};

// The depth is the budget in decimal megabytes divided by the bytes of one frame, rounded down,
// with a lower limit. A 1920x1080 NV12 frame has 1920 * 1080 * 1.5 = 3110400 bytes, so 64000000 /
// 3110400 = 20.6 gives 20 and 256000000 / 3110400 = 82.3 gives 82. A 3840x2160 BGRA frame has
// 33177600 bytes: 256 MB hold 7, while 64 MB would hold only 1 and the row expects 6. A frame of 0
// bytes leaves nothing to divide by, and its row expects 15.
TEST_F(CaptureEngineTests, TheScreenBufferIsSizedFromTheFrameAndTheMachinesMemory) {
    struct Case {
        int width, height;
        PixelFormat format;
        std::uint64_t memoryGiB;
        std::string logLine;
        std::size_t depth;
    };
    const std::vector<Case> cases{
        {1920, 1080, PixelFormat::nv12VideoRange, 8,
         "[CaptureEngine] screen video queue depth=20 frameBytes=3110400 res=1920x1080 budget=64MB", 20},
        {1920, 1080, PixelFormat::nv12FullRange, 16,
         "[CaptureEngine] screen video queue depth=82 frameBytes=3110400 res=1920x1080 budget=256MB", 82},
        {3840, 2160, PixelFormat::bgra, 8,
         "[CaptureEngine] screen video queue depth=6 frameBytes=33177600 res=3840x2160 budget=64MB", 6},
        {3840, 2160, PixelFormat::bgra, 16,
         "[CaptureEngine] screen video queue depth=7 frameBytes=33177600 res=3840x2160 budget=256MB", 7},
        {0, 0, PixelFormat::bgra, 16,
         "[CaptureEngine] screen video queue depth=15 frameBytes=0 res=0x0 budget=256MB", 15},
    };
    for (const Case& c : cases) {
        CaptureEngineOptions options = manualOptions();
        // Shifting by 30 turns GiB into bytes: 8 << 30 is 8589934592. This replaces the 16 GiB
        // that manualOptions() sets.
        options.physicalMemory = c.memoryGiB << 30;
        auto sized = CaptureEngine::create(capture, options);
        StreamConfiguration configuration = smallConfiguration();
        configuration.width = c.width;
        configuration.height = c.height;
        configuration.pixelFormat = c.format;
        auto frames = sized->startCapture(configuration, displayFilter(), false);
        // The log capture lives as long as the test, but the five expected lines all differ, so a
        // line from an earlier round cannot satisfy a later one.
        EXPECT_TRUE(logs.contains(c.logLine)) << logs.dump();
        ASSERT_TRUE(sized->streamOutput());
        EXPECT_EQ(sized->streamOutput()->videoBufferCapacity(), c.depth);
        launch(sized->stopCapture());
        EXPECT_TRUE(frames.isFinished());
    }
}

TEST_F(CaptureEngineTests, OneCaptureAtATimeAndACleanStopEndsTheFramesStreamNormally) {
    auto frames = start();
    ASSERT_TRUE(engine->isCapturing());
    ASSERT_TRUE(stream()->isRunning());

    // A refused start still returns a frames stream, one that has already ended with the error, so
    // callers learn of the refusal in the same place as of any other failure. The stream count
    // below shows that the platform was not asked for a second stream.
    auto refused = engine->startCapture(smallConfiguration(), displayFilter(), false);
    EXPECT_EQ(endingError<CaptureEngineError>(refused), CaptureEngineError::alreadyCapturing());
    EXPECT_TRUE(logs.contains("[CaptureEngine] Attempted to start capture while already capturing"));
    EXPECT_FALSE(frames.isFinished()) << "the running capture is untouched";
    EXPECT_EQ(capture.streamCount(), 1);

    // Holds the stream itself, so that its state can be read after the stop whatever lastStream()
    // returns by then.
    const auto platform = stream();
    auto stop = launch(engine->stopCapture());
    ASSERT_TRUE(stop.isDone());
    EXPECT_FALSE(platform->isRunning());
    EXPECT_TRUE(frames.isFinished());
    EXPECT_FALSE(frames.error());
    EXPECT_FALSE(engine->isCapturing());

    auto next = launch(frames.next());
    ASSERT_TRUE(next.isDone());
    EXPECT_FALSE(next.get().has_value()) << "a normal end";

    auto again = start();
    EXPECT_FALSE(again.isFinished());
    EXPECT_TRUE(engine->isCapturing());
}

TEST_F(CaptureEngineTests, SystemSoundIsCapturedOnlyWhenThePreferenceAsksForIt) {
    // The order matters: the preferences outlive a round and nothing removes the key again, so the
    // unset case has to come first. Unset counts as false.
    for (const std::optional<bool> preference :
         {std::optional<bool>{}, std::optional<bool>{false}, std::optional<bool>{true}}) {
        if (preference) {
            defaults->set("systemSound", *preference);
        }
        // The delegate is shared by all rounds, so samples of an earlier round would otherwise be
        // counted again.
        delegate->clear();
        start();
        const bool wanted = preference.value_or(false);
        EXPECT_EQ(stream()->configuration().capturesAudio, wanted);
        EXPECT_EQ(stream()->configuration().excludesCurrentProcessAudio, wanted);
        // The stream accepts the audio in every round; what varies is whether a sample reaches the
        // sink, one when the preference is on and none otherwise.
        ASSERT_TRUE(stream()->emitAudio(480, 440));
        drain();
        EXPECT_EQ(delegate->samples(StreamOutputType::audio).size(), wanted ? 1u : 0u);
        launch(engine->stopCapture());
    }
}

// Until the time-out the engine still counts as capturing and refuses a new start. The time-out
// then becomes the error of the frames stream and frees the engine, even though the platform has
// not answered.
TEST_F(CaptureEngineTests, AStopThatNeverReturnsEndsTheCaptureAfterFiveSeconds) {
    // Made before the capture starts, so that it is in place when the time-out is reported.
    RemoteCaptures remote;
    capture.setStreamScript(hangingStop());
    auto frames = start();
    const auto platform = stream();
    auto stop = launch(engine->stopCapture());
    EXPECT_FALSE(stop.isDone());
    EXPECT_TRUE(engine->isCapturing()) << "still stopping";

    auto refused = engine->startCapture(smallConfiguration(), displayFilter(), false);
    EXPECT_EQ(endingError<CaptureEngineError>(refused), CaptureEngineError::alreadyCapturing());

    // 4999 ms and then 1 ms pin the limit to exactly 5 s: the stop must still wait just before it
    // and be done once it is reached.
    advance(4999ms);
    EXPECT_FALSE(stop.isDone());
    advance(1ms);
    ASSERT_TRUE(stop.isDone());
    const auto timeout = endingError<CaptureEngine::StopCaptureTimeoutError>(frames);
    ASSERT_TRUE(timeout);
    EXPECT_EQ(timeout->description(), "SCStream.stopCapture did not return within 5.0s");
    EXPECT_EQ(timeout->seconds(), 5.0);
    EXPECT_TRUE(logs.contains("[CaptureEngine] stopCapture SCStream.stopCapture did not return within 5.0s"));
    EXPECT_TRUE(
        remote.waitFor("[CaptureEngine] SCStream.stopCapture timed out after 5.0s — proceeding with teardown "
                       "(replayd may be wedged)"));
    EXPECT_FALSE(engine->isCapturing());

    // The platform's late answer is dropped.
    platform->releaseHeldStop(streamError(CaptureStreamErrorCode::noCaptureSource));
    drain();
    EXPECT_TRUE(endingError<CaptureEngine::StopCaptureTimeoutError>(frames));
    EXPECT_EQ(continuationMisuseCount(), 0u);
}

// Two stops overlap here. The first waits for a platform that does not answer, the second ends the
// same capture meanwhile, and a new capture starts before the time-out of the first is due. When
// that time-out fires, it must not touch the newer capture.
TEST_F(CaptureEngineTests, AnEarlierStopNeverEndsALaterCapture) {
    capture.setStreamScript(hangingStop());
    auto first = start();
    auto slowStop = launch(engine->stopCapture());
    ASSERT_FALSE(slowStop.isDone());

    // A second stop finds nothing to detach: it ends the frames stream and frees the engine at once.
    auto quickStop = launch(engine->stopCapture());
    ASSERT_TRUE(quickStop.isDone());
    EXPECT_TRUE(first.isFinished());
    EXPECT_FALSE(first.error());
    EXPECT_FALSE(engine->isCapturing());

    // The empty script has to be set before start(), so that the second capture gets a stream that
    // behaves normally.
    capture.setStreamScript({});
    auto second = start();
    ASSERT_TRUE(engine->isCapturing());
    // The clock has not moved since the first stop began, so 5 s bring it exactly to that stop's
    // time-out.
    advance(5s);
    ASSERT_TRUE(slowStop.isDone());
    EXPECT_FALSE(second.isFinished()) << "the time-out of the first stop belongs to the first capture";
    EXPECT_TRUE(engine->isCapturing());
    EXPECT_TRUE(stream()->isRunning());
}

// The engine maps the platform's error by domain, code and screen permission. For
// systemStoppedStream the permission decides: with it the system stopped the stream, without it
// the permission was lost. A declined user means lost permission even when access is granted. The
// row with -3821 under another domain ends as streamNotAvailable, so a code counts only within its
// own domain. A missing error is logged with domain nil and code 0.
TEST_F(CaptureEngineTests, AStreamThatDiesBecomesTheMatchingErrorForTheRecordingController) {
    struct Case {
        std::optional<Error> error;
        bool permission;
        CaptureEngineError expected;
        std::string logLine;
    };
    const std::vector<Case> cases{
        {streamError(CaptureStreamErrorCode::systemStoppedStream), true,
         CaptureEngineError::systemStoppedByOS(),
         "[CaptureEngine] Stream stopped with error — domain: CaptureStreamErrorDomain, code: -3821, "
         "sck=systemStoppedStream, thermal=nominal"},
        {streamError(CaptureStreamErrorCode::systemStoppedStream), false,
         CaptureEngineError::screenPermissionLost(),
         "[CaptureEngine] Stream stopped with error — domain: CaptureStreamErrorDomain, code: -3821, "
         "sck=systemStoppedStream, thermal=nominal"},
        {streamError(CaptureStreamErrorCode::userDeclined), true, CaptureEngineError::screenPermissionLost(),
         "[CaptureEngine] Stream stopped with error — domain: CaptureStreamErrorDomain, code: -3801, "
         "sck=userDeclined, thermal=nominal"},
        {streamError(CaptureStreamErrorCode::noCaptureSource), true, CaptureEngineError::streamNotAvailable(),
         "[CaptureEngine] Stream stopped with error — domain: CaptureStreamErrorDomain, code: -3815, "
         "sck=noCaptureSource, thermal=nominal"},
        {Error("NSOSStatusErrorDomain", -3821, "other"), false, CaptureEngineError::streamNotAvailable(),
         "[CaptureEngine] Stream stopped with error — domain: NSOSStatusErrorDomain, code: -3821, sck=n/a, "
         "thermal=nominal"},
        {std::nullopt, true, CaptureEngineError::streamNotAvailable(),
         "[CaptureEngine] Stream stopped with error — domain: nil, code: 0, sck=n/a, thermal=nominal"},
    };
    for (const Case& c : cases) {
        RemoteCaptures remote;
        delegate->clear();
        // Set before each start, because the previous round may have left the opposite answer. A
        // refused permission does not keep the synthetic stream from starting.
        capture.setAccessGranted(c.permission);
        auto frames = start();
        stream()->stopWithError(c.error);
        drain();
        EXPECT_EQ(endingError<CaptureEngineError>(frames), c.expected) << c.logLine;
        EXPECT_EQ(delegate->errors(), std::vector<CaptureEngineError>{c.expected});
        // The next round depends on this too: an engine that still counted as capturing would
        // refuse its start.
        EXPECT_FALSE(engine->isCapturing()) << "idle at once, without the platform";
        EXPECT_FALSE(engine->streamOutput());
        EXPECT_TRUE(logs.contains(LogLevel::error, "CaptureEngine", c.logLine)) << logs.dump();
        EXPECT_TRUE(remote.waitFor(c.logLine));
        // Without an error object there is a second remote line, which tells a missing error from
        // one that is merely unknown.
        if (!c.error) {
            EXPECT_TRUE(remote.waitFor("[CaptureEngine] stream:didStopWithError: received a nil error from "
                                       "SCK/ReplayKit; treating as generic stop"));
        }
    }
    // These descriptions are compared word for word, so any change to the wording has to be made
    // here as well.
    const std::vector<std::pair<CaptureEngineError, std::string>> texts = {
        {CaptureEngineError::screenPermissionLost(),
         "Quorvia lost its connection to the X server, so it can't record the screen and the recording "
         "stopped.\n\n"
         "This usually means the X server restarted, or its access control (xhost, the X authority file) no "
         "longer lets Quorvia in. Check that the display is running and that Quorvia may connect to it, then "
         "start a new recording."},
        {CaptureEngineError::streamNotAvailable(),
         "The screen capture stream ended. This usually happens when the recorded display or window becomes "
         "unavailable, or when the connection to the X server breaks."},
        {CaptureEngineError::systemStoppedByOS(),
         "System sound could no longer be recorded, so the recording stopped. This can happen when the sound "
         "server restarts, or when the output device being recorded is removed. See the help article for "
         "what to try."},
    };
    for (const auto& [error, text] : texts) {
        EXPECT_EQ(error.description(), text);
    }
    // Ties the constant to the text: rewording the opening of this description means changing the
    // constant with it.
    EXPECT_TRUE(CaptureEngineError::streamNotAvailable().description().starts_with(kStreamNotAvailableLead));
    EXPECT_EQ(CaptureEngineError::captureInterrupted("display gone").description(),
              "Screen capture was interrupted: display gone");
    // Equality takes the reason into account, not just the kind of error.
    EXPECT_NE(CaptureEngineError::captureInterrupted("a"), CaptureEngineError::captureInterrupted("b"));
}

// Two parties report the end of one capture. The stop owns the frames stream, so the callback may
// not finish it or free the engine, but the delegate still receives the mapped error. The stream
// finally ends with the time-out of the stop.
TEST_F(CaptureEngineTests, AStopCallbackDuringAStopLeavesTheEngineButStillReachesTheController) {
    capture.setStreamScript(hangingStop());
    auto frames = start();
    const auto platform = stream();
    // Fetched before the stop, because the stop detaches the output from the engine and the test
    // needs it afterwards to play the platform's callback.
    const auto output = engine->streamOutput();
    auto stop = launch(engine->stopCapture());
    // The platform's stop callback reaches the output the stop has already detached.
    output->streamDidStopWithError(*platform, streamError(CaptureStreamErrorCode::noCaptureSource));
    drain();
    EXPECT_EQ(delegate->errors(), std::vector<CaptureEngineError>{CaptureEngineError::streamNotAvailable()});
    EXPECT_FALSE(frames.isFinished()) << "the stop still owns the end of this capture";
    EXPECT_TRUE(engine->isCapturing());
    advance(5s);
    EXPECT_TRUE(endingError<CaptureEngine::StopCaptureTimeoutError>(frames));
}

// The same start error is run through both settings of isWindowWithoutDisplay. With false it is
// only logged and the frames stream stays open; with true it ends the capture as
// streamNotAvailable.
TEST_F(CaptureEngineTests, AStartFailureEndsTheCaptureOnlyForAWindowWithoutADisplay) {
    const Error windowGone("CoreGraphicsErrorDomain", 1003, "window gone");
    SyntheticCaptureStream::Script failingStart;
    failingStart.startError = windowGone;
    capture.setStreamScript(failingStart);

    auto tolerated = start(false);
    EXPECT_FALSE(tolerated.isFinished());
    EXPECT_TRUE(logs.contains("[CaptureEngine] startCapture completion error before first frame (non-fatal): "
                              "CoreGraphicsErrorDomain code=1003 — window gone"));
    // The tolerated failure left the engine capturing, so without this stop the next start would
    // be refused as alreadyCapturing.
    launch(engine->stopCapture());

    auto ended = start(true);
    EXPECT_EQ(endingError<CaptureEngineError>(ended), CaptureEngineError::streamNotAvailable());
    EXPECT_TRUE(logs.contains("[CaptureEngine] nil-stream startup failure before first frame: "
                              "CoreGraphicsErrorDomain code=1003 — window gone"));
    EXPECT_FALSE(engine->isCapturing());
    // Covers both starts: neither the tolerated nor the fatal failure goes to the delegate.
    EXPECT_TRUE(delegate->errors().empty()) << "the screen controller learns it from the frames stream";
}

// A facility whose streams already hold the engine's output for screen samples, so that registering it
// fails as a platform registration can.
class RegistrationFailingCapture final : public ScreenCapture {
public:
    explicit RegistrationFailingCapture(SyntheticScreenCapture& inner) : inner_(inner) {}
    ShareableContentProvider& shareableContent() override { return inner_.shareableContent(); }
    // Access is granted here whatever the inner facility would answer, so the registration is the
    // step that fails.
    bool preflightAccess() override { return true; }
    bool requestAccess() override { return true; }
    std::shared_ptr<CaptureStream> makeStream(ContentFilter filter, StreamConfiguration configuration,
                                              std::weak_ptr<StreamDelegate> delegate) override {
        // The delegate is passed as a copy and not moved, since the next statement still has to
        // lock it.
        auto stream = inner_.makeStream(std::move(filter), std::move(configuration), delegate);
        // The engine's output is both stream delegate and sample output, which is why the cast can
        // reach it. Registering it here makes the engine's own registration for screen samples the
        // second one, and a stream refuses the same output twice for one type.
        stream->addStreamOutput(std::dynamic_pointer_cast<StreamOutput>(delegate.lock()),
                                StreamOutputType::screen, queue_);
        return stream;
    }

private:
    // Held by reference, so the synthetic facility has to outlive this wrapper.
    SyntheticScreenCapture& inner_;
    // Only serves as the queue argument of the registration; nothing here runs it.
    ManualExecutor queue_;
};

TEST_F(CaptureEngineTests, AnOutputThatCannotBeRegisteredUndoesTheCapture) {
    // Declared before the engine, so that it is destroyed after it.
    RegistrationFailingCapture failing(capture);
    auto failingEngine = CaptureEngine::create(failing, manualOptions());
    auto frames = failingEngine->startCapture(smallConfiguration(), displayFilter(), false);
    drain();
    // Read as a plain Error: the platform's error reaches the frames stream as it is and is not
    // turned into a CaptureEngineError.
    const auto error = endingError<Error>(frames);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(kCaptureStreamErrorDomain,
                          static_cast<std::int64_t>(CaptureStreamErrorCode::invalidParameter)));
    EXPECT_TRUE(logs.contains("[CaptureEngine] startCapture The output is already registered for this type"));
    EXPECT_FALSE(failingEngine->isCapturing());
    EXPECT_FALSE(failingEngine->streamOutput());
    EXPECT_FALSE(capture.lastStream()) << "the stream was dropped";
}

// An update without a stream finishes quietly. With one, it changes the stream in place, and a
// failure of the platform comes out of the task, where get() throws it to the caller.
TEST_F(CaptureEngineTests, UpdatesReachTheRunningStreamAndRethrowItsError) {
    auto idle = launch(engine->updateContentFilter(displayFilter()));
    EXPECT_TRUE(idle.isDone()) << "nothing to update without a stream";

    start();
    StreamConfiguration larger = smallConfiguration();
    larger.width = 128;
    auto update = launch(engine->updateConfiguration(larger, displayFilter()));
    ASSERT_TRUE(update.isDone());
    EXPECT_EQ(stream()->configuration().width, 128);

    SyntheticCaptureStream::Script failingUpdate;
    failingUpdate.updateError = streamError(CaptureStreamErrorCode::attemptToUpdateFilterState);
    // Set on the running stream and not on the facility, because the update goes to a stream that
    // already exists.
    stream()->setScript(failingUpdate);
    auto failed = launch(engine->updateContentFilter(displayFilter()));
    ASSERT_TRUE(failed.isDone());
    EXPECT_THROW(failed.get(), Error);
}

// Letting go of a capturing engine has to act like a clean stop: the platform stream halts and the
// frames stream ends without an error, so a consumer is not left waiting.
TEST_F(CaptureEngineTests, DestroyingTheEngineStopsItsStreamAndEndsTheFramesStream) {
    auto frames = start();
    const auto platform = stream();
    engine.reset();
    // The stream is checked only after the queue has run, so any work the destruction has queued
    // is done by then.
    drain();
    EXPECT_FALSE(platform->isRunning());
    EXPECT_TRUE(frames.isFinished());
    EXPECT_FALSE(frames.error());
    // Gives the fixture an engine again, so that whatever uses it after the test body does not
    // meet an empty pointer.
    engine = CaptureEngine::create(capture, manualOptions());
}

} // namespace
} // namespace qv::capture_test
