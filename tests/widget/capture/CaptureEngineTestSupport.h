#pragma once

// A capture engine over the synthetic screen-capture facility, with every queue and task on one manual
// executor and time on a manual clock, and a delegate that records what reaches the sample sink and the
// error intake.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/Clock.h"
#include "platform/async/ManualExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/base/UserDefaults.h"
#include "platform/capture/SyntheticScreenCapture.h"
#include "support/LogCapture.h"
#include "widget/capture/CaptureEngine.h"
#include "widget/capture/CaptureEngineStreamOutput.h"

namespace qv::capture_test {

/// What the engine hands its delegate: every sample given to the sink and every error, in order.
class RecordingDelegate final : public CaptureEngineDelegate, public CaptureEngineSampleSink {
public:
    CaptureEngineSampleSink* sampleSink() override { return this; }
    void handleScreenSample(const SampleBuffer& sample, StreamOutputType kind,
                            CaptureEngine& engine) override;
    Task<void> handleCaptureEngineError(CaptureEngineError error) override;

    std::vector<SampleBuffer> samples(StreamOutputType kind) const;
    std::vector<CaptureEngineError> errors() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<SampleBuffer, StreamOutputType>> samples_;
    std::vector<CaptureEngineError> errors_;
};

/// The error a frames stream ended with, as `E`; none when it is still running or ended normally.
template <class E> std::optional<E> endingError(const CapturedFrameStream& frames) {
    if (!frames.error()) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(frames.error());
    } catch (const E& error) {
        return error;
    } catch (...) {
        return std::nullopt;
    }
}

class CaptureEngineWorld : public ::testing::Test {
protected:
    CaptureEngineWorld();
    ~CaptureEngineWorld() override;

    /// Every queue and task on `queue`, time on `clock`, the preferences in `defaults`, a nominal thermal
    /// state and a machine of 16 GiB.
    CaptureEngineOptions manualOptions();
    /// A small NV12 capture of the synthetic display.
    static StreamConfiguration smallConfiguration();
    ContentFilter displayFilter() const;

    CapturedFrameStream start(bool isWindowWithoutDisplay = false);
    std::shared_ptr<SyntheticCaptureStream> stream() const { return capture.lastStream(); }
    /// Runs everything queued (deliveries, consumers, ticks, tasks).
    void drain() { queue.runUntilIdle(); }
    /// Moves time on, running what each timer wakes.
    void advance(Clock::Duration step) { clock.advance(step, queue); }
    /// Spawns `task` here and runs the queue; the handle tells whether it finished.
    template <class T> TaskHandle<T> launch(Task<T> task) {
        TaskHandle<T> handle = spawn(queue, std::move(task));
        drain();
        return handle;
    }
    /// Emits one screen frame at `offset` after the world's start (host time) and runs the queue.
    void emit(FrameStatus status, Clock::Duration offset);
    MediaTime at(Clock::Duration offset) const;

    LogCapture logs;
    ManualClock clock;
    Clock::Scope clockScope{clock};
    ManualExecutor queue;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    SyntheticScreenCapture capture;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<CaptureEngine> engine;
    Clock::HostTime origin;
};

} // namespace qv::capture_test
