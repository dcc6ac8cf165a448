#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/async/Task.h"
#include "platform/base/Error.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/ObserverToken.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/MediaTime.h"
#include "platform/media/SampleBuffer.h"

namespace qv {

// Notices of capture devices, posted on the NotificationCenter a device provider was given. The object is the
// CaptureDevice; userInfo holds "uniqueID", "localizedName" and "mediaType" ("audio" or "video").
inline constexpr std::string_view kCaptureDeviceWasConnectedNotification = "captureDeviceWasConnected";
inline constexpr std::string_view kCaptureDeviceWasDisconnectedNotification = "captureDeviceWasDisconnected";

// The error domain of capture devices and sessions, and the codes its runtime errors carry.
inline constexpr std::string_view kCaptureErrorDomain = "CaptureErrorDomain";
enum CaptureErrorCode : std::int64_t {
    kCaptureErrorInvalidArgument = -50,       // a request the device cannot take (format, rate)
    kCaptureErrorDeviceInUse = -11803,        // another program holds the device
    kCaptureErrorDeviceFailed = -11814,       // the device stopped delivering (I/O error)
    kCaptureErrorDeviceNotConnected = -11815, // the device is gone
    kCaptureErrorServiceUnavailable = -11819, // the sound server or the device node cannot be reached
    kCaptureErrorNotPermitted = -11852,       // access to the device was refused
};
Error captureError(CaptureErrorCode code, std::string description);

// One frame-rate range of a video format, as rates and as the frame durations that give them.
struct CaptureFrameRateRange {
    double minFrameRate = 0;
    double maxFrameRate = 0;
    MediaTime minFrameDuration; // 1 / maxFrameRate
    MediaTime maxFrameDuration; // 1 / minFrameRate

    // The range of the frame durations [minDuration, maxDuration].
    static CaptureFrameRateRange fromDurations(MediaTime minDuration, MediaTime maxDuration);
    friend bool operator==(const CaptureFrameRateRange&, const CaptureFrameRateRange&) = default;
};

// One capture format of a device.
// - Video: every format is offered as the pixel format the session delivers ('420v', NV12 video range)
//   whatever the device speaks natively (the backend converts), at `width` x `height` with its frame-rate
//   ranges. `nativeFormat` is the backend's own code (a V4L2 pixel format), for the backend only.
// - Audio: the device's native sample rate and channel count.
struct CaptureDeviceFormat {
    MediaType mediaType = MediaType::video;
    std::uint32_t mediaSubType = fourCharCode("420v");
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<CaptureFrameRateRange> videoSupportedFrameRateRanges;
    double sampleRate = 0;
    std::uint32_t channelCount = 0;
    std::uint32_t nativeFormat = 0;

    VideoDimensions dimensions() const { return {width, height}; }
    // Audio formats only: float32 interleaved, the layout a session delivers.
    AudioStreamBasicDescription streamDescription() const;
    friend bool operator==(const CaptureDeviceFormat&, const CaptureDeviceFormat&) = default;
};

// What a running capture reports besides its samples.
enum class CaptureSourceEvent {
    runtimeError,      // the device stopped delivering; the error says why
    interrupted,       // the device is suspended by the system for now
    interruptionEnded, // it delivers again
    disconnected,      // the device is gone
};

// The receivers of one running capture. Both run on the backend's own thread; keep them short.
struct CaptureSourceHandlers {
    std::function<void(const SampleBuffer&)> onSample;
    std::function<void(CaptureSourceEvent, const Error*)> onEvent;
};

// One running capture of a device. stop() (and destruction) ends it; once it returns no handler runs or will.
class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    virtual void stop() = 0;
};

// A camera or microphone. Shared by the provider that found it and every input that uses it; the same device
// object stands for the same uniqueID for as long as its provider lives, also across a re-plug.
//
// Configuration mirrors a capture device's: lockForConfiguration() (throws when the device is not connected),
// then setActiveFormat() and the frame durations, then unlockForConfiguration(), which hands the new
// configuration to a running capture. The setters throw std::logic_error without the lock. All members are
// thread-safe.
class CaptureDevice : public std::enable_shared_from_this<CaptureDevice> {
public:
    virtual ~CaptureDevice();
    CaptureDevice(const CaptureDevice&) = delete;
    CaptureDevice& operator=(const CaptureDevice&) = delete;

    const std::string& uniqueID() const { return uniqueID_; }
    const std::string& localizedName() const { return localizedName_; }
    MediaType mediaType() const { return mediaType_; }
    bool hasMediaType(MediaType type) const { return type == mediaType_; }
    // Cameras of another machine do not exist here.
    bool isContinuityCamera() const { return false; }
    bool isConnected() const { return connected_.load(); }

    const std::vector<CaptureDeviceFormat>& formats() const { return formats_; }
    CaptureDeviceFormat activeFormat() const;
    MediaTime activeVideoMinFrameDuration() const;
    MediaTime activeVideoMaxFrameDuration() const;

    void lockForConfiguration();
    void unlockForConfiguration();
    void setActiveFormat(const CaptureDeviceFormat& format);
    void setActiveVideoMinFrameDuration(MediaTime duration);
    void setActiveVideoMaxFrameDuration(MediaTime duration);

    // Starts delivering samples in the active format; throws qv::Error when the device cannot be opened.
    std::unique_ptr<CaptureSource> startCapture(CaptureSourceHandlers handlers);

    // For providers: the connection state, with the notice posted on the provider's centre when it changes.
    void setConnected(bool connected);

    // The active format and frame durations, as one value.
    struct Configuration {
        CaptureDeviceFormat format;
        MediaTime minFrameDuration;
        MediaTime maxFrameDuration;
    };

protected:
    CaptureDevice(std::string uniqueID, std::string localizedName, MediaType mediaType,
                  std::vector<CaptureDeviceFormat> formats, NotificationCenter& center);

    Configuration configuration() const;
    // The backend's capture of `configuration`.
    virtual std::unique_ptr<CaptureSource> openSource(const Configuration& configuration,
                                                      CaptureSourceHandlers handlers) = 0;
    // A running capture takes a new configuration; the default does nothing (it reads it per frame).
    virtual void reconfigure(const Configuration&) {}

private:
    const std::string uniqueID_;
    const std::string localizedName_;
    const MediaType mediaType_;
    const std::vector<CaptureDeviceFormat> formats_;
    NotificationCenter& center_;
    std::atomic<bool> connected_{false}; // until a provider publishes it
    mutable std::mutex mutex_;
    Configuration configuration_;
    bool locked_ = false;
    bool changed_ = false;
};

using CaptureDeviceList = std::vector<std::shared_ptr<CaptureDevice>>;

// Whether the user lets the program use a kind of device.
enum class CaptureAuthorizationStatus { notDetermined, restricted, denied, authorized };

// The devices of one media type: the list, the default device, changes and access.
//
// - devices() is the current list in the backend's order; defaultDevice() the one the system prefers, or
// null.
// - observeDevices(): the callback gets the current list at once, on the calling thread, then every changed
//   list on the provider's thread, in order.
// - When a device leaves the list it is marked disconnected (posting
// kCaptureDeviceWasDisconnectedNotification);
//   when a new one (or a known one again) appears, kCaptureDeviceWasConnectedNotification is posted.
class CaptureDeviceProvider {
public:
    using DevicesCallback = std::function<void(const CaptureDeviceList&)>;

    virtual ~CaptureDeviceProvider();

    virtual MediaType mediaType() const = 0;
    CaptureDeviceList devices() const;
    virtual std::shared_ptr<CaptureDevice> defaultDevice() const;
    [[nodiscard]] ObserverToken observeDevices(DevicesCallback callback);

    virtual CaptureAuthorizationStatus authorizationStatus() = 0;
    // Linux shows no prompt: the answer is whether access is possible now.
    virtual Task<bool> requestAccess();

    NotificationCenter& notificationCenter() const { return center_; }

protected:
    explicit CaptureDeviceProvider(NotificationCenter& center);

    // Publishes a new list: devices that left are marked disconnected, new ones connected, and observers get
    // the list when it differs from the last one (by identity and order).
    void publish(CaptureDeviceList devices);
    // The device already known under `uniqueID`, or null; lets a backend keep one object per device.
    std::shared_ptr<CaptureDevice> knownDevice(const std::string& uniqueID) const;
    // For a backend that reads its first list in the background: until its first publish, readers of the list
    // wait for it rather than take an empty one for the truth.
    void awaitFirstPublish();
    void waitForFirstPublish() const;

private:
    bool firstPublishDone() const; // under mutex_
    struct Observer {
        std::shared_ptr<detail::ObserverSlot> slot;
        DevicesCallback callback;
    };
    struct Observers {
        std::mutex mutex;
        std::vector<std::shared_ptr<Observer>> list;
    };

    NotificationCenter& center_;
    mutable std::mutex mutex_;
    mutable std::condition_variable published_;
    bool awaitingFirstPublish_ = false;
    std::thread::id publisher_; // the thread inside publish(), until its devices read as connected
    std::mutex publishMutex_;   // keeps whole publications in order
    CaptureDeviceList devices_;
    std::vector<std::shared_ptr<CaptureDevice>> known_;
    std::shared_ptr<Observers> observers_ = std::make_shared<Observers>(); // tokens may outlive the provider
};

} // namespace qv
