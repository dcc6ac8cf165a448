#pragma once

#include <cstdint>

#include "platform/media/PixelBuffer.h"

struct SwsContext;

namespace qv {

/// Scales NV12 frames into BGRA pictures of a given size with libswscale (BT.709; video or full range as the
/// frame is): the frame is cropped to the picture's aspect around its centre, so it fills the picture and is
/// never letterboxed, and optionally mirrored. The scaler is kept from call to call. Not thread-safe.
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
    SwsContext* scaler_ = nullptr;
};

} // namespace qv
