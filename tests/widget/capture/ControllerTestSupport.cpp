/*
 * Gives controller tests control over when work runs and a record of what was written.
 * PumpedExecutor queues jobs from any thread and runs them on the thread that pumps it;
 * HeldExecutor stands before another executor and can keep jobs back. RecordingStateProbe stores
 * each write and first notes whether it came on the main executor.
 */
#include "ControllerTestSupport.h"

#include <string>

namespace qv {

// Runs what is left while the queue and its mutex still exist.
PumpedExecutor::~PumpedExecutor() {
    runUntilIdle();
}

void PumpedExecutor::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    posted_.notify_all();
}

bool PumpedExecutor::runOne() {
    std::function<void()> job;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
            return false;
        }
        job = std::move(queue_.front());
        queue_.pop_front();
    }
    // The lock is already released here, so a job may post further jobs without a deadlock. The
    // scope marks this executor as the current one while the job runs.
    ExecutorScope scope(this);
    job();
    return true;
}

void PumpedExecutor::runUntilIdle() {
    while (runOne()) {
    }
}

void PumpedExecutor::runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        runUntilIdle();
        if (done()) {
            return;
        }
        std::unique_lock lock(mutex_);
        if (!posted_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) {
            lock.unlock();
            // Checked once more after the wait: another thread may have made the condition true
            // without posting anything.
            if (done()) {
                return;
            }
            throw std::runtime_error("PumpedExecutor: the condition did not hold within 10 s");
        }
    }
}

void HeldExecutor::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (holding_) {
            kept_.push_back(std::move(fn));
            return;
        }
    }
    forward(std::move(fn));
}

void HeldExecutor::forward(std::function<void()> fn) {
    target_.post([this, fn = std::move(fn)] {
        // The job runs on the target, but code that asks for the current executor has to find this
        // one.
        ExecutorScope scope(this);
        fn();
    });
}

void HeldExecutor::hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

void HeldExecutor::release(bool holdAgain) {
    std::vector<std::function<void()>> kept;
    {
        std::lock_guard lock(mutex_);
        kept.swap(kept_);
        holding_ = holdAgain;
    }
    // Forwarded outside the lock, and past the holding check, so the kept jobs go on even when
    // later ones are held again.
    for (auto& fn : kept) {
        forward(std::move(fn));
    }
}

std::size_t HeldExecutor::held() const {
    std::lock_guard lock(mutex_);
    return kept_.size();
}

void RecordingStateProbe::setMicrophoneDevices(std::vector<Device> devices) {
    check();
    microphoneDeviceWrites.push_back(std::move(devices));
}

void RecordingStateProbe::setSelectedMicrophoneDevice(Device device) {
    check();
    selectedMicrophoneDevice = std::move(device);
}

void RecordingStateProbe::setMicrophoneGranted(bool granted) {
    check();
    microphoneGranted = granted;
}

void RecordingStateProbe::setMicrophoneSession(std::shared_ptr<CaptureSession> session) {
    check();
    microphoneSession = std::move(session);
}

void RecordingStateProbe::setCameraDevices(std::vector<Device> devices) {
    check();
    cameraDeviceWrites.push_back(std::move(devices));
}

void RecordingStateProbe::setSelectedCameraDevice(Device device) {
    check();
    selectedCameraDevice = std::move(device);
}

void RecordingStateProbe::setCameraGranted(bool granted) {
    check();
    cameraGranted = granted;
}

void RecordingStateProbe::setCameraSession(std::shared_ptr<CaptureSession> session) {
    check();
    // Counts only writes of an empty session, so a test can tell how often the camera was cleared.
    cameraSessionClears += session ? 0 : 1;
    cameraSession = std::move(session);
}

} // namespace qv
