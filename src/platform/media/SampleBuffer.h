#pragma once

#include "platform/media/MediaTime.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace qv {

/// The timing of one sample, or of every sample of a buffer when the buffer holds a single entry.
struct SampleTimingInfo {
    MediaTime duration;
    MediaTime presentationTimeStamp;
    MediaTime decodeTimeStamp; // invalid when the samples decode in presentation order

    /// Compares the times' values (see MediaTime's ==).
    friend bool operator==(const SampleTimingInfo&, const SampleTimingInfo&) = default;
};

/// What a sample buffer carries besides its timing: video frames, audio frames. Each media kind derives its
/// own payload type; a sample buffer only shares it, never changes it.
class SamplePayload {
public:
    virtual ~SamplePayload() = default;
};

/// The result of SampleBuffer::getTimingInfoArray.
enum class TimingArrayStatus {
    ok,
    noTimingInfo,  // the buffer carries no timing entries
    arrayTooSmall, // the array given to fill has room for fewer entries than the buffer holds
};

/// A media sample buffer: `sampleCount` samples of a shared, immutable payload with their timing entries.
///
/// Immutable: every change of timing makes a new buffer that shares the payload, so a buffer may be read from
/// any thread and copied cheaply (a copy is the same buffer; see isSameBuffer). A buffer holds no timing
/// entries, one entry that applies to all its samples in turn, or one entry per sample.
class SampleBuffer {
public:
    /// A buffer of `sampleCount` samples (at least 1) of `payload` (may be null) with `timing`, which must
    /// hold 0, 1 or `sampleCount` entries; nothing otherwise.
    static std::optional<SampleBuffer> create(std::shared_ptr<const SamplePayload> payload,
                                              std::int64_t sampleCount, std::vector<SampleTimingInfo> timing);

    const std::shared_ptr<const SamplePayload>& payload() const;
    /// The payload as T, or null when there is none or it is of another type.
    template <class T> const T* payloadAs() const { return dynamic_cast<const T*>(payload().get()); }
    std::int64_t sampleCount() const;

    /// A new buffer with the same payload and samples and `timing` in place of this one's entries; nothing
    /// when `timing` holds neither 0, 1 nor sampleCount() entries. This buffer is not changed.
    std::optional<SampleBuffer> copyWithNewTiming(std::vector<SampleTimingInfo> timing) const;

    /// The count-then-fill read of the timing entries. `*entriesNeeded` (when given) always receives the
    /// number of entries the buffer holds. With an empty `array` that is all it does; otherwise the entries
    /// are copied to the start of `array`. Fails with noTimingInfo when the buffer holds none, and with
    /// arrayTooSmall (nothing copied) when a non-empty `array` has too little room.
    TimingArrayStatus getTimingInfoArray(std::span<SampleTimingInfo> array, std::size_t* entriesNeeded) const;
    /// The timing entries as held.
    const std::vector<SampleTimingInfo>& timingInfos() const;

    /// The earliest presentation time stamp of the entries; invalid without entries.
    MediaTime presentationTimeStamp() const;
    /// The first entry's decode time stamp; invalid without entries.
    MediaTime decodeTimeStamp() const;
    /// The length of all samples: the single entry's duration times sampleCount(), or the sum of the
    /// per-sample durations (MediaTime::add rules); invalid without entries, and the infinity of its sign
    /// when the product leaves 64 bits.
    MediaTime duration() const;

    /// Whether both refer to the same buffer (not merely equal contents).
    bool isSameBuffer(const SampleBuffer& other) const { return storage_ == other.storage_; }

private:
    struct Storage {
        std::shared_ptr<const SamplePayload> payload;
        std::int64_t sampleCount = 1;
        std::vector<SampleTimingInfo> timing;
    };

    explicit SampleBuffer(std::shared_ptr<const Storage> storage) : storage_(std::move(storage)) {}

    static bool timingCountFits(std::size_t count, std::int64_t sampleCount);

    std::shared_ptr<const Storage> storage_; // never null
};

} // namespace qv
