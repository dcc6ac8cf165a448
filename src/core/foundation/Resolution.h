#pragma once

#include "platform/base/Json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

/// The recording quality. Each raw value is the preset picture height in pixels. It lives in the foundation
/// (below the domain model) because the bitrate tables and the "recording-quality" preference are keyed by
/// it. Its JSON form is the raw value as a JSON number; any other number or JSON type fails to decode.
enum class Resolution : std::int64_t {
    UHD = 2160,
    QHD = 1440,
    FHD = 1080,
    HD = 720,
    SD = 480,
    QVGA = 240,
};

/// Every case, in declaration order (UHD first).
inline constexpr std::array<Resolution, 6> kAllResolutions = {
    Resolution::UHD, Resolution::QHD, Resolution::FHD, Resolution::HD, Resolution::SD, Resolution::QVGA};

constexpr std::int64_t rawValue(Resolution resolution) {
    return static_cast<std::int64_t>(resolution);
}

/// The case whose preset height is `raw`, or nothing.
constexpr std::optional<Resolution> resolutionFromRawValue(std::int64_t raw) {
    for (Resolution r : kAllResolutions) {
        if (rawValue(r) == raw)
            return r;
    }
    return std::nullopt;
}

/// The position of the case in declaration order (UHD is 0, QVGA is 5).
constexpr std::size_t caseIndex(Resolution resolution) {
    for (std::size_t i = 0; i < kAllResolutions.size(); ++i) {
        if (kAllResolutions[i] == resolution)
            return i;
    }
    return kAllResolutions.size();
}

/// The case name: "UHD", "QHD", "FHD", "HD", "SD" or "QVGA".
constexpr std::string_view caseName(Resolution resolution) {
    constexpr std::array<std::string_view, 6> names = {"UHD", "QHD", "FHD", "HD", "SD", "QVGA"};
    std::size_t index = caseIndex(resolution);
    return index < names.size() ? names[index] : std::string_view{};
}

inline void to_json(Json& json, Resolution resolution) {
    json = rawValue(resolution);
}

/// Strict: only a JSON integer (or integral float) equal to one of the six raw values decodes.
inline void from_json(const Json& json, Resolution& resolution) {
    auto raw = json::as<std::int64_t>(json);
    auto value = resolutionFromRawValue(raw);
    if (!value)
        throw JsonError(JsonError::Kind::dataCorrupted, {},
                        "no Resolution with raw value " + std::to_string(raw));
    resolution = *value;
}

} // namespace qv
