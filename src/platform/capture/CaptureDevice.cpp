/*
 * Holds the configuration and connection state of capture devices and publishes the lists they
 * appear in. A device collects setter calls between lockForConfiguration() and
 * unlockForConfiguration(), then passes the result to the backend once through reconfigure();
 * startCapture() gives openSource() a snapshot of the same state. A backend hands its list to
 * publish(), which stores it, updates the connection states and then calls the observers. In the
 * provider, publishMutex_ keeps whole publications in order, while mutex_ guards the lists briefly
 * and is free again before outside code runs.
 */
#include "platform/capture/CaptureDevice.h"

#include <algorithm>
#include <stdexcept>

namespace qv {

Error captureError(CaptureErrorCode code, std::string description) {
    return Error(std::string(kCaptureErrorDomain), code, std::move(description));
}

CaptureFrameRateRange CaptureFrameRateRange::fromDurations(MediaTime minDuration, MediaTime maxDuration) {
    CaptureFrameRateRange range;
    range.minFrameDuration = minDuration;
    range.maxFrameDuration = maxDuration;
    // The shortest duration gives the highest rate, so the bounds swap: durations of 1/30 s and
    // 1/15 s give a maxFrameRate of 30 and a minFrameRate of 15.
    range.maxFrameRate = 1.0 / minDuration.seconds();
    range.minFrameRate = 1.0 / maxDuration.seconds();
    return range;
}

AudioStreamBasicDescription CaptureDeviceFormat::streamDescription() const {
    return AudioStreamBasicDescription::linearPCM(sampleRate, channelCount, 32, true, true);
}

CaptureDevice::CaptureDevice(std::string uniqueID, std::string localizedName, MediaType mediaType,
                             std::vector<CaptureDeviceFormat> formats, NotificationCenter& center)
    : uniqueID_(std::move(uniqueID)), localizedName_(std::move(localizedName)), mediaType_(mediaType),
      formats_(std::move(formats)), center_(center) {
    if (!formats_.empty()) {
        configuration_.format = formats_.front();
        const auto& ranges = configuration_.format.videoSupportedFrameRateRanges;
        if (!ranges.empty()) {
            configuration_.minFrameDuration = ranges.front().minFrameDuration;
            // Both bounds take the shortest duration, which pins the device to the top rate of the
            // first range: a range of 1/30 s to 1/5 s starts at a fixed 30 frames per second.
            configuration_.maxFrameDuration = ranges.front().minFrameDuration;
        }
    }
}

CaptureDevice::~CaptureDevice() = default;

CaptureDeviceFormat CaptureDevice::activeFormat() const {
    std::lock_guard lock(mutex_);
    return configuration_.format;
}

MediaTime CaptureDevice::activeVideoMinFrameDuration() const {
    std::lock_guard lock(mutex_);
    return configuration_.minFrameDuration;
}

MediaTime CaptureDevice::activeVideoMaxFrameDuration() const {
    std::lock_guard lock(mutex_);
    return configuration_.maxFrameDuration;
}

CaptureDevice::Configuration CaptureDevice::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

void CaptureDevice::lockForConfiguration() {
    if (!isConnected()) {
        throw captureError(kCaptureErrorDeviceNotConnected,
                           "The device \"" + localizedName_ + "\" is not connected");
    }
    // mutex_ is held only to set the flag, not until the unlock, so the getters keep working while
    // a configuration is being made.
    std::lock_guard lock(mutex_);
    locked_ = true;
}

void CaptureDevice::unlockForConfiguration() {
    Configuration changed;
    {
        std::lock_guard lock(mutex_);
        if (!locked_) {
            return;
        }
        locked_ = false;
        // Several setter calls lead to one reconfigure(), and a lock and unlock with no setter
        // between them leads to none.
        if (!std::exchange(changed_, false)) {
            return;
        }
        changed = configuration_;
    }
    // Called on a copy with mutex_ released, so an override can call configuration(), which takes
    // that mutex, without deadlocking.
    reconfigure(changed);
}

void CaptureDevice::setActiveFormat(const CaptureDeviceFormat& format) {
    std::lock_guard lock(mutex_);
    if (!locked_) {
        throw std::logic_error("setActiveFormat without lockForConfiguration");
    }
    // Formats compare by all their fields, so a caller should pass an element of formats() rather
    // than build one from a size alone.
    if (std::find(formats_.begin(), formats_.end(), format) == formats_.end()) {
        throw std::invalid_argument("setActiveFormat: not a format of " + uniqueID_);
    }
    configuration_.format = format;
    // A new format starts at its fastest rate unless the caller sets the durations next.
    const auto& ranges = format.videoSupportedFrameRateRanges;
    configuration_.minFrameDuration = ranges.empty() ? MediaTime() : ranges.front().minFrameDuration;
    configuration_.maxFrameDuration = configuration_.minFrameDuration;
    changed_ = true;
}

void CaptureDevice::setActiveVideoMinFrameDuration(MediaTime duration) {
    std::lock_guard lock(mutex_);
    if (!locked_) {
        throw std::logic_error("setActiveVideoMinFrameDuration without lockForConfiguration");
    }
    // setActiveFormat() overwrites both durations, so a caller changing format and rate has to set
    // the format first.
    configuration_.minFrameDuration = duration;
    changed_ = true;
}

void CaptureDevice::setActiveVideoMaxFrameDuration(MediaTime duration) {
    std::lock_guard lock(mutex_);
    if (!locked_) {
        throw std::logic_error("setActiveVideoMaxFrameDuration without lockForConfiguration");
    }
    configuration_.maxFrameDuration = duration;
    changed_ = true;
}

std::unique_ptr<CaptureSource> CaptureDevice::startCapture(CaptureSourceHandlers handlers) {
    if (!isConnected()) {
        throw captureError(kCaptureErrorDeviceNotConnected,
                           "The device \"" + localizedName_ + "\" is not connected");
    }
    return openSource(configuration(), std::move(handlers));
}

void CaptureDevice::setConnected(bool connected) {
    // The exchange returns the old state in one atomic step, so of two threads reporting the same
    // change only one posts the notice. A new device starts as not connected, so its first
    // publication posts a connected notice.
    if (connected_.exchange(connected) == connected) {
        return;
    }
    center_.post(std::string(connected ? kCaptureDeviceWasConnectedNotification
                                       : kCaptureDeviceWasDisconnectedNotification),
                 {{"uniqueID", uniqueID_},
                  {"localizedName", localizedName_},
                  {"mediaType", std::string(mediaTypeName(mediaType_))}},
                 this);
}

CaptureDeviceProvider::CaptureDeviceProvider(NotificationCenter& center) : center_(center) {}

CaptureDeviceProvider::~CaptureDeviceProvider() = default;

CaptureDeviceList CaptureDeviceProvider::devices() const {
    // Waits before taking mutex_, because waitForFirstPublish() locks the same non-recursive mutex
    // itself.
    waitForFirstPublish();
    std::lock_guard lock(mutex_);
    return devices_;
}

std::shared_ptr<CaptureDevice> CaptureDeviceProvider::defaultDevice() const {
    waitForFirstPublish();
    std::lock_guard lock(mutex_);
    return devices_.empty() ? nullptr : devices_.front();
}

bool CaptureDeviceProvider::firstPublishDone() const {
    // The publishing thread reads the list it is publishing (a notice it posts) without waiting for itself.
    return !awaitingFirstPublish_ || publisher_ == std::this_thread::get_id();
}

void CaptureDeviceProvider::awaitFirstPublish() {
    std::lock_guard lock(mutex_);
    // Has to be set before the list is read: a reader that comes earlier finds the flag false and
    // gets the empty list without waiting.
    awaitingFirstPublish_ = true;
}

void CaptureDeviceProvider::waitForFirstPublish() const {
    std::unique_lock lock(mutex_);
    published_.wait(lock, [this] { return firstPublishDone(); });
}

ObserverToken CaptureDeviceProvider::observeDevices(DevicesCallback callback) {
    auto observer =
        std::make_shared<Observer>(Observer{std::make_shared<detail::ObserverSlot>(), std::move(callback)});
    // Outside the publication lock, which the first publish needs.
    waitForFirstPublish();
    // Under the publication lock, so no change slips between the first delivery and the registration.
    std::lock_guard order(publishMutex_);
    {
        std::lock_guard lock(observers_->mutex);
        observers_->list.push_back(observer);
    }
    // Runs with publishMutex_ held, as the later calls from publish() do, so a callback must not
    // call observeDevices() or cause a publish() on its own thread.
    observer->callback(devices());
    return ObserverToken([weakObservers = std::weak_ptr<Observers>(observers_), observer] {
        // A publication under way iterates over its own copy of the observers, so erasing the
        // entry would not reach it. The slot, which publish() passes to callIfActive(), is
        // therefore removed first.
        observer->slot->remove();
        if (auto observers = weakObservers.lock()) {
            std::lock_guard lock(observers->mutex);
            std::erase(observers->list, observer);
        }
    });
}

Task<bool> CaptureDeviceProvider::requestAccess() {
    co_return authorizationStatus() == CaptureAuthorizationStatus::authorized;
}

// Searches known_ rather than devices_, so a device that was unplugged is still found and its
// object can be reused when it returns.
std::shared_ptr<CaptureDevice> CaptureDeviceProvider::knownDevice(const std::string& uniqueID) const {
    std::lock_guard lock(mutex_);
    for (const auto& device : known_) {
        if (device->uniqueID() == uniqueID) {
            return device;
        }
    }
    return nullptr;
}

void CaptureDeviceProvider::publish(CaptureDeviceList devices) {
    std::lock_guard order(publishMutex_);
    CaptureDeviceList previous;
    std::vector<std::shared_ptr<Observer>> observers;
    {
        std::lock_guard lock(mutex_);
        // The new list is in place before any connection notice goes out, so a handler that calls
        // devices() sees the state the notice speaks of.
        previous = std::exchange(devices_, devices);
        publisher_ = std::this_thread::get_id();
        for (const auto& device : devices) {
            if (std::find(known_.begin(), known_.end(), device) == known_.end()) {
                // A device that came back with other formats replaces its old object.
                std::erase_if(known_, [&](const auto& old) { return old->uniqueID() == device->uniqueID(); });
                known_.push_back(device);
            }
        }
    }
    {
        std::lock_guard lock(observers_->mutex);
        observers = observers_->list;
    }
    auto contains = [](const CaptureDeviceList& list, const std::shared_ptr<CaptureDevice>& device) {
        return std::find(list.begin(), list.end(), device) != list.end();
    };
    // Example: going from {A, B} to {B, C} disconnects A and connects C, while B, already
    // connected, posts nothing.
    for (const auto& device : previous) {
        if (!contains(devices, device)) {
            device->setConnected(false);
        }
    }
    for (const auto& device : devices) {
        // The second test covers a device that is in both lists but has been marked disconnected
        // in between.
        if (!contains(previous, device) || !device->isConnected()) {
            device->setConnected(true);
        }
    }
    // The first list counts as published once its devices read as connected.
    {
        std::lock_guard lock(mutex_);
        publisher_ = {};
        if (std::exchange(awaitingFirstPublish_, false)) {
            published_.notify_all();
        }
    }
    // Compares object identity and order. It comes after the wake-up above because an empty first
    // list equals the initial one: no observer is called, yet the waiting readers must be
    // released.
    if (previous == devices) {
        return;
    }
    for (const auto& observer : observers) {
        detail::callIfActive(*observer->slot, [&] { observer->callback(devices); });
    }
}

} // namespace qv
