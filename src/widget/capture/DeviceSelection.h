#pragma once

// The device choice the microphone and camera controllers share: the list they publish, what a changed
// device list selects, and whether access is already decided.

#include "core/model/DeviceSpec.h"
#include "platform/async/Task.h"
#include "platform/capture/CaptureDevice.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

/// Selectable devices from capture devices, in their order: a display name that occurs more than once gets
/// " (1)", " (2)" ... in list order.
std::vector<Device> disambiguateDeviceNames(const CaptureDeviceList& devices);

/// The list a controller publishes: the disambiguated devices, the none device last.
std::vector<Device> selectableDevices(const CaptureDeviceList& devices);

/// What makes two listed devices the same when a refresh compares lists.
enum class DeviceIdentity { id, idAndName };

/// Whether two lists hold the same devices, in any order.
bool sameDevices(const std::vector<Device>& listed, const std::vector<Device>& known,
                 DeviceIdentity identity);

bool isListed(const std::vector<Device>& devices, const std::string& id);

/// The capture device with `uniqueID`, or null.
std::shared_ptr<CaptureDevice> findDevice(const CaptureDeviceList& devices, const std::string& uniqueID);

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

/// The decided access, or the user's answer when it is not decided yet.
Task<bool> fetchAccess(CaptureDeviceProvider& provider);

} // namespace qv
