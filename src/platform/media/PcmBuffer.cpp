/*
 * Holds PCM samples in one zero-filled byte vector and hands out typed channel pointers into it,
 * and converts its format value to and from a linear PCM stream description. The byte size follows
 * from the format and the frame capacity, and bindChannels() then derives the channel pointers
 * from that layout. Those pointers address the buffer's own storage, so a copy has to derive them
 * again.
 */
#include "platform/media/PcmBuffer.h"

namespace qv {

AudioFormat::AudioFormat(CommonAudioFormat commonFormat, double sampleRate, std::uint32_t channelCount,
                         bool interleaved)
    : commonFormat_(commonFormat), sampleRate_(sampleRate), channelCount_(channelCount),
      interleaved_(interleaved) {}

AudioFormat AudioFormat::standard(double sampleRate, std::uint32_t channelCount) {
    return AudioFormat(CommonAudioFormat::pcmFloat32, sampleRate, channelCount, false);
}

std::optional<AudioFormat>
AudioFormat::fromStreamDescription(const AudioStreamBasicDescription& description) {
    // The rate is tested as !(rate > 0) so that NaN is refused too, along with zero and negative
    // rates.
    if (!description.isLinearPCM() || description.channelsPerFrame == 0 || !(description.sampleRate > 0)) {
        return std::nullopt;
    }
    std::optional<CommonAudioFormat> common;
    if (description.isFloat() && description.bitsPerChannel == 32) {
        common = CommonAudioFormat::pcmFloat32;
    } else if (description.isSignedInteger() && description.bitsPerChannel == 16) {
        common = CommonAudioFormat::pcmInt16;
    } else if (description.isSignedInteger() && description.bitsPerChannel == 32) {
        common = CommonAudioFormat::pcmInt32;
    }
    // Other depths, such as 24-bit integer or 64-bit float, match no branch above and end here.
    if (!common) {
        return std::nullopt;
    }
    return AudioFormat(*common, description.sampleRate, description.channelsPerFrame,
                       description.isInterleaved());
}

std::uint32_t AudioFormat::bytesPerSample() const {
    return commonFormat_ == CommonAudioFormat::pcmInt16 ? 2 : 4;
}

AudioStreamBasicDescription AudioFormat::streamDescription() const {
    return AudioStreamBasicDescription::linearPCM(sampleRate_, channelCount_, bytesPerSample() * 8,
                                                  commonFormat_ == CommonAudioFormat::pcmFloat32,
                                                  interleaved_);
}

// Stereo float32 with a capacity of 1024 takes 1024 * 2 * 4 = 8192 bytes, interleaved or not.
PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity),
      storage_(static_cast<std::size_t>(frameCapacity) * format.channelCount() * format.bytesPerSample()) {
    bindChannels();
}

std::optional<PcmBuffer> PcmBuffer::create(const AudioFormat& format, std::uint32_t frameCapacity) {
    if (frameCapacity == 0 || format.channelCount() == 0) {
        return std::nullopt;
    }
    return PcmBuffer(format, frameCapacity);
}

PcmBuffer::PcmBuffer(const PcmBuffer& other)
    : format_(other.format_), frameCapacity_(other.frameCapacity_), frameLength_(other.frameLength_),
      storage_(other.storage_) {
    // The copied vector has its own memory, so pointers taken from the other buffer would address
    // that one's samples. The defaulted moves need no rebinding, because a moved vector keeps its
    // memory.
    bindChannels();
}

PcmBuffer& PcmBuffer::operator=(const PcmBuffer& other) {
    if (this != &other) {
        format_ = other.format_;
        frameCapacity_ = other.frameCapacity_;
        frameLength_ = other.frameLength_;
        storage_ = other.storage_;
        // Reads the format, capacity and storage just assigned, so it has to come last.
        bindChannels();
    }
    return *this;
}

void PcmBuffer::bindChannels() {
    channelPointers_.clear();
    if (format_.isInterleaved()) {
        channelPointers_.push_back(storage_.data());
        return;
    }
    // Channels lie one after another, spaced by the capacity and not by frameLength(), so changing
    // the length moves no samples: with 1024 float32 frames, channel 1 starts at byte 4096.
    const std::size_t channelBytes = static_cast<std::size_t>(frameCapacity_) * format_.bytesPerSample();
    for (std::uint32_t channel = 0; channel < format_.channelCount(); ++channel) {
        channelPointers_.push_back(storage_.data() + channel * channelBytes);
    }
}

// Changes only the count of valid frames; samples beyond a shortened length keep their values.
void PcmBuffer::setFrameLength(std::uint32_t frames) {
    frameLength_ = frames < frameCapacity_ ? frames : frameCapacity_;
}

template <class T> T* const* PcmBuffer::channels(CommonAudioFormat wanted) const {
    // The cast below fits only the sample type the bytes were laid out for, so a mismatch gives
    // null.
    if (format_.commonFormat() != wanted) {
        return nullptr;
    }
    // The pointers address storage_ (owned, mutable); the const overloads hand them out as const data.
    return reinterpret_cast<T* const*>(channelPointers_.data());
}

float* const* PcmBuffer::floatChannelData() {
    return channels<float>(CommonAudioFormat::pcmFloat32);
}
const float* const* PcmBuffer::floatChannelData() const {
    return channels<const float>(CommonAudioFormat::pcmFloat32);
}
std::int16_t* const* PcmBuffer::int16ChannelData() {
    return channels<std::int16_t>(CommonAudioFormat::pcmInt16);
}
const std::int16_t* const* PcmBuffer::int16ChannelData() const {
    return channels<const std::int16_t>(CommonAudioFormat::pcmInt16);
}
std::int32_t* const* PcmBuffer::int32ChannelData() {
    return channels<std::int32_t>(CommonAudioFormat::pcmInt32);
}
const std::int32_t* const* PcmBuffer::int32ChannelData() const {
    return channels<const std::int32_t>(CommonAudioFormat::pcmInt32);
}

} // namespace qv
