/*
 * Encodes live audio buffers, from the microphone or the system sound, to AAC and passes the
 * resulting segments on for storage. `make` builds the recorder and queues the writer setup;
 * `startWriting`, then `startSession`, must follow before buffers are accepted. Each `append`
 * moves to the writer queue, where `handleAppend` filters, rebases and optionally reduces the
 * buffer to one channel before the encoder gets it. Finished segments come back through
 * `assetWriterDidOutputSegmentData` and leave on the segment queue. A timeout reports a take that
 * receives no audio.
 */
#include "core/recording/AudioFragmentRecorder.h"

#include "core/model/ProjectState.h"
#include "core/recording/AudioChannelPolicy.h"
#include "core/recording/RecorderWriter.h"
#include "platform/async/Hop.h"
#include "platform/async/Sleep.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/NotificationCenter.h"

#include "core/recording/SampleTiming.h"

#include <array>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

namespace qv {

namespace {

constexpr std::array<double, 9> kAacSampleRates = {8000,  11025, 12000, 16000, 22050,
                                                   24000, 32000, 44100, 48000};
constexpr double kFirstFrameReportSeconds = 0.075;

// Expects 1 or 2 channels, as any count but 1 gets the stereo layout. The bit rate is 64,000 per
// channel, so stereo asks for 128,000.
AudioOutputSettings makeAudioOutputSettings(double sampleRate, int encoderChannels) {
    AudioOutputSettings settings;
    settings.formatID = kAudioFormatMPEG4AAC;
    settings.sampleRate = sampleRate;
    settings.numberOfChannels = encoderChannels;
    settings.channelLayout.channelLayoutTag =
        encoderChannels == 1 ? kAudioChannelLayoutTagMono : kAudioChannelLayoutTagStereo;
    settings.encoderAudioQuality = AudioEncoderQuality::high;
    settings.encoderBitRate = encoderChannels * 64'000;
    settings.bitRateStrategy = AudioBitRateStrategy::variable;
    return settings;
}

Error audioError(std::int64_t code, std::string description) {
    return Error(std::string(AudioFragmentRecorder::kErrorDomain), code, std::move(description));
}

} // namespace

// Returns the nearest listed rate, never below 22,050. Thus 16,000 becomes 22,050, 44,100 stays,
// 30,000 becomes 32,000 (distance 2,000 against 6,000 for 24,000) and 96,000 becomes 48,000. A
// rate of 46,050 lies 1,950 from both 44,100 and 48,000 and takes 44,100.
double AudioFragmentRecorder::aacCompatibleSampleRate(double rate) {
    if (rate <= 22'050) {
        return 22'050;
    }
    double best = 22'050;
    double bestDistance = std::abs(rate - best);
    for (double candidate : kAacSampleRates) {
        if (candidate == rate) {
            return rate;
        }
        if (candidate < 22'050) {
            continue;
        }
        const double distance = std::abs(rate - candidate);
        if (distance < bestDistance) { // ascending order: a tie keeps the lower rate
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

std::shared_ptr<AudioFragmentRecorder> AudioFragmentRecorder::make(Parameters parameters,
                                                                   RecorderOptions options) {
    std::shared_ptr<AudioFragmentRecorder> recorder(
        new AudioFragmentRecorder(std::move(parameters), std::move(options)));
    // Setup cannot move into the constructor: `weak_from_this` yields an empty pointer until a
    // shared_ptr owns the object, and the posted block would then do nothing.
    recorder->setupAssetWriter();
    return recorder;
}

AudioFragmentRecorder::AudioFragmentRecorder(Parameters parameters, RecorderOptions options)
    : parameters_(std::move(parameters)), options_(std::move(options)),
      taskExecutor_(options_.taskExecutor ? *options_.taskExecutor : ThreadPool::shared()),
      clock_(options_.clock ? *options_.clock : Clock::current()),
      writerQueue_(
          recorderQueue(options_.writerQueue, "build.tarsel.Quorvia.AudioFragmentRecorder.WriterQueue")) {
    segmentQueue_ =
        recorderQueue(options_.segmentQueue, "build.tarsel.Quorvia.AudioFragmentRecorder.SegmentQueue");

    // A rate or channel count outside what a device can report is clamped rather than trusted or fatal.
    const AudioCaptureFormat format =
        AudioCaptureFormatPolicy::resolve(parameters_.sampleRate, parameters_.channels);
    if (format.sampleRate != parameters_.sampleRate || format.channels != parameters_.channels) {
        logger_.warning(
            fmt::format("[AudioFragmentRecorder] Invalid audio format (sampleRate: {}, channels: {}). "
                        "Using {}Hz, {} channels.",
                        parameters_.sampleRate, parameters_.channels,
                        static_cast<std::int64_t>(format.sampleRate), format.channels));
    }
    // The encoder rate is derived from the resolved rate, so an invalid one has already become
    // 44,100 here. The channel count stays as resolved; `setupAssetWriter` reduces it for the
    // encoder.
    sampleRate_ = aacCompatibleSampleRate(format.sampleRate);
    numberOfChannels_ = format.channels;
    // A source channel matters only when the take is mono. With two or more channels it is ignored
    // and buffers reach the encoder with all their channels.
    if (numberOfChannels_ == 1) {
        monoSourceChannel_ = parameters_.monoSourceChannel;
    }

    auto shared = RecorderShared::make(parameters_.projectService, parameters_.projectState,
                                       options_.sqliteService, options_.shared);
    SegmentHandOff::Configuration configuration;
    configuration.logTag = "[AudioFragmentRecorder]";
    configuration.prefix = isSystemSound() ? "system-" : "audio-";
    configuration.firstExtension = "m4a";
    configuration.typeWord = isSystemSound() ? "system" : "audio";
    configuration.mediaType = MediaType::audio;
    configuration.workerLabel = "AudioFragmentRecorder.segment";
    configuration.writeFailureTitle = "Failed to write audio files";
    configuration.minimumSegmentBytes = 100;
    handOff_ = SegmentHandOff::make(
        std::move(configuration), parameters_.outputDirectory, std::move(shared), parameters_.onError, clock_,
        taskExecutor_, options_.workerExecutor ? *options_.workerExecutor : ThreadPool::shared());

    // Compares with the resolved rate, not the parameter: a rate replaced by the fallback was
    // already logged above and does not cause a second warning.
    if (sampleRate_ != format.sampleRate) {
        logger_.warning(fmt::format(
            "[AudioFragmentRecorder] Device sample rate {}Hz is not supported by AAC encoder. "
            "Resampling to {}Hz. AVFoundation will handle resampling automatically.",
            static_cast<std::int64_t>(format.sampleRate), static_cast<std::int64_t>(sampleRate_)));
    }
}

AudioFragmentRecorder::~AudioFragmentRecorder() {
    // The timeout task holds only a weak reference, so the recorder can be destroyed while it
    // sleeps; cancelling ends that sleep early.
    disarmFrameTimeout();
}

void AudioFragmentRecorder::setupAssetWriter() {
    // Work posted to the queue captures a weak reference, so a pending block does not keep the
    // recorder alive and does nothing once it is gone.
    writerQueue_->post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // This state is reset on the queue that also runs the appends, so it needs no lock of its
        // own.
        self->isFinishingOrFinished_ = false;
        self->assetWriterFailureReported_ = false;
        self->invalidRunStartTime_.reset();
        self->invalidDataWarned_ = false;
        self->handOff_->clearTracker();

        // Three or more channels are encoded as two: a 6-channel device gives a stereo encoder at
        // 128 kbps.
        const int encoderChannels = self->numberOfChannels_ < 2 ? 1 : 2;
        if (self->numberOfChannels_ >= 3) {
            self->logger_.warning(fmt::format("[AudioFragmentRecorder] Multi-channel audio ({} channels) "
                                              "will be downmixed to stereo for AAC encoding",
                                              self->numberOfChannels_));
        }
        self->logger_.log(
            fmt::format("[AudioFragmentRecorder] Initializing AAC encoder: {}Hz, {} channels, VBR {}kbps",
                        static_cast<std::int64_t>(self->sampleRate_), encoderChannels, encoderChannels * 64));
        // The writer is given a weak reference to the recorder, which owns the writer; a strong
        // one could form a cycle that keeps both alive.
        auto writer = makeSegmentWriter(self->options_.writerFactory, self->weak_from_this());
        auto input = std::make_shared<AssetWriterInput>(
            MediaType::audio, OutputSettings(makeAudioOutputSettings(self->sampleRate_, encoderChannels)));
        // Buffers arrive at the pace of the device and cannot be held back, which is why
        // `handleAppend` checks readiness and drops a buffer instead of waiting.
        input->setExpectsMediaDataInRealTime(true);
        addInputOrLog(*writer, input, self->logger_, "[AudioFragmentRecorder]");
        self->assetWriter_ = std::move(writer);
        self->audioInput_ = std::move(input);
    });
}

Task<void> AudioFragmentRecorder::startWriting() {
    // Keeps the recorder alive while the coroutine is suspended.
    auto self = shared_from_this();
    // The writer is created and used on this queue. The hop places the start behind the setup
    // block that `make` posted earlier.
    co_await hop(*writerQueue_);
    startWriterOrThrow(assetWriter_.get(), kErrorDomain);
}

void AudioFragmentRecorder::startSession(MediaTime sourceTime) {
    writerQueue_->post([weak = weak_from_this(), sourceTime] {
        auto self = weak.lock();
        if (self &&
            openWriterSession(self->assetWriter_, sourceTime, self->isRunning_, kLogTag, self->logger_,
                              *self->handOff_,
                              audioError(5, "Audio writer was not ready when the recording session started."),
                              "Failed to start audio recording")) {
            // The wait for the first frame begins only after the session was opened successfully,
            // so a failed start does not also produce the missing-audio error.
            self->startFrameTimeout();
        }
    });
}

void AudioFragmentRecorder::startFrameTimeout() {
    // Arming happens on the writer queue, while disarming may also come from `stopRunning` or the
    // destructor, so the task handle needs its own mutex.
    std::lock_guard lock(timeoutMutex_);
    frameTimeoutTask_.cancel();
    std::weak_ptr<AudioFragmentRecorder> weak = weak_from_this();
    // The clock is captured by itself so that the sleeping task needs no strong reference to the
    // recorder.
    Clock* clock = &clock_;
    frameTimeoutTask_ = spawn(taskExecutor_, [weak, clock]() -> Task<void> {
        try {
            co_await sleepFor(*clock, secondsToDuration(kFrameTimeoutSeconds));
        } catch (const CancellationError&) {
            // Cancellation is the normal end, once audio arrives or the take stops, so nothing is
            // reported.
            co_return;
        }
        auto self = weak.lock();
        // Covers a task that woke just before it was cancelled: after `stopRunning` the flag is
        // false and no error is raised.
        if (!self || !self->isRunning_.load()) {
            co_return;
        }
        self->logger_.error("[AudioFragmentRecorder] No audio frames received within 5 seconds");
        if (self->parameters_.onError) {
            // The handler is copied out so that the strong reference can be released before the
            // wait; a slow handler then does not prolong the recorder's life.
            auto onError = self->parameters_.onError;
            self.reset();
            co_await onError(audioError(4, "No audio data received. Please check your microphone."),
                             std::nullopt);
        }
    });
}

void AudioFragmentRecorder::disarmFrameTimeout() {
    std::lock_guard lock(timeoutMutex_);
    frameTimeoutTask_.cancel();
    frameTimeoutTask_ = {};
}

void AudioFragmentRecorder::append(SampleBuffer sampleBuffer, MediaTime startTime, MediaTime pauseDuration,
                                   AssetType assetType, MediaTime drift) {
    // The three times are folded into one offset before posting: a start of 100 s, pauses of 5 s
    // and a drift of 0.02 s give 105.02 s.
    writerQueue_->post([weak = weak_from_this(), sampleBuffer = std::move(sampleBuffer),
                        offset = startTime + (pauseDuration + drift), assetType] {
        if (auto self = weak.lock()) {
            self->handleAppend(sampleBuffer, offset, assetType);
        }
    });
}

void AudioFragmentRecorder::postInvalidData(bool invalid) const {
    NotificationCenter::defaultCenter().post(std::string(kRecordingMicSendingInvalidData),
                                             {{"invalid", invalid}});
}

// The checks run in a fixed order: writer failure, running state, encoder readiness, buffer
// validity, timing. Only a buffer that passes them all touches the project timestamp, the
// first-frame log and the timeout.
void AudioFragmentRecorder::handleAppend(const SampleBuffer& buffer, MediaTime offset, AssetType assetType) {
    onWriterQueue_.check();
    if (!audioInput_ || !assetWriter_) {
        return;
    }
    if (assetWriter_->status() == AssetWriterStatus::failed) {
        if (auto error = assetWriter_->error()) {
            // A failed writer stays failed, so each later buffer would repeat the report; the flag
            // limits it to one per setup.
            if (assetWriterFailureReported_) {
                return;
            }
            assetWriterFailureReported_ = true;
            const auto& underlying = error->underlying();
            logger_.error(fmt::format(
                "[AudioFragmentRecorder] AVAssetWriter failed on Audio: {} code={} reason={} underlying={} "
                "desc={}",
                error->domain(), error->code(), error->failureReason().value_or("nil"),
                underlying ? underlying->domain() + " " + std::to_string(underlying->code()) : "none",
                error->description()));
            handOff_->reportError(*error, std::nullopt);
            return;
        }
    }
    // Also stops a failed writer that carries no error object, since the block above returns only
    // when there is one.
    if (!isRunning_.load() || assetWriter_->status() != AssetWriterStatus::writing) {
        return;
    }
    const Date current = now();
    auto throttleElapsed = [&](const std::optional<Date>& last) {
        // With no earlier log time the message goes out at once; afterwards at most one per
        // throttle interval, carrying the running total.
        return !last || current.timeIntervalSince(*last) >= kLogThrottleSeconds;
    };
    // Readiness is tested before validity, so a buffer refused here counts as a drop and neither
    // starts nor ends a run of invalid data.
    if (!audioInput_->isReadyForMoreMediaData()) {
        ++droppedFrameCount_;
        if (throttleElapsed(lastDropLogTime_)) {
            logger_.warning(
                fmt::format("[AudioFragmentRecorder] Encoder backpressure - dropped {} audio frames total",
                            droppedFrameCount_));
            lastDropLogTime_ = current;
        }
        return;
    }
    const bool isMicrophone = parameters_.recordingType == RecordingType::microphone;
    if (!buffer.isValid() || !buffer.dataIsReady()) {
        ++invalidBufferCount_;
        // Only the first invalid buffer of a run sets the start, so the time measured below is the
        // length of the whole run.
        if (!invalidRunStartTime_) {
            invalidRunStartTime_ = current;
        }
        if (throttleElapsed(lastInvalidBufferLogTime_)) {
            logger_.warning(
                fmt::format("[AudioFragmentRecorder] Invalid or not-ready sample buffers: {} total",
                            invalidBufferCount_));
            lastInvalidBufferLogTime_ = current;
        }
        // The user is warned once per run, and only for the microphone; the flag also records that
        // an all-clear is due later.
        if (isMicrophone && !invalidDataWarned_ &&
            current.timeIntervalSince(*invalidRunStartTime_) >= kInvalidDataWarnThreshold) {
            invalidDataWarned_ = true;
            logger_.error(fmt::format("[AudioFragmentRecorder] Microphone delivering sustained invalid data "
                                      "({} buffers) \u2014 warning user",
                                      invalidBufferCount_));
            postInvalidData(true);
        }
        return;
    }
    // A valid buffer ends the run. The all-clear is posted only if the warning was, so short
    // disturbances cause no notification.
    if (invalidRunStartTime_) {
        invalidRunStartTime_.reset();
        if (invalidDataWarned_) {
            invalidDataWarned_ = false;
            if (isMicrophone) {
                postInvalidData(false);
            }
        }
    }
    auto rebased = rebasedTiming(buffer, offset);
    if (!rebased) {
        logger_.warning(
            "[AudioFragmentRecorder] Failed to adjust buffer timestamp for audio (dropping frame)");
        return;
    }
    const MediaTime presentation = rebased->presentationTimeStamp();
    if (!presentation.isValid()) {
        logger_.warning("[AudioFragmentRecorder] Invalid presentation timestamp for audio (dropping frame)");
        return;
    }
    // Set only while absent, so the timestamp marks the first usable frame of this asset type and
    // later frames leave it alone.
    if (auto state = parameters_.projectState.lock(); state && !state->timestamp(assetType)) {
        state->setTimestamp(assetType);
    }
    if (!previousTime_) {
        const std::string message = fmt::format(
            "[AudioFragmentRecorder] first {} frame start offset {}s",
            assetType == AssetType::systemSound ? "system-audio" : "audio", presentation.seconds());
        logger_.log(message);
        // The absolute value catches frames on either side of zero: an offset of 0.1 s or -0.1 s
        // is also sent to the remote log, one of 0.05 s is logged locally only.
        if (std::abs(presentation.seconds()) > kFirstFrameReportSeconds) {
            QuorviaLogger::remoteLogCapture(message);
        }
    }
    previousTime_ = presentation;
    std::optional<SampleBuffer> mono;
    if (monoSourceChannel_) {
        mono = monoSampleBuffer(*rebased, *monoSourceChannel_);
    }
    // If the channel could not be extracted, the rebased buffer is passed on unchanged, so an
    // unexpected format does not cost the take its audio.
    audioInput_->append(mono ? *mono : *rebased);
    handOff_->markFrameAccepted();
    // The first accepted buffer ends the wait for audio; repeating this for later buffers changes
    // nothing.
    disarmFrameTimeout();
}

// Copies one channel out of interleaved stereo and keeps the timing. Returns nullopt for a channel
// other than 0 or 1 and for any layout the copy loop does not handle.
std::optional<SampleBuffer> AudioFragmentRecorder::monoSampleBuffer(const SampleBuffer& buffer, int channel) {
    if (channel != 0 && channel != 1) {
        return std::nullopt;
    }
    const auto& format = buffer.formatDescription();
    const AudioStreamBasicDescription* source = format ? format->audioStreamBasicDescription() : nullptr;
    // The loop below relies on exactly two interleaved 32-bit floats per frame, and the result
    // needs at least one sample and one timing entry.
    if (source == nullptr || !source->isLinearPCM() || source->channelsPerFrame != 2 ||
        source->bitsPerChannel != 32 || !source->isFloat() || !source->isInterleaved() ||
        buffer.sampleCount() < 1 || buffer.timingInfos().empty()) {
        return std::nullopt;
    }
    const auto samples = static_cast<std::size_t>(buffer.sampleCount());
    const auto list = buffer.audioBufferList();
    // The data must really hold every frame it claims: never read past its end.
    if (list.size() != 1 || list[0].size() < samples * 2 * sizeof(float)) {
        return std::nullopt;
    }
    // One float per frame remains: 1,024 stereo frames take 8,192 bytes and shrink to 4,096.
    std::vector<std::uint8_t> bytes(samples * sizeof(float));
    for (std::size_t i = 0; i < samples; ++i) {
        // For channel 1, frame 3 is float 7 of the source, at byte 28, and goes to byte 12.
        // `memcpy` avoids any assumption that the bytes are aligned for float access.
        std::memcpy(bytes.data() + i * sizeof(float),
                    list[0].data() + (2 * i + static_cast<std::size_t>(channel)) * sizeof(float),
                    sizeof(float));
    }
    // Sample rate and format flags carry over from the source; the sizes must shrink to one 4-byte
    // float per frame to match the copied data.
    AudioStreamBasicDescription mono = *source;
    mono.bytesPerPacket = 4;
    mono.bytesPerFrame = 4;
    mono.channelsPerFrame = 1;
    mono.bitsPerChannel = 32;
    auto monoFormat = FormatDescription::makeAudio(mono);
    if (!monoFormat) {
        return std::nullopt;
    }
    return SampleBuffer::createAudio(std::move(monoFormat), std::move(bytes), buffer.sampleCount(),
                                     buffer.timingInfos().front());
}

Task<void> AudioFragmentRecorder::finishAssetWriter(std::string cause) {
    return finishRecorderWriter(weak_from_this(), segmentQueue_, writerQueue_, std::move(cause));
}

void AudioFragmentRecorder::stopRunning() {
    // The flag is cleared before the timeout is cancelled, so a timeout already past its sleep
    // still sees it. Appends still waiting in the queue are discarded by the same flag.
    isRunning_.store(false);
    disarmFrameTimeout();
}

// Logs the totals of the take, then clears them together with the log times, so the next problem
// is counted from 1 and logged without delay. The fields have no lock, so this must not overlap
// with `handleAppend`.
void AudioFragmentRecorder::writerDrained() {
    if (droppedFrameCount_ > 0 || invalidBufferCount_ > 0) {
        logger_.warning(
            fmt::format("[AudioFragmentRecorder] Recording finished - backpressure drops: {}, invalid "
                        "buffers: {}",
                        droppedFrameCount_, invalidBufferCount_));
    }
    droppedFrameCount_ = 0;
    invalidBufferCount_ = 0;
    lastDropLogTime_.reset();
    lastInvalidBufferLogTime_.reset();
}

void AudioFragmentRecorder::assetWriterDidOutputSegmentData(AssetWriter&, Bytes segmentData,
                                                            AssetSegmentType type,
                                                            const std::optional<AssetSegmentReport>& report) {
    // The data is moved to the segment queue, so the writer's callback does not wait for the
    // segment to be processed.
    handOff_->postSegment(*segmentQueue_, weak_from_this(), std::move(segmentData), type, report);
}

} // namespace qv
