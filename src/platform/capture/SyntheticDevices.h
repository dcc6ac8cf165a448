#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/Clock.h"
#include "platform/capture/CaptureDevice.h"
#include "platform/media/PixelBuffer.h"

namespace qv {

// Test doubles of cameras and microphones: devices that deliver generated samples on a Clock (a ManualClock
// in tests), with scripted failures, behind a provider with scripted hot-plug and access.

// The provider of synthetic devices of one media type.
class SyntheticCaptureDeviceProvider final : public CaptureDeviceProvider {
public:
    explicit SyntheticCaptureDeviceProvider(MediaType mediaType,
                                            NotificationCenter& center = NotificationCenter::defaultCenter());

    MediaType mediaType() const override { return mediaType_; }
    // The device named by setDefaultDevice() when it is in the list, else the first.
    std::shared_ptr<CaptureDevice> defaultDevice() const override;
    CaptureAuthorizationStatus authorizationStatus() override;
    // From notDetermined, the scripted answer decides the status (the prompt); otherwise the status answers.
    Task<bool> requestAccess() override;

    // Hot-plug: the device joins the end of the list (or leaves it), with the notices and observer calls.
    void plugIn(std::shared_ptr<CaptureDevice> device);
    void unplug(const std::string& uniqueID);
    void setDefaultDevice(std::string uniqueID);
    void setAuthorizationStatus(CaptureAuthorizationStatus status);
    void setAccessAnswer(bool granted);
    int accessRequests() const { return accessRequests_.load(); }

private:
    const MediaType mediaType_;
    mutable std::mutex mutex_;
    std::string defaultID_;
    CaptureAuthorizationStatus status_ = CaptureAuthorizationStatus::authorized;
    bool answer_ = true;
    std::atomic<int> accessRequests_{0};
};

// What a synthetic device does besides delivering: scripted failures of its captures.
class SyntheticDevice : public CaptureDevice {
public:
    // The next startCapture() throws `error` (once).
    void failNextStart(Error error);
    // Every running capture reports `event` (with `error` for runtime errors) as a real device would.
    void raise(CaptureSourceEvent event, std::optional<Error> error = std::nullopt);
    // Stops (or resumes) delivering samples without ending the captures, as a stalled device would.
    void setStalled(bool stalled) { stalled_.store(stalled); }
    // Captures running now.
    std::size_t runningCaptures() const;
    // Returns once every sample already due has been handed to the session.
    void flush();

protected:
    class Capture;
    SyntheticDevice(std::string uniqueID, std::string name, MediaType mediaType,
                    std::vector<CaptureDeviceFormat> formats, NotificationCenter& center, Clock& clock);
    std::unique_ptr<CaptureSource> openSource(const Configuration& configuration,
                                              CaptureSourceHandlers handlers) override;
    void reconfigure(const Configuration& configuration) override;

    // The interval between samples and one generated sample, for the active configuration; `index` counts the
    // samples of the capture from 0 and `time` is the host time of its first frame.
    virtual Clock::Duration interval(const Configuration& configuration) const = 0;
    virtual std::optional<SampleBuffer> makeSample(const Configuration& configuration, std::uint64_t index,
                                                   Clock::HostTime time) = 0;

    Clock& clock_;

private:
    mutable std::mutex mutex_;
    std::optional<Error> startFailure_;
    std::vector<Capture*> captures_;
    std::atomic<bool> stalled_{false};
};

// A camera that shows a test pattern: eight vertical bars of rising luma (16, 45, ... 219 in steps of 29)
// over neutral chroma, and a white square that moves one step per frame, as NV12 frames of the active format
// at its frame rate.
class SyntheticCamera final : public SyntheticDevice {
public:
    static std::shared_ptr<SyntheticCamera>
    make(std::string uniqueID, std::string name, std::vector<CaptureDeviceFormat> formats = standardFormats(),
         NotificationCenter& center = NotificationCenter::defaultCenter(), Clock& clock = Clock::current());
    // 1920x1080, 1280x720 and 640x480, each '420v' with one 1-30 fps range.
    static std::vector<CaptureDeviceFormat> standardFormats();
    // A '420v' format of the given size with one range per entry of `rates` ({min, max} frames per second).
    static CaptureDeviceFormat format(std::int32_t width, std::int32_t height,
                                      std::vector<std::pair<double, double>> rates = {{1, 30}});
    // The luma of bar `bar` (0-7) of the pattern.
    static std::uint8_t barLuma(int bar) { return static_cast<std::uint8_t>(16 + 29 * bar); }

protected:
    Clock::Duration interval(const Configuration& configuration) const override;
    std::optional<SampleBuffer> makeSample(const Configuration& configuration, std::uint64_t index,
                                           Clock::HostTime time) override;

private:
    using SyntheticDevice::SyntheticDevice;
    // Frames are recycled as a camera driver's buffers are, so a long capture costs neither page faults nor
    // fresh memory per frame; a pool of another size replaces it when the format changes.
    std::mutex poolMutex_;
    std::shared_ptr<PixelBufferPool> pool_;
};

// A microphone that delivers float32 interleaved buffers of 10 ms: a sine tone on every channel, silence, or
// invalid buffers (marked neither valid nor ready, with not-a-number samples), switchable while it runs.
class SyntheticMicrophone final : public SyntheticDevice {
public:
    struct Signal {
        enum class Kind { tone, silence, invalidData } kind = Kind::silence;
        double frequency = 440;
        double amplitude = 0.5;
        static Signal tone(double frequency, double amplitude = 0.5) {
            return {Kind::tone, frequency, amplitude};
        }
        static Signal silence() { return {}; }
        static Signal invalidData() { return {Kind::invalidData, 0, 0}; }
    };

    static std::shared_ptr<SyntheticMicrophone>
    make(std::string uniqueID, std::string name, Signal signal, double sampleRate = 48'000,
         std::uint32_t channels = 1, NotificationCenter& center = NotificationCenter::defaultCenter(),
         Clock& clock = Clock::current());
    void setSignal(Signal signal);

protected:
    Clock::Duration interval(const Configuration& configuration) const override;
    std::optional<SampleBuffer> makeSample(const Configuration& configuration, std::uint64_t index,
                                           Clock::HostTime time) override;

private:
    using SyntheticDevice::SyntheticDevice;
    mutable std::mutex signalMutex_;
    Signal signal_;
};

} // namespace qv
