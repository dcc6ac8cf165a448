#pragma once

#include <cstdint>
#include <string>

#include "platform/base/Geometry.h"
#include "platform/media/MediaTime.h"
#include "platform/media/PixelBuffer.h"

namespace qv {

inline constexpr const char* kColorMatrixITU_R_709_2 = "ITU_R_709_2";
inline constexpr const char* kColorMatrixITU_R_601_4 = "ITU_R_601_4";
inline constexpr const char* kColorSpaceSRGB = "sRGB";
inline constexpr const char* kColorSpaceDisplayP3 = "DisplayP3";

enum class CaptureResolution { automatic, best, nominal };

/// How a capture stream delivers: frame size and format, rate, cursor, buffering, and system sound.
struct StreamConfiguration {
    /// Output frame size in pixels; 0 takes the size of the captured display or window.
    int width = 0;
    int height = 0;
    /// The part of the display to capture, in the display's own points; the zero rectangle is the whole
    /// display. Ignored for a desktop-independent window.
    Rect sourceRect;
    bool showsCursor = true;
    CaptureResolution captureResolution = CaptureResolution::automatic;
    /// BGRA, or NV12 in video or full range (the colour matrix chooses BT.709 or BT.601).
    PixelFormat pixelFormat = PixelFormat::bgra;
    std::string colorMatrix = kColorMatrixITU_R_709_2;
    std::string colorSpaceName = kColorSpaceSRGB;
    /// The least time between two frames; zero or invalid means as fast as the screen changes (capped at 60).
    MediaTime minimumFrameInterval = MediaTime::zero();
    /// How many frames may wait for the output's queue before new ones are dropped (1 to 8).
    int queueDepth = 3;

    /// System sound: the default output's sound, 48 kHz stereo float.
    bool capturesAudio = false;
    /// Leave this program's own sound out (approximate on PulseAudio: see the capture stream).
    bool excludesCurrentProcessAudio = false;
    int sampleRate = 48000;
    int channelCount = 2;
};

} // namespace qv
