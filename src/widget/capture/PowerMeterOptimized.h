#pragma once

#include "platform/media/PcmBuffer.h"
#include "platform/media/SampleBuffer.h"

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qv {

/// A level pair mapped to 0...1 for display.
struct AudioLevels {
    float level = 0;     // average (RMS)
    float peakLevel = 0; // peak

    friend bool operator==(const AudioLevels&, const AudioLevels&) = default;
};

/// Maps decibels to 0...1 along a square-root curve from -60 dB (0) to 0 dB (1).
struct MeterTable {
    static constexpr float kMinDB = -60;
    static constexpr int tableSize = 300;
    static constexpr float scaleFactor = 1.0f / (kMinDB / (tableSize - 1));

    MeterTable();
    float valueAt(float decibels) const;

    std::array<float, tableSize> meterTable{};
};

/// A level meter: measures PCM buffers and reports the current levels.
class AudioLevelProvider {
public:
    virtual ~AudioLevelProvider() = default;
    virtual AudioLevels level() const = 0;
    virtual void process(const PcmBuffer& buffer) = 0;
    virtual void reset() = 0;
};

/// Per-channel RMS and peak meter. process() and level() may run on different threads.
class PowerMeterOptimized : public AudioLevelProvider {
public:
    static constexpr float kMinLevel = 1e-8f;
    static constexpr std::size_t maxBufferSize = 48000;

    PowerMeterOptimized();

    AudioLevels level() const override;
    void process(const PcmBuffer& buffer) override;
    void reset() override;

    /// Called after a measurement that changed what level() reads, on the measuring thread and outside the
    /// meter's locks, so that a reader can wait for a change instead of asking on a timer. Null: none.
    void setChangeHandler(std::function<void()> handler);

private:
    struct PowerLevels {
        float average; // dB of the RMS
        float peak;    // dB of the (signed) maximum
    };

    static PowerLevels measure(const float* samples, std::size_t count, std::size_t stride);
    AudioLevels levelOf(const std::vector<PowerLevels>& values) const;
    void measureChannels(const PcmBuffer& buffer, float* scratch, std::vector<PowerLevels>& out);

    mutable std::mutex valueLock_;
    std::vector<PowerLevels> values_;
    MeterTable meterTableAverage_;
    MeterTable meterTablePeak_;
    // Integer samples are converted here so that ordinary buffers meter without allocating.
    std::unique_ptr<float[]> floatConversionBuffer_;
    std::mutex conversionLock_;
    std::mutex handlerLock_;
    std::function<void()> changeHandler_;
};

/// The PCM buffer a meter takes for a microphone sample buffer: standard float format, the buffer's frame
/// count (1...65,536), and the first audio buffer in the first channel (integer samples converted to float).
/// Nothing when the buffer has no audio description or an unusable frame count.
std::optional<PcmBuffer> makePCMBuffer(const SampleBuffer& sampleBuffer);

} // namespace qv
