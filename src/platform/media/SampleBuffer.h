#pragma once

#include "platform/media/FormatDescription.h"
#include "platform/media/MediaTime.h"
#include "platform/media/PixelBuffer.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv {

/// The timing of one sample, or of every sample of a buffer when the buffer holds a single entry.
struct SampleTimingInfo {
    MediaTime duration;
    MediaTime presentationTimeStamp;
    MediaTime decodeTimeStamp; // invalid when the samples decode in presentation order

    /// Compares the times' values (see MediaTime's ==).
    friend bool operator==(const SampleTimingInfo&, const SampleTimingInfo&) = default;
};

/// What a sample buffer carries besides its timing: video frames, audio frames. Each media kind derives its
/// own payload type; a sample buffer only shares it, never changes it.
class SamplePayload {
public:
    virtual ~SamplePayload() = default;
};

/// The payload of a video sample: one image buffer.
class ImageBufferPayload : public SamplePayload {
public:
    ImageBufferPayload() = default;
    explicit ImageBufferPayload(std::shared_ptr<PixelBuffer> imageBuffer)
        : imageBuffer_(std::move(imageBuffer)) {}
    const std::shared_ptr<PixelBuffer>& imageBuffer() const { return imageBuffer_; }

private:
    friend class SampleBuffer; // a recycled payload is refilled in place
    std::shared_ptr<PixelBuffer> imageBuffer_;
};

class SampleBuffer;

/// Keeps the storage of the video sample buffers a producer makes with
/// SampleBuffer::copyWithImageBuffer(..., recycler): the buffers' fields, their image payloads and the
/// shared-pointer blocks of both. A buffer's storage comes back when its last copy is dropped, so once as
/// many buffers as are ever in flight at once have been made, a steady stream of copies allocates nothing (as
/// long as the sources' attachments stay the same). Buffers may outlive the recycler. Thread-safe.
class SampleBufferRecycler {
public:
    /// Storage kept for reuse: at most `capacity` buffers' worth (more in flight are simply freed).
    explicit SampleBufferRecycler(std::size_t capacity = 16);
    ~SampleBufferRecycler();
    SampleBufferRecycler(const SampleBufferRecycler&) = delete;
    SampleBufferRecycler& operator=(const SampleBufferRecycler&) = delete;

private:
    friend class SampleBuffer;
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

/// The payload of an audio sample buffer: its bytes, laid out as its format description says.
class BlockBufferPayload : public SamplePayload {
public:
    explicit BlockBufferPayload(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

/// The value of an attachment.
using AttachmentValue = std::variant<bool, std::int64_t, double, std::string>;

/// Whether a buffer attachment travels to the copies made from the buffer (copyWithNewTiming and the copies
/// of the re-timing helpers).
enum class AttachmentMode {
    shouldNotPropagate,
    shouldPropagate,
};

/// Sample attachment: the sample is not a sync sample (key frame). Absent or false: it is one.
inline constexpr std::string_view kSampleAttachmentKeyNotSync = "NotSync";
/// Sample attachment: other samples depend on this one.
inline constexpr std::string_view kSampleAttachmentKeyIsDependedOnByOthers = "IsDependedOnByOthers";
/// Buffer attachment: true asks the encoder to make this frame a key frame.
inline constexpr std::string_view kSampleBufferAttachmentKeyForceKeyFrame = "ForceKeyFrame";

/// The result of SampleBuffer::getTimingInfoArray.
enum class TimingArrayStatus {
    ok,
    noTimingInfo,  // the buffer carries no timing entries
    arrayTooSmall, // the array given to fill has room for fewer entries than the buffer holds
};

/// A media sample buffer: `sampleCount` samples of a shared, immutable payload with their timing entries.
///
/// Immutable: every change of timing makes a new buffer that shares the payload, so a buffer may be read from
/// any thread and copied cheaply (a copy is the same buffer; see isSameBuffer). A buffer holds no timing
/// entries, one entry that applies to all its samples in turn, or one entry per sample.
class SampleBuffer {
public:
    /// A buffer of `sampleCount` samples (at least 1) of `payload` (may be null) with `timing`, which must
    /// hold 0, 1 or `sampleCount` entries; nothing otherwise.
    static std::optional<SampleBuffer> create(std::shared_ptr<const SamplePayload> payload,
                                              std::int64_t sampleCount, std::vector<SampleTimingInfo> timing);
    /// A ready video sample of `imageBuffer` described by `format` (a video description), with one timing
    /// entry; nothing when either is missing or the description is not video.
    static std::optional<SampleBuffer>
    createReadyWithImageBuffer(std::shared_ptr<PixelBuffer> imageBuffer,
                               std::shared_ptr<const FormatDescription> format,
                               const SampleTimingInfo& timing);
    /// A ready audio buffer of `sampleCount` frames in `bytes`, described by `format` (linear PCM; the bytes
    /// must hold exactly sampleCount x bytesPerFrame per channel buffer), with one timing entry for the whole
    /// buffer; nothing when they do not fit.
    static std::optional<SampleBuffer> createAudio(std::shared_ptr<const FormatDescription> format,
                                                   std::vector<std::uint8_t> bytes, std::int64_t sampleCount,
                                                   const SampleTimingInfo& timing);

    const std::shared_ptr<const SamplePayload>& payload() const;
    /// The payload as T, or null when there is none or it is of another type.
    template <class T> const T* payloadAs() const { return dynamic_cast<const T*>(payload().get()); }
    std::int64_t sampleCount() const;

    /// A new buffer with the same payload and samples and `timing` in place of this one's entries; nothing
    /// when `timing` holds neither 0, 1 nor sampleCount() entries. This buffer is not changed. The copy keeps
    /// the format description, the flags, the sample attachments and the propagating buffer attachments.
    std::optional<SampleBuffer> copyWithNewTiming(std::vector<SampleTimingInfo> timing) const;

    /// A new video buffer of `imageBuffer` described by `format` (a video description), with this buffer's
    /// timing, flags, sample attachments and propagating buffer attachments: the same frame at the same time,
    /// drawn into another image. Nothing when either is missing or the description is not video.
    std::optional<SampleBuffer> copyWithImageBuffer(std::shared_ptr<PixelBuffer> imageBuffer,
                                                    std::shared_ptr<const FormatDescription> format) const;
    /// The same copy, its storage drawn from `recycler`: what a per-frame producer uses.
    std::optional<SampleBuffer> copyWithImageBuffer(std::shared_ptr<PixelBuffer> imageBuffer,
                                                    std::shared_ptr<const FormatDescription> format,
                                                    SampleBufferRecycler& recycler) const;

    /// The format description; null when the buffer was made without one.
    const std::shared_ptr<const FormatDescription>& formatDescription() const;
    /// The image of a video sample; null otherwise.
    std::shared_ptr<PixelBuffer> imageBuffer() const;
    /// The bytes of an audio buffer; empty otherwise.
    std::span<const std::uint8_t> dataBuffer() const;
    /// The audio bytes split into the buffers the format describes: one for interleaved samples, one per
    /// channel otherwise. Empty when the buffer holds no audio bytes or has no linear PCM description.
    std::vector<std::span<const std::uint8_t>> audioBufferList() const;

    /// A buffer is valid until invalidated; a producer may hand out a buffer whose data is not ready yet.
    bool isValid() const;
    bool dataIsReady() const;
    /// A copy (same payload and timing) with the given flags.
    SampleBuffer withFlags(bool isValid, bool dataIsReady) const;

    /// A copy carrying the buffer attachment `key` = `value` (replacing an earlier value of that key).
    SampleBuffer withAttachment(std::string_view key, AttachmentValue value,
                                AttachmentMode mode = AttachmentMode::shouldPropagate) const;
    std::optional<AttachmentValue> attachment(std::string_view key) const;
    /// A copy carrying the sample attachment `key` = `value` (applies to every sample of the buffer).
    SampleBuffer withSampleAttachment(std::string_view key, AttachmentValue value) const;
    std::optional<AttachmentValue> sampleAttachment(std::string_view key) const;
    /// kSampleBufferAttachmentKeyForceKeyFrame holds true.
    bool forcesKeyFrame() const;
    /// kSampleAttachmentKeyNotSync is absent or false.
    bool isSync() const;

    /// The count-then-fill read of the timing entries. `*entriesNeeded` (when given) always receives the
    /// number of entries the buffer holds. With an empty `array` that is all it does; otherwise the entries
    /// are copied to the start of `array`. Fails with noTimingInfo when the buffer holds none, and with
    /// arrayTooSmall (nothing copied) when a non-empty `array` has too little room.
    TimingArrayStatus getTimingInfoArray(std::span<SampleTimingInfo> array, std::size_t* entriesNeeded) const;
    /// The timing entries as held.
    const std::vector<SampleTimingInfo>& timingInfos() const;

    /// The earliest presentation time stamp of the entries; invalid without entries.
    MediaTime presentationTimeStamp() const;
    /// The first entry's decode time stamp; invalid without entries.
    MediaTime decodeTimeStamp() const;
    /// The length of all samples: the single entry's duration times sampleCount(), or the sum of the
    /// per-sample durations (MediaTime::add rules); invalid without entries, and the infinity of its sign
    /// when the product leaves 64 bits.
    MediaTime duration() const;

    /// Whether both refer to the same buffer (not merely equal contents).
    bool isSameBuffer(const SampleBuffer& other) const { return storage_ == other.storage_; }

private:
    friend class SampleBufferRecycler;
    struct BufferAttachment {
        friend bool operator==(const BufferAttachment&, const BufferAttachment&) = default;
        AttachmentValue value;
        AttachmentMode mode = AttachmentMode::shouldPropagate;
    };
    struct Storage {
        std::shared_ptr<const SamplePayload> payload;
        std::int64_t sampleCount = 1;
        std::vector<SampleTimingInfo> timing;
        std::shared_ptr<const FormatDescription> format;
        bool isValid = true;
        bool dataIsReady = true;
        std::map<std::string, BufferAttachment, std::less<>> attachments;
        std::map<std::string, AttachmentValue, std::less<>> sampleAttachments;
    };

    explicit SampleBuffer(std::shared_ptr<const Storage> storage) : storage_(std::move(storage)) {}

    static bool timingCountFits(std::size_t count, std::int64_t sampleCount);

    std::shared_ptr<const Storage> storage_; // never null
};

} // namespace qv
