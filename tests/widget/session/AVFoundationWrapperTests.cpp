#include "widget/session/AVFoundationWrapper.h"

#include "core/foundation/DeviceCapabilities.h"
#include "platform/async/ThreadPool.h"
#include "platform/capture/SyntheticDevices.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

SampleBuffer frameAt(std::int64_t index) {
    SampleTimingInfo timing{MediaTime::make(1, 30), MediaTime::make(index, 30), MediaTime::invalid()};
    return *SampleBuffer::create(nullptr, 1, {timing});
}

std::int64_t indexOf(const SampleBuffer& buffer) {
    return buffer.presentationTimeStamp().value;
}

// Collects what a stream hands on; the first buffer can be held at a gate to stall the consumer.
class Receiver {
public:
    bool holdFirst = false;

    void receive(const SampleBuffer& buffer) {
        std::unique_lock lock(mutex_);
        received_.push_back(indexOf(buffer));
        changed_.notify_all();
        if (holdFirst && received_.size() == 1) {
            changed_.wait(lock, [&] { return released_; });
        }
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool waitForCount(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return received_.size() >= count; });
    }
    std::vector<std::int64_t> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::int64_t> received_;
    bool released_ = false;
};

class AVFoundationWrapperTest : public ::testing::Test {
protected:
    LogCapture logs;
    Receiver camera;
    Receiver microphone;
    std::shared_ptr<AVFoundationWrapper> wrapper = AVFoundationWrapper::make(&ThreadPool::shared());

    void SetUp() override {
        wrapper->setOnVideoBuffer([this](const SampleBuffer& b, const auto&) { camera.receive(b); });
        wrapper->setOnAudioBuffer([this](const SampleBuffer& b, const auto&) { microphone.receive(b); });
    }
    void TearDown() override { wrapper->tearDown(); }

    void offer(AVFoundationWrapper::OutputKind kind, std::int64_t from, std::int64_t to) {
        for (std::int64_t i = from; i <= to; ++i) {
            wrapper->captureOutput(kind, frameAt(i), nullptr);
        }
    }
};

TEST_F(AVFoundationWrapperTest, AStalledCameraConsumerGetsTheNewestFramesAndReportsTheGapOnce) {
    ASSERT_EQ(wrapper->videoBufferCapacity(), 15);
    camera.holdFirst = true;
    offer(AVFoundationWrapper::OutputKind::video, 1, 1);
    ASSERT_TRUE(camera.waitForCount(1));
    // 20 more while the consumer is stuck in the first: the stream keeps the newest 15.
    offer(AVFoundationWrapper::OutputKind::video, 2, 21);
    camera.release();
    ASSERT_TRUE(camera.waitForCount(16));

    std::vector<std::int64_t> expected{1};
    for (std::int64_t i = 7; i <= 21; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(camera.received(), expected);
    EXPECT_EQ(logs.lines("RecordingController").size(), 1u);
    EXPECT_TRUE(logs.contains("[RecordingController] Dropped 5 camera buffer(s) under back-pressure"));
    EXPECT_TRUE(microphone.received().empty());
}

// A microphone read 10 ms at a time hands over a hundred buffers a second: what waits is bounded by the
// length of the sound, four seconds, and beyond that the newest is refused.
TEST_F(AVFoundationWrapperTest, AStalledMicrophoneConsumerKeepsFourSecondsOfSound) {
    microphone.holdFirst = true;
    offer(AVFoundationWrapper::OutputKind::audio, 1, 1);
    ASSERT_TRUE(microphone.waitForCount(1));
    // Buffers of a thirtieth of a second: 120 are four seconds.
    offer(AVFoundationWrapper::OutputKind::audio, 2, 200);
    microphone.release();
    ASSERT_TRUE(microphone.waitForCount(121));
    offer(AVFoundationWrapper::OutputKind::audio, 201, 201);
    ASSERT_TRUE(microphone.waitForCount(122));
    std::vector<std::int64_t> expected;
    for (std::int64_t i = 1; i <= 121; ++i) {
        expected.push_back(i);
    }
    expected.push_back(201);
    EXPECT_EQ(microphone.received(), expected);
    EXPECT_TRUE(logs.contains("[RecordingController] Dropped 79 audio buffer(s) under back-pressure"));
}

TEST_F(AVFoundationWrapperTest, BuffersBetweenResetAndStartAreDiscardedAndNumbersStartAgain) {
    offer(AVFoundationWrapper::OutputKind::video, 1, 3);
    ASSERT_TRUE(camera.waitForCount(3));
    wrapper->finishFrameStreams();
    offer(AVFoundationWrapper::OutputKind::video, 4, 9);
    wrapper->restartFrameStreams();
    offer(AVFoundationWrapper::OutputKind::video, 10, 11);
    ASSERT_TRUE(camera.waitForCount(5));
    EXPECT_EQ(camera.received(), (std::vector<std::int64_t>{1, 2, 3, 10, 11}));
    // The new streams count from 1 again: no false gap.
    EXPECT_FALSE(logs.containsSubstring("under back-pressure"));
}

TEST_F(AVFoundationWrapperTest, InvalidBuffersOtherOutputsAndMicrophoneDropNoticesAreIgnored) {
    wrapper->captureOutput(AVFoundationWrapper::OutputKind::video, frameAt(1).withFlags(false, true),
                           nullptr);
    wrapper->captureOutput(AVFoundationWrapper::OutputKind::other, frameAt(2), nullptr);
    wrapper->captureOutput(AVFoundationWrapper::OutputKind::video, frameAt(3), nullptr);
    ASSERT_TRUE(camera.waitForCount(1));
    EXPECT_EQ(camera.received(), (std::vector<std::int64_t>{3}));

    wrapper->didDropSampleBuffer(AVFoundationWrapper::OutputKind::audio);
    EXPECT_TRUE(logs.lines("RecordingController").empty());
    wrapper->didDropSampleBuffer(AVFoundationWrapper::OutputKind::video);
    EXPECT_TRUE(
        logs.contains(LogLevel::error, "RecordingController", "[RecordingController] Dropped Camera frames"));
}

TEST_F(AVFoundationWrapperTest, TheCameraQueueIsSizedFromTheFrameBudgetAndRebuiltOnlyOnChange) {
    const std::int64_t frameBytes = 1920 * 1080 * 3 / 2;
    const std::int64_t capacity = DeviceCapabilities::bufferedFrameCount(frameBytes);
    const std::string line =
        "[RecordingController] camera video queue depth=" + std::to_string(capacity) +
        " frameBytes=3110400 budget=" + std::to_string(DeviceCapabilities::frameMemoryBudget() / 1'000'000) +
        "MB";
    offer(AVFoundationWrapper::OutputKind::video, 1, 2);
    ASSERT_TRUE(camera.waitForCount(2));
    wrapper->updateCameraQueueDepth(frameBytes);
    EXPECT_EQ(wrapper->videoBufferCapacity(), capacity);
    EXPECT_TRUE(logs.contains(line));
    offer(AVFoundationWrapper::OutputKind::video, 3, 4);
    ASSERT_TRUE(camera.waitForCount(4));

    // The same size again changes nothing; delivery goes on in order.
    wrapper->updateCameraQueueDepth(frameBytes);
    offer(AVFoundationWrapper::OutputKind::video, 5, 6);
    ASSERT_TRUE(camera.waitForCount(6));
    EXPECT_EQ(camera.received(), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_FALSE(logs.containsSubstring("under back-pressure"));
}

TEST_F(AVFoundationWrapperTest, WithoutCallbacksTheStreamsStillDrainAndTearDownStopsDelivery) {
    wrapper->tearDown();
    wrapper->restartFrameStreams();
    // No callbacks any more: nothing arrives, nothing blocks.
    offer(AVFoundationWrapper::OutputKind::video, 1, 40);
    offer(AVFoundationWrapper::OutputKind::audio, 1, 100);
    wrapper->tearDown();
    EXPECT_TRUE(camera.received().empty());
    EXPECT_TRUE(microphone.received().empty());
}

// A running session goes on feeding the outputs a wrapper was attached to after the wrapper is released, as
// when the recording controller goes while the camera or the microphone still runs.
TEST(AVFoundationWrapperLifetimeTest, OutputsThatOutliveTheWrapperDeliverIntoNothing) {
    for (const bool isCamera : {true, false}) {
        SCOPED_TRACE(isCamera ? "camera" : "microphone");
        ManualClock clock;
        NotificationCenter center;
        std::shared_ptr<SyntheticDevice> device;
        if (isCamera) {
            device = SyntheticCamera::make("cam-1", "Test Camera", SyntheticCamera::standardFormats(), center,
                                           clock);
        } else {
            device = SyntheticMicrophone::make(
                "mic-1", "Test Microphone", SyntheticMicrophone::Signal::tone(440), 48'000, 1, center, clock);
        }
        device->setConnected(true);
        Receiver received;
        auto wrapper = AVFoundationWrapper::make(&ThreadPool::shared());
        auto onBuffer = [&received](const SampleBuffer& buffer, const auto&) {
            received.receive(buffer);
        };
        std::shared_ptr<CaptureDataOutput> output;
        if (isCamera) {
            auto video = std::make_shared<CaptureVideoDataOutput>();
            // Late frames are kept: the first delivery may still be finishing on the queue when the next
            // frames come, and dropping them would leave nothing to count.
            video->setAlwaysDiscardsLateVideoFrames(false);
            wrapper->setOnVideoBuffer(onBuffer);
            wrapper->attachCameraOutput(*video);
            output = video;
        } else {
            auto audio = std::make_shared<CaptureAudioDataOutput>();
            wrapper->setOnAudioBuffer(onBuffer);
            wrapper->attachAudioOutput(audio, "mic-1");
            output = audio;
        }
        auto session = CaptureSession::create(center);
        session->addInput(CaptureDeviceInput::create(device));
        session->addOutput(output);
        session->startRunning();
        ASSERT_TRUE(session->isRunning());
        clock.advance(100ms);
        device->flush();
        ASSERT_TRUE(received.waitForCount(1));

        // The wrapper's own threads may still hold it for a moment after handing the last buffer on.
        std::weak_ptr<AVFoundationWrapper> released = wrapper;
        wrapper.reset();
        while (!released.expired()) {
            std::this_thread::yield();
        }
        const auto delivered = output->deliveredCount();
        clock.advance(100ms);
        device->flush();
        EXPECT_GT(output->deliveredCount(), delivered) << "the session went on delivering";
        session->stopRunning();
    }
}

} // namespace
} // namespace qv
