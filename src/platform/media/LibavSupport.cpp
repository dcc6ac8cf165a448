/*
 * Turns libav error codes into text and shows pixel buffers to libav as frames over the same
 * memory. A heap-allocated shared_ptr carries the ownership: wrapPixelBuffer attaches it to the
 * frame's buffer reference, and releasePixelBuffer deletes it once libav drops the last one. Both
 * public functions go through libav(), which throws when the libraries cannot be loaded.
 */
#include "platform/media/LibavSupport.h"

#include "platform/media/Libav.h"

namespace qv {

std::string averrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    libav().av_strerror(code, text, sizeof text);
    return text;
}

namespace {

void releasePixelBuffer(void* opaque, std::uint8_t*) {
    delete static_cast<std::shared_ptr<PixelBuffer>*>(opaque);
}

} // namespace

AVFrame* wrapPixelBuffer(std::shared_ptr<PixelBuffer> buffer, int width, int height) {
    if (!buffer || width < 1 || height < 1 || width > buffer->width() || height > buffer->height()) {
        return nullptr;
    }
    AVPixelFormat format = AV_PIX_FMT_NONE;
    switch (buffer->pixelFormat()) {
    case PixelFormat::nv12VideoRange:
    case PixelFormat::nv12FullRange:
        format = AV_PIX_FMT_NV12;
        break;
    case PixelFormat::bgra:
        format = AV_PIX_FMT_BGRA;
        break;
    }
    const Libav& av = libav();
    AVFrame* frame = av.av_frame_alloc();
    if (frame == nullptr) {
        return nullptr;
    }
    // Taken before the move below empties `buffer`; the holder then keeps the object alive.
    PixelBuffer* raw = buffer.get();
    auto* holder = new std::shared_ptr<PixelBuffer>(std::move(buffer));
    frame->buf[0] = av.av_buffer_create(raw->baseAddress(0), static_cast<int>(raw->dataSize()),
                                        releasePixelBuffer, holder, AV_BUFFER_FLAG_READONLY);
    // No reference was made, so releasePixelBuffer will not run and the holder has to be deleted
    // by hand.
    if (frame->buf[0] == nullptr) {
        delete holder;
        av.av_frame_free(&frame);
        return nullptr;
    }
    frame->format = format;
    frame->width = width;
    frame->height = height;
    frame->color_range =
        raw->pixelFormat() == PixelFormat::nv12FullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    // The row strides are the buffer's own and not derived from `width`, so a narrower frame still
    // steps to the right start of each row.
    for (int plane = 0; plane < raw->planeCount(); ++plane) {
        frame->data[plane] = raw->baseAddress(plane);
        frame->linesize[plane] = static_cast<int>(raw->bytesPerRow(plane));
    }
    return frame;
}

} // namespace qv
