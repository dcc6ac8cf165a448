#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/media/PixelBuffer.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace qv {

// Turns the frames a camera sends into the NV12 video-range pixel buffers the session delivers. Accepts YUYV
// (4:2:2 packed, video range), MJPEG (JPEG frames, decoded with libavcodec; full range, scaled to video
// range) and NV12 (copied). One converter per capture: not thread-safe.
class CameraFrameConverter {
public:
    // V4L2 pixel formats, as the kernel numbers them.
    static constexpr std::uint32_t kYUYV = 0x56595559;  // 'YUYV'
    static constexpr std::uint32_t kMJPEG = 0x47504a4d; // 'MJPG'
    static constexpr std::uint32_t kNV12 = 0x3231564e;  // 'NV12'

    static bool supports(std::uint32_t nativeFormat);

    // `bytesPerLine`: the row stride of the camera's frames (0: rows without padding). Throws
    // std::invalid_argument for an unsupported format or size, or a stride shorter than a row, and
    // std::runtime_error when FFmpeg, which YUYV and MJPEG frames go through, cannot be loaded or has no JPEG
    // decoder.
    CameraFrameConverter(std::uint32_t nativeFormat, int width, int height, int bytesPerLine = 0,
                         std::size_t poolSize = 6);
    ~CameraFrameConverter();
    CameraFrameConverter(const CameraFrameConverter&) = delete;
    CameraFrameConverter& operator=(const CameraFrameConverter&) = delete;

    // The frame as NV12, or null when it is damaged (a short or undecodable frame) or the pool is exhausted
    // because every buffer is still held downstream. Only the bytes of `frame` are read: it may end where the
    // driver's buffer does.
    std::shared_ptr<PixelBuffer> convert(std::span<const std::uint8_t> frame);

private:
    std::shared_ptr<PixelBuffer> scale(const std::uint8_t* const source[], const int sourceStride[],
                                       int format, bool fullRange);

    std::uint32_t nativeFormat_;
    int width_;
    int height_;
    int bytesPerLine_;
    PixelBufferPool pool_;
    SwsContext* scaler_ = nullptr;
    int scalerFormat_ = -1;
    AVCodecContext* decoder_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* decoded_ = nullptr;
    std::vector<std::uint8_t> padded_; // a frame copied to be followed by readable bytes
};

} // namespace qv
