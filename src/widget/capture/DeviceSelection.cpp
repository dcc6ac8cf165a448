/*
 * Turns the provider's capture devices into the list the controllers publish, and picks what a
 * changed list selects. The list passes through disambiguateDeviceNames and selectableDevices
 * before DeviceActor::updateDevices hands it to chooseDevice, whose answer goes on to the
 * controller's selectDevice. Nothing is kept between calls, so names are numbered afresh for each
 * list.
 */
#include "widget/capture/DeviceSelection.h"

#include <algorithm>
#include <map>
#include <unordered_set>

namespace qv {

std::vector<Device> disambiguateDeviceNames(const CaptureDeviceList& devices) {
    // Counted in a pass of its own, because the first of two equal names already needs its number:
    // Mic, Cam, Mic becomes Mic (1), Cam, Mic (2).
    std::map<std::string, int> counts;
    for (const auto& device : devices) {
        ++counts[device->localizedName()];
    }
    std::map<std::string, int> numbers;
    std::vector<Device> result;
    result.reserve(devices.size());
    for (const auto& device : devices) {
        std::string name = device->localizedName();
        if (counts[name] > 1) {
            name += " (" + std::to_string(++numbers[name]) + ")";
        }
        result.push_back(Device{device->uniqueID(), std::move(name)});
    }
    return result;
}

std::vector<Device> selectableDevices(const CaptureDeviceList& devices) {
    std::vector<Device> list = disambiguateDeviceNames(devices);
    list.push_back(Device::none);
    return list;
}

bool sameDevices(const std::vector<Device>& listed, const std::vector<Device>& known,
                 DeviceIdentity identity) {
    // With equal sizes and distinct ids in each list, looking up one list in the other is enough.
    if (listed.size() != known.size()) {
        return false;
    }
    // Under idAndName a renamed device counts as a different one; the line break keeps id and name
    // from running together.
    auto key = [identity](const Device& device) {
        return identity == DeviceIdentity::id ? device.id : device.id + '\n' + device.name;
    };
    std::unordered_set<std::string> keys;
    for (const auto& device : known) {
        keys.insert(key(device));
    }
    return std::all_of(listed.begin(), listed.end(),
                       [&](const Device& device) { return keys.count(key(device)) > 0; });
}

bool isListed(const std::vector<Device>& devices, const std::string& id) {
    return std::any_of(devices.begin(), devices.end(), [&](const Device& device) { return device.id == id; });
}

std::shared_ptr<CaptureDevice> findDevice(const CaptureDeviceList& devices, const std::string& uniqueID) {
    for (const auto& device : devices) {
        if (device->uniqueID() == uniqueID) {
            return device;
        }
    }
    return nullptr;
}

std::optional<DeviceChoice> chooseDevice(const std::vector<Device>& devices,
                                         const std::optional<std::string>& preferredId, bool hasSelection,
                                         const CaptureDeviceProvider& provider) {
    if (preferredId) {
        auto match = std::find_if(devices.begin(), devices.end(),
                                  [&](const Device& device) { return device.id == *preferredId; });
        if (match != devices.end()) {
            // An existing selection stays, even when it is not the preferred device.
            if (hasSelection) {
                return std::nullopt;
            }
            return DeviceChoice{*match, true};
        }
    }
    if (auto fallback = provider.defaultDevice()) {
        // Not saved, so falling back to the default leaves the stored preference alone.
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
    // Only this status leads fetchAccess to ask the user; restricted counts as a refusal.
    case CaptureAuthorizationStatus::notDetermined:
        break;
    }
    return std::nullopt;
}

Task<bool> fetchAccess(CaptureDeviceProvider& provider) {
    if (auto decided = decidedAccess(provider.authorizationStatus())) {
        co_return *decided;
    }
    co_return co_await provider.requestAccess();
}

} // namespace qv
