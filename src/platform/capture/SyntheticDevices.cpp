/*
 * Simulates capture devices, with a provider whose device list, default and permission are set by
 * hand, and cameras and microphones that compute their samples. openSource() creates a Capture,
 * whose timer ticks on its own serial queue; each tick works out which samples are due on the
 * device's clock, has the device's makeSample() build them and passes them to the handler. Devices
 * keep raw pointers to their running captures, and the device's mutex guards that list together
 * with each capture's stopped flag. Work on a capture's queue takes that mutex, so nothing may
 * wait for the queue while holding it.
 */
#include "platform/capture/SyntheticDevices.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "platform/async/RepeatingTimer.h"
#include "platform/async/SerialQueue.h"
#include "platform/capture/AudioSamples.h"
#include "platform/media/HostClock.h"

namespace qv {

namespace {

// Frames of the camera in flight at once before it hands out fresh ones: the bridge's queue and the recorder
// hold a few each.
constexpr std::size_t kPooledFrames = 12;

} // namespace

SyntheticCaptureDeviceProvider::SyntheticCaptureDeviceProvider(MediaType mediaType,
                                                               NotificationCenter& center)
    : CaptureDeviceProvider(center), mediaType_(mediaType) {}

// The chosen id may name a device that is not in the list; then the first device stands in, and an
// empty list gives null. The id is copied first so that `mutex_` is not held during devices().
std::shared_ptr<CaptureDevice> SyntheticCaptureDeviceProvider::defaultDevice() const {
    std::string id;
    {
        std::lock_guard lock(mutex_);
        id = defaultID_;
    }
    const auto list = devices();
    for (const auto& device : list) {
        if (device->uniqueID() == id) {
            return device;
        }
    }
    return list.empty() ? nullptr : list.front();
}

CaptureAuthorizationStatus SyntheticCaptureDeviceProvider::authorizationStatus() {
    std::lock_guard lock(mutex_);
    return status_;
}

Task<bool> SyntheticCaptureDeviceProvider::requestAccess() {
    accessRequests_.fetch_add(1);
    std::lock_guard lock(mutex_);
    // Only an undecided status takes the prepared answer. Once denied or authorized, further
    // requests are counted but change nothing.
    if (status_ == CaptureAuthorizationStatus::notDetermined) {
        status_ = answer_ ? CaptureAuthorizationStatus::authorized : CaptureAuthorizationStatus::denied;
    }
    co_return status_ == CaptureAuthorizationStatus::authorized;
}

// A device with an id already in the list replaces the old entry and moves to the end, so ids stay
// unique in the published list.
void SyntheticCaptureDeviceProvider::plugIn(std::shared_ptr<CaptureDevice> device) {
    auto list = devices();
    std::erase_if(list, [&](const auto& d) { return d->uniqueID() == device->uniqueID(); });
    list.push_back(std::move(device));
    publish(std::move(list));
}

void SyntheticCaptureDeviceProvider::unplug(const std::string& uniqueID) {
    auto list = devices();
    std::erase_if(list, [&](const auto& d) { return d->uniqueID() == uniqueID; });
    publish(std::move(list));
}

void SyntheticCaptureDeviceProvider::setDefaultDevice(std::string uniqueID) {
    std::lock_guard lock(mutex_);
    defaultID_ = std::move(uniqueID);
}

void SyntheticCaptureDeviceProvider::setAuthorizationStatus(CaptureAuthorizationStatus status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

void SyntheticCaptureDeviceProvider::setAccessAnswer(bool granted) {
    std::lock_guard lock(mutex_);
    answer_ = granted;
}

// One running capture: a timer on the device's clock produces the samples due, one per interval, on the
// capture's queue.
class SyntheticDevice::Capture final : public CaptureSource {
public:
    Capture(std::shared_ptr<SyntheticDevice> owner, const Configuration& configuration,
            CaptureSourceHandlers handlers)
        : owner_(std::move(owner)), device_(*owner_), handlers_(std::move(handlers)),
          queue_("build.tarsel.Quorvia.SyntheticCapture", owner_->clock_), configuration_(configuration),
          start_(owner_->clock_.hostNow()) {
        arm();
    }
    ~Capture() override { stop(); }

    void stop() override {
        {
            // Setting the flag and leaving the device's list under one lock means that the device,
            // which walks the list under the same lock, cannot reach a capture that has stopped.
            // The flag also makes a second stop(), such as the destructor's, a no-op.
            std::lock_guard lock(device_.mutex_);
            if (stopped_) {
                return;
            }
            stopped_ = true;
            std::erase(device_.captures_, this);
        }
        // Resetting the timer on the queue lets a tick already running there finish first. The
        // lock must be released by now, because that tick calls stopped(), which takes the same
        // mutex.
        queue_.sync([this] { timer_.reset(); });
    }

    // The stopped check is made when the block runs, so an event queued before stop() is dropped
    // if its turn comes afterwards. The handler's error pointer refers to the block's copy and is
    // valid only during the call.
    void raise(CaptureSourceEvent event, std::optional<Error> error) {
        queue_.async([this, event, error] {
            if (!stopped()) {
                handlers_.onEvent(event, error ? &*error : nullptr);
            }
        });
    }

    // Start and index restart with the new interval, since due samples are counted from `start_`.
    // Going from 30 to 60 frames a second after 10 s with the old values would make about 600 due
    // against an index of 300, and so release a burst of 300 frames. Running on the queue keeps
    // this from interleaving with a tick.
    void reconfigure(const Configuration& configuration) {
        queue_.async([this, configuration] {
            configuration_ = configuration;
            start_ = device_.clock_.hostNow();
            index_ = 0;
            arm();
        });
    }

    // An empty synchronous block returns only after the work queued before it has run.
    void flush() {
        queue_.sync([] {});
    }

private:
    // Takes the device's mutex, so it must not be called with that mutex held.
    bool stopped() const {
        std::lock_guard lock(device_.mutex_);
        return stopped_;
    }

    void arm() {
        timer_ = std::make_unique<RepeatingTimer>(
            queue_, device_.interval(configuration_), [this] { tick(); }, device_.clock_);
    }

    void tick() {
        if (stopped()) {
            return;
        }
        // Every sample that has come due by now, each at its own time, as a device's own clock keeps them:
        // the timer skips ticks that fell behind (a busy machine), and counting ticks put every later sample
        // behind the clock by the ticks skipped, seconds over a take on a loaded machine.
        const Clock::Duration interval = device_.interval(configuration_);
        const Clock::Duration elapsed = device_.clock_.hostNow() - start_;
        // With a 10 ms interval and 35 ms elapsed, 3 samples are due: 0, 1 and 2, stamped 0, 10
        // and 20 ms after the start. The clamp keeps a clock reading before `start_` from turning
        // into a huge unsigned count.
        const auto due = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed / interval));
        // During a stall the index still moves on, so the samples missed are lost for good and
        // delivery resumes at the current time instead of catching up in a burst.
        if (device_.stalled_.load()) {
            index_ = std::max(index_, due);
            return;
        }
        // The handler may let go of the last hold on the session that owns this capture, which then ends it
        // here, on its own queue: nothing of it is touched once a handler returns to find it gone.
        const std::weak_ptr<void> alive = alive_;
        // Stopping is checked again before each sample, as a handler or another thread may stop
        // the capture in the middle of a catch-up. A sample that could not be made still uses up
        // its index, which leaves a gap and keeps later timestamps right.
        for (; index_ < due && !stopped(); ++index_) {
            const Clock::HostTime time = start_ + interval * static_cast<std::int64_t>(index_);
            if (auto sample = device_.makeSample(configuration_, index_, time)) {
                handlers_.onSample(*sample);
                if (alive.expired()) {
                    return;
                }
            }
        }
    }

    std::shared_ptr<SyntheticDevice> owner_; // the device outlives its captures
    SyntheticDevice& device_;
    CaptureSourceHandlers handlers_;
    SerialQueue queue_;
    Configuration configuration_;
    Clock::HostTime start_;
    // The next sample to produce, counted from `start_`; after construction both are used only on
    // the queue.
    std::uint64_t index_ = 0;
    std::shared_ptr<void> alive_ = std::make_shared<char>(0); // expires as the capture is destroyed
    bool stopped_ = false;                                    // guarded by the device's mutex
    std::unique_ptr<RepeatingTimer> timer_;
};

SyntheticDevice::SyntheticDevice(std::string uniqueID, std::string name, MediaType mediaType,
                                 std::vector<CaptureDeviceFormat> formats, NotificationCenter& center,
                                 Clock& clock)
    : CaptureDevice(std::move(uniqueID), std::move(name), mediaType, std::move(formats), center),
      clock_(clock) {}

// Applies to one start: openSource() clears the error as it throws it, so the following start
// succeeds.
void SyntheticDevice::failNextStart(Error error) {
    std::lock_guard lock(mutex_);
    startFailure_ = std::move(error);
}

// Holding the lock keeps the raw pointers valid, because a capture removes itself under it before
// it is destroyed. Capture::raise() only queues the event, so no handler runs with the lock held.
void SyntheticDevice::raise(CaptureSourceEvent event, std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    for (auto* capture : captures_) {
        capture->raise(event, error);
    }
}

std::size_t SyntheticDevice::runningCaptures() const {
    std::lock_guard lock(mutex_);
    return captures_.size();
}

void SyntheticDevice::flush() {
    std::vector<Capture*> captures;
    {
        std::lock_guard lock(mutex_);
        // The list is copied so that the waiting below happens without the lock; a queued tick
        // needs the mutex and would otherwise deadlock with this thread.
        captures = captures_;
    }
    // A capture stopping meanwhile drains its queue itself; flushing it first is harmless while it exists,
    // and only stop() (from its owner) destroys it.
    for (auto* capture : captures) {
        capture->flush();
    }
}

std::unique_ptr<CaptureSource> SyntheticDevice::openSource(const Configuration& configuration,
                                                           CaptureSourceHandlers handlers) {
    {
        std::lock_guard lock(mutex_);
        if (startFailure_) {
            Error error = *std::exchange(startFailure_, std::nullopt);
            throw error;
        }
    }
    // The capture shares ownership of the device, which therefore has to be held by a shared_ptr
    // already, as make() arranges.
    auto capture = std::make_unique<Capture>(std::static_pointer_cast<SyntheticDevice>(shared_from_this()),
                                             configuration, std::move(handlers));
    std::lock_guard lock(mutex_);
    // The list only observes: the caller owns the capture, and its stop() takes the pointer out
    // again.
    captures_.push_back(capture.get());
    return capture;
}

void SyntheticDevice::reconfigure(const Configuration& configuration) {
    std::lock_guard lock(mutex_);
    for (auto* capture : captures_) {
        capture->reconfigure(configuration);
    }
}

std::shared_ptr<SyntheticCamera> SyntheticCamera::make(std::string uniqueID, std::string name,
                                                       std::vector<CaptureDeviceFormat> formats,
                                                       NotificationCenter& center, Clock& clock) {
    return std::shared_ptr<SyntheticCamera>(new SyntheticCamera(
        std::move(uniqueID), std::move(name), MediaType::video, std::move(formats), center, clock));
}

CaptureDeviceFormat SyntheticCamera::format(std::int32_t width, std::int32_t height,
                                            std::vector<std::pair<double, double>> rates) {
    CaptureDeviceFormat format;
    format.mediaType = MediaType::video;
    format.mediaSubType = fourCharCode("420v");
    format.width = width;
    format.height = height;
    for (const auto& [minRate, maxRate] : rates) {
        // The fastest rate gives the shortest duration, hence the swapped order. For rates 15 to
        // 60, the durations are 1/60 s (10,000 units of 1/600,000) and 1/15 s (40,000 units).
        // Rates must not be zero.
        format.videoSupportedFrameRateRanges.push_back(
            CaptureFrameRateRange::fromDurations(MediaTime::makeWithSeconds(1.0 / maxRate, 600'000),
                                                 MediaTime::makeWithSeconds(1.0 / minRate, 600'000)));
    }
    return format;
}

std::vector<CaptureDeviceFormat> SyntheticCamera::standardFormats() {
    return {format(1920, 1080), format(1280, 720), format(640, 480)};
}

// A frame duration that is not numeric, zero or negative falls back to 1/30 s, so the timer and
// the division in tick() get a usable interval.
Clock::Duration SyntheticCamera::interval(const Configuration& configuration) const {
    const double seconds =
        configuration.minFrameDuration.isNumeric() ? configuration.minFrameDuration.seconds() : 1.0 / 30.0;
    return secondsToDuration(seconds > 0 ? seconds : 1.0 / 30.0);
}

std::optional<SampleBuffer> SyntheticCamera::makeSample(const Configuration& configuration,
                                                        std::uint64_t index, Clock::HostTime time) {
    const int width = configuration.format.width;
    const int height = configuration.format.height;
    std::shared_ptr<PixelBuffer> image;
    {
        std::lock_guard lock(poolMutex_);
        // The pool serves one frame size, so a format with another size replaces it.
        if (!pool_ || pool_->width() != width || pool_->height() != height) {
            pool_ =
                std::make_shared<PixelBufferPool>(PixelFormat::nv12VideoRange, width, height, kPooledFrames);
        }
        image = pool_->acquire();
    }
    if (!image) {
        // Every pooled frame is still held downstream: a fresh one, as a driver with more buffers would give.
        image = PixelBuffer::create(PixelFormat::nv12VideoRange, width, height);
    }
    // No buffer at all means no sample; tick() skips this index and carries on with the next.
    if (!image) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bars(static_cast<std::size_t>(width));
    for (int x = 0; x < width; ++x) {
        // Integer division splits the width into eight bars, numbered 0 to 7. At width 1920 each
        // is 240 pixels wide, so x = 250 gives 2000 / 1920 = bar 1. This one row is then copied to
        // every line.
        bars[static_cast<std::size_t>(x)] = barLuma(x * 8 / width);
    }
    const int square = std::max(2, height / 8);
    // The square moves 4 pixels per sample and wraps. At 1920x1080 it is 135 wide and has 1785
    // positions: index 446 puts it at 1784, its right edge still inside the frame, and index 447
    // at 3. Its position follows from the index alone, so a given index always draws the same
    // picture.
    const int squareX =
        static_cast<int>((index * 4) % static_cast<std::uint64_t>(std::max(1, width - square)));
    for (int y = 0; y < height; ++y) {
        // Rows are addressed through bytesPerRow, as a buffer's stride may be wider than its
        // visible width.
        std::uint8_t* row = image->baseAddress(0) + static_cast<std::size_t>(y) * image->bytesPerRow(0);
        std::memcpy(row, bars.data(), bars.size());
        if (y < square) {
            std::memset(row + squareX, 235, static_cast<std::size_t>(square));
        }
    }
    for (int y = 0; y < image->planeHeight(1); ++y) {
        // NV12 interleaves two chroma bytes per sample, hence the doubled width. 128 is the zero
        // point of both, which leaves the picture grey.
        std::memset(image->baseAddress(1) + static_cast<std::size_t>(y) * image->bytesPerRow(1), 128,
                    static_cast<std::size_t>(image->planeWidth(1)) * 2);
    }
    SampleTimingInfo timing;
    timing.duration =
        MediaTime::makeWithSeconds(std::chrono::duration<double>(interval(configuration)).count(), 600'000);
    // Stamped with the time the sample was due, not the time it was drawn, so a late tick does not
    // shift the timeline.
    timing.presentationTimeStamp = HostClock::time(time);
    auto format = FormatDescription::makeVideo(*image);
    return SampleBuffer::createReadyWithImageBuffer(std::move(image), std::move(format), timing);
}

std::shared_ptr<SyntheticMicrophone> SyntheticMicrophone::make(std::string uniqueID, std::string name,
                                                               Signal signal, double sampleRate,
                                                               std::uint32_t channels,
                                                               NotificationCenter& center, Clock& clock) {
    CaptureDeviceFormat format;
    format.mediaType = MediaType::audio;
    format.mediaSubType = kAudioFormatLinearPCM;
    format.sampleRate = sampleRate;
    format.channelCount = channels;
    auto microphone = std::shared_ptr<SyntheticMicrophone>(new SyntheticMicrophone(
        std::move(uniqueID), std::move(name), MediaType::audio, {format}, center, clock));
    microphone->setSignal(signal);
    return microphone;
}

void SyntheticMicrophone::setSignal(Signal signal) {
    // The signal has its own mutex and may change during a capture; the new one is heard from the
    // next buffer made.
    std::lock_guard lock(signalMutex_);
    signal_ = signal;
}

// Tied to makeSample(), which fills a hundredth of a second per buffer; the two must change
// together or sound and timestamps drift apart.
Clock::Duration SyntheticMicrophone::interval(const Configuration&) const {
    return std::chrono::milliseconds(10);
}

std::optional<SampleBuffer> SyntheticMicrophone::makeSample(const Configuration& configuration,
                                                            std::uint64_t index, Clock::HostTime time) {
    Signal signal;
    {
        std::lock_guard lock(signalMutex_);
        // One copy for the whole buffer, so a change in the meantime cannot mix two signals within
        // it.
        signal = signal_;
    }
    const double rate = configuration.format.sampleRate;
    const std::uint32_t channels = configuration.format.channelCount;
    // 48,000 Hz gives 480 frames and 44,100 Hz gives 441. Rates that are not a multiple of 100 are
    // rounded to whole frames.
    const auto frames = static_cast<std::size_t>(std::llround(rate / 100));
    std::vector<float> samples(frames * channels, 0.0f);
    for (std::size_t i = 0; i < frames; ++i) {
        float value = 0;
        if (signal.kind == Signal::Kind::tone) {
            // Counting frames from the start of the capture keeps the sine's phase continuous
            // across buffers: at 480 frames each, frame 5 of buffer 2 is n = 965. Starting from
            // zero in each buffer could click at the joins.
            const double n = static_cast<double>(index * frames + i);
            value = static_cast<float>(signal.amplitude *
                                       std::sin(2 * std::numbers::pi * signal.frequency * n / rate));
        } else if (signal.kind == Signal::Kind::invalidData) {
            value = std::numeric_limits<float>::quiet_NaN();
        }
        // Each channel of the interleaved frame gets the same value; kinds other than tone and
        // invalidData leave it at silence.
        std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(i * channels), channels, value);
    }
    auto sample = makeFloatAudioSampleBuffer(samples.data(), frames, channels, rate, time);
    // Invalid data is marked twice, by NaN in the samples and by both flags being false. The null
    // check comes first because the buffer may not have been created.
    if (sample && signal.kind == Signal::Kind::invalidData) {
        return sample->withFlags(false, false);
    }
    return sample;
}

} // namespace qv
