#pragma once

#include "platform/async/Executor.h"
#include "platform/async/Spawn.h"
#include "platform/async/Task.h"
#include "widget/capture/DeviceRecordingState.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace qv {

// An executor run by the test thread, like ManualExecutor, that can also wait for work posted from other
// threads (capture sessions, their queues) until a condition holds.
class PumpedExecutor : public Executor {
public:
    ~PumpedExecutor() override;
    void post(std::function<void()> fn) override;
    // Runs posted work until `done` holds; throws when it does not within 10 s.
    void runUntil(const std::function<bool()>& done);
    void runUntilIdle();

    // Runs `task` to its end here and returns its value.
    template <class T> T drive(Task<T> task) {
        TaskHandle<T> handle = spawn(*this, std::move(task));
        runUntil([&] { return handle.isDone(); });
        return handle.get();
    }

private:
    bool runOne();
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> queue_;
};

// A main executor that passes its jobs on to `target`, or keeps them while held: a test stops operations at
// their next hop to main and lets them go on in the order they got there.
class HeldExecutor : public Executor {
public:
    explicit HeldExecutor(Executor& target) : target_(target) {}
    void post(std::function<void()> fn) override;
    void hold();
    // Passes the kept jobs on in order; later jobs are kept again when `holdAgain`.
    void release(bool holdAgain = false);
    std::size_t held() const;

private:
    void forward(std::function<void()> fn);
    Executor& target_;
    mutable std::mutex mutex_;
    bool holding_ = false;
    std::vector<std::function<void()>> kept_;
};

// The recording state as the device controllers write it, with the thread each write came from.
class RecordingStateProbe : public DeviceRecordingState {
public:
    explicit RecordingStateProbe(Executor& main) : main_(main) {}

    void setMicrophoneDevices(std::vector<Device> devices) override;
    void setSelectedMicrophoneDevice(Device device) override;
    void setMicrophoneGranted(bool granted) override;
    void setMicrophoneSession(std::shared_ptr<CaptureSession> session) override;
    void setCameraDevices(std::vector<Device> devices) override;
    void setSelectedCameraDevice(Device device) override;
    void setCameraGranted(bool granted) override;
    void setCameraSession(std::shared_ptr<CaptureSession> session) override;

    std::vector<std::vector<Device>> microphoneDeviceWrites;
    Device selectedMicrophoneDevice = Device::none;
    bool microphoneGranted = false;
    std::shared_ptr<CaptureSession> microphoneSession;
    std::vector<std::vector<Device>> cameraDeviceWrites;
    Device selectedCameraDevice = Device::none;
    bool cameraGranted = false;
    std::shared_ptr<CaptureSession> cameraSession;
    std::size_t cameraSessionClears = 0;
    bool allOnMain = true;

private:
    void check() { allOnMain = allOnMain && main_.isCurrent(); }
    Executor& main_;
};

} // namespace qv
