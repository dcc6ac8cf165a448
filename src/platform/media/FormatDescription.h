#pragma once

#include "platform/media/PixelBuffer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace qv {

/// The kind of media a buffer, an input or a track carries.
enum class MediaType {
    video,
    audio,
};

/// "video" or "audio".
std::string_view mediaTypeName(MediaType type);

/// Format identifiers of audio stream descriptions.
inline constexpr std::uint32_t kAudioFormatLinearPCM = fourCharCode("lpcm");
inline constexpr std::uint32_t kAudioFormatMPEG4AAC = fourCharCode("aac ");

/// Format flags of a linear PCM stream description.
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

/// How audio samples are laid out: the rate, the sample format (flags and bits), the channels and whether
/// they are interleaved (one buffer of frames) or not (one buffer per channel). For linear PCM a packet is
/// one frame, and bytesPerFrame counts one channel's sample when the channels are not interleaved.
struct AudioStreamBasicDescription {
    double sampleRate = 0;
    std::uint32_t formatID = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;
    std::uint32_t reserved = 0;

    /// Packed native-endian linear PCM: float32 when `isFloat`, else signed integers of `bitsPerChannel`.
    static AudioStreamBasicDescription linearPCM(double sampleRate, std::uint32_t channels,
                                                 std::uint32_t bitsPerChannel, bool isFloat,
                                                 bool interleaved);

    bool isLinearPCM() const { return formatID == kAudioFormatLinearPCM; }
    bool isFloat() const { return (formatFlags & kAudioFormatFlagIsFloat) != 0; }
    bool isSignedInteger() const { return (formatFlags & kAudioFormatFlagIsSignedInteger) != 0; }
    bool isInterleaved() const { return (formatFlags & kAudioFormatFlagIsNonInterleaved) == 0; }

    friend bool operator==(const AudioStreamBasicDescription&, const AudioStreamBasicDescription&) = default;
};

/// Width and height in pixels.
struct VideoDimensions {
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const VideoDimensions&, const VideoDimensions&) = default;
};

/// What the samples of a buffer are: a video format (pixel format and dimensions) or an audio format (a
/// stream description). Immutable and shared.
class FormatDescription {
public:
    static std::shared_ptr<const FormatDescription> makeVideo(PixelFormat pixelFormat,
                                                              VideoDimensions dimensions);
    /// The description of an image buffer's format and size.
    static std::shared_ptr<const FormatDescription> makeVideo(const PixelBuffer& imageBuffer);
    /// Null when the description cannot describe audio: rate not positive, no channels, or a linear PCM
    /// layout whose bytes per frame do not match its bits and channels.
    static std::shared_ptr<const FormatDescription> makeAudio(const AudioStreamBasicDescription& description);

    MediaType mediaType() const { return mediaType_; }
    /// The four-character code: the pixel format for video, the format identifier for audio.
    std::uint32_t mediaSubType() const;
    /// Video only: the pixel format and the dimensions.
    std::optional<PixelFormat> pixelFormat() const;
    VideoDimensions dimensions() const { return dimensions_; }
    /// Audio only.
    const AudioStreamBasicDescription* audioStreamBasicDescription() const {
        return mediaType_ == MediaType::audio ? &audio_ : nullptr;
    }

private:
    FormatDescription() = default;

    MediaType mediaType_ = MediaType::video;
    PixelFormat pixelFormat_ = PixelFormat::nv12VideoRange;
    VideoDimensions dimensions_;
    AudioStreamBasicDescription audio_;
};

} // namespace qv
