#pragma once

#include "platform/media/SampleBuffer.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace qv {

/// The box in which one sample buffer travels from a capture or writer queue into a task or stream. Sample
/// buffers are immutable and shared, so the box adds nothing but the name of the hand-over.
struct SendableSampleBuffer {
    SampleBuffer sampleBuffer;
};

/// The process-wide service that gives a video sample new timing without copying its pixels: a new sample
/// around the same image buffer and format description. Keeps a free list of at most 100 timing records and
/// counters the recording controller logs. Every operation may be called from any thread; nothing throws or
/// logs.
class SampleBufferPool {
public:
    static constexpr std::size_t kMaxTimingRecords = 100;

    struct Statistics {
        std::int64_t copyOperations = 0;
        std::int64_t reuseOperations = 0;
        /// reuses / (copies + reuses), or 0 with no operation.
        double efficiency = 0;
    };

    /// The one pool of the process (made on first use, never released).
    static SampleBufferPool& shared();

    /// A ready sample of the source's image buffer and format description with this one timing record;
    /// nothing for a sample without an image buffer (audio) or format description, or when it cannot be made.
    std::optional<SampleBuffer> makeRetimedBuffer(const SampleBuffer& source, MediaTime presentationTime,
                                                  MediaTime duration, MediaTime decodeTime);
    SampleTimingInfo acquireTimingInfo(MediaTime presentationTime, MediaTime duration, MediaTime decodeTime);
    void releaseTimingInfo(SampleTimingInfo timing);
    Statistics statistics() const;
    /// Back to the initial state: an empty free list and counters at 0.
    void clearCaches();

    /// Records in the free list (tests and diagnostics).
    std::size_t pooledTimingRecords() const;

private:
    mutable std::mutex timingLock_;
    std::vector<SampleTimingInfo> timingInfoPool_;
    // Atomic: the pool is shared by capture queues, writer queues and tasks at once.
    std::atomic<std::int64_t> copyOperations_{0};
    std::atomic<std::int64_t> reuseOperations_{0};
};

} // namespace qv
