/*
 * Lets the capture tests drive an engine step by step and look at what it delivers. The fixture
 * hands the engine its own clock and a single queue, so work runs when a test drains that queue. A
 * test calls start, then emit with offsets from the origin read at construction, and reads the
 * results back from the recording delegate.
 */
#include "CaptureEngineTestSupport.h"

#include "platform/media/HostClock.h"

namespace qv::capture_test {

void RecordingDelegate::handleScreenSample(const SampleBuffer& sample, StreamOutputType kind,
                                           CaptureEngine&) {
    std::lock_guard lock(mutex_);
    samples_.emplace_back(sample, kind);
}

Task<void> RecordingDelegate::handleCaptureEngineError(CaptureEngineError error) {
    {
        // The inner scope releases the lock before the coroutine finishes.
        std::lock_guard lock(mutex_);
        errors_.push_back(std::move(error));
    }
    co_return;
}

// Returns copies in order of arrival, so a list already taken does not change when more samples
// come or clear is called.
std::vector<SampleBuffer> RecordingDelegate::samples(StreamOutputType kind) const {
    std::lock_guard lock(mutex_);
    std::vector<SampleBuffer> result;
    for (const auto& [sample, type] : samples_) {
        if (type == kind) {
            result.push_back(sample);
        }
    }
    return result;
}

std::vector<CaptureEngineError> RecordingDelegate::errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

void RecordingDelegate::clear() {
    std::lock_guard lock(mutex_);
    samples_.clear();
    errors_.clear();
}

CaptureEngineOptions CaptureEngineWorld::manualOptions() {
    CaptureEngineOptions options;
    options.defaults = defaults.get();
    options.clock = &clock;
    // Video, audio, heartbeat and tasks share one queue, which gives the tests a repeatable order.
    options.videoSampleBufferQueue = &queue;
    options.audioSampleBufferQueue = &queue;
    options.heartbeatQueue = &queue;
    options.taskExecutor = &queue;
    options.thermalState = [] {
        return ThermalState::nominal;
    };
    // 16 shifted by 30 bits is 16 GiB; like the thermal state, it is fixed so that results do not
    // depend on the host machine.
    options.physicalMemory = std::uint64_t{16} << 30;
    return options;
}

CaptureEngineWorld::CaptureEngineWorld() {
    engine = CaptureEngine::create(capture, manualOptions());
    engine->setDelegate(delegate);
    origin = clock.hostNow();
}

CaptureEngineWorld::~CaptureEngineWorld() {
    // Let every task end (time-outs included) so none is left on the executor.
    auto stop = spawn(queue, engine->stopCapture());
    // Six seconds outlasts the 250 ms time-outs of the barrier tests.
    clock.advance(std::chrono::seconds(6), queue);
    queue.runUntilIdle();
    engine.reset();
    // Runs whatever the engine's release queued while the fixture's members still exist.
    queue.runUntilIdle();
}

StreamConfiguration CaptureEngineWorld::smallConfiguration() {
    StreamConfiguration configuration;
    configuration.width = 64;
    configuration.height = 32;
    configuration.pixelFormat = PixelFormat::nv12VideoRange;
    configuration.minimumFrameInterval = MediaTime::make(1, 30);
    configuration.queueDepth = 8;
    return configuration;
}

ContentFilter CaptureEngineWorld::displayFilter() const {
    return ContentFilter::displayExcludingWindows(Display{1, 64, 32, Rect(0, 0, 64, 32)}, {});
}

CapturedFrameStream CaptureEngineWorld::start(bool isWindowWithoutDisplay) {
    CapturedFrameStream frames =
        engine->startCapture(smallConfiguration(), displayFilter(), isWindowWithoutDisplay);
    // Draining lets the queued start work run, so a test can emit right after this returns.
    drain();
    return frames;
}

MediaTime CaptureEngineWorld::at(Clock::Duration offset) const {
    return HostClock::time(origin + offset);
}

void CaptureEngineWorld::emit(FrameStatus status, Clock::Duration offset) {
    // Needs a started stream. A failed ASSERT leaves only this function, and the calling test goes
    // on.
    ASSERT_TRUE(stream()->emitFrame(status, at(offset)).has_value());
    drain();
}

} // namespace qv::capture_test
