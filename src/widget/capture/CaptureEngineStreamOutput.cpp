/*
 * Takes samples from a platform capture stream, repairs their timing, fills gaps with copies, and
 * passes them to a delegate's sink. Sound goes straight to enqueue; other samples pass through
 * handleScreenSample, which decides what to send under screenLock_. enqueue numbers each buffer
 * and yields it to one of two streams, and a consume task per stream delivers it. The heartbeat
 * joins the same path: its ticks share the screen state and end in enqueue. No mutex here is taken
 * while another is held, so keep new calls outside the locked blocks. Consumers start only once a
 * shared_ptr owns the object.
 */
#include "widget/capture/CaptureEngineStreamOutput.h"

#include <variant>

#include "platform/async/Cancellation.h"
#include "platform/base/Json.h"
#include "platform/media/HostClock.h"
#include "widget/capture/CaptureEngine.h"

namespace qv {

namespace {

// A frame is a sync sample only when it says so: NotSync present and false.
bool isSyncSample(const SampleBuffer& sample) {
    const auto value = sample.sampleAttachment(kSampleAttachmentKeyNotSync);
    return value && std::holds_alternative<bool>(*value) && !std::get<bool>(*value);
}

// Stands for "never" in the wall-time fields and matches their default value. Test for it before
// subtracting, because a difference from the epoch would look like a very long wait.
constexpr Clock::HostTime kNever{};

} // namespace

std::shared_ptr<CaptureEngineStreamOutput>
CaptureEngineStreamOutput::create(std::weak_ptr<CaptureEngineDelegate> delegate,
                                  std::weak_ptr<CaptureEngine> captureEngine, Executor& processingQueue,
                                  Executor& deliveryQueue, std::size_t videoBufferCapacity,
                                  Executor& taskExecutor, Clock& clock) {
    // The constructor is private, so std::make_shared could not reach it. The consumers start
    // after construction because weak_from_this() yields an empty pointer until a shared_ptr owns
    // the object, and consume would then return at once.
    std::shared_ptr<CaptureEngineStreamOutput> output(
        new CaptureEngineStreamOutput(std::move(delegate), std::move(captureEngine), processingQueue,
                                      deliveryQueue, videoBufferCapacity, clock));
    output->startConsumers(taskExecutor);
    return output;
}

CaptureEngineStreamOutput::CaptureEngineStreamOutput(std::weak_ptr<CaptureEngineDelegate> delegate,
                                                     std::weak_ptr<CaptureEngine> captureEngine,
                                                     Executor& processingQueue, Executor& deliveryQueue,
                                                     std::size_t videoBufferCapacity, Clock& clock)
    : delegate_(std::move(delegate)), captureEngine_(std::move(captureEngine)),
      processingQueue_(processingQueue), deliveryQueue_(deliveryQueue), clock_(clock),
      videoBufferCapacity_(videoBufferCapacity),
      keyframeInterval_(HostClock::time(Clock::HostTime(kKeyframeInterval))) {
    // Both times start at creation rather than at the epoch. Otherwise the first key frame made
    // from an idle sample would see more than 10 s since the last summary on any host up that
    // long, and would log at once.
    const Clock::HostTime now = uptime();
    lastIdleKeyframeSummaryTime_ = now;
    lastRealFrameTime_ = now;
    videoFrameContinuation_.emplace(StreamBuffering::newest(videoBufferCapacity_));
    // Sound is bounded by its length (audioBacklog_), not by the stream's count of buffers.
    audioFrameContinuation_.emplace(StreamBuffering::unbounded());
}

CaptureEngineStreamOutput::~CaptureEngineStreamOutput() {
    // Declared before the second lock, so it is destroyed after that lock is released and the
    // timer goes away with neither mutex held. After a teardown the optionals below are empty and
    // their steps are skipped.
    std::unique_ptr<RepeatingTimer> timer;
    {
        std::lock_guard lock(heartbeatLock_);
        timer = std::move(heartbeatTimer_);
    }
    std::lock_guard lock(frameContinuationLock_);
    if (videoFrameContinuation_) {
        videoFrameContinuation_->finish();
    }
    if (audioFrameContinuation_) {
        audioFrameContinuation_->finish();
    }
    if (videoConsumerTask_) {
        videoConsumerTask_->cancel();
    }
    if (audioConsumerTask_) {
        audioConsumerTask_->cancel();
    }
}

Clock::HostTime CaptureEngineStreamOutput::uptime() const {
    return clock_.hostNow();
}

void CaptureEngineStreamOutput::startConsumers(Executor& taskExecutor) {
    std::lock_guard lock(frameContinuationLock_);
    videoConsumerTask_ = spawn(taskExecutor, consume(weak_from_this(), *videoFrameContinuation_, "video"));
    audioConsumerTask_ = spawn(taskExecutor, consume(weak_from_this(), *audioFrameContinuation_, "audio"));
}

// Static, and holding only weak pointers, so a consumer waiting for its next element keeps neither
// the output nor the engine alive. The clock is a plain pointer, used even after the output is
// gone, which is why the clock must outlive this task too.
Task<void> CaptureEngineStreamOutput::consume(std::weak_ptr<CaptureEngineStreamOutput> weakSelf,
                                              AsyncStream<CaptureSample> stream, const char* kind) {
    std::weak_ptr<CaptureEngine> weakEngine;
    std::weak_ptr<CaptureEngineDelegate> weakDelegate;
    Clock* clock = nullptr;
    if (const auto self = weakSelf.lock()) {
        weakEngine = self->captureEngine_;
        weakDelegate = self->delegate_;
        clock = &self->clock_;
    } else {
        co_return;
    }
    std::uint64_t lastSequence = 0;
    std::uint64_t pendingDrops = 0;
    std::optional<Clock::HostTime> lastDropReport; // none: never, as long ago as it gets
    while (true) {
        std::optional<CaptureSample> element;
        try {
            element = co_await stream.next();
        } catch (const CancellationError&) {
            co_return;
        }
        if (!element) {
            co_return;
        }
        // Zero means no element has been received yet, so counting starts from the first one that
        // arrives. After sequence 4, an element numbered 7 adds 7 - 4 - 1 = 2 drops.
        if (lastSequence != 0 && element->sequence > lastSequence + 1) {
            pendingDrops += element->sequence - lastSequence - 1;
        }
        const Clock::HostTime now = clock->hostNow();
        // Drops found within a second of the last report stay pending and join the next one. With
        // a report at 10.0 s, 2 drops seen at 10.4 s and 3 more at 11.1 s, the second report says
        // 5. The check runs only when an element arrives.
        if (pendingDrops > 0 && (!lastDropReport || now - *lastDropReport >= std::chrono::seconds(1))) {
            QuorviaLogger::remoteLogCapture("[CaptureEngine] Dropped " + std::to_string(pendingDrops) + " " +
                                            kind + " buffer(s) under back-pressure");
            lastDropReport = now;
            pendingDrops = 0;
        }
        // Pairs with admit in enqueue: sound leaves the backlog once it is taken off the stream,
        // before the sink runs and even when the task is cancelled. Skipping this on some path
        // would leave the backlog counting sound that no longer waits.
        if (element->type == StreamOutputType::audio) {
            if (const auto self = weakSelf.lock()) {
                self->audioBacklog_.release(element->buffer.sampleBuffer);
            }
        }
        if (isCancelled()) {
            co_return;
        }
        {
            // The strong references live only in this block, so they are dropped before the next
            // co_await. If either object is gone the element is discarded, but its number still
            // counts as received.
            const auto engine = weakEngine.lock();
            const auto delegate = weakDelegate.lock();
            if (engine && delegate) {
                if (CaptureEngineSampleSink* sink = delegate->sampleSink()) {
                    sink->handleScreenSample(element->buffer.sampleBuffer, element->type, *engine);
                }
            }
        }
        lastSequence = element->sequence;
    }
}

void CaptureEngineStreamOutput::enqueue(const SampleBuffer& sample, StreamOutputType type) {
    // Numbering and yielding happen under one lock, so the numbers enter each stream in rising
    // order, which the gap count in consume relies on.
    std::lock_guard lock(frameContinuationLock_);
    if (type == StreamOutputType::audio) {
        // The number is taken before admission is decided, so refused sound uses one up. If 5 is
        // admitted, 6 and 7 refused and 8 admitted, the consumer sees 5 then 8 and counts 2 drops.
        // Moving this into the branch below would hide them.
        ++audioYieldedCount_;
        // A full backlog refuses the newest sound; the gap in the numbers reports it.
        if (audioFrameContinuation_ && audioBacklog_.admit(sample)) {
            audioFrameContinuation_->yield(
                CaptureSample{{sample}, StreamOutputType::audio, audioYieldedCount_});
        }
    } else {
        ++videoYieldedCount_;
        if (videoFrameContinuation_) {
            videoFrameContinuation_->yield(CaptureSample{{sample}, type, videoYieldedCount_});
        }
    }
}

void CaptureEngineStreamOutput::stream(CaptureStream&, const SampleBuffer& sample, StreamOutputType type) {
    if (!sample.isValid()) {
        return;
    }
    if (type == StreamOutputType::audio) {
        enqueue(sample, StreamOutputType::audio);
        return;
    }
    handleScreenSample(sample, type);
}

void CaptureEngineStreamOutput::streamDidStopWithError(CaptureStream&, const std::optional<Error>& error) {
    // The engine is called with no lock held and receives a strong reference to this output.
    // Nothing is torn down here, and with the engine gone the stop has no effect.
    if (const auto engine = captureEngine_.lock()) {
        engine->streamDidStop(error, shared_from_this());
    }
}

// Takes the duration before the presentation time, while the pool's function of the same name
// takes them the other way round. If the pool returns nothing, the source comes back with its own
// times, so callers still have a frame to send.
SampleBuffer CaptureEngineStreamOutput::makeRetimedBuffer(const SampleBuffer& source, MediaTime duration,
                                                          MediaTime presentationTime,
                                                          MediaTime decodeTime) const {
    if (auto copy =
            SampleBufferPool::shared().makeRetimedBuffer(source, presentationTime, duration, decodeTime)) {
        return *copy;
    }
    logger_.warning("[CaptureEngine] Failed to get format description from sample buffer");
    return source;
}

// The two attachments are set as opposites: a key frame gets NotSync = false, which is what
// isSyncSample looks for. The argument stays unchanged and the marked buffer is returned; an
// invalid one comes back unmarked.
SampleBuffer CaptureEngineStreamOutput::markKeyframe(const SampleBuffer& buffer, bool isKeyframe) const {
    if (!buffer.isValid()) {
        logger_.error("[CaptureEngine] Attempted to mark invalid buffer as keyframe");
        return buffer;
    }
    return buffer.withAttachment(kSampleAttachmentKeyIsDependedOnByOthers, isKeyframe)
        .withAttachment(kSampleAttachmentKeyNotSync, !isKeyframe);
}

// Call with screenLock_ held. A zero timestamp means no key frame yet, so one is due at once. With
// the last at 10.0 s and a 2 s interval, 11.9 s is not due and 12.0 s is. The caller must record
// the new key frame itself.
bool CaptureEngineStreamOutput::keyframeDue(const MediaTime& time) const {
    return lastKeyframeTimestamp_ == MediaTime::zero() ||
           MediaTime::compare(time - lastKeyframeTimestamp_, keyframeInterval_) >= 0;
}

void CaptureEngineStreamOutput::handleScreenSample(const SampleBuffer& sample, StreamOutputType type) {
    const MediaTime pts = sample.presentationTimeStamp();
    const auto engine = captureEngine_.lock();
    if (engine) {
        engine->frameComposited(pts);
        engine->markFirstFrameDelivered();
    }
    // Read before screenLock_ is taken, so the two mutexes are not nested. A change made during
    // this call takes effect from the next sample.
    const bool suspended = syntheticEmissionSuspended();

    std::optional<SampleBuffer> toSend;
    bool startBeat = false;
    {
        std::lock_guard lock(screenLock_);
        SampleBuffer frame = sample;
        MediaTime time = pts;
        MediaTime decodeTime = sample.decodeTimeStamp();
        // Equal times count as late too. With 10.000 s last sent and a sample at 9.990 s, the
        // frame moves to 10.000 + 1/30, about 10.033 s. Zero means nothing was sent yet. A real
        // frame can land here after the heartbeat has moved the last sent time ahead.
        if (lastSentFrameTimestamp_ != MediaTime::zero() &&
            MediaTime::compare(pts, lastSentFrameTimestamp_) <= 0) {
            logger_.warning("[CaptureEngine] Received frame with timestamp earlier than last sent frame: " +
                            json::swiftDoubleText(pts.seconds()) + " vs " +
                            json::swiftDoubleText(lastSentFrameTimestamp_.seconds()));
            time = lastSentFrameTimestamp_ + MediaTime::make(1, 30);
            decodeTime = sample.decodeTimeStamp().isValid() ? time : MediaTime::invalid();
            frame = makeRetimedBuffer(sample, sample.duration(), time, decodeTime);
        }
        // Updated before the status is examined, so an idle or blank sample also counts as the
        // platform delivering and holds off the heartbeat for 500 ms. It also raises the floor for
        // later timestamps, even if nothing is sent.
        lastSentFrameTimestamp_ = time;
        lastRealFrameTime_ = uptime();
        const bool due = keyframeDue(time);

        if (type != StreamOutputType::screen) {
            return;
        }
        const std::optional<FrameStatus> status = frameStatus(sample);
        bool idle = false;
        if (status == FrameStatus::complete) {
            currentFrameStatus_ = FrameStatus::complete;
            if (!engine) {
                return;
            }
            // Buffers are immutable and share their pixels: storing the frame is the platform's copy.
            lastCompleteSampleBuffer_ = frame;
            previousFrame_ = frame;
            // Complete frames go out without being marked here, whatever keyframeDue says. Only
            // one that already declares itself a sync sample restarts the key frame interval.
            if (isSyncSample(frame)) {
                lastKeyframeTimestamp_ = time;
                lastKeyframeWallTime_ = uptime();
            }
            toSend = frame;
            startBeat = true;
        } else if (status == FrameStatus::idle) {
            currentFrameStatus_ = FrameStatus::idle;
            idle = true;
        } else if (status) {
            // Logs on a change of status only, so a screen that stays blank gives one warning
            // instead of one per sample.
            if (*status != currentFrameStatus_) {
                switch (*status) {
                case FrameStatus::blank:
                    logger_.warning("[CaptureEngine] Screen became blank");
                    break;
                case FrameStatus::suspended:
                    logger_.error("[CaptureEngine] Screen became suspended");
                    break;
                case FrameStatus::started:
                    logger_.error("[CaptureEngine] Screen started");
                    break;
                case FrameStatus::stopped:
                    logger_.error("[CaptureEngine] Screen stopped");
                    break;
                default:
                    logger_.warning("[CaptureEngine] Unknown frame status: " +
                                    std::to_string(static_cast<std::int64_t>(*status)));
                    break;
                }
                currentFrameStatus_ = *status;
            }
        }

        // A complete frame has already filled toSend, so suspension blocks only made-up frames. An
        // idle sample becomes a copy of the last complete frame, marked as a key frame only when
        // due. The second branch serves the other statuses and samples without one, because
        // previousFrame_ and lastCompleteSampleBuffer_ are stored together.
        if (!toSend && !suspended) {
            if (idle && lastCompleteSampleBuffer_) {
                SampleBuffer fill = markKeyframe(
                    makeRetimedBuffer(*lastCompleteSampleBuffer_, sample.duration(), time, decodeTime), due);
                if (due) {
                    const Clock::HostTime now = uptime();
                    lastKeyframeTimestamp_ = time;
                    lastKeyframeWallTime_ = now;
                    ++idleKeyframeCount_;
                    if (now - lastIdleKeyframeSummaryTime_ >= std::chrono::seconds(10)) {
                        logger_.debug("[CaptureEngine] Created " + std::to_string(idleKeyframeCount_) +
                                      " keyframes from idle frames in last 10s");
                        idleKeyframeCount_ = 0;
                        lastIdleKeyframeSummaryTime_ = now;
                    }
                }
                toSend = fill;
            } else if (due && engine && previousFrame_) {
                // Re-send the previous frame as a key frame, with its own times.
                const SampleBuffer previous = *previousFrame_;
                SampleBuffer resent = markKeyframe(makeRetimedBuffer(previous, previous.duration(),
                                                                     previous.presentationTimeStamp(),
                                                                     previous.decodeTimeStamp()),
                                                   true);
                previousFrame_ = resent;
                lastKeyframeTimestamp_ = resent.presentationTimeStamp();
                lastKeyframeWallTime_ = uptime();
                toSend = resent;
            }
        }
    }
    // Screen samples and ticks run one at a time on the delivery queue, so sending outside the lock keeps
    // their order.
    if (toSend) {
        enqueue(*toSend, type);
    }
    if (startBeat && !heartbeatRunning()) {
        startHeartbeat();
    }
}

void CaptureEngineStreamOutput::startHeartbeat() {
    stopHeartbeat();
    const std::weak_ptr<CaptureEngineStreamOutput> weakSelf = weak_from_this();
    Executor& delivery = deliveryQueue_;
    // The timer belongs to this object, so capturing a shared_ptr here would form a cycle and keep
    // both alive. Firing on the processing queue only posts the tick to the delivery queue, where
    // it runs in turn with screen samples.
    auto fire = [weakSelf, &delivery] {
        if (weakSelf.expired()) {
            return;
        }
        delivery.post([weakSelf] {
            if (const auto self = weakSelf.lock()) {
                self->heartbeatTick();
            }
        });
    };
    {
        std::lock_guard lock(heartbeatLock_);
        // Checked under the same lock that stores the timer. Either this sees the flag teardown
        // has set, or the timer is stored first and teardown's stopHeartbeat removes it.
        if (tornDown_) {
            return;
        }
        heartbeatTimer_ =
            std::make_unique<RepeatingTimer>(processingQueue_, kFixedFrameInterval, fire, clock_);
    }
    processingQueue_.post(fire); // the timer's first firing is immediate
    logger_.debug("[CaptureEngine] Started fixed heartbeat timer at " +
                  json::swiftDoubleText(1.0 / std::chrono::duration<double>(kFixedFrameInterval).count()) +
                  " fps");
}

// The timer is moved out under the lock and destroyed after it is released. With no timer this
// only logs. A tick already posted to the delivery queue can still run afterwards, so
// heartbeatTick has to cope with cleared state.
void CaptureEngineStreamOutput::stopHeartbeat() {
    std::unique_ptr<RepeatingTimer> timer;
    {
        std::lock_guard lock(heartbeatLock_);
        timer = std::move(heartbeatTimer_);
    }
    timer.reset();
    logger_.debug("[CaptureEngine] Stop heartbeat timer");
}

bool CaptureEngineStreamOutput::heartbeatRunning() const {
    std::lock_guard lock(heartbeatLock_);
    return heartbeatTimer_ != nullptr;
}

void CaptureEngineStreamOutput::heartbeatTick() {
    if (syntheticEmissionSuspended()) {
        return;
    }
    std::optional<MediaTime> soundTime;
    std::optional<Clock::HostTime> soundArrival;
    {
        // The time and its arrival are copied together, so they belong to the same sound sample,
        // and the lock is released before screenLock_ is taken.
        std::lock_guard lock(systemAudioTimingLock_);
        soundTime = lastSystemAudioTimestamp_;
        soundArrival = lastSystemAudioReceivedTime_;
    }
    const auto engine = captureEngine_.lock();
    std::optional<SampleBuffer> toSend;
    {
        std::lock_guard lock(screenLock_);
        const Clock::HostTime now = uptime();
        if (now - lastRealFrameTime_ < kIdleThreshold) {
            return; // the platform is delivering
        }
        if (lastSentFrameTimestamp_ == MediaTime::zero() || !engine) {
            return;
        }
        const std::optional<SampleBuffer> source =
            lastCompleteSampleBuffer_ ? lastCompleteSampleBuffer_ : previousFrame_;
        // Teardown clears both stored frames, so a tick that was already queued ends here.
        if (!source || !source->isValid() || !source->imageBuffer()) {
            return;
        }
        // Keep-alive limit: the same frame again only after 1.5 s, or once a key frame is 2 s old.
        if (lastKeyframeWallTime_ != kNever && lastSyntheticSourceBuffer_ &&
            source->isSameBuffer(*lastSyntheticSourceBuffer_) && lastSyntheticEmitWallTime_ != kNever &&
            now - lastSyntheticEmitWallTime_ < kSyntheticKeepaliveInterval &&
            now - lastKeyframeWallTime_ < kKeyframeInterval) {
            // Example with an unchanged source last emitted at 10.0 s: if the last key frame was
            // also at 10.0 s, ticks stay silent until 11.5 s; if it was at 9.2 s, a copy goes out
            // at 11.2 s, when the key frame turns 2 s old. A newly stored complete frame is not
            // held back.
            return;
        }

        MediaTime timestamp;
        // Either branch gives a time later than the last one sent. With 20.000 s last sent, sound
        // at 20.350 s that arrived 0.2 s ago gives 20.350. Without usable sound, a host time of
        // 20.100 s is taken as it is, while 19.900 s gives way to the 1 ms step, 20.001.
        if (soundArrival && soundTime && uptime() - *soundArrival <= kAudioStalenessThreshold &&
            soundTime->isValid() && MediaTime::compare(*soundTime, lastSentFrameTimestamp_) > 0) {
            timestamp = *soundTime;
            if (!wasUsingAudioTiming_) {
                logger_.log("[CaptureEngine] Idle frame timing: audio-synced");
                wasUsingAudioTiming_ = true;
            }
        } else {
            const MediaTime hostNow = HostClock::time(clock_.hostNow());
            const MediaTime stepped = lastSentFrameTimestamp_ + MediaTime::make(1, 1000);
            timestamp = MediaTime::compare(hostNow, stepped) >= 0 ? hostNow : stepped;
            if (wasUsingAudioTiming_) {
                logger_.log("[CaptureEngine] Idle frame timing: time-based increment");
                wasUsingAudioTiming_ = false;
            }
        }
        const bool due = keyframeDue(timestamp);
        SampleBuffer copy =
            markKeyframe(makeRetimedBuffer(*source, MediaTime::make(1, 15), timestamp, timestamp), due);
        if (due) {
            lastKeyframeTimestamp_ = timestamp;
            lastKeyframeWallTime_ = now;
        }
        lastSentFrameTimestamp_ = timestamp;
        // Keeps the source, not the re-timed copy, because the keep-alive test compares it with
        // the next tick's source. lastRealFrameTime_ is left alone, so the heartbeat's own frames
        // do not pass for platform delivery.
        lastSyntheticSourceBuffer_ = source;
        lastSyntheticEmitWallTime_ = now;
        toSend = copy;
    }
    enqueue(*toSend, StreamOutputType::screen);
}

void CaptureEngineStreamOutput::teardown() {
    {
        std::lock_guard lock(heartbeatLock_);
        // Set before the timer is stopped; in the other order, a late sample could start a new
        // timer between the two steps.
        tornDown_ = true;
    }
    stopHeartbeat();
    {
        // Resetting the streams under the lock makes any later enqueue a no-op apart from its
        // count. Cancelling makes consume return before it hands a waiting element to the sink. A
        // second teardown finds the optionals empty and skips these steps.
        std::lock_guard lock(frameContinuationLock_);
        if (videoFrameContinuation_) {
            videoFrameContinuation_->finish();
            videoFrameContinuation_.reset();
        }
        if (audioFrameContinuation_) {
            audioFrameContinuation_->finish();
            audioFrameContinuation_.reset();
        }
        if (videoConsumerTask_) {
            videoConsumerTask_->cancel();
            videoConsumerTask_.reset();
        }
        if (audioConsumerTask_) {
            audioConsumerTask_->cancel();
            audioConsumerTask_.reset();
        }
    }
    std::lock_guard lock(screenLock_);
    previousFrame_.reset();
    lastCompleteSampleBuffer_.reset();
    lastKeyframeTimestamp_ = MediaTime::zero();
    lastKeyframeWallTime_ = kNever;
    lastSyntheticSourceBuffer_.reset();
    lastSyntheticEmitWallTime_ = kNever;
}

bool CaptureEngineStreamOutput::syntheticEmissionSuspended() const {
    std::lock_guard lock(syntheticSuspendLock_);
    return syntheticEmissionSuspended_;
}

void CaptureEngineStreamOutput::setSyntheticEmissionSuspended(bool suspended) {
    std::lock_guard lock(syntheticSuspendLock_);
    syntheticEmissionSuspended_ = suspended;
}

// The arrival uptime is kept beside the media time because the heartbeat judges staleness by when
// the sound arrived, not by its timestamp. Both are written under one lock so a tick cannot pair a
// new time with an old arrival.
void CaptureEngineStreamOutput::setLastSystemAudioTime(MediaTime presentationTime) {
    const Clock::HostTime now = uptime();
    std::lock_guard lock(systemAudioTimingLock_);
    lastSystemAudioTimestamp_ = presentationTime;
    lastSystemAudioReceivedTime_ = now;
}

// Going back to complete means the next blank, suspended or similar status counts as a change and
// is logged again.
void CaptureEngineStreamOutput::resetFrameStatusAndIdleKeyframeCount() {
    std::lock_guard lock(screenLock_);
    currentFrameStatus_ = FrameStatus::complete;
    idleKeyframeCount_ = 0;
}

// Counts key frames made from idle samples since the last summary or reset, not over the whole
// capture.
std::int64_t CaptureEngineStreamOutput::idleKeyframeCount() const {
    std::lock_guard lock(screenLock_);
    return idleKeyframeCount_;
}

} // namespace qv
