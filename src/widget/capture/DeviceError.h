#pragma once

#include <string>
#include <utility>

namespace qv {

/// The failures of a capture device the user is told about. `Noun` names the device in the texts
/// (`static constexpr const char* text`) and says how access is given (`grant`); each device gets its own
/// error type.
template <class Noun> class DeviceError {
public:
    enum class Kind { setupFailed, deviceUnavailable, deviceDisconnected, permissionDenied };

    static DeviceError setupFailed(std::string message) { return {Kind::setupFailed, std::move(message)}; }
    static DeviceError deviceUnavailable(std::string message) {
        return {Kind::deviceUnavailable, std::move(message)};
    }
    static DeviceError deviceDisconnected(std::string deviceName) {
        return {Kind::deviceDisconnected, std::move(deviceName)};
    }
    static DeviceError permissionDenied() { return {Kind::permissionDenied, {}}; }

    Kind kind() const { return kind_; }
    /// The message, or the device name of deviceDisconnected.
    const std::string& payload() const { return payload_; }

    std::string title() const {
        switch (kind_) {
        case Kind::setupFailed:
            return std::string(Noun::text) + " Setup Failed";
        case Kind::deviceUnavailable:
            return std::string(Noun::text) + " Unavailable";
        case Kind::deviceDisconnected:
            return std::string(Noun::text) + " Disconnected";
        case Kind::permissionDenied:
            return std::string(Noun::text) + " Permission Required";
        }
        return {};
    }

    std::string errorDescription() const {
        switch (kind_) {
        case Kind::setupFailed:
        case Kind::deviceUnavailable:
            return payload_;
        case Kind::deviceDisconnected:
            return payload_ + " was disconnected";
        case Kind::permissionDenied:
            return std::string(Noun::text) + " access denied. " + Noun::grant;
        }
        return {};
    }

    friend bool operator==(const DeviceError&, const DeviceError&) = default;

private:
    DeviceError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    std::string payload_;
};

} // namespace qv
