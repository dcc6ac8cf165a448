/*
 * Presents an inner provider's devices together with a fixed list of extra ones, republishing the
 * joined list when the inner provider reports a change.
 */
#include "platform/capture/CombinedDeviceProvider.h"

namespace qv {

CombinedDeviceProvider::CombinedDeviceProvider(std::unique_ptr<CaptureDeviceProvider> inner,
                                               std::vector<std::shared_ptr<CaptureDevice>> extra,
                                               NotificationCenter& center)
    : CaptureDeviceProvider(center), inner_(std::move(inner)), extra_(std::move(extra)) {
    // Subscribed in the body, once extra_ is set, because the callback reads it. Extras follow the
    // inner devices.
    innerChanges_ = inner_->observeDevices([this](const CaptureDeviceList& devices) {
        CaptureDeviceList list = devices;
        list.insert(list.end(), extra_.begin(), extra_.end());
        publish(std::move(list));
    });
}

CombinedDeviceProvider::~CombinedDeviceProvider() = default;

std::shared_ptr<CaptureDevice> CombinedDeviceProvider::defaultDevice() const {
    if (auto device = inner_->defaultDevice()) {
        return device;
    }
    // The inner default wins; null only when neither side has a device.
    return extra_.empty() ? nullptr : extra_.front();
}

CaptureAuthorizationStatus CombinedDeviceProvider::authorizationStatus() {
    // A single extra device is enough to report authorized without asking the inner provider.
    return extra_.empty() ? inner_->authorizationStatus() : CaptureAuthorizationStatus::authorized;
}

Task<bool> CombinedDeviceProvider::requestAccess() {
    if (!extra_.empty()) {
        co_return true;
    }
    co_return co_await inner_->requestAccess();
}

} // namespace qv
