/*
 * Measures the average and peak power of each channel in decibels and maps the first channel's to
 * a meter level. process() brings integer samples to float, has measureChannels() and measure()
 * fill a fresh list, stores it and calls the change handler when the mapped level differs. level()
 * maps the stored values on demand. Scratch buffer, values and handler each have their own lock,
 * and no two are held at once. makePCMBuffer() stands apart and builds a float PCM buffer from a
 * sample buffer.
 */
#include "widget/capture/PowerMeterOptimized.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qv {

namespace {

// Dividing by 32767 maps the largest 16-bit sample to exactly 1, and the smallest, -32768, to just
// below -1.
constexpr float kInt16Scale = 32767.0f;
constexpr float kInt32Scale = 2147483648.0f;
// Also keeps the frame count well within the 32 bits makePCMBuffer() casts it to.
constexpr std::int64_t kMaxPcmFrames = 65536;

// Reads every stride-th sample but writes them side by side: with stride 2, samples 0, 2 and 4
// land in out[0], out[1] and out[2]. The result is therefore measured with stride 1.
template <class Int>
void convertToFloat(const Int* samples, std::size_t count, std::size_t stride, float scale, float* out) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(samples[i * stride]) / scale;
    }
}

// Channel c's first sample: interleaved buffers hold one pointer to all channels' frames.
template <class T> const T* channelStart(const T* const* data, const PcmBuffer& buffer, std::uint32_t c) {
    return buffer.format().isInterleaved() ? data[0] + c : data[c];
}

} // namespace

MeterTable::MeterTable() {
    // Divided by tableSize - 1 so that entry 0 stands for 0 dB and the last entry for kMinDB.
    const float resolution = kMinDB / static_cast<float>(tableSize - 1);
    const float minAmplitude = std::pow(10.0f, kMinDB / 20.0f);
    for (int i = 0; i < tableSize; ++i) {
        const float amplitude = std::pow(10.0f, static_cast<float>(i) * resolution / 20.0f);
        // Rescales the amplitude so that kMinDB gives 0 and 0 dB gives 1; the root then lifts
        // quiet levels, 0.25 becoming 0.5. The max keeps a rounding error at the quiet end from
        // reaching sqrt as a negative number.
        meterTable[i] = std::sqrt(std::max(0.0f, (amplitude - minAmplitude) / (1.0f - minAmplitude)));
    }
}

float MeterTable::valueAt(float decibels) const {
    // Must come before the cast to int below, which is undefined for NaN and infinities.
    if (!std::isfinite(decibels) || decibels < kMinDB) {
        return 0;
    }
    if (decibels >= 0) {
        return 1;
    }
    const int index = std::clamp(static_cast<int>(decibels * scaleFactor), 0, tableSize - 1);
    return meterTable[index];
}

PowerMeterOptimized::PowerMeterOptimized() : floatConversionBuffer_(new float[maxBufferSize]) {}

PowerMeterOptimized::PowerLevels PowerMeterOptimized::measure(const float* samples, std::size_t count,
                                                              std::size_t stride) {
    // An empty buffer is silence (its mean square would be 0/0).
    float peak = count == 0 ? kMinLevel : samples[0];
    // Summed in double, since a float total would lose small squares as it grows over a long
    // buffer.
    double sumOfSquares = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const float sample = samples[i * stride];
        peak = std::max(peak, sample);
        sumOfSquares += static_cast<double>(sample) * sample;
    }
    float rms = count == 0 ? 0 : static_cast<float>(std::sqrt(sumOfSquares / static_cast<double>(count)));
    // The floor keeps silence from reaching log10 as 0, which would give minus infinity. An rms of
    // 0.5 comes out at about -6.02 dB.
    peak = std::max(peak, kMinLevel);
    rms = std::max(rms, kMinLevel);
    return PowerLevels{20.0f * std::log10(rms), 20.0f * std::log10(peak)};
}

// Appends one entry per channel. Float data is measured in place; integer data goes through
// `scratch`, which must hold frameLength() floats and is overwritten for each channel. A buffer
// with none of the three sample types adds nothing, and its level is then the default one.
void PowerMeterOptimized::measureChannels(const PcmBuffer& buffer, float* scratch,
                                          std::vector<PowerLevels>& out) {
    const std::uint32_t channels = buffer.format().channelCount();
    const std::size_t frames = buffer.frameLength();
    const std::size_t stride = buffer.stride();
    if (const float* const* data = buffer.floatChannelData()) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            out.push_back(measure(channelStart(data, buffer, c), frames, stride));
        }
    } else if (const std::int16_t* const* data = buffer.int16ChannelData()) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            convertToFloat(channelStart(data, buffer, c), frames, stride, kInt16Scale, scratch);
            out.push_back(measure(scratch, frames, 1));
        }
    } else if (const std::int32_t* const* data = buffer.int32ChannelData()) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            convertToFloat(channelStart(data, buffer, c), frames, stride, kInt32Scale, scratch);
            out.push_back(measure(scratch, frames, 1));
        }
    }
}

void PowerMeterOptimized::process(const PcmBuffer& buffer) {
    std::vector<PowerLevels> levels;
    levels.reserve(buffer.format().channelCount());
    const bool isFloat = buffer.floatChannelData() != nullptr;
    if (isFloat) {
        // No scratch is needed, as the float branch never touches it.
        measureChannels(buffer, nullptr, levels);
    } else if (buffer.frameLength() > maxBufferSize) {
        // Too long for the shared buffer, so it gets its own and needs no lock.
        std::vector<float> scratch(buffer.frameLength());
        measureChannels(buffer, scratch.data(), levels);
    } else {
        // Held through the whole measurement, because the shared scratch is rewritten for each
        // channel.
        std::lock_guard lock(conversionLock_);
        measureChannels(buffer, floatConversionBuffer_.get(), levels);
    }
    bool changed = false;
    {
        std::lock_guard lock(valueLock_);
        // Compares mapped levels, not decibels, so a change the meter would not show stays quiet:
        // two readings below kMinDB both map to 0. Comparing and storing under one lock ties the
        // result to the very values being replaced.
        changed = levelOf(levels) != levelOf(values_);
        values_ = std::move(levels);
    }
    if (changed) {
        // Copied out and called with no lock held, so the handler may itself call level() or
        // setChangeHandler(). A handler replaced in the meantime can still get this one call.
        std::function<void()> handler;
        {
            std::lock_guard lock(handlerLock_);
            handler = changeHandler_;
        }
        if (handler) {
            handler();
        }
    }
}

// Takes no lock itself; callers passing values_ hold valueLock_.
AudioLevels PowerMeterOptimized::levelOf(const std::vector<PowerLevels>& values) const {
    if (values.empty()) {
        return {};
    }
    return AudioLevels{meterTableAverage_.valueAt(values.front().average),
                       meterTablePeak_.valueAt(values.front().peak)};
}

AudioLevels PowerMeterOptimized::level() const {
    std::lock_guard lock(valueLock_);
    return levelOf(values_);
}

void PowerMeterOptimized::setChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(handlerLock_);
    changeHandler_ = std::move(handler);
}

// Does not call the change handler; the next process() compares its level with that of an empty
// list.
void PowerMeterOptimized::reset() {
    std::lock_guard lock(valueLock_);
    values_.clear();
}

// Gives nothing for a missing or unusable format, a frame count outside 1 to kMaxPcmFrames, or a
// buffer that cannot be created.
std::optional<PcmBuffer> makePCMBuffer(const SampleBuffer& sampleBuffer) {
    const auto& description = sampleBuffer.formatDescription();
    if (!description || !description->audioStreamBasicDescription()) {
        return std::nullopt;
    }
    const AudioStreamBasicDescription asbd = *description->audioStreamBasicDescription();
    if (asbd.sampleRate <= 0 || asbd.channelsPerFrame == 0) {
        return std::nullopt;
    }
    const std::int64_t frames = sampleBuffer.sampleCount();
    if (frames < 1 || frames > kMaxPcmFrames) {
        return std::nullopt;
    }
    auto pcm = PcmBuffer::create(AudioFormat::standard(asbd.sampleRate, asbd.channelsPerFrame),
                                 static_cast<std::uint32_t>(frames));
    if (!pcm) {
        return std::nullopt;
    }
    pcm->setFrameLength(static_cast<std::uint32_t>(frames));
    const auto list = sampleBuffer.audioBufferList();
    float* const* channels = pcm->floatChannelData();
    if (!channels || list.empty() || list.front().empty()) {
        // Without source bytes the buffer goes back at its full frame length, with no samples
        // copied in.
        return pcm;
    }
    const std::span<const std::uint8_t> source = list.front();
    const auto capacity = static_cast<std::size_t>(frames);
    // Integer microphones are converted, so that their levels are measured rather than their bit patterns.
    if (asbd.isLinearPCM() && !asbd.isFloat() && asbd.isSignedInteger() &&
        (asbd.bitsPerChannel == 16 || asbd.bitsPerChannel == 32)) {
        if (asbd.bitsPerChannel == 16) {
            // Limited by the bytes really there: 1000 bytes hold 500 samples, even if more frames
            // are announced.
            const std::size_t count = std::min(capacity, source.size() / sizeof(std::int16_t));
            for (std::size_t i = 0; i < count; ++i) {
                std::int16_t value;
                // Copied bytewise, as a byte span need not be aligned for the integer type.
                std::memcpy(&value, source.data() + i * sizeof value, sizeof value);
                channels[0][i] = static_cast<float>(value) / kInt16Scale;
            }
        } else {
            const std::size_t count = std::min(capacity, source.size() / sizeof(std::int32_t));
            for (std::size_t i = 0; i < count; ++i) {
                std::int32_t value;
                std::memcpy(&value, source.data() + i * sizeof value, sizeof value);
                channels[0][i] = static_cast<float>(value) / kInt32Scale;
            }
        }
        return pcm;
    }
    // Here the limit is in bytes: 480 frames take at most 1920, or fewer when the source is
    // shorter.
    std::memcpy(channels[0], source.data(), std::min(capacity * sizeof(float), source.size()));
    return pcm;
}

} // namespace qv
