#pragma once

#include "platform/capture/CaptureDevice.h"

#include <cstdint>
#include <optional>

namespace qv {

/// One chosen camera format.
struct CameraFormatInfo {
    CaptureDeviceFormat format;
    VideoDimensions dimensions;
    double maxFrameRate = 30.0; // of the first frame-rate range; 30 without any
};

struct CameraFormatChoice {
    CameraFormatInfo best;
    CameraFormatInfo largest;
};

/// The tallest format height a camera is run at (UHD).
inline constexpr std::int32_t kMaxCameraHeight = 2160;

/// The height formats are chosen for: 720 when the limit is on and the target is 720 or more.
std::int32_t effectiveTargetHeight(bool limitTo720p, std::int32_t targetHeight);

/// Chooses among the device's landscape 4:2:0 formats of 480 to 2160 lines: `best` prefers 16:9, then a
/// range holding 30 fps, then the height nearest the (possibly limited) target; `largest` has the biggest
/// area. Without any such format both are the active format (logged). Changes nothing.
CameraFormatChoice selectFormat(bool limitTo720p, std::int32_t targetHeight, const CaptureDevice& device);

/// Makes `format` the device's active format and fixes its frame rate: the first of 29.97, 30 and 25 fps a
/// range holds (within 0.5) runs at that range's highest rate; otherwise the range whose maximum is nearest
/// 30. Throws when the device cannot be locked for configuration.
void configureFrameRate(CaptureDevice& device, const CaptureDeviceFormat& format);

/// The DJI Osmo Pocket needs its format applied twice; it is known by its name.
bool needsDJIWorkaround(const CaptureDevice& device);

} // namespace qv
