/*
 * Makes re-timed copies of sample buffers, either by subtracting an offset or by pulling a time
 * toward a reference. The three rebasing functions share shifted() and return nothing when the
 * copy fails. smoothedTiming instead falls back to the sample it was given, so its caller always
 * has a buffer to go on with.
 */
#include "core/recording/SampleTiming.h"

#include <cmath>
#include <limits>
#include <vector>

namespace qv {

namespace {

SampleTimingInfo shifted(SampleTimingInfo entry, const MediaTime& offset, bool shiftDecodeTime) {
    entry.presentationTimeStamp = entry.presentationTimeStamp - offset;
    if (shiftDecodeTime && entry.decodeTimeStamp.isValid()) {
        entry.decodeTimeStamp = entry.decodeTimeStamp - offset;
    }
    return entry;
}

// One frame at 30 frames per second.
constexpr double kSmoothingWindowSeconds = 1.0 / 30.0;
// The share of the distance to the reference that is kept.
constexpr double kSmoothingKeep = 0.9;

} // namespace

std::optional<SampleBuffer> rebasedTiming(const SampleBuffer& sample, const MediaTime& offset) {
    std::vector<SampleTimingInfo> timing = sample.timingInfos();
    for (auto& entry : timing) {
        entry = shifted(entry, offset, true);
    }
    return sample.copyWithNewTiming(std::move(timing));
}

std::optional<SampleBuffer> rebasedPresentationTimes(const SampleBuffer& sample, const MediaTime& offset) {
    // The first call passes no storage and only asks for the number of entries; the second fills
    // an array of that size.
    std::size_t count = 0;
    if (sample.getTimingInfoArray({}, &count) != TimingArrayStatus::ok) {
        return std::nullopt;
    }
    std::vector<SampleTimingInfo> timing(count);
    if (sample.getTimingInfoArray(timing, &count) != TimingArrayStatus::ok) {
        return std::nullopt;
    }
    for (auto& entry : timing) {
        entry = shifted(entry, offset, false);
    }
    return sample.copyWithNewTiming(std::move(timing));
}

std::optional<SampleBuffer> rebasedSingleTiming(const SampleBuffer& sample, const SampleTimingInfo& timing,
                                                const MediaTime& offset) {
    const SampleTimingInfo entry = offset == MediaTime::zero() ? timing : shifted(timing, offset, true);
    return sample.copyWithNewTiming({entry});
}

SampleBuffer smoothedTiming(const SampleBuffer& sample, const MediaTime& reference,
                            std::int64_t preferredTimescale) {
    // With the reference at 10.000 s and the sample at 10.020 s, delta is 0.020, inside the window
    // of about 0.033; 0.9 of it is kept, so the new time is 10.018 s.
    const double delta = (sample.presentationTimeStamp() - reference).seconds();
    // NaN seconds make this comparison false, so such a sample passes here and is left to the
    // isNumeric test below.
    if (std::abs(delta) > kSmoothingWindowSeconds) {
        return sample;
    }
    // A timescale that does not fit 32 bits cannot express the time: keep the sample as it is.
    if (preferredTimescale <= 0 || preferredTimescale > std::numeric_limits<std::int32_t>::max()) {
        return sample;
    }
    const auto timescale = static_cast<std::int32_t>(preferredTimescale);
    // The sum may come out in another timescale than the one asked for, hence the final
    // conversion.
    const MediaTime pulled =
        (reference + MediaTime::makeWithSeconds(delta * kSmoothingKeep, timescale)).convertScale(timescale);
    if (!pulled.isNumeric()) {
        return sample;
    }
    auto copy = sample.copyWithNewTiming({SampleTimingInfo{sample.duration(), pulled, pulled}});
    return copy ? *copy : sample;
}

} // namespace qv
