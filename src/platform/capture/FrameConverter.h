#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/Geometry.h"
#include "platform/media/PixelBuffer.h"

struct SwsContext;

namespace qv {

/// Converts captured BGRX images (the X server's 32-bit layout) into pixel buffers of the stream's format and
/// size with libswscale, in one pass: the image is scaled to fit the output with its aspect ratio kept and
/// centred, the rest of the output black.
///
/// NV12 uses the colour matrix given (BT.709 unless "ITU_R_601_4") in video range for '420v' and full range
/// for '420f'. Not thread-safe: one converter per capture thread.
class FrameConverter {
public:
    FrameConverter() = default;
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    /// Writes the `width` x `height` image at `source` (rows `stride` bytes apart) into `target`. Returns the
    /// rectangle of `target` (in pixels) that holds the image; false when libswscale refuses the sizes or
    /// cannot be loaded.
    bool convert(const std::uint8_t* source, int width, int height, int stride, PixelBuffer& target,
                 const std::string& colorMatrix, Rect* contentRect = nullptr);

    /// The centred, aspect-kept rectangle of a `width` x `height` image in a `targetWidth` x `targetHeight`
    /// output; with `evenAligned` its origin and size are even (for 4:2:0 chroma).
    static Rect fitRect(int width, int height, int targetWidth, int targetHeight, bool evenAligned);

private:
    SwsContext* context_ = nullptr;
    int sourceWidth_ = 0;
    int sourceHeight_ = 0;
    int targetWidth_ = 0;
    int targetHeight_ = 0;
    PixelFormat targetFormat_ = PixelFormat::bgra;
    std::string colorMatrix_;
    std::shared_ptr<PixelBuffer> picture_; // the scaled picture of an output with bands
};

} // namespace qv
