#pragma once

#include "platform/base/Geometry.h"
#include "platform/base/Json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

/// The recording quality. Each raw value is the preset picture height in pixels. It lives in the foundation
/// (below the domain model) because the bitrates and the "recording-quality" preference are keyed by it. Its
/// JSON form is the raw value as a JSON number; any other number or JSON type fails to decode.
enum class Resolution : std::int64_t {
    UHD = 2160,
    QHD = 1440,
    FHD = 1080,
    HD = 720,
    SD = 480,
    QVGA = 240,
};

/// Everything that differs from one recording quality to the next. A new quality is one case above and one
/// row of kResolutionTable; nothing else keeps a list of the qualities.
struct ResolutionTraits {
    Resolution resolution;
    /// "FHD": the project's resolution field.
    std::string_view caseName;
    /// "1080p FHD Quality": the model's quality label and the resolution menu's row.
    std::string_view label;
    /// Listed on the resolution menu.
    bool offeredInMenu;
    /// The camera bubble's quality button: what it shows, and what its next click selects.
    std::string_view buttonText;
    Resolution buttonNext;
    /// The camera's quality while a screen stream takes the encoder's share.
    Resolution cameraBesideScreen;
    /// Pixels.
    Size presetSize;
    /// Average video bitrates, bit/s; the high one is not a fixed multiple of the standard one.
    std::int64_t standardBitrate;
    std::int64_t highBitrate;
};

/// The qualities in declaration order (UHD first), which is also the resolution menu's order. The button has
/// no step of its own for SD and QVGA: it shows them as 1080p and moves on to 2K.
// clang-format off
inline constexpr auto kResolutionTable = [] {
    using enum Resolution;
    return std::to_array<ResolutionTraits>({
    //   case  name    label                menu   button   next beside  preset        standard   high
        {UHD,  "UHD",  "4k UHD Quality",    true,  "4K",    HD,  UHD,    {3840, 2160}, 7'000'000, 18'000'000},
        {QHD,  "QHD",  "2k QHD Quality",    true,  "2K",    UHD, QHD,    {2560, 1440}, 3'500'000, 9'000'000},
        {FHD,  "FHD",  "1080p FHD Quality", true,  "1080p", QHD, HD,     {1920, 1080}, 1'800'000, 4'500'000},
        {HD,   "HD",   "720p HD Quality",   true,  "720p",  FHD, SD,     {1280, 720},  900'000,   2'000'000},
        {SD,   "SD",   "480p SD Quality",   false, "1080p", QHD, SD,     {640, 480},   400'000,   800'000},
        {QVGA, "QVGA", "240p QVGA Quality", false, "1080p", QHD, QVGA,   {320, 240},   200'000,   300'000},
    });
}();
// clang-format on

constexpr std::int64_t rawValue(Resolution resolution) {
    return static_cast<std::int64_t>(resolution);
}

namespace detail {
// The position of `resolution`'s row, or the table's size when it has none.
constexpr std::size_t resolutionRow(Resolution resolution) {
    std::size_t i = 0;
    while (i < kResolutionTable.size() && kResolutionTable[i].resolution != resolution)
        ++i;
    return i;
}

constexpr bool hasResolutionRow(Resolution resolution) {
    return resolutionRow(resolution) < kResolutionTable.size();
}

// What the lookups below rely on: one row per raw value, FHD among them, every quality a row names has a row
// of its own, and the preset height is the raw value.
constexpr bool resolutionTableIsConsistent() {
    if (!hasResolutionRow(Resolution::FHD))
        return false;
    for (std::size_t i = 0; i < kResolutionTable.size(); ++i) {
        const ResolutionTraits& row = kResolutionTable[i];
        if (resolutionRow(row.resolution) != i || !hasResolutionRow(row.buttonNext) ||
            !hasResolutionRow(row.cameraBesideScreen) || row.presetSize.height != rawValue(row.resolution))
            return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (kResolutionTable[j].label == row.label || kResolutionTable[j].caseName == row.caseName)
                return false;
        }
    }
    return true;
}
static_assert(resolutionTableIsConsistent());
} // namespace detail

/// The row of `resolution`. A value outside the cases (only a cast makes one) reads as FHD, the default
/// quality.
constexpr const ResolutionTraits& resolutionTraits(Resolution resolution) {
    const std::size_t row = detail::resolutionRow(resolution);
    return kResolutionTable[row < kResolutionTable.size() ? row : detail::resolutionRow(Resolution::FHD)];
}

/// The case whose preset height is `raw`, or nothing.
constexpr std::optional<Resolution> resolutionFromRawValue(std::int64_t raw) {
    for (const ResolutionTraits& row : kResolutionTable) {
        if (rawValue(row.resolution) == raw)
            return row.resolution;
    }
    return std::nullopt;
}

/// The case name: "UHD", "QHD", "FHD", "HD", "SD" or "QVGA".
constexpr std::string_view caseName(Resolution resolution) {
    return detail::hasResolutionRow(resolution) ? resolutionTraits(resolution).caseName : std::string_view{};
}

inline void to_json(Json& json, Resolution resolution) {
    json = rawValue(resolution);
}

/// Strict: only a JSON integer (or integral float) equal to one of the raw values decodes.
inline void from_json(const Json& json, Resolution& resolution) {
    auto raw = json::as<std::int64_t>(json);
    auto value = resolutionFromRawValue(raw);
    if (!value)
        throw JsonError(JsonError::Kind::dataCorrupted, {},
                        "no Resolution with raw value " + std::to_string(raw));
    resolution = *value;
}

} // namespace qv
