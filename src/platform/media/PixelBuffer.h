#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qv {

/// Builds a four-character code as the platform spells media subtypes ('420v' -> 0x34323076).
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

/// The pixel formats of the capture and encode path, by their four-character codes.
enum class PixelFormat : std::uint32_t {
    /// Bi-planar 4:2:0 (NV12): a luma plane, then one plane of interleaved Cb/Cr at half size each way.
    /// Video range (luma 16-235).
    nv12VideoRange = fourCharCode("420v"),
    /// The same layout, full range (0-255).
    nv12FullRange = fourCharCode("420f"),
    /// One plane of 4 bytes per pixel: blue, green, red, alpha.
    bgra = fourCharCode("BGRA"),
};

/// The format's four-character code as text ("420v").
const char* pixelFormatName(PixelFormat format);

/// An image in memory: one or two planes, each with its own row stride (bytes per row, at least the row's
/// width in bytes and a multiple of 64). Shared by `std::shared_ptr`: the capture side fills a buffer, then
/// every holder only reads it, from any thread. Planes are 64-byte aligned.
class PixelBuffer {
public:
    /// A new buffer of `width` x `height` pixels (both at least 1; NV12 needs no even size: the chroma plane
    /// rounds up). Null for a size that is not positive or too large to allocate.
    static std::shared_ptr<PixelBuffer> create(PixelFormat format, int width, int height);

    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    PixelFormat pixelFormat() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }
    /// 2 for NV12, 1 for BGRA.
    int planeCount() const { return planeCount_; }
    /// Width and height of a plane in samples: NV12's chroma plane has (width + 1) / 2 Cb/Cr pairs per row
    /// and (height + 1) / 2 rows.
    int planeWidth(int plane) const;
    int planeHeight(int plane) const;
    std::size_t bytesPerRow(int plane) const;
    std::uint8_t* baseAddress(int plane);
    const std::uint8_t* baseAddress(int plane) const;
    /// All planes' bytes, strides included.
    std::size_t dataSize() const { return size_; }

private:
    friend class PixelBufferPool;
    PixelBuffer(PixelFormat format, int width, int height);
    static std::unique_ptr<PixelBuffer> allocate(PixelFormat format, int width, int height);

    PixelFormat format_;
    int width_;
    int height_;
    int planeCount_ = 1;
    std::size_t bytesPerRow_[2] = {0, 0};
    std::size_t planeOffset_[2] = {0, 0};
    std::size_t size_ = 0;
    std::uint8_t* data_ = nullptr;
};

/// A bounded recycler of equal pixel buffers (one format and size). acquire() hands out a buffer that no one
/// else holds: a buffer comes back to the pool only when its last holder releases it, so a frame that is kept
/// and re-sent (the idle fill, the heartbeat) is never overwritten. At most `maximumBufferCount` buffers
/// exist at once; beyond that acquire() answers null and the caller drops its frame. Buffers may outlive the
/// pool. Thread-safe.
class PixelBufferPool {
public:
    PixelBufferPool(PixelFormat format, int width, int height, std::size_t maximumBufferCount);
    ~PixelBufferPool();
    PixelBufferPool(const PixelBufferPool&) = delete;
    PixelBufferPool& operator=(const PixelBufferPool&) = delete;

    /// A free buffer (its old contents kept), a new one while fewer than the maximum exist, else null.
    std::shared_ptr<PixelBuffer> acquire();

    PixelFormat pixelFormat() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }
    std::size_t maximumBufferCount() const { return maximum_; }
    /// Buffers made by this pool that still exist (held or free).
    std::size_t allocatedBufferCount() const;
    /// Buffers waiting in the pool to be handed out again.
    std::size_t freeBufferCount() const;
    /// Releases the free buffers; held ones are released when their holders let go.
    void flush();

private:
    struct Shared;

    PixelFormat format_;
    int width_;
    int height_;
    std::size_t maximum_;
    std::shared_ptr<Shared> shared_;
};

} // namespace qv
