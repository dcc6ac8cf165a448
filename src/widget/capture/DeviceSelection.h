#pragma once

// The device choice the microphone and camera controllers share: what a changed device list selects, and
// whether access is already decided.

#include "core/model/DeviceSpec.h"
#include "platform/capture/CaptureDevice.h"

#include <optional>
#include <string>
#include <vector>

namespace qv {

/// A device to select, and whether selecting it also saves it as the user's preference.
struct DeviceChoice {
    Device device;
    bool savePreference = false;
};

/// What a controller selects after its device list changed: the saved preference while it is connected
/// (nothing at all when a device is already selected), else the provider's default device, else none.
std::optional<DeviceChoice> chooseDevice(const std::vector<Device>& devices,
                                         const std::optional<std::string>& preferredId, bool hasSelection,
                                         const CaptureDeviceProvider& provider);

/// Whether access is granted when the user has decided it already; nothing when the user must be asked.
std::optional<bool> decidedAccess(CaptureAuthorizationStatus status);

} // namespace qv
