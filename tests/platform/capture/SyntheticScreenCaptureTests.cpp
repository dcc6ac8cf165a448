/*
 * The tests drive a synthetic capture stream and check what comes out at its outputs, its delegate
 * and its completion handlers. Frames and sound are queued on a manual executor, so a test emits,
 * drains the queue and only then looks at the recorded samples. Starting and stopping report to
 * their completions directly, without a drain. One test brings in real threads to check that
 * painting a frame does not block sound, and another moves a manual clock to pace automatic
 * frames. The last test covers the scripted list of displays and windows, apart from the stream
 * fixture.
 */
#include <gtest/gtest.h>

#include "platform/async/ManualExecutor.h"
#include "platform/capture/AudioSamples.h"
#include "platform/capture/SyntheticScreenCapture.h"

#include <future>
#include <thread>

namespace qv {
namespace {

struct RecordingOutput : StreamOutput {
    std::vector<std::pair<SampleBuffer, StreamOutputType>> samples;
    void stream(CaptureStream&, const SampleBuffer& sample, StreamOutputType type) override {
        samples.emplace_back(sample, type);
    }
};

struct RecordingDelegate : StreamDelegate {
    std::vector<std::optional<Error>> stops;
    void streamDidStopWithError(CaptureStream&, const std::optional<Error>& error) override {
        stops.push_back(error);
    }
};

// A sound source whose buffers the test hands over itself, from a thread of its choosing.
struct HandFedSound : SystemSoundSource {
    // Empty until start() has run; calling it earlier would throw std::bad_function_call.
    std::function<void(const SampleBuffer&)> onSample;
    void start(std::function<void(const SampleBuffer&)> sample, std::function<void(const Error&)>) override {
        onSample = std::move(sample);
    }
    void stop() override {}
};

// The call count tells a success from a completion that was not called, since both leave error
// empty.
struct Completion {
    int calls = 0;
    std::optional<Error> error;
    CaptureCompletion handler() {
        // Captures this, so the Completion must outlive any handler the stream still holds, such
        // as that of a held stop.
        return [this](std::optional<Error> e) {
            ++calls;
            error = std::move(e);
        };
    }
};

class SyntheticScreenCaptureTests : public ::testing::Test {
protected:
    SyntheticScreenCaptureTests() {
        config_.width = 64;
        config_.height = 32;
        config_.pixelFormat = PixelFormat::nv12VideoRange;
        config_.minimumFrameInterval = MediaTime::make(1, 30);
        // The drop test depends on this depth: five undrained frames leave 5 - 3 = 2 dropped.
        config_.queueDepth = 3;
        // static_pointer_cast checks nothing at run time, so makeStream() has to return the
        // synthetic type here. The tests need that type for controls such as emitFrame().
        stream_ = std::static_pointer_cast<SyntheticCaptureStream>(
            capture_.makeStream(ContentFilter::displayExcludingWindows(display_, {}), config_, delegate_));
        stream_->addStreamOutput(output_, StreamOutputType::screen, queue_);
        // Both kinds share one recorder and one queue, so samples shows pictures and sound in a
        // single order of arrival.
        stream_->addStreamOutput(output_, StreamOutputType::audio, queue_);
    }

    // A failed ASSERT returns only from this helper; the failure is recorded, but the calling test
    // runs on.
    void start() {
        Completion started;
        stream_->startCapture(started.handler());
        ASSERT_EQ(started.calls, 1);
        ASSERT_FALSE(started.error);
    }

    Display display_{1, 64, 32, Rect(0, 0, 64, 32)};
    StreamConfiguration config_;
    SyntheticScreenCapture capture_;
    ManualExecutor queue_;
    std::shared_ptr<RecordingOutput> output_ = std::make_shared<RecordingOutput>();
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
    // Declared last and so destroyed first: the fixture drops its stream while the queue, output
    // and delegate still exist.
    std::shared_ptr<SyntheticCaptureStream> stream_;
};

TEST_F(SyntheticScreenCaptureTests, StartAndStopReportOnceAndRefuseTheWrongState) {
    Completion stopEarly;
    stream_->stopCapture(stopEarly.handler());
    ASSERT_TRUE(stopEarly.error);
    EXPECT_EQ(stopEarly.error->code(),
              static_cast<std::int64_t>(CaptureStreamErrorCode::attemptToStopStreamState));
    start();
    Completion again;
    stream_->startCapture(again.handler());
    ASSERT_TRUE(again.error);
    EXPECT_EQ(again.error->code(),
              static_cast<std::int64_t>(CaptureStreamErrorCode::attemptToStartStreamState));
    Completion stopped;
    stream_->stopCapture(stopped.handler());
    EXPECT_EQ(stopped.calls, 1);
    EXPECT_FALSE(stopped.error);
    EXPECT_FALSE(stream_->emitFrame()) << "nothing is delivered once stopped";
    // Refusal comes as a thrown Error here, not through a completion as with start and stop.
    EXPECT_THROW(stream_->addStreamOutput(output_, StreamOutputType::screen, queue_), Error);
}

TEST_F(SyntheticScreenCaptureTests, FramesCarryTheirStatusAndOnlyCompleteOnesAnImage) {
    start();
    const MediaTime at = MediaTime::make(5, 1);
    stream_->emitFrame(FrameStatus::complete, at);
    stream_->emitFrame(FrameStatus::idle);
    stream_->emitAudio(480, 440);
    queue_.runUntilIdle();
    // An ASSERT, because the indexing below would run past the end of a shorter vector.
    ASSERT_EQ(output_->samples.size(), 3u);
    const SampleBuffer& complete = output_->samples[0].first;
    EXPECT_EQ(frameStatus(complete), FrameStatus::complete);
    EXPECT_EQ(complete.presentationTimeStamp(), at);
    // A frame's duration is the configured minimum interval, not the time since another frame.
    EXPECT_EQ(complete.duration(), MediaTime::make(1, 30));
    ASSERT_TRUE(complete.imageBuffer());
    EXPECT_EQ(complete.imageBuffer()->width(), 64);
    EXPECT_EQ(complete.imageBuffer()->pixelFormat(), PixelFormat::nv12VideoRange);
    EXPECT_EQ(frameStatus(output_->samples[1].first), FrameStatus::idle);
    EXPECT_FALSE(output_->samples[1].first.imageBuffer());
    EXPECT_EQ(output_->samples[2].second, StreamOutputType::audio);
    EXPECT_EQ(output_->samples[2].first.sampleCount(), 480);
}

TEST_F(SyntheticScreenCaptureTests, AFullOutputQueueDropsNewScreenFramesButNotSound) {
    start();
    // Nothing drains the queue inside the loop: frames 1 to 3 fill it and 4 and 5 are dropped,
    // while all five sound buffers get in. That makes 3 + 5 = 8 samples.
    for (int i = 0; i < 5; ++i) {
        stream_->emitFrame();
        stream_->emitAudio(10);
    }
    EXPECT_EQ(stream_->droppedFrameCount(), 2u); // queue depth 3
    queue_.runUntilIdle();
    int screens = 0;
    for (const auto& [sample, type] : output_->samples) {
        screens += type == StreamOutputType::screen;
    }
    EXPECT_EQ(screens, 3);
    EXPECT_EQ(output_->samples.size(), 8u);
    stream_->emitFrame();
    queue_.runUntilIdle();
    EXPECT_EQ(output_->samples.size(), 9u) << "frames flow again once the output caught up";
}

TEST_F(SyntheticScreenCaptureTests, AHeldFrameIsNeverPaintedOver) {
    start();
    stream_->emitFrame();
    queue_.runUntilIdle();
    // A second owner of the image, so clearing the recorded samples below does not let go of it.
    const auto held = output_->samples[0].first.imageBuffer();
    // Copies all 32 rows of plane 0, padding included, to compare after later frames have been
    // painted.
    const std::vector<std::uint8_t> before(held->baseAddress(0),
                                           held->baseAddress(0) + held->bytesPerRow(0) * 32);
    for (int i = 0; i < 20; ++i) {
        // Lets go of the previous round's frame, so that held is the only image the test keeps
        // back from reuse.
        output_->samples.clear();
        stream_->emitFrame();
        queue_.runUntilIdle();
        EXPECT_NE(output_->samples.at(0).first.imageBuffer(), held);
    }
    EXPECT_EQ(
        std::vector<std::uint8_t>(held->baseAddress(0), held->baseAddress(0) + held->bytesPerRow(0) * 32),
        before);
}

// The sound source's thread hands over a buffer every few milliseconds: a frame in the making must not hold
// it back. Under load a slow paint did, for most of every buffer, until the sound server's queue overflowed
// and the take's system sound came seconds late and short.
TEST_F(SyntheticScreenCaptureTests, SoundIsNeverHeldBackByAFrameBeingPainted) {
    HandFedSound* source = nullptr;
    capture_.setSoundFactory([&](const StreamConfiguration&) {
        auto made = std::make_unique<HandFedSound>();
        // Ownership leaves with the returned unique_ptr; the raw pointer is good only as long as
        // the stream keeps its source.
        source = made.get();
        return made;
    });
    std::promise<void> painting;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    SyntheticCaptureStream::Script script;
    script.whilePainting = [&] {
        // A promise can be set only once, so this script allows for a single painted frame; a
        // second would throw std::future_error.
        painting.set_value();
        released.wait();
    };
    capture_.setStreamScript(script);
    config_.capturesAudio = true;
    // The fixture's stream was made before capturesAudio was set, so this test needs one of its
    // own.
    auto stream = std::static_pointer_cast<SyntheticCaptureStream>(
        capture_.makeStream(ContentFilter::displayExcludingWindows(display_, {}), config_, delegate_));
    stream->addStreamOutput(output_, StreamOutputType::audio, queue_);
    Completion started;
    stream->startCapture(started.handler());
    ASSERT_FALSE(started.error);
    ASSERT_NE(source, nullptr);
    // 480 frames of two channels make 960 floats, which is 10 ms at 48 kHz.
    const std::vector<float> silence(2 * 480, 0.0f);
    const auto sound = makeFloatAudioSampleBuffer(silence.data(), 480, 2, 48'000, Clock::HostTime{});
    ASSERT_TRUE(sound);

    // emitFrame() blocks in whilePainting until released, so it needs its own thread. Waiting for
    // the painting promise ensures that the frame is in the making before any sound is handed
    // over.
    std::thread painter([&] { stream->emitFrame(); });
    painting.get_future().wait();
    auto handedOver = std::async(std::launch::async, [&] { source->onSample(*sound); });
    // Only a sound thread that waits for the picture runs into this guard.
    const bool passed = handedOver.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Must come before the join, or the painter would wait forever. The verdict is kept in passed
    // and checked later, so both threads finish even when the sound was late.
    release.set_value();
    painter.join();
    handedOver.wait();
    EXPECT_TRUE(passed) << "the sound waited for the frame being painted";
    queue_.runUntilIdle();
    // This stream has only an audio output, so the painted frame leaves no sample and the one
    // recorded is the sound.
    ASSERT_EQ(output_->samples.size(), 1u);
    EXPECT_EQ(output_->samples[0].second, StreamOutputType::audio);
    Completion stopped;
    stream->stopCapture(stopped.handler());
    EXPECT_FALSE(stopped.error);
}

TEST_F(SyntheticScreenCaptureTests, ScriptedFailuresAndAStopThatNeverReports) {
    SyntheticCaptureStream::Script declining;
    declining.startError = captureStreamError(CaptureStreamErrorCode::userDeclined, "declined");
    capture_.setStreamScript(declining);
    auto failing =
        capture_.makeStream(ContentFilter::displayExcludingWindows(display_, {}), config_, delegate_);
    Completion refused;
    failing->startCapture(refused.handler());
    ASSERT_TRUE(refused.error);
    // The literal pins the numeric value of userDeclined, so renumbering the enum would fail here.
    EXPECT_EQ(refused.error->code(), -3801);

    SyntheticCaptureStream::Script hanging;
    hanging.stopNeverReports = true;
    stream_->setScript(hanging);
    start();
    Completion stopped;
    stream_->stopCapture(stopped.handler());
    EXPECT_EQ(stopped.calls, 0);
    // Runs the completion kept back by stopCapture(), so stopped must still be alive at this
    // point.
    stream_->releaseHeldStop(captureStreamError(CaptureStreamErrorCode::systemStoppedStream, "late"));
    EXPECT_EQ(stopped.calls, 1);

    start();
    stream_->stopWithError(captureStreamError(CaptureStreamErrorCode::systemStoppedStream, "stopped"));
    stream_->stopWithError(std::nullopt); // no longer running: ignored
    // One entry also shows that the earlier requested stop, though released with an error, went
    // only to its completion and not to the delegate.
    ASSERT_EQ(delegate_->stops.size(), 1u);
    EXPECT_EQ(delegate_->stops[0]->code(), -3821);
    EXPECT_FALSE(stream_->isRunning());
}

TEST_F(SyntheticScreenCaptureTests, AutomaticFramesFollowTheIntervalAndTheStatusScript) {
    ManualClock clock;
    Clock::Scope scope(clock);
    start();
    stream_->runAutomatically(queue_, clock, {FrameStatus::complete, FrameStatus::idle, FrameStatus::blank});
    // Integer division gives 33 * 4 + 5 = 137 ms. At 1/30 s the fourth frame is due at about 133.3
    // ms and the fifth at 166.7 ms, so exactly four arrive, the first one interval after the
    // start.
    clock.advance(std::chrono::milliseconds(1000 / 30 * 4 + 5), queue_);
    queue_.runUntilIdle();
    ASSERT_EQ(output_->samples.size(), 4u);
    EXPECT_EQ(frameStatus(output_->samples[0].first), FrameStatus::complete);
    EXPECT_EQ(frameStatus(output_->samples[1].first), FrameStatus::idle);
    EXPECT_EQ(frameStatus(output_->samples[2].first), FrameStatus::blank);
    // The three scripted statuses repeat, so the fourth frame takes the first status again.
    EXPECT_EQ(frameStatus(output_->samples[3].first), FrameStatus::complete);
    EXPECT_LT(output_->samples[0].first.presentationTimeStamp(),
              output_->samples[3].first.presentationTimeStamp());
    Completion stopped;
    stream_->stopCapture(stopped.handler());
    // A timer still running would add about 30 frames in this second.
    clock.advance(std::chrono::seconds(1), queue_);
    queue_.runUntilIdle();
    EXPECT_EQ(output_->samples.size(), 4u);
}

TEST(SyntheticShareableContentTests, EnumerationFiltersFailsAndAnnouncesAsScripted) {
    SyntheticShareableContent desktop;
    Window desktopWindow{1, Rect(0, 0, 100, 100), "Desktop", kDesktopWindowLayer, true, false, std::nullopt};
    Window hidden{2, Rect(0, 0, 10, 10), "Hidden", kNormalWindowLayer, false, false, std::nullopt};
    desktop.setContent({{Display{1, 100, 100, Rect(0, 0, 100, 100)}}, {desktopWindow, hidden}, {}});
    EXPECT_EQ(desktop.enumerate(true, false).windows.size(), 1u);
    EXPECT_EQ(desktop.enumerate(false, true).windows.size(), 1u);
    EXPECT_EQ(desktop.enumerate(false, false).windows.size(), 2u);
    std::vector<ShareableContentChange> changes;
    {
        // The subscription lasts as long as this object: the change announced after the block is
        // not recorded.
        auto subscription = desktop.subscribe([&](ShareableContentChange c) { changes.push_back(c); });
        desktop.announce(ShareableContentChange::displays);
    }
    desktop.announce(ShareableContentChange::windows);
    EXPECT_EQ(changes, std::vector<ShareableContentChange>{ShareableContentChange::displays});
    // From here on a scripted failure makes enumerate() throw instead of returning the content set
    // above.
    desktop.setFailure(Error("X11", 1, "gone"));
    EXPECT_THROW(desktop.enumerate(false, false), Error);
}

} // namespace
} // namespace qv
