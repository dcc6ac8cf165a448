// The FFmpeg backing of AssetWriter: one track per writer, encoded by libx264 (video) or the native AAC
// encoder behind libswresample (audio), muxed by the mp4 muxer as fragments into memory.

#include "platform/async/ThreadStart.h"
#include "platform/media/AssetWriter.h"
#include "platform/media/Libav.h"
#include "platform/media/LibavSupport.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace qv {

namespace {

constexpr std::size_t kVideoQueueCapacity = 8;
// Sound waiting for the encoder is bounded by its length, not a buffer count: a system-sound stream hands
// over 10 ms at a time, so a count of buffers held well under a second, and a busy machine that held the
// encoder thread back that long made the recorder drop sound, which the track then played as silence. Four
// seconds of stereo float sound is about 1.5 MB.
constexpr double kAudioQueueSeconds = 4.0;
constexpr int kVideoTimescale = 90'000;
constexpr const char* kDefaultVideoEncoder = "libx264";
// Encoder threads per video track, never more than the cores. The encoder's own choice (one and a half frame
// threads per core) keeps a picture with its look-ahead and reference planes in every thread: on eight cores
// a 1080p screen and a 720p camera track held some 300 MB more than with four threads each. Slice threads
// share one picture; two keep a 1080p30 track real-time with room to spare, and a larger picture (a 4K
// display takes about two cores) gets four.
constexpr int kVideoEncoderThreads = 2;
constexpr int kLargePictureVideoEncoderThreads = 4;
constexpr std::int64_t kLargePicturePixels = 1920 * 1080;
// How much lower than the rest of the program the picture's encoding runs. Sound needs a few per cent of a
// core but cannot wait long; the picture's encoder threads take whole cores. On a busy machine the scheduler
// shared the cores out evenly among them, the sound's thread got a twentieth of a core, fell seconds behind
// and the recorder dropped sound. Five steps give a picture thread a third of a normal thread's share: the
// sound comes first, and the picture still keeps up beside other busy programs (a starved picture stops
// cutting parts, and the take's watchdog ends a take whose parts stop).
constexpr int kVideoEncoderNiceIncrement = 5;
// An audio chunk this far (in seconds) from where the samples before it end is re-aligned: a later one is
// preceded by silence, of an earlier one only what comes after the samples before it is kept. Smaller offsets
// are capture jitter and ignored.
constexpr double kAudioResyncThreshold = 0.1;
// A gap longer than this is not filled with silence; the stream simply continues.
constexpr double kAudioMaxSilenceFill = 30.0;

Error libavError(int code, const std::string& what) {
    auto underlying = std::make_shared<const Error>(std::string(kFFmpegErrorDomain), code, averrorText(code));
    return Error(std::string(kAssetWriterErrorDomain), kAssetWriterErrorUnknown,
                 "The operation could not be completed", what + ": " + averrorText(code),
                 std::move(underlying));
}

Error configurationError(const std::string& reason) {
    return Error(std::string(kAssetWriterErrorDomain), kAssetWriterErrorInvalidConfiguration,
                 "The operation could not be completed", reason);
}

struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { libav().avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { libav().av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { libav().av_packet_free(&packet); }
};
struct SwsDeleter {
    void operator()(SwsContext* context) const { libav().sws_freeContext(context); }
};
struct SwrDeleter {
    void operator()(SwrContext* context) const { libav().swr_free(&context); }
};
struct FifoDeleter {
    void operator()(AVAudioFifo* fifo) const { libav().av_audio_fifo_free(fifo); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// The offset of the first top-level "moof" box (the size of `bytes` when there is none).
std::size_t firstMoofOffset(const Bytes& bytes) {
    std::size_t offset = 0;
    while (offset + 8 <= bytes.size()) {
        const std::uint64_t size = (std::uint64_t(bytes[offset]) << 24) |
                                   (std::uint64_t(bytes[offset + 1]) << 16) |
                                   (std::uint64_t(bytes[offset + 2]) << 8) | std::uint64_t(bytes[offset + 3]);
        if (std::memcmp(bytes.data() + offset + 4, "moof", 4) == 0) {
            return offset;
        }
        if (size < 8 || offset + size > bytes.size()) {
            break;
        }
        offset += size;
    }
    return bytes.size();
}

} // namespace

/// The encoder and muxer of one writer and the thread that runs them. Shared by the writer and its thread, so
/// a writer released from inside a delegate callback leaves the thread a valid engine to wind down.
class SegmentingEngine : public AssetWriterInput::Sink,
                         public std::enable_shared_from_this<SegmentingEngine> {
public:
    // The engine keeps the input's settings, not the input: the input holds the engine as its sink.
    SegmentingEngine(AssetWriter& owner, const AssetWriterInput& input, AssetWriter::Properties config);
    ~SegmentingEngine() override;

    bool open(); // on the caller of startWriting()
    void startThread();
    void finish(std::function<void()> completion);
    void cancel();
    /// The owner is going away; never touch it again.
    void detachOwner();

    AssetWriterStatus status() const {
        std::lock_guard lock(mutex_);
        return status_;
    }
    std::optional<Error> error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }

    bool isReadyForMoreMediaData() const override;
    bool append(const SampleBuffer& sample) override;
    void markAsFinished() override;

private:
    bool hasRoom() const;                                  // with mutex_ held
    double queuedLength(const SampleBuffer& sample) const; // seconds a queued sample counts for
    struct PendingFrame {
        std::int64_t pts = 0;
        std::int64_t duration = 0;
        bool cut = false;
    };

    void run();
    void fail(Error error);
    bool openVideo(const VideoOutputSettings& settings);
    bool openAudio(const AudioOutputSettings& settings);
    bool openMuxer();
    void encodeVideo(const SampleBuffer& sample);
    void encodeAudio(const SampleBuffer& sample);
    bool feedAudio(const std::uint8_t* const* data, int samples, bool flushAll);
    bool drainAudioFifo(bool flushAll);
    bool sendFrame(AVFrame* frame);
    bool receivePackets();
    bool handlePacket(PacketPtr packet, bool cut);
    bool writeHeld(std::int64_t duration);
    bool cutSegment();
    bool flushEncoder();
    void deliver(Bytes data, AssetSegmentType type, std::optional<AssetSegmentReport> report);
    FramePtr videoFrame(const SampleBuffer& sample);
    static int writeCallback(void* opaque, LibavWriteBuffer buffer, int size);

    AssetWriter* owner_; // guarded by mutex_; null once the owner is gone
    OutputSettings settings_;
    AssetWriter::Properties config_;
    MediaType mediaType_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    AssetWriterStatus status_ = AssetWriterStatus::unknown;
    std::optional<Error> error_;
    std::deque<SampleBuffer> queue_;
    double queuedSeconds_ = 0; // sound in queue_
    bool inputFinished_ = false;
    bool finishRequested_ = false;
    bool cancelRequested_ = false;
    bool started_ = false;
    std::function<void()> completion_;
    std::mutex joinMutex_;
    std::thread thread_;

    // Encoder thread only (and open() before the thread starts).
    CodecContextPtr encoder_;
    AVFormatContext* muxer_ = nullptr;
    AVStream* stream_ = nullptr;
    Bytes output_;
    Bytes initSegment_;
    bool initDelivered_ = false;
    PacketPtr held_;
    std::int64_t heldDuration_ = 0;
    bool heldIsCut_ = false;
    std::int64_t segmentDuration_ = 0;
    std::optional<std::int64_t> segmentEarliest_;
    std::int64_t timescale_ = 1;
    // Cut points in the encoder's time base.
    std::int64_t firstCut_ = 0;
    std::int64_t interval_ = 0;
    std::optional<std::int64_t> nextCut_;
    // Video.
    std::deque<PendingFrame> pending_;
    std::optional<std::int64_t> lastVideoPts_;
    std::optional<std::int64_t> lastKeyPts_;
    std::int64_t maxKeyInterval_ = 0;
    std::int64_t defaultFrameDuration_ = 0;
    std::unique_ptr<SwsContext, SwsDeleter> sws_;
    std::optional<PixelBufferPool> conversionPool_;
    // Audio.
    std::unique_ptr<SwrContext, SwrDeleter> swr_;
    std::optional<AudioStreamBasicDescription> swrInput_;
    std::unique_ptr<AVAudioFifo, FifoDeleter> fifo_;
    std::int64_t audioExpectedStart_ = 0; // input samples: where the next chunk should start
    std::int64_t audioFramePts_ = 0;      // output samples: pts of the next frame taken from the FIFO
};

SegmentingEngine::SegmentingEngine(AssetWriter& owner, const AssetWriterInput& input,
                                   AssetWriter::Properties config)
    : owner_(&owner), settings_(input.outputSettings()), config_(std::move(config)),
      mediaType_(input.mediaType()) {}

SegmentingEngine::~SegmentingEngine() {
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    if (muxer_ != nullptr) {
        if (muxer_->pb != nullptr) {
            libav().av_freep(&muxer_->pb->buffer);
            libav().avio_context_free(&muxer_->pb);
        }
        libav().avformat_free_context(muxer_);
    }
}

void SegmentingEngine::detachOwner() {
    std::lock_guard lock(mutex_);
    owner_ = nullptr;
}

void SegmentingEngine::fail(Error error) {
    std::lock_guard lock(mutex_);
    if (status_ == AssetWriterStatus::writing || status_ == AssetWriterStatus::unknown) {
        status_ = AssetWriterStatus::failed;
        error_ = std::move(error);
        queue_.clear();
        queuedSeconds_ = 0;
    }
}

bool SegmentingEngine::isReadyForMoreMediaData() const {
    std::lock_guard lock(mutex_);
    return status_ == AssetWriterStatus::writing && !inputFinished_ && !finishRequested_ &&
           !cancelRequested_ && hasRoom();
}

bool SegmentingEngine::hasRoom() const {
    return mediaType_ == MediaType::video ? queue_.size() < kVideoQueueCapacity
                                          : queuedSeconds_ < kAudioQueueSeconds;
}

double SegmentingEngine::queuedLength(const SampleBuffer& sample) const {
    if (mediaType_ != MediaType::audio) {
        return 0;
    }
    const MediaTime duration = sample.duration();
    return duration.isNumeric() ? duration.seconds() : 0;
}

bool SegmentingEngine::append(const SampleBuffer& sample) {
    {
        std::lock_guard lock(mutex_);
        if (status_ != AssetWriterStatus::writing || inputFinished_ || finishRequested_ || cancelRequested_ ||
            !hasRoom()) {
            return false;
        }
        queue_.push_back(sample);
        queuedSeconds_ += queuedLength(sample);
    }
    changed_.notify_all();
    return true;
}

void SegmentingEngine::markAsFinished() {
    {
        std::lock_guard lock(mutex_);
        inputFinished_ = true;
    }
    changed_.notify_all();
}

bool SegmentingEngine::open() {
    if (Libav::load() == nullptr) {
        fail(Error(std::string(kAssetWriterErrorDomain), kAssetWriterErrorEncoderNotFound,
                   "The operation could not be completed", "Cannot load FFmpeg: " + Libav::loadError()));
        return false;
    }
    const bool opened = std::visit(
        [&](const auto& settings) {
            if constexpr (std::is_same_v<std::decay_t<decltype(settings)>, VideoOutputSettings>) {
                return openVideo(settings);
            } else {
                return openAudio(settings);
            }
        },
        settings_);
    if (!opened || !openMuxer()) {
        return false;
    }
    const MediaTime interval = config_.preferredOutputSegmentInterval;
    const MediaTime initial = config_.initialSegmentStartTime;
    const MediaTime firstCut = initial.isNumeric() && interval.isNumeric() ? initial + interval : interval;
    if (!interval.isNumeric() || interval <= MediaTime::zero() || !firstCut.isNumeric()) {
        fail(configurationError("The segment interval is not a positive time"));
        return false;
    }
    interval_ = std::max<std::int64_t>(1, interval.convertScale(static_cast<std::int32_t>(timescale_)).value);
    firstCut_ = firstCut.convertScale(static_cast<std::int32_t>(timescale_)).value;
    std::lock_guard lock(mutex_);
    status_ = AssetWriterStatus::writing;
    return true;
}

/// Runs `fn` on a thread of its own at the picture's lower priority and waits for it: the threads `fn` starts
/// are born with that priority (Linux keeps the nice value per thread, and a new thread inherits it), while
/// the caller's thread keeps its own. Best effort: a refused change leaves the priority as it was.
void atVideoPriority(const std::function<void()>& fn) {
    // The writer posts to queues and pools; threads they start for it must not inherit its priority.
    prepareLoweredPriority();
    std::thread([&fn] {
        const auto thread = static_cast<id_t>(gettid());
        errno = 0;
        const int current = getpriority(PRIO_PROCESS, thread);
        if (current != -1 || errno == 0) {
            setpriority(PRIO_PROCESS, thread, std::min(current + kVideoEncoderNiceIncrement, 19));
        }
        fn();
    }).join();
}

int videoEncoderThreadCount(const VideoOutputSettings& settings) {
    if (settings.encoderThreadCount > 0) {
        return settings.encoderThreadCount;
    }
    const bool large = std::int64_t(settings.width) * settings.height > kLargePicturePixels;
    return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1,
                      large ? kLargePictureVideoEncoderThreads : kVideoEncoderThreads);
}

bool SegmentingEngine::openVideo(const VideoOutputSettings& settings) {
    const std::string name = settings.encoderID.empty() ? kDefaultVideoEncoder : settings.encoderID;
    const AVCodec* codec = libav().avcodec_find_encoder_by_name(name.c_str());
    if (codec == nullptr || codec->type != AVMEDIA_TYPE_VIDEO) {
        fail(Error(std::string(kAssetWriterErrorDomain), kAssetWriterErrorEncoderNotFound,
                   "The operation could not be completed", "No video encoder named " + name));
        return false;
    }
    encoder_.reset(libav().avcodec_alloc_context3(codec));
    if (!encoder_) {
        fail(libavError(AVERROR(ENOMEM), "Could not allocate the video encoder"));
        return false;
    }
    const double fps = settings.expectedSourceFrameRate > 0 ? settings.expectedSourceFrameRate : 30.0;
    AVCodecContext* context = encoder_.get();
    context->width = settings.width;
    context->height = settings.height;
    context->pix_fmt = AV_PIX_FMT_NV12;
    context->time_base = AVRational{1, kVideoTimescale};
    context->framerate = libav().av_d2q(fps, 100'000);
    context->bit_rate = settings.averageBitRate;
    const double keyInterval = settings.maxKeyFrameIntervalDuration > 0
                                   ? settings.maxKeyFrameIntervalDuration
                                   : VideoOutputSettings{}.maxKeyFrameIntervalDuration;
    context->gop_size = std::max(1, static_cast<int>(std::lround(keyInterval * fps)));
    context->max_b_frames = settings.allowFrameReordering ? 3 : 0;
    context->sample_aspect_ratio = AVRational{std::max(1, settings.pixelAspectRatioHorizontalSpacing),
                                              std::max(1, settings.pixelAspectRatioVerticalSpacing)};
    context->color_primaries =
        settings.colorPrimaries == ColorPrimaries::p3D65 ? AVCOL_PRI_SMPTE432 : AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_BT709;
    context->colorspace = AVCOL_SPC_BT709;
    context->color_range = AVCOL_RANGE_MPEG;
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    context->thread_count = videoEncoderThreadCount(settings);
    context->thread_type =
        settings.encoderThreading == VideoEncoderThreading::slices ? FF_THREAD_SLICE : FF_THREAD_FRAME;
    AVDictionary* options = nullptr;
    libav().av_dict_set(&options, "preset", "veryfast", 0);
    libav().av_dict_set(&options, "profile", "high", 0);
    libav().av_dict_set(&options, "coder", settings.entropyMode == H264EntropyMode::cabac ? "cabac" : "cavlc",
                        0);
    libav().av_dict_set(&options, "forced-idr", "1", 0);
    libav().av_dict_set_int(&options, "rc-lookahead", settings.encoderLookAheadFrames, 0);
    // The encoder starts its threads here.
    int result = 0;
    atVideoPriority([&] { result = libav().avcodec_open2(context, codec, &options); });
    libav().av_dict_free(&options);
    if (result < 0) {
        fail(libavError(result, "Could not open the video encoder " + name));
        return false;
    }
    timescale_ = kVideoTimescale;
    maxKeyInterval_ = static_cast<std::int64_t>(std::llround(keyInterval * kVideoTimescale));
    defaultFrameDuration_ = std::max<std::int64_t>(1, std::llround(kVideoTimescale / fps));
    conversionPool_.emplace(PixelFormat::nv12VideoRange, settings.width, settings.height, 4);
    return true;
}

bool SegmentingEngine::openAudio(const AudioOutputSettings& settings) {
    const AVCodec* codec = libav().avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) {
        fail(Error(std::string(kAssetWriterErrorDomain), kAssetWriterErrorEncoderNotFound,
                   "The operation could not be completed", "No AAC encoder"));
        return false;
    }
    encoder_.reset(libav().avcodec_alloc_context3(codec));
    if (!encoder_) {
        fail(libavError(AVERROR(ENOMEM), "Could not allocate the audio encoder"));
        return false;
    }
    AVCodecContext* context = encoder_.get();
    const int rate = static_cast<int>(std::lround(settings.sampleRate));
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->sample_rate = rate;
    libav().av_channel_layout_default(&context->ch_layout, settings.numberOfChannels < 2 ? 1 : 2);
    // The native encoder has no true variable-bitrate mode; its default rate control at this average is the
    // closest match.
    context->bit_rate = settings.encoderBitRate;
    context->time_base = AVRational{1, rate};
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The fast quantiser search: the default two-loop search, at this rate, turns a steady tone cut at a
    // pause into a warble for the rest of the track (the tone swelling by up to half again, 15 times a
    // second).
    AVDictionary* options = nullptr;
    libav().av_dict_set(&options, "aac_coder", "fast", 0);
    const int result = libav().avcodec_open2(context, codec, &options);
    libav().av_dict_free(&options);
    if (result < 0) {
        fail(libavError(result, "Could not open the AAC encoder"));
        return false;
    }
    fifo_.reset(libav().av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, context->ch_layout.nb_channels,
                                            4 * context->frame_size));
    if (!fifo_) {
        fail(libavError(AVERROR(ENOMEM), "Could not allocate the audio FIFO"));
        return false;
    }
    timescale_ = rate;
    return true;
}

int SegmentingEngine::writeCallback(void* opaque, LibavWriteBuffer buffer, int size) {
    auto* engine = static_cast<SegmentingEngine*>(opaque);
    engine->output_.insert(engine->output_.end(), buffer, buffer + size);
    return size;
}

bool SegmentingEngine::openMuxer() {
    int result = libav().avformat_alloc_output_context2(&muxer_, nullptr, "mp4", nullptr);
    if (result < 0 || muxer_ == nullptr) {
        fail(libavError(result < 0 ? result : AVERROR(ENOMEM), "Could not create the mp4 muxer"));
        return false;
    }
    stream_ = libav().avformat_new_stream(muxer_, nullptr);
    if (stream_ == nullptr) {
        fail(libavError(AVERROR(ENOMEM), "Could not add the stream"));
        return false;
    }
    result = libav().avcodec_parameters_from_context(stream_->codecpar, encoder_.get());
    if (result < 0) {
        fail(libavError(result, "Could not describe the stream"));
        return false;
    }
    stream_->time_base = encoder_->time_base;
    if (mediaType_ == MediaType::video) {
        stream_->sample_aspect_ratio = encoder_->sample_aspect_ratio;
    }
    constexpr int kIOBufferSize = 64 * 1024;
    auto* ioBuffer = static_cast<unsigned char*>(libav().av_malloc(kIOBufferSize));
    muxer_->pb = ioBuffer != nullptr ? libav().avio_alloc_context(ioBuffer, kIOBufferSize, 1, this, nullptr,
                                                                  &writeCallback, nullptr)
                                     : nullptr;
    if (muxer_->pb == nullptr) {
        libav().av_free(ioBuffer);
        fail(libavError(AVERROR(ENOMEM), "Could not allocate the muxer's output"));
        return false;
    }
    muxer_->pb->seekable = 0;
    muxer_->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVDictionary* options = nullptr;
    // default_base_moof keeps every fragment self-contained (a stored single segment decodes); skip_trailer
    // keeps the mfra index out of the last fragment. For AAC, delay_moov lets the muxer see the encoder's
    // priming before it writes the track header, so an edit list hides it and audio starts in sync; the
    // initialization segment is then split off the first fragment.
    libav().av_dict_set(&options, "movflags",
                        mediaType_ == MediaType::audio
                            ? "frag_custom+empty_moov+default_base_moof+skip_trailer+delay_moov"
                            : "frag_custom+empty_moov+default_base_moof+skip_trailer",
                        0);
    result = libav().avformat_write_header(muxer_, &options);
    libav().av_dict_free(&options);
    if (result < 0) {
        fail(libavError(result, "Could not write the initialization segment"));
        return false;
    }
    libav().avio_flush(muxer_->pb);
    initSegment_ = std::move(output_);
    output_.clear();
    return true;
}

void SegmentingEngine::startThread() {
    {
        std::lock_guard lock(mutex_);
        started_ = true;
    }
    auto start = [this, self = shared_from_this()] {
        thread_ = std::thread([self] { self->run(); });
    };
    if (mediaType_ == MediaType::video) {
        atVideoPriority(start);
    } else {
        start();
    }
    pthread_setname_np(thread_.native_handle(),
                       mediaType_ == MediaType::video ? "qv.writer.video" : "qv.writer.audio");
}

void SegmentingEngine::run() {
    if (mediaType_ == MediaType::video) {
        initDelivered_ = true;
        deliver(std::move(initSegment_), AssetSegmentType::initialization, std::nullopt);
    }
    for (;;) {
        std::optional<SampleBuffer> sample;
        bool encode = false;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return cancelRequested_ || finishRequested_ || !queue_.empty(); });
            if (cancelRequested_) {
                return;
            }
            if (!queue_.empty()) {
                sample = std::move(queue_.front());
                queue_.pop_front();
                queuedSeconds_ = queue_.empty() ? 0 : queuedSeconds_ - queuedLength(*sample);
                encode = status_ == AssetWriterStatus::writing;
            }
        }
        if (sample) {
            if (encode) {
                mediaType_ == MediaType::video ? encodeVideo(*sample) : encodeAudio(*sample);
            }
            continue;
        }
        // Finish: every queued sample has been encoded.
        if (status() == AssetWriterStatus::writing && flushEncoder() && writeHeld(heldDuration_) &&
            cutSegment()) {
            libav().av_write_trailer(muxer_);
        }
        std::function<void()> completion;
        {
            std::lock_guard lock(mutex_);
            if (status_ == AssetWriterStatus::writing) {
                status_ = AssetWriterStatus::completed;
            }
            completion = std::move(completion_);
            completion_ = nullptr;
        }
        if (completion) {
            completion();
        }
        return;
    }
}

void SegmentingEngine::finish(std::function<void()> completion) {
    {
        std::lock_guard lock(mutex_);
        if (started_ && !finishRequested_ && !cancelRequested_) {
            finishRequested_ = true;
            inputFinished_ = true;
            completion_ = std::move(completion);
            completion = nullptr;
        }
    }
    changed_.notify_all();
    // Not started, already finishing or cancelled: nothing is left to deliver.
    if (completion) {
        completion();
    }
}

void SegmentingEngine::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelRequested_ = true;
        if (status_ == AssetWriterStatus::writing || status_ == AssetWriterStatus::unknown) {
            status_ = AssetWriterStatus::cancelled;
        }
        queue_.clear();
        queuedSeconds_ = 0;
    }
    changed_.notify_all();
    {
        // The writer's destructor and an explicit cancel may both get here.
        std::lock_guard lock(joinMutex_);
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
            thread_.join();
        }
    }
    // A finish that was pending when the thread stopped still hears back once.
    std::function<void()> completion;
    {
        std::lock_guard lock(mutex_);
        completion = std::move(completion_);
        completion_ = nullptr;
    }
    if (completion) {
        completion();
    }
}

void SegmentingEngine::deliver(Bytes data, AssetSegmentType type, std::optional<AssetSegmentReport> report) {
    AssetWriter* owner = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (cancelRequested_) {
            return;
        }
        owner = owner_;
    }
    auto delegate = config_.delegate.lock();
    if (owner != nullptr && delegate) {
        delegate->assetWriterDidOutputSegmentData(*owner, std::move(data), type, report);
    }
}

FramePtr SegmentingEngine::videoFrame(const SampleBuffer& sample) {
    std::shared_ptr<PixelBuffer> image = sample.imageBuffer();
    const int width = encoder_->width;
    const int height = encoder_->height;
    if (image->pixelFormat() == PixelFormat::nv12VideoRange && image->width() >= width &&
        image->height() >= height) {
        // The encoder copies the picture in: hand it the capture's planes as they are (cropped to even size).
        return FramePtr(wrapPixelBuffer(std::move(image), width, height));
    }
    FramePtr source(wrapPixelBuffer(image, image->width(), image->height()));
    std::shared_ptr<PixelBuffer> target = conversionPool_->acquire();
    if (!target) {
        target = PixelBuffer::create(PixelFormat::nv12VideoRange, width, height);
    }
    FramePtr converted(wrapPixelBuffer(target, width, height));
    if (!source || !converted) {
        return nullptr;
    }
    sws_.reset(libav().sws_getCachedContext(sws_.release(), source->width, source->height,
                                            static_cast<AVPixelFormat>(source->format), width, height,
                                            AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!sws_) {
        return nullptr;
    }
    // Full-range and RGB input become video range with BT.709 coefficients, as the stream is tagged.
    const int* coefficients = libav().sws_getCoefficients(SWS_CS_ITU709);
    const int sourceFullRange = source->color_range == AVCOL_RANGE_JPEG || source->format == AV_PIX_FMT_BGRA;
    libav().sws_setColorspaceDetails(sws_.get(), coefficients, sourceFullRange, coefficients, 0, 0, 1 << 16,
                                     1 << 16);
    libav().sws_scale(sws_.get(), source->data, source->linesize, 0, source->height, converted->data,
                      converted->linesize);
    return converted;
}

void SegmentingEngine::encodeVideo(const SampleBuffer& sample) {
    // One bad or repeated timestamp drops that frame; it never fails the stream.
    if (!sample.imageBuffer() || !sample.presentationTimeStamp().isNumeric()) {
        return;
    }
    const MediaTime pts = sample.presentationTimeStamp().convertScale(kVideoTimescale);
    if (!pts.isNumeric() || (lastVideoPts_ && pts.value <= *lastVideoPts_)) {
        return;
    }
    FramePtr frame = videoFrame(sample);
    if (!frame) {
        return;
    }
    const MediaTime duration = sample.duration().convertScale(kVideoTimescale);
    PendingFrame pending;
    pending.pts = pts.value;
    pending.duration = duration.isNumeric() && duration.value > 0 ? duration.value : defaultFrameDuration_;
    bool key = !lastVideoPts_ || sample.forcesKeyFrame() ||
               (lastKeyPts_ && pts.value - *lastKeyPts_ >= maxKeyInterval_);
    if (!nextCut_) {
        // The first cut is the first boundary after the first frame, so a take that does not start at 0 still
        // cuts where the other tracks of the take cut.
        std::int64_t cut = firstCut_;
        if (pts.value >= cut) {
            cut += ((pts.value - cut) / interval_ + 1) * interval_;
        }
        nextCut_ = cut;
    } else if (pts.value >= *nextCut_) {
        pending.cut = true;
        key = true;
        *nextCut_ += ((pts.value - *nextCut_) / interval_ + 1) * interval_;
    }
    lastVideoPts_ = pts.value;
    if (key) {
        lastKeyPts_ = pts.value;
    }
    frame->pts = pts.value;
    frame->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    pending_.push_back(pending);
    if (!sendFrame(frame.get())) {
        return;
    }
    receivePackets();
}

void SegmentingEngine::encodeAudio(const SampleBuffer& sample) {
    const auto& format = sample.formatDescription();
    const AudioStreamBasicDescription* audio = format ? format->audioStreamBasicDescription() : nullptr;
    const MediaTime pts = sample.presentationTimeStamp();
    if (audio == nullptr || !audio->isLinearPCM() || !pts.isNumeric()) {
        return;
    }
    AVSampleFormat inputFormat = AV_SAMPLE_FMT_NONE;
    if (audio->isFloat() && audio->bitsPerChannel == 32) {
        inputFormat = audio->isInterleaved() ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP;
    } else if (audio->isSignedInteger() && audio->bitsPerChannel == 16) {
        inputFormat = audio->isInterleaved() ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S16P;
    } else if (audio->isSignedInteger() && audio->bitsPerChannel == 32) {
        inputFormat = audio->isInterleaved() ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_S32P;
    }
    const auto planes = sample.audioBufferList();
    if (inputFormat == AV_SAMPLE_FMT_NONE || planes.empty() || sample.sampleCount() > INT32_MAX) {
        return;
    }
    const auto inputRate = static_cast<std::int32_t>(std::lround(audio->sampleRate));
    const std::int64_t chunkStart = pts.convertScale(inputRate).value;
    if (!swr_ || !swrInput_ || !(*swrInput_ == *audio)) {
        // A new input format: what the old converter still holds goes out first.
        if (swr_ && !feedAudio(nullptr, 0, false)) {
            return;
        }
        AVChannelLayout inputLayout;
        libav().av_channel_layout_default(&inputLayout, static_cast<int>(audio->channelsPerFrame));
        SwrContext* raw = nullptr;
        const int result =
            libav().swr_alloc_set_opts2(&raw, &encoder_->ch_layout, AV_SAMPLE_FMT_FLTP, encoder_->sample_rate,
                                        &inputLayout, inputFormat, inputRate, 0, nullptr);
        libav().av_channel_layout_uninit(&inputLayout);
        swr_.reset(raw);
        if (result < 0 || libav().swr_init(swr_.get()) < 0) {
            swr_.reset();
            swrInput_.reset();
            return; // an input the converter cannot take is dropped like a bad sample
        }
        if (!swrInput_) {
            audioFramePts_ = pts.convertScale(encoder_->sample_rate).value;
        }
        swrInput_ = *audio;
        audioExpectedStart_ = chunkStart;
    }
    // The encoder's timestamps count samples from the first one; input times only re-align the count when
    // they leave it by more than capture jitter.
    const std::int64_t drift = chunkStart - audioExpectedStart_;
    const auto threshold = static_cast<std::int64_t>(kAudioResyncThreshold * inputRate);
    // A chunk that starts inside what the stream already covers keeps only what comes after it: dropped
    // whole, a chunk reaching past that end left a gap that the next chunk filled with silence.
    std::int64_t covered = 0;
    if (drift < -threshold) {
        covered = -drift;
        if (covered >= sample.sampleCount()) {
            return; // a repeated or backwards chunk
        }
    }
    if (drift > threshold && drift <= static_cast<std::int64_t>(kAudioMaxSilenceFill * inputRate)) {
        // A gap in the input: fill it with silence (zero bytes in every format taken here) so the timeline
        // stays continuous.
        const std::int64_t step = std::min<std::int64_t>(drift, inputRate);
        std::vector<std::uint8_t> zeros(static_cast<std::size_t>(step) * audio->bytesPerFrame, 0);
        std::vector<const std::uint8_t*> silence(planes.size(), zeros.data());
        for (std::int64_t left = drift; left > 0;) {
            const auto now = static_cast<int>(std::min(left, step));
            if (!feedAudio(silence.data(), now, false)) {
                return;
            }
            left -= now;
        }
        audioExpectedStart_ += drift;
    }
    // Interleaved or not, a frame's samples in one plane take bytesPerFrame.
    const auto skipped = static_cast<std::size_t>(covered) * audio->bytesPerFrame;
    std::vector<const std::uint8_t*> data;
    for (const auto& plane : planes) {
        data.push_back(plane.data() + skipped);
    }
    audioExpectedStart_ += sample.sampleCount() - covered;
    feedAudio(data.data(), static_cast<int>(sample.sampleCount() - covered), false);
}

bool SegmentingEngine::feedAudio(const std::uint8_t* const* data, int samples, bool flushAll) {
    const int capacity = libav().swr_get_out_samples(swr_.get(), samples);
    if (capacity <= 0) {
        return drainAudioFifo(flushAll);
    }
    const int channels = encoder_->ch_layout.nb_channels;
    std::vector<std::vector<float>> converted(static_cast<std::size_t>(channels),
                                              std::vector<float>(static_cast<std::size_t>(capacity)));
    std::vector<std::uint8_t*> outputs;
    for (auto& plane : converted) {
        outputs.push_back(reinterpret_cast<std::uint8_t*>(plane.data()));
    }
    const int produced = libav().swr_convert(swr_.get(), outputs.data(), capacity,
                                             const_cast<const std::uint8_t**>(data), samples);
    if (produced < 0) {
        fail(libavError(produced, "Could not convert audio"));
        return false;
    }
    if (produced > 0 && libav().av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(outputs.data()),
                                                    produced) < produced) {
        fail(libavError(AVERROR(ENOMEM), "Could not buffer audio"));
        return false;
    }
    return drainAudioFifo(flushAll);
}

bool SegmentingEngine::drainAudioFifo(bool flushAll) {
    const int frameSize = encoder_->frame_size > 0 ? encoder_->frame_size : 1024;
    while (libav().av_audio_fifo_size(fifo_.get()) >= frameSize ||
           (flushAll && libav().av_audio_fifo_size(fifo_.get()) > 0)) {
        const int samples = std::min(frameSize, libav().av_audio_fifo_size(fifo_.get()));
        FramePtr frame(libav().av_frame_alloc());
        if (!frame) {
            fail(libavError(AVERROR(ENOMEM), "Could not allocate an audio frame"));
            return false;
        }
        frame->nb_samples = samples;
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = encoder_->sample_rate;
        libav().av_channel_layout_copy(&frame->ch_layout, &encoder_->ch_layout);
        int result = libav().av_frame_get_buffer(frame.get(), 0);
        if (result >= 0) {
            result = libav().av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->data), samples);
        }
        if (result < 0) {
            fail(libavError(result, "Could not read buffered audio"));
            return false;
        }
        frame->pts = audioFramePts_;
        audioFramePts_ += samples;
        if (!sendFrame(frame.get()) || !receivePackets()) {
            return false;
        }
    }
    return true;
}

bool SegmentingEngine::sendFrame(AVFrame* frame) {
    const int result = libav().avcodec_send_frame(encoder_.get(), frame);
    if (result < 0 && result != AVERROR_EOF) {
        fail(libavError(result, "Could not encode"));
        return false;
    }
    return true;
}

bool SegmentingEngine::receivePackets() {
    for (;;) {
        PacketPtr packet(libav().av_packet_alloc());
        if (!packet) {
            fail(libavError(AVERROR(ENOMEM), "Could not allocate a packet"));
            return false;
        }
        const int result = libav().avcodec_receive_packet(encoder_.get(), packet.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            return true;
        }
        if (result < 0) {
            fail(libavError(result, "Could not encode"));
            return false;
        }
        bool cut = false;
        if (mediaType_ == MediaType::video) {
            if ((packet->flags & AV_PKT_FLAG_KEY) != 0 && (!lastKeyPts_ || packet->pts > *lastKeyPts_)) {
                lastKeyPts_ = packet->pts; // the encoder's own key frames count toward the interval too
            }
            // No reordering: packets leave in the order the frames went in.
            while (!pending_.empty() && pending_.front().pts < packet->pts) {
                pending_.pop_front();
            }
            if (!pending_.empty() && pending_.front().pts == packet->pts) {
                packet->duration = pending_.front().duration;
                cut = pending_.front().cut && (packet->flags & AV_PKT_FLAG_KEY) != 0;
                pending_.pop_front();
            }
        } else {
            if (!nextCut_) {
                std::int64_t first = firstCut_;
                if (packet->pts >= first) {
                    first += ((packet->pts - first) / interval_ + 1) * interval_;
                }
                nextCut_ = first;
            } else if (packet->pts >= *nextCut_) {
                cut = true;
                *nextCut_ += ((packet->pts - *nextCut_) / interval_ + 1) * interval_;
            }
        }
        if (!handlePacket(std::move(packet), cut)) {
            return false;
        }
    }
}

bool SegmentingEngine::handlePacket(PacketPtr packet, bool cut) {
    if (held_) {
        // The held packet lasts until this one starts, so every fragment's durations add up exactly.
        if (!writeHeld(packet->dts - held_->dts)) {
            return false;
        }
        if (cut && !cutSegment()) {
            return false;
        }
    }
    heldDuration_ = packet->duration > 0 ? packet->duration
                                         : (mediaType_ == MediaType::video ? defaultFrameDuration_ : 1024);
    held_ = std::move(packet);
    return true;
}

bool SegmentingEngine::writeHeld(std::int64_t duration) {
    if (!held_) {
        return true;
    }
    held_->duration = std::max<std::int64_t>(1, duration);
    if (!segmentEarliest_) {
        segmentEarliest_ = held_->pts;
    }
    segmentDuration_ += held_->duration;
    libav().av_packet_rescale_ts(held_.get(), encoder_->time_base, stream_->time_base);
    held_->stream_index = stream_->index;
    const int result = libav().av_write_frame(muxer_, held_.get());
    held_.reset();
    if (result < 0) {
        fail(libavError(result, "Could not write a sample"));
        return false;
    }
    return true;
}

bool SegmentingEngine::cutSegment() {
    if (!segmentEarliest_) {
        return true;
    }
    int result = libav().av_write_frame(muxer_, nullptr);
    if (result >= 0 && !initDelivered_) {
        // With a delayed track header the first flush writes only the header; the fragment follows on the
        // next.
        libav().avio_flush(muxer_->pb);
        if (firstMoofOffset(output_) == output_.size()) {
            result = libav().av_write_frame(muxer_, nullptr);
        }
    }
    if (result < 0) {
        fail(libavError(result, "Could not write a segment"));
        return false;
    }
    libav().avio_flush(muxer_->pb);
    AssetSegmentReport report;
    report.segmentType = AssetSegmentType::separable;
    const auto timescale = static_cast<std::int32_t>(timescale_);
    report.trackReports.push_back(AssetSegmentTrackReport{mediaType_,
                                                          MediaTime::make(segmentDuration_, timescale),
                                                          MediaTime::make(*segmentEarliest_, timescale)});
    segmentDuration_ = 0;
    segmentEarliest_.reset();
    Bytes data = std::move(output_);
    output_.clear();
    if (!initDelivered_) {
        // The track header came with this first fragment: everything before its moof box is initialization.
        const std::size_t moof = firstMoofOffset(data);
        initSegment_.insert(initSegment_.end(), data.begin(),
                            data.begin() + static_cast<std::ptrdiff_t>(moof));
        data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(moof));
        initDelivered_ = true;
        deliver(std::move(initSegment_), AssetSegmentType::initialization, std::nullopt);
    }
    deliver(std::move(data), AssetSegmentType::separable, std::move(report));
    return true;
}

bool SegmentingEngine::flushEncoder() {
    if (mediaType_ == MediaType::audio && swr_ && !feedAudio(nullptr, 0, true)) {
        return false;
    }
    if (mediaType_ == MediaType::audio && !drainAudioFifo(true)) {
        return false;
    }
    return sendFrame(nullptr) && receivePackets();
}

namespace {

class SegmentingAssetWriter final : public AssetWriter {
public:
    ~SegmentingAssetWriter() override {
        // An input that outlives its writer refuses samples.
        for (const auto& input : inputs()) {
            input->attach(nullptr);
        }
        std::shared_ptr<SegmentingEngine> engine = engineSnapshot();
        if (engine) {
            engine->detachOwner();
            engine->cancel();
        }
    }

    AssetWriterStatus status() const override {
        std::lock_guard lock(mutex_);
        if (engine_) {
            return engine_->status();
        }
        return status_;
    }
    std::optional<Error> error() const override {
        std::lock_guard lock(mutex_);
        return engine_ ? engine_->error() : error_;
    }

    bool canAdd(const AssetWriterInput& input) const override {
        {
            std::lock_guard lock(mutex_);
            if (engine_ || status_ != AssetWriterStatus::unknown) {
                return false;
            }
        }
        if (!inputs().empty()) {
            return false; // one track per writer
        }
        if (const auto* video = std::get_if<VideoOutputSettings>(&input.outputSettings())) {
            return input.mediaType() == MediaType::video && video->width > 0 && video->height > 0 &&
                   video->width % 2 == 0 && video->height % 2 == 0 && video->averageBitRate > 0;
        }
        const auto& audio = std::get<AudioOutputSettings>(input.outputSettings());
        return input.mediaType() == MediaType::audio && audio.formatID == kAudioFormatMPEG4AAC &&
               audio.sampleRate >= 8000 && audio.sampleRate <= 96000 && audio.numberOfChannels >= 1 &&
               audio.encoderBitRate > 0;
    }

    void add(std::shared_ptr<AssetWriterInput> input) override {
        if (input && canAdd(*input)) {
            addInput(std::move(input));
        }
    }

    bool startWriting() override {
        Properties config = properties();
        {
            std::lock_guard lock(mutex_);
            if (engine_ || status_ != AssetWriterStatus::unknown) {
                return false;
            }
            if (config.inputs.size() != 1 || config.outputFileTypeProfile != FileTypeProfile::mpeg4AppleHLS) {
                status_ = AssetWriterStatus::failed;
                error_ =
                    configurationError(config.inputs.empty() ? "The writer has no input"
                                                             : "Only the segmenting profile is supported");
                return false;
            }
        }
        const std::shared_ptr<AssetWriterInput> input = config.inputs.front();
        config.inputs.clear(); // the engine needs only the settings
        auto engine = std::make_shared<SegmentingEngine>(*this, *input, config);
        const bool opened = engine->open();
        if (opened) {
            input->attach(engine);
            engine->startThread();
        }
        std::lock_guard lock(mutex_);
        engine_ = engine;
        return opened;
    }

    void startSession(MediaTime sourceTime) override {
        std::lock_guard lock(mutex_);
        sessionStart_ = sourceTime;
    }

    void finishWriting(std::function<void()> completion) override {
        if (auto engine = engineSnapshot()) {
            engine->finish(std::move(completion));
        } else if (completion) {
            completion();
        }
    }

    void cancelWriting() override {
        if (auto engine = engineSnapshot()) {
            engine->cancel();
            return;
        }
        std::lock_guard lock(mutex_);
        if (status_ == AssetWriterStatus::unknown) {
            status_ = AssetWriterStatus::cancelled;
        }
    }

private:
    std::shared_ptr<SegmentingEngine> engineSnapshot() const {
        std::lock_guard lock(mutex_);
        return engine_;
    }

    mutable std::mutex mutex_;
    std::shared_ptr<SegmentingEngine> engine_;
    AssetWriterStatus status_ = AssetWriterStatus::unknown;
    std::optional<Error> error_;
    std::optional<MediaTime> sessionStart_;
};

} // namespace

std::shared_ptr<AssetWriter> AssetWriter::create(AssetContentType) {
    // libav reports its settings and statistics per stream on stderr; keep only its errors. Libraries that
    // cannot be loaded fail the writer's start.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        if (const Libav* av = Libav::load()) {
            av->av_log_set_level(AV_LOG_ERROR);
        }
    });
    return std::make_shared<SegmentingAssetWriter>();
}

} // namespace qv
