#pragma once

// Descriptions of what a take records from: a selectable capture device, the camera and microphone in use,
// the display, window or area being recorded, and the physical frame of a device. Plain values.
//
// JSON coding (the project description file embeds DisplaySpec, WindowSpec, AreaSpec, CameraSpec and
// MicrophoneSpec): every key is written; on decoding every key is required and strictly typed, except the two
// defaults of DisplaySpec. Rectangles use the form [[x, y], [width, height]].

#include "core/model/RecordingType.h"
#include "platform/async/Clock.h"
#include "platform/base/Geometry.h"
#include "platform/base/Json.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qv {

// A selectable camera or microphone. Equal and hashed by `id` alone, whatever the names.
struct Device {
    std::string id;
    std::string name;

    // The device standing for "no selection": identifier "none", name "None".
    static const Device none;

    friend bool operator==(const Device& a, const Device& b) { return a.id == b.id; }
};

// A pixel size.
struct DeviceSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const DeviceSize&, const DeviceSize&) = default;
};

// The display being recorded. On decoding, an absent or null "isRetina" reads as true and "scale" as 2; a
// present value of the wrong type still fails.
struct DisplaySpec {
    std::string name;
    DeviceSize size;
    bool isRetina = true;
    std::int64_t scale = 2;
    friend bool operator==(const DisplaySpec&, const DisplaySpec&) = default;
};

// The window being recorded; `bounds` is the window's frame.
struct WindowSpec {
    std::string app;
    DeviceSize size;
    bool isRetina = false;
    std::int64_t scale = 1;
    Rect bounds;
    friend bool operator==(const WindowSpec&, const WindowSpec&) = default;
};

// The drawn area being recorded.
struct AreaSpec {
    std::string name;
    DeviceSize size;
    bool isRetina = false;
    std::int64_t scale = 1;
    Rect bounds;
    friend bool operator==(const AreaSpec&, const AreaSpec&) = default;
};

// The camera in use: its active capture size, the largest size it offers and its top frame rate.
struct CameraSpec {
    std::string id;
    std::string name;
    DeviceSize size;
    DeviceSize maxSize;
    double maxFrameRate = 0;
    bool continuityCamera = false;
    friend bool operator==(const CameraSpec&, const CameraSpec&) = default;
};

// The microphone in use.
struct MicrophoneSpec {
    std::string id;
    std::string name;
    friend bool operator==(const MicrophoneSpec&, const MicrophoneSpec&) = default;
};

// The physical frame of a device, carried only (units are whatever the producer uses). Not part of the
// project file.
struct DeviceSpec {
    double corner = 0;
    std::string family;
    double physicalHeight = 0;
    double physicalWidth = 0;
    double notchWidth = 0;
    double notchHeight = 0;
    friend bool operator==(const DeviceSpec&, const DeviceSpec&) = default;
};

// One entry of the recent-recordings listing: `id` and `filename` are the package's file name,
// `friendlyFilename` its display form.
struct Recent {
    std::string id;
    std::string filename;
    std::string friendlyFilename;
    friend bool operator==(const Recent&, const Recent&) = default;
};

// A rotation mark at a media time (a reading of the host-time clock, the timeline of media timestamps).
// Vocabulary only; nothing creates one.
struct RotationStamp {
    RotateType type = RotateType::up;
    std::optional<Clock::HostTime> timestamp;
    friend bool operator==(const RotationStamp&, const RotationStamp&) = default;
};

// A rotation mark at a number of seconds. Vocabulary only; nothing creates one.
struct RotateEvent {
    RotateType rotate = RotateType::up;
    double seconds = 0;
    friend bool operator==(const RotateEvent&, const RotateEvent&) = default;
};

void to_json(Json& out, const DeviceSize& value);
void from_json(const Json& in, DeviceSize& value);
void to_json(Json& out, const DisplaySpec& value);
void from_json(const Json& in, DisplaySpec& value);
void to_json(Json& out, const WindowSpec& value);
void from_json(const Json& in, WindowSpec& value);
void to_json(Json& out, const AreaSpec& value);
void from_json(const Json& in, AreaSpec& value);
void to_json(Json& out, const CameraSpec& value);
void from_json(const Json& in, CameraSpec& value);
void to_json(Json& out, const MicrophoneSpec& value);
void from_json(const Json& in, MicrophoneSpec& value);
void to_json(Json& out, const DeviceSpec& value);
void from_json(const Json& in, DeviceSpec& value);

} // namespace qv

template <> struct std::hash<qv::Device> {
    std::size_t operator()(const qv::Device& device) const noexcept {
        return std::hash<std::string>{}(device.id);
    }
};
