/*
 * Turns a recorder's quality, type, frame size and display traits into the values its H.264 writer
 * is configured with. makeVideoOutputSettings assembles them and takes the size and bitrate from
 * the two other functions, which keep no state and can be called alone.
 */
#include "core/recording/VideoEncoderSettings.h"

#include "core/foundation/Globals.h"
#include "core/recording/SegmentLength.h"

#include <cmath>

namespace qv {

std::int64_t averageBitRate(Resolution resolution, RecordingType type, bool isRetina) {
    const std::int64_t base = Globals::standardBitrate(resolution);
    if (type != RecordingType::screen) {
        return base;
    }
    // A screen take with a base of 200,000 bit/s gets 400,000 when not Retina and stays at 200,000
    // when Retina.
    const double factor = isRetina ? 1.0 : 2.0;
    return static_cast<std::int64_t>(static_cast<double>(base) * factor);
}

VideoOutputSettings makeVideoOutputSettings(Resolution resolution, RecordingType type, Size renderSize,
                                            double fps, bool supportsP3, bool isRetina) {
    VideoOutputSettings settings;
    settings.width = static_cast<int>(encodedDimension(renderSize.width));
    settings.height = static_cast<int>(encodedDimension(renderSize.height));
    settings.averageBitRate = averageBitRate(resolution, type, isRetina);
    settings.expectedSourceFrameRate = fps;
    settings.maxKeyFrameIntervalDuration = kSegmentLengthSeconds;
    settings.pixelAspectRatioHorizontalSpacing = 1;
    settings.pixelAspectRatioVerticalSpacing = 1;
    settings.allowFrameReordering = false;
    settings.profileLevel = H264Profile::highAutoLevel;
    settings.entropyMode = H264EntropyMode::cabac;
    settings.transferFunction = TransferFunction::itu709;
    settings.colorPrimaries = supportsP3 ? ColorPrimaries::p3D65 : ColorPrimaries::itu709;
    settings.yCbCrMatrix = YCbCrMatrix::itu709;
    return settings;
}

double encodedDimension(double side) {
    const double whole = std::round(side);
    // 1080.6 rounds to 1081, leaves remainder 1 and gives 1080; 1079.5 rounds to 1080 and stays. A
    // positive side below 1.5 gives 0.
    return whole - std::fmod(whole, 2.0);
}

} // namespace qv
