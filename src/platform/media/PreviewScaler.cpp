#include "platform/media/PreviewScaler.h"

#include <algorithm>
#include <cstddef>

#include "platform/media/Libav.h"

namespace qv {

PreviewScaler::~PreviewScaler() {
    if (scaler_ != nullptr) {
        libswscale().sws_freeContext(scaler_);
    }
}

bool PreviewScaler::accepts(const PixelBuffer& frame) {
    const PixelFormat format = frame.pixelFormat();
    const bool nv12 = format == PixelFormat::nv12VideoRange || format == PixelFormat::nv12FullRange;
    return nv12 && frame.width() >= 2 && frame.height() >= 2;
}

bool PreviewScaler::scale(const PixelBuffer& frame, std::uint8_t* destination, int width, int height,
                          int bytesPerRow, bool mirrored) {
    const Libswscale* av = Libswscale::load();
    if (av == nullptr) {
        return false;
    }
    const int tw = width;
    const int th = height;
    const int sw = frame.width();
    const int sh = frame.height();
    // Fill the picture: crop the frame to the picture's aspect around its centre, on even coordinates so the
    // chroma samples stay aligned.
    int cw = sw;
    int ch = sh;
    if (static_cast<long long>(sw) * th > static_cast<long long>(sh) * tw) {
        cw = static_cast<int>(static_cast<long long>(sh) * tw / th);
    } else {
        ch = static_cast<int>(static_cast<long long>(sw) * th / tw);
    }
    cw = std::max(2, cw & ~1);
    ch = std::max(2, ch & ~1);
    const int x0 = ((sw - cw) / 2) & ~1;
    const int y0 = ((sh - ch) / 2) & ~1;
    // Every other row of a frame over four times the picture's height; the chroma rows the same, so each
    // luma row read keeps the chroma row it was sampled with.
    const int rowStep = ch >= 4 * th ? 2 : 1;
    const int rows = std::max(2, (ch / rowStep) & ~1);
    const std::uint8_t* source[4] = {
        frame.baseAddress(0) + static_cast<std::size_t>(y0) * frame.bytesPerRow(0) + x0,
        frame.baseAddress(1) + static_cast<std::size_t>(y0 / 2) * frame.bytesPerRow(1) + x0, nullptr,
        nullptr};
    const int sourceStride[4] = {static_cast<int>(frame.bytesPerRow(0)) * rowStep,
                                 static_cast<int>(frame.bytesPerRow(1)) * rowStep, 0, 0};
    const Setup setup{cw, rows, tw, th, frame.pixelFormat() == PixelFormat::nv12FullRange};
    if (scaler_ == nullptr || setup != setup_) {
        // Setting the colour details rebuilds the scaler's tables, which costs a good part of a frame's
        // scaling: done only when the sizes or the range change.
        scaler_ = av->sws_getCachedContext(scaler_, cw, rows, AV_PIX_FMT_NV12, tw, th, AV_PIX_FMT_BGRA,
                                           SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!scaler_) {
            setup_ = {};
            return false;
        }
        const int* coefficients = av->sws_getCoefficients(SWS_CS_ITU709);
        av->sws_setColorspaceDetails(scaler_, coefficients, setup.fullRange ? 1 : 0, coefficients, 1, 0,
                                     1 << 16, 1 << 16);
        setup_ = setup;
    }
    std::uint8_t* planes[4] = {destination, nullptr, nullptr, nullptr};
    const int destinationStride[4] = {bytesPerRow, 0, 0, 0};
    av->sws_scale(scaler_, source, sourceStride, 0, rows, planes, destinationStride);
    if (mirrored) {
        for (int y = 0; y < th; ++y) {
            auto* row =
                reinterpret_cast<std::uint32_t*>(destination + static_cast<std::size_t>(y) * bytesPerRow);
            std::reverse(row, row + tw);
        }
    }
    return true;
}

} // namespace qv
