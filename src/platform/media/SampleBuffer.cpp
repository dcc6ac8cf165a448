#include "platform/media/SampleBuffer.h"

#include <algorithm>
#include <limits>

namespace qv {

bool SampleBuffer::timingCountFits(std::size_t count, std::int64_t sampleCount) {
    return count == 0 || count == 1 || static_cast<std::int64_t>(count) == sampleCount;
}

std::optional<SampleBuffer> SampleBuffer::create(std::shared_ptr<const SamplePayload> payload,
                                                 std::int64_t sampleCount,
                                                 std::vector<SampleTimingInfo> timing) {
    if (sampleCount < 1 || !timingCountFits(timing.size(), sampleCount)) {
        return std::nullopt;
    }
    auto storage = std::make_shared<Storage>(Storage{std::move(payload), sampleCount, std::move(timing)});
    return SampleBuffer(std::move(storage));
}

const std::shared_ptr<const SamplePayload>& SampleBuffer::payload() const {
    return storage_->payload;
}

std::int64_t SampleBuffer::sampleCount() const {
    return storage_->sampleCount;
}

std::optional<SampleBuffer> SampleBuffer::copyWithNewTiming(std::vector<SampleTimingInfo> timing) const {
    return create(storage_->payload, storage_->sampleCount, std::move(timing));
}

TimingArrayStatus SampleBuffer::getTimingInfoArray(std::span<SampleTimingInfo> array,
                                                   std::size_t* entriesNeeded) const {
    const auto& timing = storage_->timing;
    if (entriesNeeded != nullptr) {
        *entriesNeeded = timing.size();
    }
    if (timing.empty()) {
        return TimingArrayStatus::noTimingInfo;
    }
    if (array.empty()) {
        return TimingArrayStatus::ok;
    }
    if (array.size() < timing.size()) {
        return TimingArrayStatus::arrayTooSmall;
    }
    std::copy(timing.begin(), timing.end(), array.begin());
    return TimingArrayStatus::ok;
}

const std::vector<SampleTimingInfo>& SampleBuffer::timingInfos() const {
    return storage_->timing;
}

MediaTime SampleBuffer::presentationTimeStamp() const {
    const auto& timing = storage_->timing;
    if (timing.empty()) {
        return MediaTime::invalid();
    }
    // Invalid times order last, so a valid stamp wins over an invalid one.
    MediaTime earliest = timing.front().presentationTimeStamp;
    for (const auto& entry : timing) {
        if (entry.presentationTimeStamp < earliest) {
            earliest = entry.presentationTimeStamp;
        }
    }
    return earliest;
}

MediaTime SampleBuffer::decodeTimeStamp() const {
    const auto& timing = storage_->timing;
    return timing.empty() ? MediaTime::invalid() : timing.front().decodeTimeStamp;
}

MediaTime SampleBuffer::duration() const {
    const auto& timing = storage_->timing;
    if (timing.empty()) {
        return MediaTime::invalid();
    }
    if (timing.size() > 1) {
        MediaTime total = timing.front().duration;
        for (std::size_t i = 1; i < timing.size(); ++i) {
            total = total + timing[i].duration;
        }
        return total;
    }
    const MediaTime& each = timing.front().duration;
    if (!each.isNumeric() || storage_->sampleCount == 1) {
        return each;
    }
    // Sum of sampleCount equal durations: exact in the entry's timescale unless it leaves 64 bits.
    const __int128 product = static_cast<__int128>(each.value) * storage_->sampleCount;
    if (product > std::numeric_limits<std::int64_t>::max() ||
        product < std::numeric_limits<std::int64_t>::min()) {
        return product > 0 ? MediaTime::positiveInfinity() : MediaTime::negativeInfinity();
    }
    MediaTime result = each;
    result.value = static_cast<std::int64_t>(product);
    return result;
}

} // namespace qv
