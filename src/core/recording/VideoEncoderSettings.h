#pragma once

#include "core/foundation/Resolution.h"
#include "core/model/RecordingType.h"
#include "platform/base/Geometry.h"
#include "platform/media/AssetWriter.h"

#include <cstdint>

namespace qv {

/// The average H.264 bitrate (bit/s) of a video recorder: the quality's base rate (UHD 7,000,000 ... QVGA
/// 200,000); a screen recorder from a non-Retina display gets twice that. The camera ignores isRetina.
std::int64_t averageBitRate(Resolution resolution, RecordingType type, bool isRetina);

/// The H.264 output settings of a video recorder: the encoded size, the bitrate, a key frame at least every
/// 2 s (one per segment), square pixels, no frame reordering, High profile with CABAC, BT.709 transfer and
/// matrix, P3-D65 or BT.709 primaries.
VideoOutputSettings makeVideoOutputSettings(Resolution resolution, RecordingType type, Size renderSize,
                                            double fps, bool supportsP3, bool isRetina);

/// One side of the encoded size: rounded half away from zero, then an odd number loses one pixel.
double encodedDimension(double side);

} // namespace qv
