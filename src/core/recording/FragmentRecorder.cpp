/*
 * Turns captured video frames into re-timed samples for an asset writer and passes the segments
 * that writer produces to a SegmentHandOff. Set-up, start, session opening and appends all run on
 * the writer queue, so they take effect in the order they were called and share their state
 * without locks. A frame goes through a chain of checks there, has the take's start and pauses
 * subtracted, and then reaches the video input. Finished segments come back through the delegate
 * callback and move on to a second queue. Work is posted with a weak pointer, so whatever is still
 * queued when the recorder goes away does nothing.
 */
#include "core/recording/FragmentRecorder.h"

#include "core/model/ProjectState.h"
#include "core/recording/HardwareEncoder.h"
#include "core/recording/RecorderWriter.h"
#include "core/recording/SampleBufferPool.h"
#include "platform/async/Hop.h"
#include "platform/async/Spawn.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Json.h"

#include <cmath>
#include <fmt/format.h>

namespace qv {

namespace {

constexpr double kStalePreAnchorSeconds = -0.2;
constexpr double kFirstFrameReportSeconds = 0.075;
// The limit itself counts as oversized: 4.9 s passes, 5.0 s is reported.
constexpr double kOversizedFirstSegmentSeconds = 5.0;

// Puts the errors raised here in the recorder's own domain; a failed writer's error is passed on
// with the domain it already has.
Error recorderError(std::int64_t code, std::string description) {
    return Error(std::string(FragmentRecorder::kErrorDomain), code, std::move(description));
}

} // namespace

// Construction takes two steps because setupAssetWriter() uses weak_from_this(), which is empty
// until a shared_ptr owns the object. Called from the constructor, the queued set-up would find no
// recorder and leave the writer unset.
std::shared_ptr<FragmentRecorder> FragmentRecorder::make(Parameters parameters, RecorderOptions options) {
    std::shared_ptr<FragmentRecorder> recorder(
        new FragmentRecorder(std::move(parameters), std::move(options)));
    recorder->setupAssetWriter();
    return recorder;
}

// writerQueue_ must be set in the initializer list: the default initializer of onWriterQueue_
// dereferences it before the constructor body runs. An injected task executor or clock is held by
// reference and must outlive the recorder.
FragmentRecorder::FragmentRecorder(Parameters parameters, RecorderOptions options)
    : parameters_(std::move(parameters)), options_(std::move(options)),
      taskExecutor_(options_.taskExecutor ? *options_.taskExecutor : ThreadPool::shared()),
      clock_(options_.clock ? *options_.clock : Clock::current()),
      writerQueue_(recorderQueue(options_.writerQueue, "build.tarsel.Quorvia.FragmentRecorder.WriterQueue")) {
    segmentQueue_ =
        recorderQueue(options_.segmentQueue, "build.tarsel.Quorvia.FragmentRecorder.SegmentQueue");

    auto shared = RecorderShared::make(parameters_.projectService, parameters_.projectState,
                                       options_.sqliteService, options_.shared);
    SegmentHandOff::Configuration configuration;
    configuration.logTag = "[FragmentRecorder]";
    configuration.prefix = word() + "-";
    configuration.firstExtension = "mp4";
    configuration.typeWord = word();
    configuration.mediaType = MediaType::video;
    configuration.workerLabel = "FragmentRecorder.segment";
    configuration.writeFailureTitle = "We had an issue generating your video files";
    // An oversized first segment is reported, and still written: dropping it would lose the take's start.
    configuration.firstSegmentCheck = [logger = logger_, capital = capitalWord()](
                                          double seconds, const SegmentHandOff& handOff) {
        // The callback holds copies of the logger and the word rather than the recorder, so it
        // does not depend on the recorder's lifetime.
        if (seconds < kOversizedFirstSegmentSeconds) {
            return;
        }
        // The duration in its decimal form, as every other duration in the log: 5 seconds is "5.0s".
        logger.error(fmt::format(
            "[FragmentRecorder] CRITICAL: {} first segment is oversized at {}s (expected ~4.0s) - "
            "encoder may be stalled or frame delivery is inconsistent",
            capital, json::swiftDoubleText(seconds)));
        handOff.reportError(
            recorderError(
                5, fmt::format("Recording quality issue detected: {} is delivering frames inconsistently. "
                               "First segment duration: {:.1f}s (expected ~4.0s). This may indicate "
                               "hardware encoder overload or low frame rate.",
                               capital, seconds)),
            capital + " had an issue generating frames");
    };
    // Created here rather than in the queued set-up, so flowSnapshot() has an object to ask as
    // soon as make() returns.
    handOff_ = SegmentHandOff::make(
        std::move(configuration), parameters_.outputDirectory, std::move(shared), parameters_.onError, clock_,
        taskExecutor_, options_.workerExecutor ? *options_.workerExecutor : ThreadPool::shared());
}

FragmentRecorder::~FragmentRecorder() = default;

// Runs as the first job this recorder posts, so the jobs of later calls find the writer and its
// input in place.
void FragmentRecorder::setupAssetWriter() {
    writerQueue_->post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        self->isFinishingOrFinished_ = false;
        self->assetWriterFailureReported_ = false;
        self->handOff_->clearTracker();

        const auto& p = self->parameters_;
        auto writer = makeSegmentWriter(self->options_.writerFactory, self->weak_from_this());
        auto input = std::make_shared<AssetWriterInput>(
            MediaType::video, OutputSettings(makeVideoOutputSettings(p.resolution, p.type, p.renderSize,
                                                                     p.fps, p.supportsP3, p.isRetina)));
        input->setExpectsMediaDataInRealTime(true);
        addInputOrLog(*writer, input, self->logger_, "[FragmentRecorder]");
        self->assetWriter_ = std::move(writer);
        self->videoInput_ = std::move(input);
        // The flag follows the writer's real status, so a writer that has not been started leaves
        // it false and handleAppend() drops frames until it is set. openWriterSession() is given
        // the same flag.
        self->setRunning(self->assetWriter_->status() == AssetWriterStatus::writing);
    });
}

Task<void> FragmentRecorder::startWriting() {
    // Keeps the recorder alive across the suspension below; the code after it still uses members
    // through this.
    auto self = shared_from_this();
    // Queues behind the set-up, which is what creates assetWriter_.
    co_await hop(*writerQueue_);
    startWriterOrThrow(assetWriter_.get(), kErrorDomain, [this] {
        // An injected policy replaces the default check entirely; the two are never both run.
        if (options_.requireHardwareEncoder) {
            options_.requireHardwareEncoder("FragmentRecorder.startWriting");
        } else {
            HardwareEncoder::requireHardwareEncoder("FragmentRecorder.startWriting");
        }
    });
}

void FragmentRecorder::startSession(MediaTime sourceTime) {
    writerQueue_->post([weak = weak_from_this(), sourceTime] {
        if (auto self = weak.lock()) {
            openWriterSession(
                self->assetWriter_, sourceTime, self->isRunning_, kLogTag, self->logger_, *self->handOff_,
                recorderError(7, "Video writer was not ready when the recording session started."),
                "Failed to start video recording");
        }
    });
}

// Returns before the frame is looked at, so the caller is not told when a frame is dropped.
void FragmentRecorder::append(SampleBuffer sampleBuffer, MediaTime startTime, MediaTime pauseDuration,
                              AssetType assetType) {
    writerQueue_->post([weak = weak_from_this(), sampleBuffer = std::move(sampleBuffer), startTime,
                        pauseDuration, assetType] {
        if (auto self = weak.lock()) {
            self->handleAppend(sampleBuffer, startTime, pauseDuration, assetType);
        }
    });
}

// Each check returns early and drops the frame. previousTime_ and lastInputPresentationTime_
// advance only once a frame is handed to the input, so a dropped frame does not affect how the
// next one is judged.
void FragmentRecorder::handleAppend(const SampleBuffer& incoming, MediaTime startTime,
                                    MediaTime pauseDuration, AssetType assetType) {
    onWriterQueue_.check();
    if (!videoInput_ || !assetWriter_) {
        return;
    }
    // Checked before the running flag, so a failure is reported even when the recorder is no
    // longer running. It is reported once per writer set-up, since later frames find the flag set.
    // A failed status without an error object falls through to the checks below, which drop the
    // frame.
    if (assetWriter_->status() == AssetWriterStatus::failed) {
        if (auto error = assetWriter_->error()) {
            if (!assetWriterFailureReported_) {
                assetWriterFailureReported_ = true;
                const auto& underlying = error->underlying();
                logger_.error(fmt::format(
                    "[FragmentRecorder] AVAssetWriter failed on {}: {} code={} reason={} underlying={} "
                    "desc={}",
                    capitalWord(), error->domain(), error->code(), error->failureReason().value_or("nil"),
                    underlying ? underlying->domain() + " " + std::to_string(underlying->code()) : "none",
                    error->description()));
                handOff_->reportError(*error, std::nullopt);
            }
            return;
        }
    }
    if (!isRunning_.load()) {
        return;
    }
    if (assetWriter_->status() != AssetWriterStatus::writing) {
        return;
    }
    if (!videoInput_->isReadyForMoreMediaData()) {
        return; // never held back waiting for the encoder
    }
    if (!incoming.isValid() || !incoming.dataIsReady()) {
        return;
    }
    // Compares capture times before any shift, so a repeated frame is recognised even if the pause
    // duration changed between the two deliveries.
    const MediaTime inputTime = incoming.presentationTimeStamp();
    if (lastInputPresentationTime_ && inputTime == *lastInputPresentationTime_) {
        return; // the same frame delivered twice
    }
    SampleBuffer frame = incoming;
    // A transform that returns nothing leaves the original frame in use.
    if (parameters_.videoFrameTransform) {
        if (auto transformed = parameters_.videoFrameTransform(frame)) {
            frame = std::move(*transformed);
        }
    }
    // Maps capture time to take time. With a start of 100 s and 5 s of pauses, a frame captured at
    // 112 s lands at 7 s.
    const MediaTime offset = startTime + pauseDuration;
    if (frame.timingInfos().empty()) {
        return;
    }
    const SampleTimingInfo timing = frame.timingInfos().front();
    const MediaTime newPresentation = timing.presentationTimeStamp - offset;
    // Decode time moves by the same offset, which keeps its distance to the presentation time; a
    // frame without one stays without one.
    const MediaTime newDecode =
        timing.decodeTimeStamp.isValid() ? timing.decodeTimeStamp - offset : MediaTime::invalid();
    // Slightly early frames are let through: one at -0.1 s goes on, one at -0.3 s is dropped. Only
    // the first such drop is logged, and the set-up does not reset that flag.
    if (newPresentation.seconds() < kStalePreAnchorSeconds) {
        if (!preAnchorDropReported_) {
            preAnchorDropReported_ = true;
            const std::string message =
                fmt::format("[FragmentRecorder] dropping stale pre-anchor {} frames (first offset {}s)",
                            word(), newPresentation.seconds());
            logger_.warning(message);
            QuorviaLogger::remoteLogCapture(message);
        }
        return;
    }
    auto retimed =
        SampleBufferPool::shared().makeRetimedBuffer(frame, newPresentation, timing.duration, newDecode);
    if (!retimed) {
        return;
    }
    // Equal times pass; only a step backwards is dropped.
    const MediaTime presentation = retimed->presentationTimeStamp();
    if (!presentation.isValid() || (previousTime_ && *previousTime_ > presentation)) {
        return; // time must not run backwards
    }
    // Set by the first frame that survives every drop above, and left alone once the state has a
    // timestamp for this asset type.
    if (auto state = parameters_.projectState.lock(); state && !state->timestamp(assetType)) {
        state->setTimestamp(assetType);
    }
    bool justResumed = false;
    const auto recording =
        parameters_.getRecordingState ? parameters_.getRecordingState() : RecordingStateSnapshot{};
    // A pause is noticed through a frame handled while it lasts; such frames are not dropped here.
    // The next frame handled after the pause then sees justResumed as true. Without a
    // getRecordingState callback the take counts as never paused.
    if (recording.isPaused) {
        wasPaused_ = true;
    } else {
        justResumed = wasPaused_;
    }
    // A key frame decodes without earlier frames, so the picture at the start and after a pause
    // does not lean on what came before. Clearing wasPaused_ limits this to one frame per resume.
    if (!isCamera() && (!previousTime_ || justResumed)) {
        retimed = retimed->withAttachment(kSampleBufferAttachmentKeyForceKeyFrame, true);
        if (justResumed) {
            wasPaused_ = false;
        }
    }
    // An empty previousTime_ marks the first accepted frame, so this must run before the
    // assignment below. Early and late starts count alike: 0.1 s and -0.1 s are also captured
    // remotely, 0.05 s is only logged.
    if (!previousTime_) {
        const std::string message =
            fmt::format("[FragmentRecorder] first {} frame start offset {}s", word(), presentation.seconds());
        logger_.log(message);
        if (std::abs(presentation.seconds()) > kFirstFrameReportSeconds) {
            QuorviaLogger::remoteLogCapture(message);
        }
    }
    previousTime_ = presentation;
    videoInput_->append(*retimed);
    handOff_->markFrameAccepted();
    lastInputPresentationTime_ = inputTime;
    // Elapsed time comes from the capture time and still includes pauses: a frame at 112 s with a
    // clock start of 100 s gives 12, whatever the pause duration.
    if (parameters_.updateTimer) {
        if (auto clock = parameters_.masterClock.lock()) {
            parameters_.updateTimer(inputTime.seconds() - clock->startTime().seconds());
        }
    }
}

// Passes the queues as shared pointers next to a weak recorder, so the finishing task can still
// use them if the recorder goes away. The template calls back into the recorder's private hooks,
// such as the two below.
Task<void> FragmentRecorder::finishAssetWriter(std::string cause) {
    return finishRecorderWriter(weak_from_this(), segmentQueue_, writerQueue_, std::move(cause));
}

// Appends that run after this are dropped by the running check. previousTime_ is kept; only the
// duplicate marker is cleared.
void FragmentRecorder::stopRunning() {
    setRunning(false);
    lastInputPresentationTime_.reset();
}

// Empty because the video recorder has nothing of its own to do at this point; the shared
// finishing template still needs the hook.
void FragmentRecorder::writerDrained() {}

// Can arrive on the writer's own thread, so it uses only handOff_ and segmentQueue_, which are set
// in the constructor and not replaced afterwards, and leaves the writer-queue state alone.
void FragmentRecorder::assetWriterDidOutputSegmentData(AssetWriter&, Bytes segmentData, AssetSegmentType type,
                                                       const std::optional<AssetSegmentReport>& report) {
    handOff_->postSegment(*segmentQueue_, weak_from_this(), std::move(segmentData), type, report);
}

} // namespace qv
