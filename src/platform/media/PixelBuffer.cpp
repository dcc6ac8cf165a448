/*
 * Lays out and allocates aligned image memory for NV12 and BGRA, and recycles equal buffers
 * through a bounded pool. Constructing a buffer computes strides, plane offsets and total size; a
 * separate step then attaches the memory. The pool lends buffers as shared pointers whose deleter
 * puts them back on a free list while the pool is open. One mutex covers the pool's count and free
 * list, and buffer memory is allocated with it released.
 */
#include "platform/media/PixelBuffer.h"

#include "platform/media/BlockRecycler.h"

#include <cstdlib>
#include <limits>
#include <new>

namespace qv {

namespace {

constexpr std::size_t kAlignment = 64;
// 16384 x 16384: beyond any display or camera; keeps every size computation far from overflow.
constexpr int kMaxSide = 16384;

// Rounds up to a multiple of 64: 100 gives 163 / 64 * 64 = 128, and 128 stays 128.
std::size_t alignUp(std::size_t value) {
    return (value + kAlignment - 1) / kAlignment * kAlignment;
}

} // namespace

const char* pixelFormatName(PixelFormat format) {
    switch (format) {
    case PixelFormat::nv12VideoRange:
        return "420v";
    case PixelFormat::nv12FullRange:
        return "420f";
    case PixelFormat::bgra:
        return "BGRA";
    }
    return "?";
}

PixelBuffer::PixelBuffer(PixelFormat format, int width, int height)
    : format_(format), width_(width), height_(height) {
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    if (format == PixelFormat::bgra) {
        bytesPerRow_[0] = alignUp(w * 4);
        size_ = bytesPerRow_[0] * h;
    } else {
        planeCount_ = 2;
        bytesPerRow_[0] = alignUp(w);
        // A chroma row holds (w + 1) / 2 pairs of 2 bytes, so a width of 5 needs 6 bytes, padded
        // to 64.
        bytesPerRow_[1] = alignUp((w + 1) / 2 * 2);
        // Falls on a 64-byte boundary because the luma stride is a multiple of 64. A 1920 x 1080
        // image has its chroma at 2073600 and takes 3110400 bytes in all.
        planeOffset_[1] = bytesPerRow_[0] * h;
        size_ = planeOffset_[1] + bytesPerRow_[1] * ((h + 1) / 2);
    }
}

std::unique_ptr<PixelBuffer> PixelBuffer::allocate(PixelFormat format, int width, int height) {
    // Has to precede construction, which casts both sides to an unsigned type where a negative one
    // would become huge.
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) {
        return nullptr;
    }
    std::unique_ptr<PixelBuffer> buffer(new (std::nothrow) PixelBuffer(format, width, height));
    if (!buffer) {
        return nullptr;
    }
    // std::aligned_alloc requires a size that is a multiple of the alignment. The memory is not
    // cleared, so a new buffer's pixels are indeterminate.
    buffer->data_ = static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, alignUp(buffer->size_)));
    if (buffer->data_ == nullptr) {
        return nullptr;
    }
    return buffer;
}

std::shared_ptr<PixelBuffer> PixelBuffer::create(PixelFormat format, int width, int height) {
    return allocate(format, width, height);
}

PixelBuffer::~PixelBuffer() {
    std::free(data_);
}

int PixelBuffer::planeWidth(int plane) const {
    if (plane < 0 || plane >= planeCount_) {
        return 0;
    }
    return plane == 0 ? width_ : (width_ + 1) / 2;
}

int PixelBuffer::planeHeight(int plane) const {
    if (plane < 0 || plane >= planeCount_) {
        return 0;
    }
    return plane == 0 ? height_ : (height_ + 1) / 2;
}

std::size_t PixelBuffer::bytesPerRow(int plane) const {
    return plane >= 0 && plane < planeCount_ ? bytesPerRow_[plane] : 0;
}

std::uint8_t* PixelBuffer::baseAddress(int plane) {
    return plane >= 0 && plane < planeCount_ ? data_ + planeOffset_[plane] : nullptr;
}

const std::uint8_t* PixelBuffer::baseAddress(int plane) const {
    return plane >= 0 && plane < planeCount_ ? data_ + planeOffset_[plane] : nullptr;
}

// The pool's state outlives the pool while buffers are out: a buffer released after the pool is gone is
// simply freed.
struct PixelBufferPool::Shared {
    std::mutex mutex;
    bool open = true;
    // Counts held and free buffers, plus slots reserved by an acquire() that is still allocating.
    std::size_t allocated = 0;
    std::vector<PixelBuffer*> free;
    /// The handed-out buffers' shared-pointer blocks, kept for the next acquire.
    std::shared_ptr<BlockRecycler> blocks;

    ~Shared() {
        for (PixelBuffer* buffer : free) {
            delete buffer;
        }
    }
};

PixelBufferPool::PixelBufferPool(PixelFormat format, int width, int height, std::size_t maximumBufferCount)
    : format_(format), width_(width), height_(height), maximum_(maximumBufferCount),
      shared_(std::make_shared<Shared>()) {
    shared_->free.reserve(maximum_);
    shared_->blocks = std::make_shared<BlockRecycler>(maximum_);
}

// A deleter that has already locked its weak reference can keep Shared alive past this point; the
// cleared flag makes it delete its buffer instead of returning it.
PixelBufferPool::~PixelBufferPool() {
    std::lock_guard lock(shared_->mutex);
    shared_->open = false;
}

std::shared_ptr<PixelBuffer> PixelBufferPool::acquire() {
    PixelBuffer* raw = nullptr;
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->free.empty()) {
            raw = shared_->free.back();
            shared_->free.pop_back();
        } else if (shared_->allocated >= maximum_) {
            return nullptr;
        } else {
            // Reserves the slot before unlocking, so concurrent callers cannot together pass the
            // maximum while the allocation runs outside the lock. A failed allocation gives the
            // slot back.
            ++shared_->allocated;
        }
    }
    if (raw == nullptr) {
        raw = PixelBuffer::allocate(format_, width_, height_).release();
        if (raw == nullptr) {
            std::lock_guard lock(shared_->mutex);
            --shared_->allocated;
            return nullptr;
        }
    }
    // The deleter holds only a weak reference, so a held buffer does not keep the free list alive
    // once the pool is gone.
    std::weak_ptr<Shared> weakShared = shared_;
    // The control block comes from the pool's recycler, so a warm pool hands out buffers without allocating.
    return std::shared_ptr<PixelBuffer>(
        raw,
        [weakShared](PixelBuffer* buffer) {
            if (auto shared = weakShared.lock()) {
                // Declared after shared, so the mutex is unlocked before the last reference to its
                // owner can go.
                std::lock_guard lock(shared->mutex);
                if (shared->open) {
                    shared->free.push_back(buffer);
                    return;
                }
                --shared->allocated;
            }
            delete buffer;
        },
        RecyclingAllocator<PixelBuffer>(shared_->blocks));
}

std::size_t PixelBufferPool::allocatedBufferCount() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->allocated;
}

std::size_t PixelBufferPool::freeBufferCount() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->free.size();
}

void PixelBufferPool::flush() {
    std::vector<PixelBuffer*> released;
    {
        std::lock_guard lock(shared_->mutex);
        released = shared_->free;
        shared_->free.clear(); // keeps its reserved room: returning buffers never allocate
        shared_->allocated -= released.size();
    }
    // Runs without the lock, so freeing memory does not hold up threads that acquire or release
    // buffers.
    for (PixelBuffer* buffer : released) {
        delete buffer;
    }
}

} // namespace qv
