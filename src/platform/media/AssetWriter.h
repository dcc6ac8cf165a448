#pragma once

#include "platform/base/Bytes.h"
#include "platform/base/Error.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/MediaTime.h"
#include "platform/media/SampleBuffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qv {

// The segmenting asset writer: encodes appended samples (H.264 video or AAC audio) and cuts the fragmented
// MPEG-4 stream into one initialization segment and then media segments of about the preferred interval,
// handed to a delegate as bytes instead of being written to a file. Each media segment, stored after the
// initialization segment, decodes on its own.

/// The writer's state; the raw values are the ones logged.
enum class AssetWriterStatus : int {
    unknown = 0,   // made, not started
    writing = 1,   // startWriting() succeeded
    completed = 2, // finishWriting() delivered everything
    failed = 3,    // an encoder or muxer error; error() tells which
    cancelled = 4, // cancelWriting()
};

/// The container the writer produces.
enum class AssetContentType {
    mpeg4,
};

/// The profile of the output: the HLS fragmented-MPEG-4 profile cuts segments and delivers them to the
/// delegate; `none` is a plain file, which this writer does not make.
enum class FileTypeProfile {
    none,
    mpeg4AppleHLS,
};

/// Colour description values handed to the H.264 encoder.
enum class ColorPrimaries {
    itu709,
    p3D65,
};
enum class TransferFunction {
    itu709,
};
enum class YCbCrMatrix {
    itu709,
};
enum class H264Profile {
    highAutoLevel,
};
enum class H264EntropyMode {
    cabac,
    cavlc,
};

/// How the H.264 encoder shares a track's work between its threads.
enum class VideoEncoderThreading {
    /// Each thread codes a picture of its own: every picture in flight holds its own planes.
    frames,
    /// The threads code slices of one picture: one picture in flight.
    slices,
};

/// The output settings of a video input: H.264 of the given size and compression properties.
struct VideoOutputSettings {
    int width = 0;
    int height = 0;
    std::int64_t averageBitRate = 0;
    double expectedSourceFrameRate = 30;
    /// At least one key frame in every span of this many seconds.
    double maxKeyFrameIntervalDuration = 2.0;
    int pixelAspectRatioHorizontalSpacing = 1;
    int pixelAspectRatioVerticalSpacing = 1;
    bool allowFrameReordering = false;
    H264Profile profileLevel = H264Profile::highAutoLevel;
    H264EntropyMode entropyMode = H264EntropyMode::cabac;
    TransferFunction transferFunction = TransferFunction::itu709;
    ColorPrimaries colorPrimaries = ColorPrimaries::itu709;
    YCbCrMatrix yCbCrMatrix = YCbCrMatrix::itu709;
    /// The encoder to use, by VideoEncoderList id ("libx264"); empty picks the default software encoder.
    std::string encoderID;
    /// The software encoder's threads (0: the writer's choice for the picture size, videoEncoderThreadCount)
    /// and how it shares the work between them.
    int encoderThreadCount = 0;
    VideoEncoderThreading encoderThreading = VideoEncoderThreading::slices;
    /// Pictures the software encoder's rate control looks ahead, each held in memory. With two slice threads,
    /// half its preset's ten kept the SSIM of screen-like and camera-like pictures within 0.15 dB of four
    /// frame threads with ten, at the same bit rate, and holds some 30 MB less at 1080p.
    int encoderLookAheadFrames = 5;

    friend bool operator==(const VideoOutputSettings&, const VideoOutputSettings&) = default;
};

/// The threads the software encoder runs for a track with these settings: two, or four for a picture larger
/// than 1920x1080, never more than the cores.
int videoEncoderThreadCount(const VideoOutputSettings& settings);

/// Channel layout tags: 100 << 16 | 1 (mono), 101 << 16 | 2 (stereo).
inline constexpr std::uint32_t kAudioChannelLayoutTagMono = 0x640001;
inline constexpr std::uint32_t kAudioChannelLayoutTagStereo = 0x650002;

/// A channel layout record: a tag, a channel bitmap and no channel descriptions.
struct AudioChannelLayout {
    std::uint32_t channelLayoutTag = 0;
    std::uint32_t channelBitmap = 0;
    std::uint32_t numberChannelDescriptions = 0;
    /// The 32-byte form: the three fields (native endian) followed by 20 zero bytes.
    Bytes data() const;
    friend bool operator==(const AudioChannelLayout&, const AudioChannelLayout&) = default;
};

enum class AudioEncoderQuality : int {
    min = 0,
    low = 0x20,
    medium = 0x40,
    high = 0x60,
    max = 0x7F,
};
enum class AudioBitRateStrategy {
    constant,
    longTermAverage,
    variableConstrained,
    variable,
};

/// The output settings of an audio input: AAC at the given rate and channels. The input may deliver any
/// linear PCM rate and channel count; the writer converts (resamples, downmixes).
struct AudioOutputSettings {
    std::uint32_t formatID = kAudioFormatMPEG4AAC;
    double sampleRate = 48'000;
    int numberOfChannels = 2;
    AudioChannelLayout channelLayout;
    AudioEncoderQuality encoderAudioQuality = AudioEncoderQuality::high;
    std::int64_t encoderBitRate = 128'000;
    AudioBitRateStrategy bitRateStrategy = AudioBitRateStrategy::variable;

    friend bool operator==(const AudioOutputSettings&, const AudioOutputSettings&) = default;
};

using OutputSettings = std::variant<VideoOutputSettings, AudioOutputSettings>;

enum class AssetSegmentType {
    initialization = 1,
    separable = 2,
};

/// The timing of one track within a media segment: the sum of its samples' durations and the presentation
/// time of its earliest sample, on the timeline of the appended samples (not rebased).
struct AssetSegmentTrackReport {
    MediaType mediaType = MediaType::video;
    MediaTime duration;
    MediaTime earliestPresentationTimeStamp;
    friend bool operator==(const AssetSegmentTrackReport&, const AssetSegmentTrackReport&) = default;
};

struct AssetSegmentReport {
    AssetSegmentType segmentType = AssetSegmentType::separable;
    std::vector<AssetSegmentTrackReport> trackReports;
    friend bool operator==(const AssetSegmentReport&, const AssetSegmentReport&) = default;
};

class AssetWriter;

/// Receives the writer's segments, in order, on a thread of the writer's own: first the initialization
/// segment (no report), then every media segment with its report. The last segment comes before the
/// finishWriting() completion. A callback may finish, cancel or release the writer; a cancel from here
/// returns without waiting (the thread stops once the callback returns).
class AssetWriterDelegate {
public:
    virtual ~AssetWriterDelegate() = default;
    virtual void assetWriterDidOutputSegmentData(AssetWriter& writer, Bytes segmentData,
                                                 AssetSegmentType segmentType,
                                                 const std::optional<AssetSegmentReport>& segmentReport) = 0;
};

/// One track's input of a writer: made with its media type and output settings, added to a writer, then fed
/// samples. isReadyForMoreMediaData() is false while the writer's bounded queue in front of the encoder is
/// full (and before the writer writes, and after markAsFinished()); a sample appended then is refused. Thread
/// safe.
class AssetWriterInput {
public:
    /// What a writer plugs into an input it has added.
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual bool isReadyForMoreMediaData() const = 0;
        virtual bool append(const SampleBuffer& sample) = 0;
        virtual void markAsFinished() = 0;
    };

    AssetWriterInput(MediaType mediaType, OutputSettings outputSettings);

    MediaType mediaType() const { return mediaType_; }
    const OutputSettings& outputSettings() const { return outputSettings_; }
    bool expectsMediaDataInRealTime() const;
    void setExpectsMediaDataInRealTime(bool value);

    bool isReadyForMoreMediaData() const;
    /// Queues the sample for encoding; false when it was refused (not ready, not added, finished). A sample
    /// with an invalid or repeated time is accepted here and dropped by the encoder, never failing the
    /// stream.
    bool append(const SampleBuffer& sample);
    /// No more samples come; the encoder drains what is queued.
    void markAsFinished();
    bool isMarkedAsFinished() const;

    /// Writers only: connects the input to the writer that added it.
    void attach(std::shared_ptr<Sink> sink);

private:
    std::shared_ptr<Sink> sink() const;

    MediaType mediaType_;
    OutputSettings outputSettings_;
    mutable std::mutex mutex_;
    bool expectsRealTime_ = false;
    bool finished_ = false;
    std::shared_ptr<Sink> sink_;
};

/// The writer. Configure the properties, add the input, then startWriting(), startSession(atSourceTime:),
/// append through the input, and finishWriting() or cancelWriting(). Thread-safe: status() and error() may be
/// read from any thread while the writer's thread encodes.
///
/// Segments: with the HLS profile, the first cut falls at initialSegmentStartTime +
/// preferredOutputSegmentInterval of the samples' media time and every further one an interval later (2 s and
/// 2 s: 4 s, 6 s, 8 s ...). Video cuts at the first frame at or past a cut, which is encoded as a key frame;
/// audio at the first packet at or past it. A stream whose first sample lies past the first cut starts
/// cutting at the next boundary after it. Samples are never trimmed against the session's source time; a
/// sample with an invalid time, or (video) one not later than the previous frame, is dropped. Audio is
/// counted sample by sample from its first time: a chunk more than 0.1 s later than where the previous one
/// ended is preceded by silence, one more than 0.1 s earlier is dropped. The AAC track's edit list hides the
/// encoder's priming, so its initialization segment is delivered with the first media segment.
class AssetWriter {
public:
    /// A snapshot of the configured properties and inputs.
    struct Properties {
        bool producesCombinableFragments = true;
        bool shouldOptimizeForNetworkUse = false;
        FileTypeProfile outputFileTypeProfile = FileTypeProfile::none;
        MediaTime preferredOutputSegmentInterval = MediaTime::invalid();
        MediaTime initialSegmentStartTime = MediaTime::invalid();
        std::weak_ptr<AssetWriterDelegate> delegate;
        std::vector<std::shared_ptr<AssetWriterInput>> inputs;
    };

    /// The FFmpeg-backed writer (libx264 or the native AAC encoder, the mp4 muxer into memory).
    static std::shared_ptr<AssetWriter> create(AssetContentType contentType);

    virtual ~AssetWriter() = default;
    AssetWriter(const AssetWriter&) = delete;
    AssetWriter& operator=(const AssetWriter&) = delete;

    // Properties: set before startWriting().
    bool producesCombinableFragments() const;
    void setProducesCombinableFragments(bool value);
    bool shouldOptimizeForNetworkUse() const;
    void setShouldOptimizeForNetworkUse(bool value);
    FileTypeProfile outputFileTypeProfile() const;
    void setOutputFileTypeProfile(FileTypeProfile profile);
    MediaTime preferredOutputSegmentInterval() const;
    void setPreferredOutputSegmentInterval(MediaTime interval);
    MediaTime initialSegmentStartTime() const;
    void setInitialSegmentStartTime(MediaTime time);
    /// Held weakly.
    std::shared_ptr<AssetWriterDelegate> delegate() const;
    void setDelegate(std::weak_ptr<AssetWriterDelegate> delegate);

    virtual AssetWriterStatus status() const = 0;
    /// The failure, when status() is failed.
    virtual std::optional<Error> error() const = 0;

    /// Before startWriting() only. The FFmpeg writer takes one input (one track per writer), H.264 of an even
    /// size or AAC at 8-96 kHz, with the media type matching the settings.
    virtual bool canAdd(const AssetWriterInput& input) const = 0;
    /// Adds the input when canAdd() allows it; otherwise nothing.
    virtual void add(std::shared_ptr<AssetWriterInput> input) = 0;
    std::vector<std::shared_ptr<AssetWriterInput>> inputs() const;

    /// Opens the encoders and the muxer; true when the status is then writing. On failure the status is
    /// failed with the error.
    virtual bool startWriting() = 0;
    /// Notes the session's source time; the writer does not trim samples against it.
    virtual void startSession(MediaTime sourceTime) = 0;
    /// Drains the queued samples, flushes the encoder, delivers the last segment and sets the status to
    /// completed (or failed), then calls `completion` once, on the writer's thread, after the last delegate
    /// call. A writer that is not writing calls it at once.
    virtual void finishWriting(std::function<void()> completion) = 0;
    /// Stops at once: queued samples are dropped, no further segment is delivered, the writer's thread ends
    /// before this returns (unless called from a delegate callback); the status becomes cancelled (a failed
    /// or completed writer keeps its status). A finishWriting() completion still pending is called once.
    virtual void cancelWriting() = 0;

protected:
    AssetWriter() = default;
    Properties properties() const;
    void addInput(std::shared_ptr<AssetWriterInput> input);

private:
    mutable std::mutex propertiesMutex_;
    Properties properties_;
};

/// Makes writers; the recorders take one so that tests can hand them a FakeAssetWriter.
using AssetWriterFactory = std::function<std::shared_ptr<AssetWriter>(AssetContentType)>;

/// The domain of the writer's own errors; the libav error is the underlying error, in kFFmpegErrorDomain.
inline constexpr std::string_view kAssetWriterErrorDomain = "AssetWriterErrorDomain";
inline constexpr std::string_view kFFmpegErrorDomain = "FFmpegErrorDomain";
/// Codes of kAssetWriterErrorDomain.
inline constexpr std::int64_t kAssetWriterErrorUnknown = -11800;
inline constexpr std::int64_t kAssetWriterErrorEncoderNotFound = -11834;
inline constexpr std::int64_t kAssetWriterErrorInvalidConfiguration = -11861;

} // namespace qv
