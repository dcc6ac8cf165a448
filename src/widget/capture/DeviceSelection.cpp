#include "widget/capture/DeviceSelection.h"

#include <algorithm>

namespace qv {

std::optional<DeviceChoice> chooseDevice(const std::vector<Device>& devices,
                                         const std::optional<std::string>& preferredId, bool hasSelection,
                                         const CaptureDeviceProvider& provider) {
    if (preferredId) {
        auto match = std::find_if(devices.begin(), devices.end(),
                                  [&](const Device& device) { return device.id == *preferredId; });
        if (match != devices.end()) {
            if (hasSelection) {
                return std::nullopt;
            }
            return DeviceChoice{*match, true};
        }
    }
    if (auto fallback = provider.defaultDevice()) {
        return DeviceChoice{Device{fallback->uniqueID(), fallback->localizedName()}, false};
    }
    return DeviceChoice{Device::none, false};
}

std::optional<bool> decidedAccess(CaptureAuthorizationStatus status) {
    switch (status) {
    case CaptureAuthorizationStatus::authorized:
        return true;
    case CaptureAuthorizationStatus::denied:
    case CaptureAuthorizationStatus::restricted:
        return false;
    case CaptureAuthorizationStatus::notDetermined:
        break;
    }
    return std::nullopt;
}

} // namespace qv
