/*
 * Drives a capture session with synthetic cameras and microphones on a clock moved by hand, and
 * checks the frames, buffers and notices that come out. A typical test connects a device, wraps it
 * in an input, adds that and an output to the session and starts it. Moving the clock makes ticks
 * due, flush() waits until the device has passed their samples on, and the delegate's queue is
 * drained before anything is counted. Notices go through a notification center with a recorder on
 * it, so their order can be compared as a list of names. The last two tests leave the session out
 * and work on a device provider alone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "CaptureTestSupport.h"
#include "platform/async/SyncWait.h"
#include "platform/capture/CaptureSession.h"
#include "platform/capture/SyntheticDevices.h"
#include "platform/media/HostClock.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Collects what a data output delivers, checking it arrives on the queue the delegate was given.
class Collector {
public:
    // The delegate holds a plain pointer to this collector, and the output and queue are kept by
    // reference, so both must outlive it: declare the collector after them.
    Collector(CaptureDataOutput& output, SerialQueue& queue) : output_(output), queue_(queue) {
        output.setSampleBufferDelegate(
            [this](const SampleBuffer& sample) {
                std::lock_guard lock(mutex_);
                // Once false it stays false, so a single buffer on the wrong queue is enough to
                // fail the check at the end.
                onQueue_ = onQueue_ && queue_.isCurrent();
                samples_.push_back(sample);
            },
            &queue);
    }
    // Taking the delegate off comes first, so that no new delivery is queued; the empty job then
    // waits for those already in the queue, which still use this object. The other way round, a
    // buffer could slip in between the two.
    ~Collector() {
        output_.setSampleBufferDelegate(nullptr, nullptr);
        queue_.sync([] {});
    }
    // The queue runs its jobs one after another, so the empty job returns only when the deliveries
    // queued before it are stored. It has to come before the lock: a delivery takes the same
    // mutex, and waiting for the queue while holding it would deadlock.
    std::vector<SampleBuffer> samples() {
        queue_.sync([] {});
        std::lock_guard lock(mutex_);
        return samples_;
    }
    bool allOnQueue() {
        queue_.sync([] {});
        std::lock_guard lock(mutex_);
        return onQueue_;
    }

private:
    CaptureDataOutput& output_;
    SerialQueue& queue_;
    std::mutex mutex_;
    std::vector<SampleBuffer> samples_;
    bool onQueue_ = true;
};

class CaptureSessionTests : public testing::Test {
protected:
    // An input can be made only for a connected device. Connecting posts a notice of its own,
    // which is why captureDeviceWasConnected heads the lists of names expected below.
    void SetUp() override { camera->setConnected(true); }
    // A failed assertion may leave the session running.
    void TearDown() override { session->stopRunning(); }

    // Fixes the rate by giving the shortest and the longest frame duration the same value. The
    // rate goes into the timescale in thousandths, which leaves room for rates that are not whole:
    // 30 fps becomes 1000/30000 s and 25 fps 1000/25000 = 0.04 s. The lock has to be held, as
    // setActiveFormat() throws without it.
    void configure(CaptureDevice& device, int formatIndex, double fps) {
        device.lockForConfiguration();
        device.setActiveFormat(device.formats().at(formatIndex));
        const MediaTime duration = MediaTime::make(1000, static_cast<std::int32_t>(fps * 1000));
        device.setActiveVideoMinFrameDuration(duration);
        device.setActiveVideoMaxFrameDuration(duration);
        device.unlockForConfiguration();
    }

    // Moves time on and waits until the frames due by then reached the session.
    void advance(Clock::Duration step) {
        clock.advance(step);
        // This waits for the camera only. Frames may still sit in the delegate's queue, so a test
        // counts them through the collector, or after a sync of its own.
        camera->flush();
    }

    // Members go in reverse order: the session is let go first, then the queue it delivers on, the
    // camera and the recorder, and last the center and the clock these were made with.
    ManualClock clock;
    NotificationCenter center;
    NoticeRecorder notices{center};
    std::shared_ptr<SyntheticCamera> camera =
        SyntheticCamera::make("cam-1", "Test Camera", SyntheticCamera::standardFormats(), center, clock);
    SerialQueue cameraQueue{"test.camera"}; // outlives the session that feeds it
    std::shared_ptr<CaptureSession> session = CaptureSession::create(center);
};

TEST_F(CaptureSessionTests, CameraFramesArriveOnTheDelegateQueueAsNV12TestPatternAtTheActiveRate) {
    configure(*camera, 2, 30); // 640x480
    auto output = std::make_shared<CaptureVideoDataOutput>();
    // advance() makes three frames due in one step. Keeping late ones makes the count independent
    // of how fast the delegate gets through them.
    output->setAlwaysDiscardsLateVideoFrames(false);
    Collector frames(*output, cameraQueue);
    session->addInput(CaptureDeviceInput::create(camera));
    session->addOutput(output);

    session->startRunning();
    ASSERT_TRUE(session->isRunning());
    advance(100ms);
    const auto samples = frames.samples();
    ASSERT_EQ(samples.size(), 3u); // at 33, 67 and 100 ms
    EXPECT_TRUE(frames.allOnQueue());

    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto image = samples[i].imageBuffer();
        ASSERT_TRUE(image);
        EXPECT_EQ(image->pixelFormat(), PixelFormat::nv12VideoRange);
        EXPECT_EQ(image->width(), 640);
        EXPECT_EQ(image->height(), 480);
        // Bars below the moving square: bar b covers x in [b*80, b*80+80).
        const std::uint8_t* bottomRow = image->baseAddress(0) + 479 * image->bytesPerRow(0);
        for (int bar = 0; bar < 8; ++bar) {
            // Looks at the middle of each 80-pixel bar, from x = 40 for bar 0 to x = 600 for bar
            // 7, well away from the edges between them.
            EXPECT_EQ(bottomRow[bar * 80 + 40], SyntheticCamera::barLuma(bar));
        }
        // Plane 1 of NV12 holds the interleaved chroma, where 128 is neutral: the pattern has no
        // colour here.
        EXPECT_EQ(image->baseAddress(1)[0], 128);
        if (i > 0) {
            const double step =
                (samples[i].presentationTimeStamp() - samples[i - 1].presentationTimeStamp()).seconds();
            EXPECT_NEAR(step, 1.0 / 30, 1e-6);
        }
    }
    // A frame is stamped with the start of its interval, not with the tick that delivers it. The
    // clock now stands 100 ms after the start, and the first frame, delivered at 33 ms, bears the
    // time of the start itself, hence -0.1 s.
    EXPECT_NEAR((samples[0].presentationTimeStamp() - HostClock::time(clock.hostNow())).seconds(), -0.1,
                1e-6);

    // Another 100 ms would bring three more frames if the capture were still going, so a count
    // that stays at 3 shows that the stop reached the camera.
    session->stopRunning();
    advance(100ms);
    EXPECT_EQ(frames.samples().size(), 3u);
    EXPECT_EQ(camera->runningCaptures(), 0u);
    EXPECT_EQ(notices.names(),
              (std::vector<std::string>{"captureDeviceWasConnected", "captureSessionDidStartRunning",
                                        "captureSessionDidStopRunning"}));
}

// The first frame blocks the delegate's queue while four more fall due. With discarding on, those
// four are dropped and counted, so one is seen and droppedCount() is 4; with it off they wait in
// the queue and all five are seen after the release.
TEST_F(CaptureSessionTests, LateFramesAreDroppedWhileTheDelegateIsBusyUnlessAskedToKeepThem) {
    for (const bool discard : {true, false}) {
        SCOPED_TRACE(discard);
        auto output = std::make_shared<CaptureVideoDataOutput>();
        output->setAlwaysDiscardsLateVideoFrames(discard);
        std::promise<void> release;
        auto released = release.get_future().share();
        std::atomic<int> seen{0};
        // The future is copied into the delegate, but seen is a local of this round held by
        // reference, so the queue must be drained before the round ends.
        output->setSampleBufferDelegate(
            [&, released](const SampleBuffer&) {
                if (seen.fetch_add(1) == 0) {
                    released.wait(); // the first frame holds the queue
                }
            },
            &cameraQueue);
        auto running = CaptureSession::create(center);
        running->addInput(CaptureDeviceInput::create(camera));
        running->addOutput(output);
        running->startRunning();
        // 34 ms is a little more than one interval at the rate the camera starts with, so 170 ms
        // makes five frames due and no sixth.
        advance(34ms * 5); // five frames while the first is still being handled
        // The release has to come before the sync: the queue's first job is still waiting for it,
        // and the sync would not return.
        release.set_value();
        cameraQueue.sync([] {});
        EXPECT_EQ(seen.load(), discard ? 1 : 5);
        EXPECT_EQ(output->droppedCount(), discard ? 4u : 0u);
        running->stopRunning();
    }
}

TEST_F(CaptureSessionTests, DeviceReportsBecomeSessionNotices) {
    session->addInput(CaptureDeviceInput::create(camera));
    session->startRunning();

    camera->raise(CaptureSourceEvent::interrupted);
    camera->raise(CaptureSourceEvent::interrupted); // reported once
    camera->raise(CaptureSourceEvent::interruptionEnded);
    // The notices for a device's reports may be posted on another thread, so the test waits for
    // the last one of each group before it looks at the state. An interruption leaves isRunning()
    // true; the runtime error further down is what ends the run.
    ASSERT_TRUE(notices.waitFor("captureSessionInterruptionEnded"));
    EXPECT_TRUE(session->isRunning());

    camera->raise(CaptureSourceEvent::runtimeError,
                  captureError(kCaptureErrorDeviceFailed, "The camera stopped"));
    ASSERT_TRUE(notices.waitFor("captureSessionDidStopRunning"));
    EXPECT_FALSE(session->isRunning());
    EXPECT_EQ(camera->runningCaptures(), 0u);

    const auto all = notices.notices();
    std::vector<std::string> names;
    for (const auto& notice : all) {
        names.push_back(notice.name);
        if (notice.name != "captureDeviceWasConnected") {
            // Apart from the connection notice, which is about the device, each one carries the
            // session as its object, so an observer can tell whose it is.
            EXPECT_EQ(notice.object, session.get());
        }
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"captureDeviceWasConnected", "captureSessionDidStartRunning",
                                        "captureSessionWasInterrupted", "captureSessionInterruptionEnded",
                                        "captureSessionRuntimeError", "captureSessionDidStopRunning"}));
    // Index 4 is the runtime error in the list just compared, and -11814 is the code that
    // kCaptureErrorDeviceFailed stands for. The error travels inside the notice with its domain,
    // code and description intact.
    const auto error = captureSessionError(all[4]);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(kCaptureErrorDomain, -11814));
    EXPECT_EQ(error->description(), "The camera stopped");
}

TEST_F(CaptureSessionTests, ADeviceThatCannotOpenLeavesTheSessionStoppedWithARuntimeError) {
    // The failure is used up by one start. The first attempt posts the error with no start or stop
    // notice around it, since the session never ran; the second attempt goes through.
    camera->failNextStart(captureError(kCaptureErrorDeviceInUse, "The camera is in use by another program"));
    session->addInput(CaptureDeviceInput::create(camera));
    session->startRunning();
    EXPECT_FALSE(session->isRunning());
    EXPECT_EQ(notices.names(),
              (std::vector<std::string>{"captureDeviceWasConnected", "captureSessionRuntimeError"}));
    EXPECT_TRUE(captureSessionError(notices.notices().back())->is(kCaptureErrorDomain, -11803));

    session->startRunning(); // the device opens now
    EXPECT_TRUE(session->isRunning());
}

TEST_F(CaptureSessionTests, InputsAreOnePerMediaTypeAndOnlyOfConnectedDevices) {
    auto other = SyntheticCamera::make("cam-2", "Other", SyntheticCamera::standardFormats(), center, clock);
    EXPECT_THROW(CaptureDeviceInput::create(other), Error); // never published: not connected
    other->setConnected(true);
    auto first = CaptureDeviceInput::create(camera);
    auto second = CaptureDeviceInput::create(other);
    EXPECT_TRUE(session->canAddInput(first));
    session->addInput(first);
    // The two are refused for different reasons: the first is already in the session, the second
    // is another video input beside it. Where canAddInput() answers false, addInput() throws, so a
    // caller has to ask first.
    EXPECT_FALSE(session->canAddInput(first));
    EXPECT_FALSE(session->canAddInput(second));
    EXPECT_THROW(session->addInput(second), std::invalid_argument);

    // Being connected is checked again when the input is to be added, not just when it is made:
    // the session has no input left by now, yet the second is still refused because its camera has
    // gone.
    other->setConnected(false);
    session->removeInput(first);
    EXPECT_FALSE(session->canAddInput(second));
}

TEST_F(CaptureSessionTests, SwitchingCamerasInOneConfigurationKeepsTheSessionAndItsOutput) {
    auto other = SyntheticCamera::make("cam-2", "Other", {SyntheticCamera::format(1280, 720)}, center, clock);
    other->setConnected(true);
    auto output = std::make_shared<CaptureVideoDataOutput>();
    output->setAlwaysDiscardsLateVideoFrames(false);
    Collector frames(*output, cameraQueue);
    auto first = CaptureDeviceInput::create(camera);
    session->addInput(first);
    session->addOutput(output);
    session->startRunning();
    advance(34ms);

    // The removal comes before the addition, as a second video input would be refused while the
    // first is in. The session has no input for a moment, but inside the configuration this does
    // not stop it: after the commit it still runs, with the old camera's capture ended and the new
    // one's begun.
    session->beginConfiguration();
    session->removeInput(first);
    session->addInput(CaptureDeviceInput::create(other));
    session->commitConfiguration();
    EXPECT_TRUE(session->isRunning());
    EXPECT_EQ(camera->runningCaptures(), 0u);
    EXPECT_EQ(other->runningCaptures(), 1u);
    // advance() flushes the fixture's own camera only, so the other one is waited for by hand.
    clock.advance(34ms);
    other->flush();

    const auto samples = frames.samples();
    ASSERT_EQ(samples.size(), 2u);
    // One frame from each camera through the same output: the fixture's camera starts in a format
    // 1920 wide, the other knows 1280x720 alone.
    EXPECT_EQ(samples[0].imageBuffer()->width(), 1920);
    EXPECT_EQ(samples[1].imageBuffer()->width(), 1280);
    session->stopRunning();
}

TEST_F(CaptureSessionTests, ANewActiveFormatReachesTheRunningCapture) {
    auto output = std::make_shared<CaptureVideoDataOutput>();
    output->setAlwaysDiscardsLateVideoFrames(false);
    Collector frames(*output, cameraQueue);
    session->addInput(CaptureDeviceInput::create(camera));
    session->addOutput(output);
    session->startRunning();
    advance(34ms);
    configure(*camera, 1, 25);
    camera->flush(); // the capture has taken the new configuration
    // One interval at the new 25 fps, so this step brings just one frame, 720 lines high and 0.04
    // s long. Had the camera not been flushed first, the step might still have been taken under
    // the old format and rate.
    advance(40ms);
    const auto samples = frames.samples();
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].imageBuffer()->height(), 1080);
    EXPECT_EQ(samples[1].imageBuffer()->height(), 720);
    EXPECT_NEAR(samples[1].duration().seconds(), 0.04, 1e-6);
    session->stopRunning();
}

TEST_F(CaptureSessionTests, ConfigurationNeedsTheLockAndAConnectedDevice) {
    // Three refusals with three kinds of error: a format of the camera's own without the lock is a
    // logic_error, a format it does not list is an invalid_argument even under the lock, and a
    // camera that is gone cannot be locked at all.
    EXPECT_THROW(camera->setActiveFormat(camera->formats()[1]), std::logic_error);
    camera->lockForConfiguration();
    EXPECT_THROW(camera->setActiveFormat(SyntheticCamera::format(320, 200)), std::invalid_argument);
    camera->unlockForConfiguration();
    camera->setConnected(false);
    EXPECT_THROW(camera->lockForConfiguration(), Error);
}

TEST_F(CaptureSessionTests, MicrophoneBuffersCarryFloatSamplesAndPerChannelLevels) {
    auto microphone = SyntheticMicrophone::make(
        "mic-1", "Test Mic", SyntheticMicrophone::Signal::tone(1000, 0.5), 48'000, 2, center, clock);
    microphone->setConnected(true);
    auto output = std::make_shared<CaptureAudioDataOutput>();
    SerialQueue audioQueue("test.audio");
    Collector buffers(*output, audioQueue);
    session->addInput(CaptureDeviceInput::create(microphone));
    session->addOutput(output);
    session->addOutput(std::make_shared<CaptureVideoDataOutput>()); // takes no audio
    session->startRunning();

    // There are two places to wait for: flush() sees the buffer out of the microphone, and the
    // empty job sees it through the delegate's queue.
    auto step = [&] {
        clock.advance(10ms);
        microphone->flush();
        audioQueue.sync([] {});
    };
    step();
    step();
    auto samples = buffers.samples();
    ASSERT_EQ(samples.size(), 2u);
    const auto* description = samples[0].formatDescription()->audioStreamBasicDescription();
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(description->sampleRate, 48'000);
    EXPECT_EQ(description->channelsPerFrame, 2u);
    EXPECT_TRUE(description->isFloat() && description->isInterleaved());
    // 10 ms at 48 kHz is 480 samples. The count is per channel, so the 960 floats of the two
    // interleaved channels still make 480.
    EXPECT_EQ(samples[0].sampleCount(), 480);
    // Continuous: the second buffer starts where the first ends.
    EXPECT_EQ(samples[1].presentationTimeStamp(), samples[0].presentationTimeStamp() + samples[0].duration());
    auto levels = output->audioChannels();
    ASSERT_EQ(levels.size(), 2u);
    // The average is a root mean square, and that of a sine is its peak divided by the square root
    // of two: 0.5 / 1.414 = 0.354, which lies 3 dB below the peak.
    for (const auto& level : levels) {
        EXPECT_NEAR(level.averagePowerLevel, 20 * std::log10(0.5 / std::sqrt(2.0)), 0.1); // -9.03 dB
        EXPECT_NEAR(level.peakHoldLevel, 20 * std::log10(0.5), 0.1);                      // -6.02 dB
    }

    microphone->setSignal(SyntheticMicrophone::Signal::silence());
    step();
    // Silence has no finite level in decibels, so the meter reports a floor of -160.
    EXPECT_FLOAT_EQ(output->audioChannels()[0].averagePowerLevel, -160.0f);
    // A buffer with invalid data is still delivered, as the fourth, but it is neither valid nor
    // ready, so whoever takes buffers has to ask before reading one. The levels stay at the floor.
    microphone->setSignal(SyntheticMicrophone::Signal::invalidData());
    step();
    samples = buffers.samples();
    ASSERT_EQ(samples.size(), 4u);
    EXPECT_TRUE(samples[2].isValid() && samples[2].dataIsReady());
    EXPECT_FALSE(samples[3].isValid() || samples[3].dataIsReady());
    EXPECT_FLOAT_EQ(output->audioChannels()[0].peakHoldLevel, -160.0f);
    session->stopRunning();
}

// Waits up to 10 s for `done`. On time-out (a deadlock) the stuck threads must neither see `scene` destroyed
// under them nor hold the test up: it is left alive for good, and the caller fails.
bool within10s(std::future<void>& done, const std::shared_ptr<void>& scene) {
    if (done.wait_for(10s) == std::future_status::ready) {
        return true;
    }
    // The copy lives on the heap and is not freed, so the scene's count cannot fall to zero,
    // whatever the caller lets go of.
    static_cast<void>(new std::shared_ptr<void>(scene));
    return false;
}

// Runs `call` on a thread of its own; false when it has not returned within 10 s.
bool returnsWithin10s(std::function<void()> call, const std::shared_ptr<void>& scene) {
    // Shared with the thread, which may outlive this function: after a time-out it is detached,
    // and it still sets the promise if the call ever returns.
    auto done = std::make_shared<std::promise<void>>();
    auto returned = done->get_future();
    std::thread thread([call = std::move(call), done] {
        call();
        done->set_value();
    });
    if (!within10s(returned, scene)) {
        thread.detach();
        return false;
    }
    thread.join();
    return true;
}

// Observers without an executor run inside the session's post(): one that calls back into the session, as a
// controller stopping or restarting it on a notice does, must find it unlocked, and its notices follow the
// one it was told.
// A manual clock whose timers fire only when the test says, however late: a busy machine's timer thread.
class LateTimerClock final : public ManualClock {
public:
    // Keeps the timer here instead of passing it to the base clock, so moving the time fires
    // nothing until fireDue() is called. Ids count up from 1.
    TimerId scheduleAt(ContinuousTime deadline, std::function<void()> onFire) override {
        std::lock_guard lock(mutex_);
        timers_.emplace(++lastId_, Timer{deadline, std::move(onFire)});
        return lastId_;
    }
    // True only while the timer is still waiting. One that fireDue() has already taken out gives
    // false, and its callback may yet run.
    bool cancelTimer(TimerId id) override {
        std::lock_guard lock(mutex_);
        return timers_.erase(id) > 0;
    }
    /// Fires the timers due by now, once each.
    void fireDue() {
        // The callbacks are moved out under the lock and run after it, because one may schedule
        // the next timer, which takes the same mutex. A timer added that way waits for the next
        // call, even if it is already due. They run in the order they were scheduled, not by
        // deadline.
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(mutex_);
            for (auto it = timers_.begin(); it != timers_.end();) {
                if (it->second.deadline <= continuousNow()) {
                    due.push_back(std::move(it->second.onFire));
                    it = timers_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& onFire : due) {
            onFire();
        }
    }

private:
    struct Timer {
        ContinuousTime deadline;
        std::function<void()> onFire;
    };
    std::mutex mutex_;
    TimerId lastId_ = 0;
    std::map<TimerId, Timer> timers_;
};

// A device keeps time by its own clock: when its timer falls behind and skips ticks, the samples those ticks
// stood for still come, each at its own time, and the samples after them are not late. Counting ticks put
// every later sample behind the clock by the ticks skipped (a take's camera track, seconds short on a loaded
// machine).
TEST(SyntheticDeviceTimingTests, SamplesKeepTheirTimesWhenTheTimerFallsBehind) {
    for (const bool camera : {true, false}) {
        SCOPED_TRACE(camera ? "camera" : "microphone");
        LateTimerClock clock;
        NotificationCenter center;
        const auto interval = camera ? 100ms : 10ms;
        std::shared_ptr<SyntheticDevice> device;
        if (camera) {
            device = SyntheticCamera::make("cam-1", "Test Camera", SyntheticCamera::standardFormats(), center,
                                           clock);
            device->setConnected(true);
            device->lockForConfiguration();
            device->setActiveFormat(device->formats().at(2));
            // A tenth of a second makes the camera's interval 100 ms, the value the test reckons
            // with.
            device->setActiveVideoMinFrameDuration(MediaTime::make(1, 10));
            device->setActiveVideoMaxFrameDuration(MediaTime::make(1, 10));
            device->unlockForConfiguration();
        } else {
            device = SyntheticMicrophone::make(
                "mic-1", "Test Mic", SyntheticMicrophone::Signal::tone(1000, 0.5), 48'000, 2, center, clock);
            device->setConnected(true);
        }
        std::shared_ptr<CaptureDataOutput> output;
        if (camera) {
            auto video = std::make_shared<CaptureVideoDataOutput>();
            // One late tick hands over several frames at once, and dropping late ones could lose
            // some of them. The setting belongs to video outputs alone, so it is made before the
            // pointer turns into the common type.
            video->setAlwaysDiscardsLateVideoFrames(false);
            output = video;
        } else {
            output = std::make_shared<CaptureAudioDataOutput>();
        }
        SerialQueue queue("test.samples");
        Collector samples(*output, queue);
        auto session = CaptureSession::create(center);
        session->addInput(CaptureDeviceInput::create(device));
        session->addOutput(output);
        // The clock stands still between here and the start, so this is also the time of the first
        // sample.
        const MediaTime start = HostClock::time(clock.hostNow());
        session->startRunning();

        // The first tick fires three and a half intervals late, the next one on time.
        clock.advance(interval * 7 / 2);
        // The clock stands at 3.5 intervals, so this one tick owes samples 0, 1 and 2. Another 1.5
        // intervals bring it to 5, and the second tick owes samples 3 and 4: five in all, sample i
        // lying i intervals after the start. Multiplying before halving keeps the steps exact, 35
        // and 15 ms for the microphone.
        clock.fireDue();
        device->flush();
        clock.advance(interval * 3 / 2);
        clock.fireDue();
        device->flush();

        const auto received = samples.samples();
        ASSERT_EQ(received.size(), 5u);
        for (std::size_t i = 0; i < received.size(); ++i) {
            EXPECT_NEAR((received[i].presentationTimeStamp() - start).seconds(),
                        std::chrono::duration<double>(interval * static_cast<int>(i)).count(), 1e-6)
                << "sample " << i;
        }
        session->stopRunning();
    }
}

// Three notices are answered by a call back into the session: a start by a stop, a failed start by
// another start, and a stop after a device failure by a restart. Each part has a time limit, since
// a session that posted its notices while locked would hang here rather than fail.
TEST(CaptureSessionCallbackTests, ObserversMayCallBackIntoTheSessionFromItsNotices) {
    struct Scene {
        ManualClock clock;
        NotificationCenter center;
        NoticeRecorder notices{center};
        std::shared_ptr<SyntheticCamera> camera =
            SyntheticCamera::make("cam-1", "Test Camera", SyntheticCamera::standardFormats(), center, clock);
        std::shared_ptr<CaptureSession> session = CaptureSession::create(center);
        ObserverToken observer;
        ObserverToken started;
    };
    const auto scene = std::make_shared<Scene>();
    // The observers use a plain pointer. The scene owns the center that keeps them, so a shared
    // one in their captures would keep the scene alive through itself.
    Scene* const s = scene.get();
    s->camera->setConnected(true);
    s->session->addInput(CaptureDeviceInput::create(s->camera));
    // The recorder keeps all names from the beginning, so each part notes how many there are
    // before it acts and compares only those that follow.
    const auto since = [s](std::size_t first) {
        const auto names = s->notices.names();
        return std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(first), names.end());
    };

    // Told that it started, on the thread that starts it: stop it.
    std::size_t first = s->notices.names().size();
    s->observer = s->center.addObserver(std::string(kCaptureSessionDidStartRunningNotification),
                                        [s](const Notification&) { s->session->stopRunning(); });
    // The observer runs inside startRunning(), so by the time that returns the session has started
    // and stopped again.
    ASSERT_TRUE(returnsWithin10s([s] { s->session->startRunning(); }, scene)) << "deadlock";
    EXPECT_FALSE(s->session->isRunning());
    EXPECT_EQ(s->camera->runningCaptures(), 0u);
    EXPECT_EQ(since(first),
              (std::vector<std::string>{"captureSessionDidStartRunning", "captureSessionDidStopRunning"}));

    // Told that the camera would not open: start again (it opens now).
    first = s->notices.names().size();
    s->camera->failNextStart(captureError(kCaptureErrorDeviceInUse, "The camera is in use"));
    // Assigning the token also ends the observer it held before; otherwise the stop from the first
    // part would undo this restart. The planned failure covers one start only, so the observer's
    // own attempt succeeds and does not call it again.
    s->observer = s->center.addObserver(std::string(kCaptureSessionRuntimeErrorNotification),
                                        [s](const Notification&) { s->session->startRunning(); });
    ASSERT_TRUE(returnsWithin10s([s] { s->session->startRunning(); }, scene)) << "deadlock";
    EXPECT_TRUE(s->session->isRunning());
    EXPECT_EQ(since(first),
              (std::vector<std::string>{"captureSessionRuntimeError", "captureSessionDidStartRunning"}));

    // Told on the session's own queue that a device failure stopped it: start again.
    first = s->notices.names().size();
    auto restarted = std::make_shared<std::promise<void>>();
    auto restart = restarted->get_future();
    s->observer = s->center.addObserver(std::string(kCaptureSessionDidStopRunningNotification),
                                        [s](const Notification&) { s->session->startRunning(); });
    // This restart does not happen on the test's thread, so a promise reports it. A promise can be
    // set only once, which fits: the failure is raised once and leads to one start.
    s->started = s->center.addObserver(std::string(kCaptureSessionDidStartRunningNotification),
                                       [restarted](const Notification&) { restarted->set_value(); });
    s->camera->raise(CaptureSourceEvent::runtimeError, captureError(kCaptureErrorDeviceFailed, "stopped"));
    ASSERT_TRUE(within10s(restart, scene)) << "deadlock";
    EXPECT_TRUE(s->session->isRunning());
    EXPECT_EQ(s->camera->runningCaptures(), 1u);
    EXPECT_EQ(since(first),
              (std::vector<std::string>{"captureSessionRuntimeError", "captureSessionDidStopRunning",
                                        "captureSessionDidStartRunning"}));
    // Both observers have to go before the stop. The first would answer it with yet another start,
    // and the second would then set its promise again, which throws.
    s->observer.reset();
    s->started.reset();
    s->session->stopRunning();
    // A job of the session's queue may still hold the session while it posts the last notices through the
    // scene's center. The scene lets the session go only once nothing else holds it, so that its queue is
    // joined here, before the center goes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s->session.use_count() > 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    ASSERT_EQ(s->session.use_count(), 1) << "a job of the session's queue never ended";
    s->session.reset();
}

TEST(CaptureDeviceProviderTests, HotPlugUpdatesObserversAndPostsConnectionNotices) {
    NotificationCenter center;
    NoticeRecorder notices(center);
    ManualClock clock;
    SyntheticCaptureDeviceProvider provider(MediaType::audio, center);
    // An observer is told the current list as soon as it is added, hence the empty first entry
    // expected below. Choosing a default device adds no entry.
    std::vector<std::vector<std::string>> lists;
    auto token = provider.observeDevices([&](const CaptureDeviceList& devices) {
        std::vector<std::string> ids;
        for (const auto& device : devices) {
            ids.push_back(device->uniqueID());
        }
        lists.push_back(ids);
    });
    auto deskMic = SyntheticMicrophone::make("desk", "Desk Mic", {}, 48'000, 1, center, clock);
    auto usbMic = SyntheticMicrophone::make("usb", "USB Mic", {}, 44'100, 2, center, clock);
    provider.plugIn(deskMic);
    provider.plugIn(usbMic);
    provider.setDefaultDevice("usb");
    EXPECT_EQ(provider.defaultDevice(), usbMic);
    provider.unplug("usb");
    EXPECT_FALSE(usbMic->isConnected());
    // The chosen default has gone, so the provider falls back to a device that is still plugged
    // in.
    EXPECT_EQ(provider.defaultDevice(), deskMic);
    provider.plugIn(usbMic);
    // With the token gone the last unplugging reports no list, but its notice is still posted, as
    // that goes through the center: five lists and five notices, though not for the same five
    // events.
    token.reset();
    provider.unplug("desk");

    EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{
                         {}, {"desk"}, {"desk", "usb"}, {"desk"}, {"desk", "usb"}}));
    const auto all = notices.notices();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(notices.names(),
              (std::vector<std::string>{"captureDeviceWasConnected", "captureDeviceWasConnected",
                                        "captureDeviceWasDisconnected", "captureDeviceWasConnected",
                                        "captureDeviceWasDisconnected"}));
    EXPECT_EQ(all[2].object, usbMic.get());
    EXPECT_EQ(all[2].userInfo,
              (nlohmann::json{{"uniqueID", "usb"}, {"localizedName", "USB Mic"}, {"mediaType", "audio"}}));
}

TEST(CaptureDeviceProviderTests, AccessFollowsTheScriptedAnswerOnlyWhileUndetermined) {
    SyntheticCaptureDeviceProvider provider(MediaType::video);
    provider.setAuthorizationStatus(CaptureAuthorizationStatus::notDetermined);
    provider.setAccessAnswer(false);
    // The scripted answer counts only while the status is undetermined. This request settles it as
    // denied, so the answer changed to true afterwards has no effect; the second request is still
    // counted, which makes two.
    EXPECT_FALSE(syncWait(provider.requestAccess()));
    EXPECT_EQ(provider.authorizationStatus(), CaptureAuthorizationStatus::denied);
    provider.setAccessAnswer(true);
    EXPECT_FALSE(syncWait(provider.requestAccess())); // decided once
    EXPECT_EQ(provider.accessRequests(), 2);
}

} // namespace
} // namespace qv
