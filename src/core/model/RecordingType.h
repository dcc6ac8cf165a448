#pragma once

// The vocabulary of a take: which kind of stream a recorder writes, which stream a start timestamp belongs
// to, which kind of take the user chose, and a few small enumerations around capture areas. Plain values; raw
// values and JSON forms as listed per type.

#include "core/model/RawValue.h"

namespace qv {

// The stream whose start timestamp is stamped (ProjectState keeps one timestamp per asset type). No JSON
// form.
enum class AssetType { camera, screen, audio, systemSound };

template <> struct RawValueTable<AssetType> {
    static constexpr std::array<RawValueEntry<AssetType, std::string_view>, 4> entries{{
        {AssetType::camera, "camera"},
        {AssetType::screen, "screen"},
        {AssetType::audio, "audio"},
        {AssetType::systemSound, "systemSound"},
    }};
};

// The kind of stream or source of one recorder, and the kind of take the widget's state holds. No JSON form.
enum class RecordingType { none, device, screen, window, camera, microphone, systemSound };

template <> struct RawValueTable<RecordingType> {
    static constexpr std::array<RawValueEntry<RecordingType, std::string_view>, 7> entries{{
        {RecordingType::none, "none"},
        {RecordingType::device, "device"},
        {RecordingType::screen, "screen"},
        {RecordingType::window, "window"},
        {RecordingType::camera, "camera"},
        {RecordingType::microphone, "microphone"},
        {RecordingType::systemSound, "systemSound"},
    }};
};

constexpr bool isDevice(RecordingType type) {
    return type == RecordingType::device;
}

// False for the screen-like sources (device, screen, window), true for everything else.
constexpr bool isNonScreenType(RecordingType type) {
    return type != RecordingType::device && type != RecordingType::screen && type != RecordingType::window;
}

// The kind of take picked in the widget. JSON form: the raw value as a string (the per-user preference
// "recording-type-<user id>").
enum class RecordingDisplayType { display, window, area, camera };

template <> struct RawValueTable<RecordingDisplayType> {
    static constexpr std::array<RawValueEntry<RecordingDisplayType, std::string_view>, 4> entries{{
        {RecordingDisplayType::display, "display"},
        {RecordingDisplayType::window, "window"},
        {RecordingDisplayType::area, "area"},
        {RecordingDisplayType::camera, "camera"},
    }};
};
QV_RAW_VALUE_JSON(RecordingDisplayType)

// The recorded target as the keyboard and mouse activity loggers see it. No raw values.
enum class LoggingRecordingType { display, window, area };

// What the widget asks the selection overlay to pick. No raw values.
enum class CaptureKind { display, window, region };

constexpr bool isDisplay(CaptureKind kind) {
    return kind == CaptureKind::display;
}
constexpr bool isRegion(CaptureKind kind) {
    return kind == CaptureKind::region;
}

// The handle of a drawn capture area under the pointer. Integer raw values 0 to 8; no JSON form.
enum class ResizeHandlePosition {
    none,
    topLeft,
    topRight,
    bottomLeft,
    bottomRight,
    leftMiddle,
    topMiddle,
    rightMiddle,
    bottomMiddle,
};

template <> struct RawValueTable<ResizeHandlePosition> {
    static constexpr std::array<RawValueEntry<ResizeHandlePosition, std::int64_t>, 9> entries{{
        {ResizeHandlePosition::none, 0, "none"},
        {ResizeHandlePosition::topLeft, 1, "topLeft"},
        {ResizeHandlePosition::topRight, 2, "topRight"},
        {ResizeHandlePosition::bottomLeft, 3, "bottomLeft"},
        {ResizeHandlePosition::bottomRight, 4, "bottomRight"},
        {ResizeHandlePosition::leftMiddle, 5, "leftMiddle"},
        {ResizeHandlePosition::topMiddle, 6, "topMiddle"},
        {ResizeHandlePosition::rightMiddle, 7, "rightMiddle"},
        {ResizeHandlePosition::bottomMiddle, 8, "bottomMiddle"},
    }};
};

// A rotation direction. JSON form: the raw value as a string.
enum class RotateType { up, right };

template <> struct RawValueTable<RotateType> {
    static constexpr std::array<RawValueEntry<RotateType, std::string_view>, 2> entries{{
        {RotateType::up, "up"},
        {RotateType::right, "right"},
    }};
};
QV_RAW_VALUE_JSON(RotateType)

} // namespace qv
