#pragma once

// Small helpers shared by the FFmpeg-backed parts of the media layer. Internal to the library.

#include "platform/media/PixelBuffer.h"

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/frame.h>
}

namespace qv {

/// The buffer type of an AVIOContext write callback, which became const in libavformat 61.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using LibavWriteBuffer = const std::uint8_t*;
#else
using LibavWriteBuffer = std::uint8_t*;
#endif

/// The text of a libav error code.
std::string averrorText(int code);

/// An AVFrame that shows `buffer`'s planes (NV12 or BGRA) without copying them, `width` x `height` of it from
/// the top-left corner (at most the buffer's size); the frame holds a reference to the buffer for as long as
/// libav keeps the frame. Null when the buffer's format has no libav counterpart here or allocation fails.
AVFrame* wrapPixelBuffer(std::shared_ptr<PixelBuffer> buffer, int width, int height);

} // namespace qv
