/*
 * Checks the path from captured audio to a meter reading: a sample buffer becomes a PCM buffer,
 * the meter takes its first channel, and a table turns decibels into a value from 0 to 1. Expected
 * levels come from the same table or from a float reference, so the formats are compared with each
 * other and not with fixed numbers. Further cases cover empty and large buffers, a reset, use from
 * two threads and input that is refused.
 */
#include "widget/capture/PowerMeterOptimized.h"

#include "platform/capture/AudioSamples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

namespace qv {
namespace {

// The buffer is exactly as long as the first channel; all other channels are filled with one
// constant, so a test can make them loud and show that they are ignored.
PcmBuffer floatBuffer(std::uint32_t channels, std::vector<float> firstChannel, float otherChannels = 0) {
    auto buffer = PcmBuffer::create(AudioFormat::standard(48000, channels),
                                    static_cast<std::uint32_t>(firstChannel.size()));
    buffer->setFrameLength(static_cast<std::uint32_t>(firstChannel.size()));
    std::copy(firstChannel.begin(), firstChannel.end(), buffer->floatChannelData()[0]);
    for (std::uint32_t c = 1; c < channels; ++c) {
        std::fill_n(buffer->floatChannelData()[c], firstChannel.size(), otherChannels);
    }
    return *buffer;
}

// The inverse of 20 * log10(amplitude): -20 dB gives 0.1 and -12 dB gives about 0.251.
float decibelsToAmplitude(float db) {
    return std::pow(10.0f, db / 20.0f);
}

// The index is the decibel value times -4.98333, truncated, so 0 dB reads entry 0 and -60 dB entry
// 299. Values above 0 dB are clamped to 1. Anything under -60 dB, and NaN as well, gives 0 and
// must not be used as an index.
TEST(MeterTableTests, MapsDecibelsAlongTheCurve) {
    const MeterTable table;
    EXPECT_FLOAT_EQ(table.meterTable.front(), 1.0f);
    EXPECT_NEAR(table.meterTable.back(), 0.0f, 1e-6);
    struct Case {
        float decibels;
        float expected;
    } cases[] = {
        {0.0f, 1.0f},
        {3.0f, 1.0f},
        {-60.0f, table.meterTable[299]},
        {-60.01f, 0.0f},
        {-160.0f, 0.0f},
        {-30.0f, table.meterTable[149]}, // -30 * -4.98333 = 149.5, truncated
        {NAN, 0.0f},
        {-INFINITY, 0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(table.valueAt(c.decibels), c.expected) << c.decibels;
    }
    // The curve: -20 dB sits well above the linear midpoint of the scale.
    EXPECT_NEAR(table.valueAt(-20.0f), std::sqrt((0.1f - 0.001f) / 0.999f), 0.01f);
}

// The level follows the magnitude of the samples and the peak their signed maximum. Samples of
// -0.5 therefore show a level for about -6 dB, while their maximum is negative and the peak stays
// 0.
TEST(PowerMeterOptimizedTests, MeasuresTheFirstChannelOfFloatBuffers) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        float level;
        float peak;
    } cases[] = {
        {"full scale", std::vector<float>(480, 1.0f), 1.0f, 1.0f},
        {"silence", std::vector<float>(480, 0.0f), 0.0f, 0.0f},
        {"all negative: the signed maximum is below the floor", std::vector<float>(480, -0.5f),
         MeterTable().valueAt(20 * std::log10(0.5f)), 0.0f},
    };
    for (const auto& c : cases) {
        PowerMeterOptimized meter;
        // The second channel is loud: only the first counts.
        meter.process(floatBuffer(2, c.samples, 1.0f));
        EXPECT_FLOAT_EQ(meter.level().level, c.level) << c.name;
        EXPECT_FLOAT_EQ(meter.level().peakLevel, c.peak) << c.name;
    }
}

TEST(PowerMeterOptimizedTests, LevelIsZeroBeforeAnyBufferAndAfterReset) {
    PowerMeterOptimized meter;
    EXPECT_EQ(meter.level(), AudioLevels{});
    meter.process(floatBuffer(1, std::vector<float>(100, 0.5f)));
    EXPECT_GT(meter.level().level, 0.5f);
    meter.reset();
    EXPECT_EQ(meter.level(), AudioLevels{});
}

// An average over no frames would be 0 / 0. The meter has to report silence instead of NaN, and
// must not keep the level of the loud buffer before.
TEST(PowerMeterOptimizedTests, AnEmptyBufferMetersAsSilence) {
    PowerMeterOptimized meter;
    meter.process(floatBuffer(1, std::vector<float>(100, 0.5f)));
    auto empty = PcmBuffer::create(AudioFormat::standard(48000, 1), 16);
    empty->setFrameLength(0);
    meter.process(*empty);
    EXPECT_EQ(meter.level(), AudioLevels{});
    EXPECT_FALSE(std::isnan(meter.level().level));
}

// A tone of the given amplitude in every sample format, interleaved or not, gives the same levels.
TEST(PowerMeterOptimizedTests, IntegerSamplesAreScaledToTheFloatLevels) {
    // 4800 frames are 0.1 s, which holds exactly 44 periods of 440 Hz, so no partial period shifts
    // the average.
    const std::uint32_t frames = 4800;
    const float amplitude = decibelsToAmplitude(-12.0f);
    std::vector<float> tone(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        tone[i] = amplitude * std::sin(2 * M_PI * 440.0 * i / 48000.0);
    }
    PowerMeterOptimized reference;
    reference.process(floatBuffer(1, tone));
    const AudioLevels expected = reference.level();
    EXPECT_NEAR(expected.peakLevel, MeterTable().valueAt(-12.0f), 0.01f);

    for (auto format : {CommonAudioFormat::pcmInt16, CommonAudioFormat::pcmInt32}) {
        for (bool interleaved : {false, true}) {
            auto buffer = PcmBuffer::create(AudioFormat(format, 48000, 2, interleaved), frames);
            buffer->setFrameLength(frames);
            for (std::uint32_t i = 0; i < frames; ++i) {
                // Interleaved samples of two channels alternate, so frame 3 of the first channel
                // lies at index 6; otherwise it lies at index 3. The second channel is not
                // written.
                const std::size_t at = interleaved ? i * 2 : i;
                if (format == CommonAudioFormat::pcmInt16) {
                    buffer->int16ChannelData()[0][at] =
                        static_cast<std::int16_t>(std::lround(tone[i] * 32767.0));
                } else {
                    buffer->int32ChannelData()[0][at] =
                        static_cast<std::int32_t>(std::llround(tone[i] * 2147483647.0));
                }
            }
            PowerMeterOptimized meter;
            meter.process(*buffer);
            EXPECT_NEAR(meter.level().level, expected.level, 0.005f)
                << static_cast<int>(format) << interleaved;
            EXPECT_NEAR(meter.level().peakLevel, expected.peakLevel, 0.005f);
        }
    }
}

// The samples alternate between about +0.1 and -0.1 of full scale, all with the same magnitude
// (0.1 * 32767, truncated to 3276). One frame more thus changes neither the average nor the
// maximum, and any difference between 48000 and 48001 frames would come from how the meter splits
// its work.
TEST(PowerMeterOptimizedTests, BuffersLargerThanTheScratchGiveTheSameLevels) {
    const float amplitude = decibelsToAmplitude(-20.0f);
    auto make = [&](std::uint32_t frames) {
        auto buffer = PcmBuffer::create(AudioFormat(CommonAudioFormat::pcmInt16, 48000, 1, false), frames);
        buffer->setFrameLength(frames);
        for (std::uint32_t i = 0; i < frames; ++i) {
            buffer->int16ChannelData()[0][i] =
                static_cast<std::int16_t>((i % 2 ? 1 : -1) * amplitude * 32767);
        }
        return *buffer;
    };
    PowerMeterOptimized small, large;
    small.process(make(48000));
    large.process(make(48001));
    EXPECT_GT(small.level().level, 0.0f);
    EXPECT_FLOAT_EQ(large.level().level, small.level().level);
    EXPECT_FLOAT_EQ(large.level().peakLevel, small.level().peakLevel);
}

// The writer alternates between full scale and silence, in two sample formats. A reader may see
// either result, but a pair such as level 1 with peak 0 would mix two buffers, so both values have
// to be published together.
TEST(PowerMeterOptimizedTests, ProcessAndLevelMayRunOnDifferentThreads) {
    PowerMeterOptimized meter;
    const PcmBuffer loud = floatBuffer(1, std::vector<float>(480, 1.0f));
    auto quiet = PcmBuffer::create(AudioFormat(CommonAudioFormat::pcmInt16, 48000, 1, false), 480);
    quiet->setFrameLength(480);
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            meter.process(i % 2 ? loud : *quiet);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const AudioLevels levels = meter.level();
        EXPECT_TRUE(levels == AudioLevels{} || levels == (AudioLevels{1.0f, 1.0f}));
    }
    writer.join();
}

// The timing gives each frame 1/48000 s, so the helper fits descriptions at 48000 Hz only.
std::optional<SampleBuffer> audioSample(const AudioStreamBasicDescription& asbd,
                                        std::vector<std::uint8_t> bytes, std::int64_t frames) {
    return SampleBuffer::createAudio(
        FormatDescription::makeAudio(asbd), std::move(bytes), frames,
        SampleTimingInfo{MediaTime::make(1, 48000), MediaTime::zero(), MediaTime::invalid()});
}

// Copies the values in the machine's own byte order, so the description that goes with them has to
// state that order.
template <class T> std::vector<std::uint8_t> bytesOf(const std::vector<T>& values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// All three inputs stand for 0.25 of full scale: 8192 / 32768 and 2^29 / 2^31 are both 0.25. After
// conversion each has to be in the standard float format with the same level.
TEST(MakePCMBufferTests, FloatAndIntegerMicrophonesMeterAlike) {
    const std::vector<float> samples(960, 0.25f);
    const auto floatSample = makeFloatAudioSampleBuffer(samples.data(), 960, 1, 48000, Clock::HostTime{});
    const auto int16Sample = audioSample(AudioStreamBasicDescription::linearPCM(48000, 1, 16, false, true),
                                         bytesOf(std::vector<std::int16_t>(960, 8192)), 960);
    const auto int32Sample = audioSample(AudioStreamBasicDescription::linearPCM(48000, 1, 32, false, true),
                                         bytesOf(std::vector<std::int32_t>(960, 1 << 29)), 960);
    ASSERT_TRUE(floatSample && int16Sample && int32Sample);
    for (const SampleBuffer* sample : {&*floatSample, &*int16Sample, &*int32Sample}) {
        auto pcm = makePCMBuffer(*sample);
        ASSERT_TRUE(pcm);
        EXPECT_EQ(pcm->frameLength(), 960u);
        EXPECT_TRUE(pcm->format().isStandard());
        // Looks at the last frame, so a conversion that stopped early would show.
        EXPECT_NEAR(pcm->floatChannelData()[0][959], 0.25f, 1e-4);
        PowerMeterOptimized meter;
        meter.process(*pcm);
        EXPECT_NEAR(meter.level().level, MeterTable().valueAt(20 * std::log10(0.25f)), 1e-3);
    }
}

// The limit is 65536 frames: that many are converted, one more is refused with an empty result.
TEST(MakePCMBufferTests, RefusesBuffersItCannotDescribe) {
    const std::vector<float> many(65537, 0.1f);
    EXPECT_FALSE(makePCMBuffer(*makeFloatAudioSampleBuffer(many.data(), 65537, 1, 48000, Clock::HostTime{})));
    EXPECT_TRUE(makePCMBuffer(*makeFloatAudioSampleBuffer(many.data(), 65536, 1, 48000, Clock::HostTime{})));
    // No audio description at all.
    auto noFormat = SampleBuffer::create(nullptr, 10, {});
    ASSERT_TRUE(noFormat);
    EXPECT_FALSE(makePCMBuffer(*noFormat));
}

} // namespace
} // namespace qv
