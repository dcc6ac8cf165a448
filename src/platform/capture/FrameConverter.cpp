/*
 * Scales a captured image into a pixel buffer and pads the rest with black. Each conversion first
 * computes the centred rectangle, blackens the buffer if bands will remain, and then either copies
 * rows directly (BGRA at unchanged size) or runs libswscale. The scaler context and the
 * intermediate picture are kept between calls and rebuilt when the sizes, format or matrix they
 * depend on change, so a steady stream sets them up once.
 */
#include "platform/capture/FrameConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/capture/StreamConfiguration.h"
#include "platform/media/Libav.h"

namespace qv {

namespace {

AVPixelFormat avFormat(PixelFormat format) {
    return format == PixelFormat::bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_NV12;
}

bool isNv12(PixelFormat format) {
    return format != PixelFormat::bgra;
}

// Paints the whole buffer black; the image is drawn over its content rectangle afterwards.
void fillBlack(PixelBuffer& target) {
    const bool fullRange = target.pixelFormat() == PixelFormat::nv12FullRange;
    if (target.pixelFormat() == PixelFormat::bgra) {
        for (int y = 0; y < target.height(); ++y) {
            // Each row is addressed by its stride, as rows may be padded beyond width * 4 bytes.
            auto* row = reinterpret_cast<std::uint32_t*>(target.baseAddress(0) + y * target.bytesPerRow(0));
            std::fill(row, row + target.width(), 0xFF000000u);
        }
        return;
    }
    // Black is luma 16 in video range and 0 in full range. Chroma is neutral at 128 in both; zero
    // there would tint the bands green.
    std::memset(target.baseAddress(0), fullRange ? 0 : 16, target.bytesPerRow(0) * target.planeHeight(0));
    std::memset(target.baseAddress(1), 128, target.bytesPerRow(1) * target.planeHeight(1));
}

} // namespace

FrameConverter::~FrameConverter() {
    if (context_ != nullptr) {
        libswscale().sws_freeContext(context_);
    }
}

Rect FrameConverter::fitRect(int width, int height, int targetWidth, int targetHeight, bool evenAligned) {
    if (width <= 0 || height <= 0 || targetWidth <= 0 || targetHeight <= 0) {
        return Rect();
    }
    // The smaller ratio makes both sides fit: 1920x1080 in 1280x1280 gives min(0.667, 1.185), so
    // 1280x720 at (0, 280).
    const double scale = std::min(double(targetWidth) / width, double(targetHeight) / height);
    // Rounding can reach zero for very thin images, hence the minimum of 1; the outer min keeps
    // the result inside the target.
    int w = std::min(targetWidth, std::max(1, static_cast<int>(std::lround(width * scale))));
    int h = std::min(targetHeight, std::max(1, static_cast<int>(std::lround(height * scale))));
    int x = (targetWidth - w) / 2;
    int y = (targetHeight - h) / 2;
    if (evenAligned) {
        // Clearing the lowest bit rounds down to even. 1000x333 in 640x480 first gives height 213
        // at y 133, and ends as height 212 at y 132.
        x &= ~1;
        y &= ~1;
        // Keep odd full-size outputs whole; trim only inner rectangles to even sizes.
        if (w != targetWidth) {
            w = std::max(2, w & ~1);
        }
        if (h != targetHeight) {
            h = std::max(2, h & ~1);
        }
    }
    return Rect(x, y, w, h);
}

bool FrameConverter::convert(const std::uint8_t* source, int width, int height, int stride,
                             PixelBuffer& target, const std::string& colorMatrix, Rect* contentRect) {
    // Only NV12 needs even edges, because one chroma sample there covers 2x2 pixels; BGRA keeps
    // the exact fit.
    const Rect fit = fitRect(width, height, target.width(), target.height(), isNv12(target.pixelFormat()));
    const int w = static_cast<int>(fit.size.width);
    const int h = static_cast<int>(fit.size.height);
    if (w <= 0 || h <= 0) {
        return false;
    }
    if (contentRect != nullptr) {
        *contentRect = fit;
    }
    // Without bands the image overwrites the whole picture area, so painting it black first would
    // be wasted work.
    const bool letterboxed = w != target.width() || h != target.height();
    if (letterboxed) {
        fillBlack(target);
    }
    const int x = static_cast<int>(fit.origin.x);
    const int y = static_cast<int>(fit.origin.y);

    // Same size BGRX to BGRA needs no scaler: copy the rows and make every pixel opaque.
    if (target.pixelFormat() == PixelFormat::bgra && w == width && h == height) {
        for (int row = 0; row < h; ++row) {
            const auto* in = reinterpret_cast<const std::uint32_t*>(source + std::size_t(row) * stride);
            auto* out = reinterpret_cast<std::uint32_t*>(target.baseAddress(0) +
                                                         std::size_t(row + y) * target.bytesPerRow(0)) +
                        x;
            for (int col = 0; col < w; ++col) {
                // The fourth byte of a BGRX pixel carries no meaning, so it is forced to 255 to
                // serve as alpha.
                out[col] = in[col] | 0xFF000000u;
            }
        }
        return true;
    }

    const Libswscale* av = Libswscale::load();
    if (av == nullptr) {
        return false;
    }
    // The context is tied to both sizes, the output format and the matrix. w and h are the fitted
    // size, not the buffer's, so buffers of different sizes can share a context if the picture
    // comes out the same.
    if (context_ == nullptr || width != sourceWidth_ || height != sourceHeight_ || w != targetWidth_ ||
        h != targetHeight_ || target.pixelFormat() != targetFormat_ || colorMatrix != colorMatrix_) {
        // Freeing a null context is a no-op, so the first call needs no special case. If creating
        // the new one fails, the pointer is left null and the next call tries again.
        av->sws_freeContext(context_);
        // At equal sizes only the colours are converted, so no neighbouring pixels need blending.
        const int flags = (w == width && h == height) ? SWS_POINT : SWS_BILINEAR;
        context_ = av->sws_getContext(width, height, AV_PIX_FMT_BGR0, w, h, avFormat(target.pixelFormat()),
                                      flags, nullptr, nullptr, nullptr);
        if (context_ == nullptr) {
            return false;
        }
        if (isNv12(target.pixelFormat())) {
            const int space = colorMatrix == kColorMatrixITU_R_601_4 ? SWS_CS_ITU601 : SWS_CS_ITU709;
            const int fullRange = target.pixelFormat() == PixelFormat::nv12FullRange ? 1 : 0;
            // The source is full-range RGB (1). The last three values are neutral: brightness 0,
            // and contrast and saturation 1.0 in 16.16 fixed point.
            av->sws_setColorspaceDetails(context_, av->sws_getCoefficients(space), 1,
                                         av->sws_getCoefficients(space), fullRange, 0, 1 << 16, 1 << 16);
        }
        sourceWidth_ = width;
        sourceHeight_ = height;
        targetWidth_ = w;
        targetHeight_ = h;
        targetFormat_ = target.pixelFormat();
        colorMatrix_ = colorMatrix;
    }
    // libswscale writes rows in whole vector blocks, past a width that is not a multiple of theirs: a picture
    // between bands would have the band to its right painted over. It is scaled into a buffer of its own size
    // (whose row padding takes those writes) and copied into place.
    PixelBuffer* scaled = &target;
    if (letterboxed) {
        // The picture buffer is reused while its size and format still match.
        if (!picture_ || picture_->width() != w || picture_->height() != h ||
            picture_->pixelFormat() != target.pixelFormat()) {
            picture_ = PixelBuffer::create(target.pixelFormat(), w, h);
            if (!picture_) {
                return false;
            }
        }
        scaled = picture_.get();
    }
    const std::uint8_t* const sourcePlanes[4] = {source, nullptr, nullptr, nullptr};
    const int sourceStrides[4] = {stride, 0, 0, 0};
    std::uint8_t* scaledPlanes[4] = {scaled->baseAddress(0), nullptr, nullptr, nullptr};
    int scaledStrides[4] = {static_cast<int>(scaled->bytesPerRow(0)), 0, 0, 0};
    // NV12 keeps its colour in a second plane of interleaved U and V bytes; BGRA uses the first
    // plane alone.
    if (isNv12(target.pixelFormat())) {
        scaledPlanes[1] = scaled->baseAddress(1);
        scaledStrides[1] = static_cast<int>(scaled->bytesPerRow(1));
    }
    av->sws_scale(context_, sourcePlanes, sourceStrides, 0, height, scaledPlanes, scaledStrides);
    if (letterboxed) {
        // 4:2:0 chroma: the picture's origin is even, so its colour starts at half its row and its column.
        const std::size_t pixelBytes = isNv12(target.pixelFormat()) ? 1 : 4;
        for (int plane = 0; plane < target.planeCount(); ++plane) {
            const int top = plane == 0 ? y : y / 2;
            // A chroma row holds one U and V pair for each two pixels, rounded up: width 213 needs
            // 214 bytes. The column offset stays x bytes, as x / 2 pairs of 2 bytes are x bytes
            // again.
            const std::size_t rowBytes =
                plane == 0 ? std::size_t(w) * pixelBytes : std::size_t(w + 1) / 2 * 2;
            for (int row = 0; row < scaled->planeHeight(plane); ++row) {
                std::memcpy(target.baseAddress(plane) + std::size_t(top + row) * target.bytesPerRow(plane) +
                                std::size_t(x) * pixelBytes,
                            scaled->baseAddress(plane) + std::size_t(row) * scaled->bytesPerRow(plane),
                            rowBytes);
            }
        }
    }
    return true;
}

} // namespace qv
