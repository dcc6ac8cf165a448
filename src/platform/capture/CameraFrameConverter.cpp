#include "platform/capture/CameraFrameConverter.h"

#include "platform/media/Libav.h"

#include <climits>
#include <cstring>
#include <stdexcept>

namespace qv {

namespace {

// libswscale's vector code reads a little past the end of a row of packed pixels, and the JPEG decoder past
// the end of its input: both get their data followed by this many readable (for the decoder, zero) bytes.
constexpr std::size_t kReadAhead = AV_INPUT_BUFFER_PADDING_SIZE;

// libswscale warns about the deprecated full-range "yuvj" formats; the same layout with an explicit range
// says the same without the warning.
AVPixelFormat withoutFullRangeAlias(AVPixelFormat format, bool* fullRange) {
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
        *fullRange = true;
        return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
        *fullRange = true;
        return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
        *fullRange = true;
        return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
        *fullRange = true;
        return AV_PIX_FMT_YUV440P;
    default:
        return format;
    }
}

} // namespace

bool CameraFrameConverter::supports(std::uint32_t nativeFormat) {
    return nativeFormat == kYUYV || nativeFormat == kMJPEG || nativeFormat == kNV12;
}

CameraFrameConverter::CameraFrameConverter(std::uint32_t nativeFormat, int width, int height,
                                           int bytesPerLine, std::size_t poolSize)
    : nativeFormat_(nativeFormat), width_(width), height_(height), bytesPerLine_(bytesPerLine),
      pool_(PixelFormat::nv12VideoRange, width, height, poolSize) {
    if (!supports(nativeFormat) || width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) {
        throw std::invalid_argument("unsupported camera frame format");
    }
    const int rowBytes = nativeFormat == kYUYV ? width * 2 : width;
    if (bytesPerLine_ == 0) {
        bytesPerLine_ = rowBytes;
    }
    // A driver's stride shorter than a row would have every row read into the next and the last past the
    // frame (MJPEG frames have no rows: the stride is not used).
    if (nativeFormat != kMJPEG && bytesPerLine_ < rowBytes) {
        throw std::invalid_argument("camera frame rows are longer than their stride");
    }
    if (nativeFormat == kNV12) {
        return; // copied as they come: FFmpeg is not needed
    }
    // Loaded here, so that a camera FFmpeg cannot be loaded for fails to start rather than drop every frame.
    libswscale();
    if (nativeFormat == kMJPEG) {
        const Libav& av = libav();
        const AVCodec* codec = av.avcodec_find_decoder(AV_CODEC_ID_MJPEG);
        decoder_ = codec != nullptr ? av.avcodec_alloc_context3(codec) : nullptr;
        packet_ = av.av_packet_alloc();
        decoded_ = av.av_frame_alloc();
        if (decoder_ == nullptr || packet_ == nullptr || decoded_ == nullptr ||
            av.avcodec_open2(decoder_, codec, nullptr) < 0) {
            av.avcodec_free_context(&decoder_);
            av.av_packet_free(&packet_);
            av.av_frame_free(&decoded_);
            throw std::runtime_error("no JPEG decoder available");
        }
        // A camera that sends damaged frames would otherwise write a decoder complaint for every one of them;
        // they are dropped (convert() answers null) and stay visible at debug level.
        decoder_->log_level_offset = AV_LOG_DEBUG - AV_LOG_ERROR;
    }
}

CameraFrameConverter::~CameraFrameConverter() {
    if (nativeFormat_ == kNV12) {
        return;
    }
    libswscale().sws_freeContext(scaler_);
    if (nativeFormat_ == kMJPEG) {
        const Libav& av = libav();
        av.avcodec_free_context(&decoder_);
        av.av_packet_free(&packet_);
        av.av_frame_free(&decoded_);
    }
}

std::shared_ptr<PixelBuffer> CameraFrameConverter::scale(const std::uint8_t* const source[],
                                                         const int sourceStride[], int format,
                                                         bool fullRange) {
    auto buffer = pool_.acquire();
    if (!buffer) {
        return nullptr;
    }
    const int sourceWidth = nativeFormat_ == kMJPEG ? decoded_->width : width_;
    const int sourceHeight = nativeFormat_ == kMJPEG ? decoded_->height : height_;
    const Libswscale& av = libswscale();
    scaler_ =
        av.sws_getCachedContext(scaler_, sourceWidth, sourceHeight, static_cast<AVPixelFormat>(format),
                                width_, height_, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (scaler_ == nullptr) {
        return nullptr;
    }
    const int* coefficients = av.sws_getCoefficients(SWS_CS_ITU601);
    av.sws_setColorspaceDetails(scaler_, coefficients, fullRange ? 1 : 0, coefficients, 0, 0, 1 << 16,
                                1 << 16);
    std::uint8_t* destination[4] = {buffer->baseAddress(0), buffer->baseAddress(1), nullptr, nullptr};
    const int destinationStride[4] = {static_cast<int>(buffer->bytesPerRow(0)),
                                      static_cast<int>(buffer->bytesPerRow(1)), 0, 0};
    if (av.sws_scale(scaler_, source, sourceStride, 0, sourceHeight, destination, destinationStride) <= 0) {
        return nullptr;
    }
    return buffer;
}

std::shared_ptr<PixelBuffer> CameraFrameConverter::convert(std::span<const std::uint8_t> frame) {
    if (nativeFormat_ == kYUYV) {
        const std::size_t frameBytes = static_cast<std::size_t>(bytesPerLine_) * height_;
        if (frame.size() < frameBytes) {
            return nullptr;
        }
        const std::uint8_t* source[4] = {frame.data(), nullptr, nullptr, nullptr};
        if (frame.size() < frameBytes + kReadAhead) {
            // A driver's buffer ends with the frame: scale a copy that has room to read ahead.
            padded_.resize(frameBytes + kReadAhead);
            std::memcpy(padded_.data(), frame.data(), frameBytes);
            source[0] = padded_.data();
        }
        const int stride[4] = {bytesPerLine_, 0, 0, 0};
        return scale(source, stride, AV_PIX_FMT_YUYV422, false);
    }
    if (nativeFormat_ == kNV12) {
        const std::size_t lumaBytes = static_cast<std::size_t>(bytesPerLine_) * height_;
        if (frame.size() < lumaBytes + lumaBytes / 2) {
            return nullptr;
        }
        auto buffer = pool_.acquire();
        if (!buffer) {
            return nullptr;
        }
        for (int plane = 0; plane < 2; ++plane) {
            const std::uint8_t* source = frame.data() + (plane == 0 ? 0 : lumaBytes);
            for (int row = 0; row < buffer->planeHeight(plane); ++row) {
                std::memcpy(buffer->baseAddress(plane) + row * buffer->bytesPerRow(plane),
                            source + static_cast<std::size_t>(row) * bytesPerLine_,
                            static_cast<std::size_t>(width_));
            }
        }
        return buffer;
    }
    // MJPEG: one packet, one picture, decoded from a copy that ends in zeros.
    if (frame.empty() || frame.size() > static_cast<std::size_t>(INT_MAX) - kReadAhead) {
        return nullptr;
    }
    padded_.assign(frame.begin(), frame.end());
    padded_.resize(frame.size() + kReadAhead, 0);
    const Libav& av = libav();
    packet_->data = padded_.data();
    packet_->size = static_cast<int>(frame.size());
    if (av.avcodec_send_packet(decoder_, packet_) < 0) {
        return nullptr;
    }
    if (av.avcodec_receive_frame(decoder_, decoded_) < 0) {
        return nullptr;
    }
    bool fullRange = decoded_->color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat format =
        withoutFullRangeAlias(static_cast<AVPixelFormat>(decoded_->format), &fullRange);
    auto buffer = scale(decoded_->data, decoded_->linesize, format, fullRange);
    av.av_frame_unref(decoded_);
    return buffer;
}

} // namespace qv
