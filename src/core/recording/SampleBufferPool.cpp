/*
 * Gives video frames new timing by wrapping their existing image buffer and format in a new
 * sample. makeRetimedBuffer takes a timing record, builds the sample, hands the record back and
 * counts the success. The free list is guarded by a mutex and the counters are separate atomics,
 * so the figures in statistics() are not one consistent snapshot.
 */
#include "core/recording/SampleBufferPool.h"

namespace qv {

SampleBufferPool& SampleBufferPool::shared() {
    // The pool is never deleted, so threads still running while the process exits can go on using
    // it.
    static SampleBufferPool* pool = new SampleBufferPool();
    return *pool;
}

std::optional<SampleBuffer> SampleBufferPool::makeRetimedBuffer(const SampleBuffer& source,
                                                                MediaTime presentationTime,
                                                                MediaTime duration, MediaTime decodeTime) {
    auto imageBuffer = source.imageBuffer();
    if (!imageBuffer) {
        return std::nullopt;
    }
    const auto& format = source.formatDescription();
    if (!format) {
        return std::nullopt;
    }
    const SampleTimingInfo timing = acquireTimingInfo(presentationTime, duration, decodeTime);
    auto retimed = SampleBuffer::createReadyWithImageBuffer(std::move(imageBuffer), format, timing);
    // Handed back before the result is checked, so a failed creation returns its record too.
    releaseTimingInfo(timing);
    if (!retimed) {
        return std::nullopt;
    }
    reuseOperations_.fetch_add(1, std::memory_order_relaxed);
    return retimed;
}

SampleTimingInfo SampleBufferPool::acquireTimingInfo(MediaTime presentationTime, MediaTime duration,
                                                     MediaTime decodeTime) {
    {
        std::lock_guard lock(timingLock_);
        if (!timingInfoPool_.empty()) {
            timingInfoPool_.pop_back();
        }
    }
    // Built from the arguments alone, so no times from a pooled record can slip in.
    return SampleTimingInfo{duration, presentationTime, decodeTime};
}

void SampleBufferPool::releaseTimingInfo(SampleTimingInfo timing) {
    std::lock_guard lock(timingLock_);
    if (timingInfoPool_.size() < kMaxTimingRecords) {
        timingInfoPool_.push_back(timing);
    }
}

SampleBufferPool::Statistics SampleBufferPool::statistics() const {
    Statistics result;
    result.copyOperations = copyOperations_.load(std::memory_order_relaxed);
    result.reuseOperations = reuseOperations_.load(std::memory_order_relaxed);
    const std::int64_t total = result.copyOperations + result.reuseOperations;
    // 1 copy and 3 reuses give 3 / 4 = 0.75; the test for an empty total avoids dividing 0 by 0.
    result.efficiency =
        total < 1 ? 0.0 : static_cast<double>(result.reuseOperations) / static_cast<double>(total);
    return result;
}

void SampleBufferPool::clearCaches() {
    {
        std::lock_guard lock(timingLock_);
        timingInfoPool_.clear();
    }
    copyOperations_.store(0, std::memory_order_relaxed);
    reuseOperations_.store(0, std::memory_order_relaxed);
}

std::size_t SampleBufferPool::pooledTimingRecords() const {
    std::lock_guard lock(timingLock_);
    return timingInfoPool_.size();
}

} // namespace qv
