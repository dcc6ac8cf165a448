#pragma once

#include "platform/media/FormatDescription.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qv {

/// The sample formats of an AudioFormat.
enum class CommonAudioFormat {
    pcmFloat32,
    pcmInt16,
    pcmInt32,
};

/// A PCM audio format: sample format, rate, channel count and interleaving. The standard format is float32,
/// not interleaved.
class AudioFormat {
public:
    AudioFormat(CommonAudioFormat commonFormat, double sampleRate, std::uint32_t channelCount,
                bool interleaved);
    /// float32, not interleaved.
    static AudioFormat standard(double sampleRate, std::uint32_t channelCount);
    /// The format of a linear PCM stream description of float32, int16 or int32 samples; nothing otherwise.
    static std::optional<AudioFormat> fromStreamDescription(const AudioStreamBasicDescription& description);

    CommonAudioFormat commonFormat() const { return commonFormat_; }
    double sampleRate() const { return sampleRate_; }
    std::uint32_t channelCount() const { return channelCount_; }
    bool isInterleaved() const { return interleaved_; }
    bool isStandard() const { return commonFormat_ == CommonAudioFormat::pcmFloat32 && !interleaved_; }
    std::uint32_t bytesPerSample() const;
    AudioStreamBasicDescription streamDescription() const;

    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;

private:
    CommonAudioFormat commonFormat_;
    double sampleRate_;
    std::uint32_t channelCount_;
    bool interleaved_;
};

/// A buffer of PCM frames in one AudioFormat: room for frameCapacity() frames, of which frameLength() are
/// valid. Channel data: one pointer per channel when not interleaved; when interleaved a single pointer to
/// the frames, with stride() (the channel count) samples from one frame to the next. The typed accessors give
/// null unless the format has that sample type. Zero-filled on creation. Not thread-safe.
class PcmBuffer {
public:
    /// Nothing for a capacity of 0 or a format without channels.
    static std::optional<PcmBuffer> create(const AudioFormat& format, std::uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    /// Clamped to the capacity.
    void setFrameLength(std::uint32_t frames);
    /// Samples from one frame to the next within a channel's data.
    std::uint32_t stride() const { return format_.isInterleaved() ? format_.channelCount() : 1; }

    float* const* floatChannelData();
    const float* const* floatChannelData() const;
    std::int16_t* const* int16ChannelData();
    const std::int16_t* const* int16ChannelData() const;
    std::int32_t* const* int32ChannelData();
    const std::int32_t* const* int32ChannelData() const;

    PcmBuffer(const PcmBuffer& other);
    PcmBuffer& operator=(const PcmBuffer& other);
    PcmBuffer(PcmBuffer&&) noexcept = default;
    PcmBuffer& operator=(PcmBuffer&&) noexcept = default;

private:
    PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity);
    void bindChannels();
    template <class T> T* const* channels(CommonAudioFormat wanted) const;

    AudioFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<std::uint8_t> storage_;
    std::vector<void*> channelPointers_;
};

} // namespace qv
