/*
 * Builds the shared format descriptions of video and audio samples, refusing audio layouts that
 * contradict themselves. Each factory fills a fresh object and returns it as a pointer to const,
 * and the media type it sets decides which fields mediaSubType() and pixelFormat() report.
 */
#include "platform/media/FormatDescription.h"

namespace qv {

std::string_view mediaTypeName(MediaType type) {
    return type == MediaType::video ? "video" : "audio";
}

AudioStreamBasicDescription AudioStreamBasicDescription::linearPCM(double sampleRate, std::uint32_t channels,
                                                                   std::uint32_t bitsPerChannel, bool isFloat,
                                                                   bool interleaved) {
    AudioStreamBasicDescription description;
    description.sampleRate = sampleRate;
    description.formatID = kAudioFormatLinearPCM;
    description.formatFlags = (isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) |
                              kAudioFormatFlagIsPacked | (interleaved ? 0 : kAudioFormatFlagIsNonInterleaved);
    // Whole bytes only: 20 bits give 2 here, and makeAudio() then refuses the description for its
    // remainder.
    const std::uint32_t bytesPerSample = bitsPerChannel / 8;
    // 16-bit stereo gives 4 bytes interleaved, but 2 when each channel has its own buffer;
    // makeAudio() checks against the same rule.
    description.bytesPerFrame = interleaved ? bytesPerSample * channels : bytesPerSample;
    description.bytesPerPacket = description.bytesPerFrame;
    description.framesPerPacket = 1;
    description.channelsPerFrame = channels;
    description.bitsPerChannel = bitsPerChannel;
    return description;
}

std::shared_ptr<const FormatDescription> FormatDescription::makeVideo(PixelFormat pixelFormat,
                                                                      VideoDimensions dimensions) {
    // The constructor is private, out of std::make_shared's reach, hence the plain new.
    auto description = std::shared_ptr<FormatDescription>(new FormatDescription());
    description->mediaType_ = MediaType::video;
    description->pixelFormat_ = pixelFormat;
    description->dimensions_ = dimensions;
    return description;
}

std::shared_ptr<const FormatDescription> FormatDescription::makeVideo(const PixelBuffer& imageBuffer) {
    return makeVideo(imageBuffer.pixelFormat(), {imageBuffer.width(), imageBuffer.height()});
}

std::shared_ptr<const FormatDescription>
FormatDescription::makeAudio(const AudioStreamBasicDescription& audio) {
    // Written as a negation so that a NaN rate is refused too.
    if (!(audio.sampleRate > 0) || audio.channelsPerFrame == 0) {
        return nullptr;
    }
    // Other formats skip the layout check, so an AAC description with zero bytes per frame passes.
    if (audio.isLinearPCM()) {
        const std::uint32_t bytesPerSample = audio.bitsPerChannel / 8;
        const std::uint32_t expected =
            audio.isInterleaved() ? bytesPerSample * audio.channelsPerFrame : bytesPerSample;
        if (bytesPerSample == 0 || audio.bitsPerChannel % 8 != 0 || audio.bytesPerFrame != expected) {
            return nullptr;
        }
    }
    auto description = std::shared_ptr<FormatDescription>(new FormatDescription());
    description->mediaType_ = MediaType::audio;
    description->audio_ = audio;
    return description;
}

std::uint32_t FormatDescription::mediaSubType() const {
    return mediaType_ == MediaType::video ? static_cast<std::uint32_t>(pixelFormat_) : audio_.formatID;
}

std::optional<PixelFormat> FormatDescription::pixelFormat() const {
    // An audio description still holds the default pixel format, which must not be reported as
    // real.
    if (mediaType_ != MediaType::video) {
        return std::nullopt;
    }
    return pixelFormat_;
}

} // namespace qv
