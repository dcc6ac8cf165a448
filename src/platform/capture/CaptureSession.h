#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/async/SerialQueue.h"
#include "platform/base/NotificationCenter.h"
#include "platform/capture/CaptureDevice.h"

namespace qv {

// Notices of a capture session, posted on the session's NotificationCenter with the CaptureSession as object.
inline constexpr std::string_view kCaptureSessionDidStartRunningNotification =
    "captureSessionDidStartRunning";
inline constexpr std::string_view kCaptureSessionDidStopRunningNotification = "captureSessionDidStopRunning";
inline constexpr std::string_view kCaptureSessionWasInterruptedNotification = "captureSessionWasInterrupted";
inline constexpr std::string_view kCaptureSessionInterruptionEndedNotification =
    "captureSessionInterruptionEnded";
// userInfo[kCaptureSessionErrorKey] = {"domain", "code", "description"} of the error.
inline constexpr std::string_view kCaptureSessionRuntimeErrorNotification = "captureSessionRuntimeError";
inline constexpr std::string_view kCaptureSessionErrorKey = "error";

// The error of a runtime-error notice, rebuilt from its userInfo; nothing when the notice carries none.
std::optional<Error> captureSessionError(const Notification& notification);

// Something a session takes samples from.
class CaptureInput {
public:
    virtual ~CaptureInput() = default;
};

// A device as a session's input.
class CaptureDeviceInput : public CaptureInput {
public:
    // Throws qv::Error (kCaptureErrorDomain) when the device is not connected.
    static std::shared_ptr<CaptureDeviceInput> create(std::shared_ptr<CaptureDevice> device);
    const std::shared_ptr<CaptureDevice>& device() const { return device_; }

private:
    explicit CaptureDeviceInput(std::shared_ptr<CaptureDevice> device) : device_(std::move(device)) {}
    std::shared_ptr<CaptureDevice> device_;
};

// Where a session delivers the samples of its inputs of one media type: to a delegate, one call at a time, on
// the serial queue given with it. Without a delegate samples are dropped.
class CaptureDataOutput {
public:
    using Delegate = std::function<void(const SampleBuffer&)>;

    virtual ~CaptureDataOutput();
    virtual MediaType mediaType() const = 0;

    // The output shares `queue`, so a session can never deliver into a queue whose owner went away. Passing
    // no delegate detaches; once this returns, no new delivery starts (one already running on the queue
    // finishes).
    void setSampleBufferDelegate(Delegate delegate, std::shared_ptr<SerialQueue> queue);
    // Borrows `queue`: its owner detaches before the queue goes. Once the detach returns, no delivery touches
    // the queue any more.
    void setSampleBufferDelegate(Delegate delegate, SerialQueue* queue);

    // Samples handed to the delegate, and samples dropped because it was still busy with earlier ones.
    std::uint64_t deliveredCount() const { return delivered_.load(); }
    std::uint64_t droppedCount() const { return dropped_.load(); }

protected:
    friend class CaptureSession;
    // Called on the device's thread for every sample of an input of this output's media type.
    virtual void receive(const SampleBuffer& sample);
    void deliver(const SampleBuffer& sample, bool dropWhenBusy);

private:
    struct Target {
        Delegate delegate;
        std::shared_ptr<SerialQueue> queue; // owns nothing when borrowed
        std::atomic<int> pending{0};
        std::atomic<bool> active{true};
    };
    std::mutex mutex_;
    std::shared_ptr<Target> target_;
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

// The power of one channel of the latest audio buffer, in dB relative to full scale (-160 for silence).
struct CaptureAudioChannelLevel {
    float averagePowerLevel = -160.0f;
    float peakHoldLevel = -160.0f;
};

// Microphone samples: float32 interleaved at the device's native rate and channels, stamped on the host
// clock.
class CaptureAudioDataOutput : public CaptureDataOutput {
public:
    MediaType mediaType() const override { return MediaType::audio; }
    // Per channel, the levels of the last buffer delivered (empty before the first).
    std::vector<CaptureAudioChannelLevel> audioChannels() const;

protected:
    void receive(const SampleBuffer& sample) override;

private:
    mutable std::mutex levelsMutex_;
    std::vector<CaptureAudioChannelLevel> levels_;
};

// Camera frames: NV12 ('420v') pixel buffers at the active format's size, stamped on the host clock.
class CaptureVideoDataOutput : public CaptureDataOutput {
public:
    MediaType mediaType() const override { return MediaType::video; }
    // Only '420v' is produced; asking for another format throws std::invalid_argument.
    void setVideoPixelFormat(std::uint32_t pixelFormat);
    std::uint32_t videoPixelFormat() const { return fourCharCode("420v"); }
    // True (the default): a frame that arrives while the delegate still works on an earlier one is dropped.
    void setAlwaysDiscardsLateVideoFrames(bool discard) { discardLate_.store(discard); }
    bool alwaysDiscardsLateVideoFrames() const { return discardLate_.load(); }

protected:
    void receive(const SampleBuffer& sample) override;

private:
    std::atomic<bool> discardLate_{true};
};

// A capture session: device inputs feeding data outputs while it runs.
//
// - Inputs and outputs may change at any time; between beginConfiguration() and commitConfiguration() changes
//   take effect together at the commit. canAddInput() refuses a device that is not connected or whose media
//   type already has an input.
// - startRunning() opens the devices of the inputs (blocking; call it off the main thread and off actors) and
//   posts DidStartRunning; a device that cannot be opened posts RuntimeError instead and the session does not
//   run. stopRunning() closes them and posts DidStopRunning. Both return when done.
// - While it runs, a device's runtime error stops the session (RuntimeError, then DidStopRunning); a
// suspended
//   device posts WasInterrupted and InterruptionEnded; a device that goes away stops delivering (its
//   provider posts the disconnection).
// - Notices are posted in the order of the changes they tell of, with no lock of the session held, so an
//   observer may call back into the session; the notices such a call causes follow once that observer
//   returns (and one posting thread at a time delivers them all).
// All members are thread-safe.
class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
public:
    static std::shared_ptr<CaptureSession>
    create(NotificationCenter& center = NotificationCenter::defaultCenter());
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    void beginConfiguration();
    void commitConfiguration();

    bool canAddInput(const std::shared_ptr<CaptureInput>& input) const;
    // Throws std::invalid_argument when canAddInput() is false.
    void addInput(std::shared_ptr<CaptureInput> input);
    void removeInput(const std::shared_ptr<CaptureInput>& input);
    std::vector<std::shared_ptr<CaptureInput>> inputs() const;

    bool canAddOutput(const std::shared_ptr<CaptureDataOutput>& output) const;
    void addOutput(std::shared_ptr<CaptureDataOutput> output);
    void removeOutput(const std::shared_ptr<CaptureDataOutput>& output);
    std::vector<std::shared_ptr<CaptureDataOutput>> outputs() const;

    void startRunning();
    void stopRunning();
    bool isRunning() const;
    bool isInterrupted() const;

private:
    explicit CaptureSession(NotificationCenter& center);

    // Opens the sources the inputs want and closes those no input wants, while the session runs.
    void apply();
    std::unique_ptr<CaptureSource> openSource(const std::shared_ptr<CaptureDevice>& device);
    // Closes every source; true when the session was running.
    bool stopSources();
    void failRunning(const Error& error);
    void onSample(CaptureDevice* device, const SampleBuffer& sample);
    void onEvent(CaptureDevice* device, CaptureSourceEvent event, const Error* error);
    void handleEvent(CaptureDevice* device, CaptureSourceEvent event, const Error* error);
    // Queues a notice; postPending() delivers it once runMutex_ is released.
    void post(std::string_view name, nlohmann::json userInfo = nlohmann::json::object());
    void postPending();
    // Runs `change` holding runMutex_, then posts the notices it queued.
    template <class Change> void serialised(Change&& change);

    NotificationCenter& center_;
    mutable std::mutex mutex_;
    std::mutex runMutex_; // serialises start, stop and commits against each other
    int configurationDepth_ = 0;
    bool running_ = false;
    bool announced_ = false; // DidStartRunning was posted for the current run
    bool interrupted_ = false;
    std::vector<std::shared_ptr<CaptureInput>> inputs_;
    std::vector<std::shared_ptr<CaptureDataOutput>> outputs_;
    std::map<CaptureDevice*, std::unique_ptr<CaptureSource>> sources_;
    std::deque<Notification> notices_;    // queued, not yet posted
    bool postingNotices_ = false;         // a thread is delivering notices_
    std::unique_ptr<SerialQueue> events_; // where device reports are handled and notices posted
};

} // namespace qv
