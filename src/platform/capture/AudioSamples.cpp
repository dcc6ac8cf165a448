/*
 * Wraps captured float32 audio in sample buffers and measures the loudness of such buffers.
 * makeFloatAudioSampleBuffer copies the caller's samples, so their memory may be reused after it
 * returns. channelLevels reads a buffer back frame by frame, gathering a sum of squares and a peak
 * for each channel, and turns both into decibels with the same silence floor.
 */
#include "platform/capture/AudioSamples.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/media/HostClock.h"

namespace qv {

namespace {

// The floor below which a level counts as silence (-160 dB).
constexpr double kMinLevel = 1e-8;

float decibels(double magnitude) {
    // Written so that not-a-number samples (a broken device) read as silence too.
    return static_cast<float>(20.0 * std::log10(magnitude > kMinLevel ? magnitude : kMinLevel));
}

} // namespace

std::optional<SampleBuffer> makeFloatAudioSampleBuffer(const float* interleaved, std::size_t frames,
                                                       std::uint32_t channels, double sampleRate,
                                                       Clock::HostTime firstFrame) {
    // Written as a negated comparison so that a not-a-number rate is refused too.
    if (interleaved == nullptr || frames == 0 || channels == 0 || !(sampleRate > 0)) {
        return std::nullopt;
    }
    auto format = FormatDescription::makeAudio(
        AudioStreamBasicDescription::linearPCM(sampleRate, channels, 32, true, true));
    if (!format) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(frames * channels * sizeof(float));
    std::memcpy(bytes.data(), interleaved, bytes.size());
    SampleTimingInfo timing;
    // One frame lasts 1/rate seconds, with the rate rounded to a whole timescale: 1/48000 at 48
    // kHz.
    timing.duration = MediaTime::make(1, static_cast<std::int32_t>(std::lround(sampleRate)));
    timing.presentationTimeStamp = HostClock::time(firstFrame);
    return SampleBuffer::createAudio(std::move(format), std::move(bytes), static_cast<std::int64_t>(frames),
                                     timing);
}

std::vector<CaptureAudioChannelLevel> channelLevels(const SampleBuffer& sample) {
    const auto& format = sample.formatDescription();
    const AudioStreamBasicDescription* description = format ? format->audioStreamBasicDescription() : nullptr;
    if (description == nullptr || !description->isLinearPCM() || !description->isFloat() ||
        !description->isInterleaved() || description->bitsPerChannel != 32 ||
        description->channelsPerFrame == 0) {
        return {};
    }
    const std::size_t channels = description->channelsPerFrame;
    const auto bytes = sample.dataBuffer();
    // The division rounds down, so an incomplete frame at the end is left out.
    const std::size_t frames = bytes.size() / (channels * sizeof(float));
    std::vector<double> squares(channels, 0.0);
    std::vector<double> peaks(channels, 0.0);
    std::vector<float> frame(channels);
    for (std::size_t i = 0; i < frames; ++i) {
        // Copied out rather than read through a float pointer, since a byte buffer need not be
        // aligned for float.
        std::memcpy(frame.data(), bytes.data() + i * channels * sizeof(float), channels * sizeof(float));
        for (std::size_t c = 0; c < channels; ++c) {
            const double value = frame[c];
            squares[c] += value * value;
            // A not-a-number sample leaves the peak as it was, because std::max keeps its first
            // argument when the comparison fails; the sum of squares does turn into not-a-number,
            // and decibels() then reports the average as silence.
            peaks[c] = std::max(peaks[c], std::fabs(value));
        }
    }
    std::vector<CaptureAudioChannelLevel> levels(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        // Samples 0.5 and -0.5 sum to 0.5 in squares, so the RMS is 0.5, about -6 dB. A buffer
        // without frames still gives one level per channel, at -160 dB.
        const double rms = frames == 0 ? 0.0 : std::sqrt(squares[c] / static_cast<double>(frames));
        levels[c].averagePowerLevel = decibels(rms);
        levels[c].peakHoldLevel = decibels(peaks[c]);
    }
    return levels;
}

} // namespace qv
