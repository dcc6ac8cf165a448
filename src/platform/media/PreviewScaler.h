#pragma once

#include <cstdint>

#include "platform/media/PixelBuffer.h"

struct SwsContext;

namespace qv {

/// Scales NV12 frames into BGRA pictures of a given size with libswscale (BT.709; video or full range as the
/// frame is): the frame is cropped to the picture's aspect around its centre, so it fills the picture and is
/// never letterboxed, and optionally mirrored. A frame more than four times the picture's height is read
/// every other row: the filter still averages two or more of the rows read for each row written, and the
/// frame's reading is most of the cost. The scaler is kept from call to call. Not thread-safe.
class PreviewScaler {
public:
    PreviewScaler() = default;
    ~PreviewScaler();
    PreviewScaler(const PreviewScaler&) = delete;
    PreviewScaler& operator=(const PreviewScaler&) = delete;

    /// Whether scale() takes `frame`: NV12 of at least 2x2 pixels.
    static bool accepts(const PixelBuffer& frame);

    /// Writes the picture of `frame` (one accepts() takes) into the `width` x `height` pixels (both at least
    /// 1) at `destination`, rows `bytesPerRow` apart: bytes blue, green, red, alpha, the alpha always opaque.
    /// False when libswscale refuses the sizes or cannot be loaded.
    bool scale(const PixelBuffer& frame, std::uint8_t* destination, int width, int height, int bytesPerRow,
               bool mirrored);

private:
    /// What the scaler was last set up for: another frame of the same takes it as it is.
    struct Setup {
        int sourceWidth = 0;
        int sourceHeight = 0;
        int width = 0;
        int height = 0;
        bool fullRange = false;
        bool operator==(const Setup&) const = default;
    };

    SwsContext* scaler_ = nullptr;
    Setup setup_;
};

} // namespace qv
