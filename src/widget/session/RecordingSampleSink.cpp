#include "widget/session/RecordingSampleSink.h"

#include "core/recording/AudioFragmentRecorder.h"
#include "core/recording/FragmentRecorder.h"
#include "platform/async/Clock.h"
#include "platform/base/UserDefaults.h"
#include "platform/media/HostClock.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qv {

namespace {

using WallTime = std::chrono::system_clock::time_point;

double hostSeconds() {
    return HostClock::now().seconds();
}

WallTime wallNow() {
    return Clock::current().wallNow();
}

double secondsBetween(WallTime from, WallTime to) {
    return std::chrono::duration<double>(to - from).count();
}

// Host seconds are large numbers: a difference that is exactly 0.4 s on the clock may come out a hair short
// in floating point. Well below the clock's nanosecond step.
constexpr double kSecondsTolerance = 1e-9;

bool usable(const std::optional<MediaTime>& time) {
    return time && time->isNumeric();
}

bool usableNonZero(const std::optional<MediaTime>& time) {
    return usable(time) && *time != MediaTime::zero();
}

// Whether sound starting at `start` continues the line that ended at `lineEnd`: less than the writer's own
// jitter apart.
bool continuesLine(const std::optional<MediaTime>& lineEnd, MediaTime start) {
    return usable(lineEnd) && start.isNumeric() &&
           std::abs((start - *lineEnd).seconds()) <= RecordingSampleSink::kSoundLineJitterSeconds;
}

// The part of the sound in `buffer` captured from `from` until `to` (none: from its start, to its end), cut
// at whole frames: the buffer itself when all of it lies inside, none when nothing does. Sound that cannot be
// cut (not linear PCM) is kept whole when any of it lies inside.
std::optional<SampleBuffer> soundWithin(const SampleBuffer& buffer, const std::optional<MediaTime>& from,
                                        const std::optional<MediaTime>& to) {
    const MediaTime start = buffer.presentationTimeStamp();
    const MediaTime end = start + buffer.duration();
    if (!start.isNumeric() || !end.isNumeric()) {
        return buffer;
    }
    const bool cutsStart = usable(from) && *from > start;
    const bool cutsEnd = usable(to) && *to < end;
    if (!cutsStart && !cutsEnd) {
        return buffer;
    }
    if ((cutsStart && *from >= end) || (cutsEnd && *to <= start)) {
        return std::nullopt;
    }
    const auto& format = buffer.formatDescription();
    const AudioStreamBasicDescription* description = format ? format->audioStreamBasicDescription() : nullptr;
    const std::int64_t frames = buffer.sampleCount();
    if (description == nullptr || !description->isLinearPCM() || description->bytesPerFrame == 0 ||
        description->sampleRate < 1 || frames < 1 || buffer.timingInfos().empty()) {
        return buffer;
    }
    const double rate = description->sampleRate;
    const auto frameAt = [&](MediaTime time) {
        return std::clamp<std::int64_t>(std::llround((time - start).seconds() * rate), 0, frames);
    };
    const std::int64_t first = cutsStart ? frameAt(*from) : 0;
    const std::int64_t last = cutsEnd ? frameAt(*to) : frames;
    if (last <= first) {
        return std::nullopt;
    }
    const std::size_t bytesPerFrame = description->bytesPerFrame;
    std::vector<std::uint8_t> bytes;
    for (const auto& channels : buffer.audioBufferList()) {
        if (channels.size() < static_cast<std::size_t>(frames) * bytesPerFrame) {
            return buffer;
        }
        bytes.insert(bytes.end(), channels.begin() + static_cast<std::ptrdiff_t>(first * bytesPerFrame),
                     channels.begin() + static_cast<std::ptrdiff_t>(last * bytesPerFrame));
    }
    SampleTimingInfo timing = buffer.timingInfos().front();
    timing.presentationTimeStamp =
        start + MediaTime::make(first, static_cast<std::int32_t>(std::lround(rate)));
    auto cut = SampleBuffer::createAudio(format, std::move(bytes), last - first, timing);
    return cut ? cut : std::optional<SampleBuffer>(buffer);
}

} // namespace

void RecorderAppender::appendVideo(FragmentRecorder& recorder, const SampleBuffer& buffer,
                                   MediaTime startTime, MediaTime pauseDuration, AssetType assetType) {
    recorder.append(buffer, startTime, pauseDuration, assetType);
}

void RecorderAppender::appendAudio(AudioFragmentRecorder& recorder, const SampleBuffer& buffer,
                                   MediaTime startTime, MediaTime pauseDuration, AssetType assetType,
                                   MediaTime drift) {
    recorder.append(buffer, startTime, pauseDuration, assetType, drift);
}

RecordingSampleSink::RecordingSampleSink(std::shared_ptr<RecorderAppender> appender, UserDefaults* defaults)
    : appender_(appender ? std::move(appender) : std::make_shared<RecorderAppender>()),
      defaults_(defaults ? *defaults : UserDefaults::standard()) {}

void RecordingSampleSink::setCallbacks(RecordingSampleSinkCallbacks callbacks) {
    std::lock_guard lock(mutex_);
    state_.callbacks = std::move(callbacks);
}

void RecordingSampleSink::publishSnapshot(RecordingSampleSnapshot snapshot) {
    std::lock_guard lock(mutex_);
    if (snapshot.isPaused != state_.snapshot.isPaused ||
        snapshot.pauseDuration != state_.snapshot.pauseDuration) {
        // A pause cuts a span out of every stream's time line: a drift window or a video reference from
        // before it would shift the sound after it by the pause's length.
        forgetTimingReferences(state_);
        state_.micResumed = state_.snapshot.isPaused && !snapshot.isPaused;
        if (!state_.snapshot.isPaused && snapshot.isPaused) {
            state_.pauseBegan = snapshot.pausedAt ? *snapshot.pausedAt : HostClock::now();
            state_.pauseBefore = snapshot.pauseDuration;
            state_.pauseEnded.reset();
        } else if (state_.snapshot.isPaused && !snapshot.isPaused && state_.pauseBegan) {
            state_.pauseEnded = *state_.pauseBegan + (snapshot.pauseDuration - state_.pauseBefore);
        }
    }
    state_.snapshot = std::move(snapshot);
}

std::optional<MediaTime> RecordingSampleSink::pauseAt(const State& state,
                                                      const RecordingSampleSnapshot& snapshot,
                                                      MediaTime captured) {
    if (state.pauseBegan && captured.isNumeric() && captured < *state.pauseBegan) {
        return state.pauseBefore; // captured before the latest pause, arriving after it began
    }
    if (snapshot.isPaused || (state.pauseEnded && captured.isNumeric() && captured < *state.pauseEnded)) {
        return std::nullopt; // captured while paused
    }
    return snapshot.pauseDuration;
}

void RecordingSampleSink::forgetTimingReferences(State& state) {
    state.lastCameraTimestamp.reset();
    state.lastScreenTimestamp.reset();
    state.systemAudioAnchorTime.reset();
    state.screenVideoAnchorTime.reset();
    state.systemDrift = MediaTime::zero();
}

void RecordingSampleSink::resetForNewTake() {
    auto stream = DebugSim::SlowStartStream::none;
    double seconds = 0;
#if QV_DEBUG_SIMULATIONS
    // Only the development build can hold a stream back; elsewhere the settings are never read.
    stream = DebugSim::slowStartStream(defaults_);
    seconds = DebugSim::slowStartSeconds(defaults_);
#endif
    const WallTime now = wallNow();
    std::lock_guard lock(mutex_);
    forgetTimingReferences(state_);
    state_.lastMicTimestamp.reset();
    state_.lastSystemTimestamp.reset();
    state_.micDrift = MediaTime::zero();
    state_.micLineEnd.reset();
    state_.micRecordedEnd.reset();
    state_.micResumed = false;
    state_.takeEnd.reset();
    state_.firstPictureTime.reset();
    state_.lastPictureEnd.reset();
    state_.picturesClosed = false;
    state_.caughtUpWaiter = nullptr;
    state_.micAwaitingPicture.clear();
    state_.systemAwaitingPicture.clear();
    state_.systemLineEnd.reset();
    state_.systemLineDrift = MediaTime::zero();
    state_.pauseBegan.reset();
    state_.pauseEnded.reset();
    state_.pauseBefore = MediaTime::zero();
    state_.lastSystemDriftUpdateTime.reset();
    state_.audioChecks = 0;
    state_.audioMeteringSampleCount = 0;
    state_.hasDetectedAudio = false;
    state_.failedToDetectAudio = false;
    state_.simStallStream = stream;
    state_.simStallStartAt =
        stream != DebugSim::SlowStartStream::none ? std::optional<WallTime>(now) : std::nullopt;
    state_.simStallSeconds = seconds;
}

void RecordingSampleSink::clearFirstFrameSignals() {
    std::lock_guard lock(mutex_);
    state_.firstCameraFrameSignaled = false;
    state_.firstMicFrameSignaled = false;
    state_.firstScreenFrameSignaled = false;
    state_.firstSystemFrameSignaled = false;
}

DeliveryRun RecordingSampleSink::deliveryRun(RecordingStartupSource source) const {
    std::lock_guard lock(mutex_);
    switch (source) {
    case RecordingStartupSource::camera:
        return state_.cameraRun;
    case RecordingStartupSource::mic:
        return state_.micRun;
    default:
        return {};
    }
}

bool RecordingSampleSink::failedToDetectAudio() const {
    std::lock_guard lock(mutex_);
    return state_.failedToDetectAudio;
}

void RecordingSampleSink::endTakeAt(MediaTime end) {
    std::lock_guard lock(mutex_);
    state_.takeEnd = end;
}

std::optional<MediaTime> RecordingSampleSink::soundEnd(const State& state,
                                                       const RecordingSampleSnapshot& snapshot) {
    if (!state.takeEnd) {
        return std::nullopt;
    }
    // The screen's track ends with its last picture, and the sound with it.
    return snapshot.screenRecorder && state.lastPictureEnd ? state.lastPictureEnd : state.takeEnd;
}

bool RecordingSampleSink::microphoneCaughtUp(MediaTime end) const {
    std::lock_guard lock(mutex_);
    return caughtUp(state_, end);
}

bool RecordingSampleSink::caughtUp(const State& state, MediaTime end) {
    const MediaTime until = soundEnd(state, state.snapshot).value_or(end);
    if (!state.snapshot.isRecording || !state.snapshot.micRecorder ||
        (usable(state.micLineEnd) && *state.micLineEnd >= until)) {
        return true;
    }
    // A microphone whose run has ended delivers nothing more.
    const DeliveryRun& run = state.micRun;
    return !run.lastFrame || hostSeconds() - *run.lastFrame > kRunGapSeconds + kSecondsTolerance;
}

void RecordingSampleSink::whenMicrophoneCaughtUp(MediaTime end, std::function<void()> wake) {
    std::function<void()> now;
    {
        std::lock_guard lock(mutex_);
        state_.caughtUpWaiter = std::move(wake);
        state_.caughtUpEnd = end;
        now = takeCaughtUpWaiter(state_);
    }
    if (now) {
        now();
    }
}

std::function<void()> RecordingSampleSink::takeCaughtUpWaiter(State& state) {
    if (!state.caughtUpWaiter || !caughtUp(state, state.caughtUpEnd)) {
        return {};
    }
    return std::exchange(state.caughtUpWaiter, nullptr);
}

void RecordingSampleSink::closePictures() {
    std::lock_guard lock(mutex_);
    state_.picturesClosed = true;
}

bool RecordingSampleSink::stalled(const State& state, DebugSim::SlowStartStream stream) const {
    if (state.simStallStream != stream || stream == DebugSim::SlowStartStream::none ||
        !state.simStallStartAt) {
        return false;
    }
    return secondsBetween(*state.simStallStartAt, wallNow()) < state.simStallSeconds;
}

std::function<void()> RecordingSampleSink::advanceRun(State& state, Source source, double seconds) {
    const double t = hostSeconds();
    DeliveryRun& run = source == Source::camera ? state.cameraRun : state.micRun;
    bool isShort = false;
    if (!run.lastFrame || t - *run.lastFrame > kRunGapSeconds + kSecondsTolerance || !run.runStart) {
        run.runStart = t;
        run.frameCount = 1;
        isShort = true;
        run.lastFrame = t + seconds;
    } else {
        run.frameCount += 1;
        isShort = run.frameCount < kSteadyRunFrames;
        // A buffer of sound carries the run for as long as it lasts: a source that hands over its sound in
        // blocks delivers the next block about a block later, and a block of half a second is half a second
        // of steady sound.
        run.lastFrame = std::max(t, *run.lastFrame) + seconds;
    }
    const auto stream =
        source == Source::camera ? DebugSim::SlowStartStream::camera : DebugSim::SlowStartStream::audio;
    const bool raise = state.simStallStream == stream ||
                       (!isShort && *run.lastFrame - *run.runStart >= kSteadyRunSeconds - kSecondsTolerance);
    if (!raise) {
        return {};
    }
    bool& signaled = source == Source::camera ? state.firstCameraFrameSignaled : state.firstMicFrameSignaled;
    if (signaled) {
        return {};
    }
    signaled = true;
    return source == Source::camera ? state.callbacks.firstCameraFrame : state.callbacks.firstMicFrame;
}

void RecordingSampleSink::appendVideo(const std::shared_ptr<FragmentRecorder>& recorder,
                                      const SampleBuffer& buffer, const RecordingSampleSnapshot& snapshot,
                                      AssetType type) {
    appender_->appendVideo(*recorder, buffer, snapshot.startTime, snapshot.pauseDuration, type);
}

void RecordingSampleSink::appendAudio(const std::shared_ptr<AudioFragmentRecorder>& recorder,
                                      const SampleBuffer& buffer, const RecordingSampleSnapshot& snapshot,
                                      AssetType type, MediaTime drift) {
    appender_->appendAudio(*recorder, buffer, snapshot.startTime, snapshot.pauseDuration, type, drift);
}

void RecordingSampleSink::handleCameraSample(const SampleBuffer& sampleBuffer) {
    std::function<void()> signal;
    RecordingSampleSnapshot snapshot;
    std::optional<MediaTime> takeEnd;
    {
        std::lock_guard lock(mutex_);
        if (stalled(state_, DebugSim::SlowStartStream::camera)) {
            return;
        }
        // Every frame counts towards the run, also while no take records, so the barrier sees a steady
        // camera.
        signal = advanceRun(state_, Source::camera);
        snapshot = state_.snapshot;
        takeEnd = state_.takeEnd;
    }
    if (signal) {
        signal();
    }
    const MediaTime presentationTime = sampleBuffer.presentationTimeStamp();
    if (snapshot.isPaused || !snapshot.isRecording || !snapshot.cameraRecorder ||
        (usable(takeEnd) && presentationTime >= *takeEnd)) {
        return;
    }
    appendVideo(snapshot.cameraRecorder, sampleBuffer, snapshot, AssetType::camera);
    std::lock_guard lock(mutex_);
    state_.lastCameraTimestamp = presentationTime;
}

void RecordingSampleSink::handleMicSample(const SampleBuffer& sampleBuffer,
                                          const std::shared_ptr<const CaptureConnection>& connection) {
    RecordingSampleSnapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        if (stalled(state_, DebugSim::SlowStartStream::audio)) {
            return;
        }
        snapshot = state_.snapshot;
    }
    if (snapshot.micRecorder) {
        std::function<void()> signal;
        {
            std::lock_guard lock(mutex_);
            signal = advanceRun(state_, Source::mic, sampleBuffer.duration().seconds());
        }
        if (signal) {
            signal();
        }
        if (snapshot.isRecording) {
            recordMicSample(sampleBuffer, snapshot);
        }
        if (snapshot.isPaused) {
            return;
        }
    } else if (snapshot.isPaused) {
        return;
    }
    if (!connection || connection->audioChannels().empty()) {
        return;
    }
    probeChannels(connection);
    bool meter = false;
    std::function<void(SampleBuffer)> metering;
    {
        std::lock_guard lock(mutex_);
        state_.audioMeteringSampleCount += 1;
        if (state_.audioMeteringSampleCount % kMeteringEvery == 0) {
            meter = true;
            metering = state_.callbacks.processMicMetering;
        }
    }
    if (meter && metering) {
        metering(sampleBuffer);
    }
}

void RecordingSampleSink::recordMicSample(const SampleBuffer& buffer,
                                          const RecordingSampleSnapshot& snapshot) {
    // The buffers to record now, in order, each with the pause it joins the take with (none: captured while
    // paused).
    std::vector<std::pair<SampleBuffer, std::optional<MediaTime>>> sound;
    std::optional<MediaTime> takeEnd;
    MediaTime origin;
    {
        std::lock_guard lock(mutex_);
        auto& waiting = state_.micAwaitingPicture;
        waiting.emplace_back(buffer, pauseAt(state_, snapshot, buffer.presentationTimeStamp()));
        // The screen's track starts with its first picture and ends with its last, whenever they were
        // captured and however late they arrive: the sound waits until the pictures have reached its end, to
        // start and end with them. Once the take has ended, it is cut at its last picture.
        const bool followsPictures = snapshot.screenRecorder != nullptr;
        if (followsPictures && !state_.firstPictureTime) {
            return;
        }
        takeEnd = soundEnd(state_, snapshot);
        origin = state_.firstPictureTime.value_or(snapshot.startTime);
        auto ready = waiting.begin();
        while (ready != waiting.end() &&
               (!followsPictures || takeEnd || !ready->second || !usable(state_.lastPictureEnd) ||
                ready->first.presentationTimeStamp() + ready->first.duration() <= *state_.lastPictureEnd)) {
            ++ready;
        }
        sound.assign(std::make_move_iterator(waiting.begin()), std::make_move_iterator(ready));
        waiting.erase(waiting.begin(), ready);
    }
    for (const auto& [each, pause] : sound) {
        // Only the sound captured while the take ran is the take's: a block handed over just after the start,
        // or just after the stop, also holds sound from before it or after it.
        const std::optional<SampleBuffer> kept = pause ? soundWithin(each, origin, takeEnd) : std::nullopt;
        if (!kept) {
            // Captured while paused or outside the take: not recorded, but the microphone's line goes on.
            std::lock_guard lock(mutex_);
            state_.micLineEnd = each.presentationTimeStamp() + each.duration();
            continue;
        }
        // Sound from before a pause that arrives while paused also belongs to the take; only live sound is
        // examined for whether the microphone hears anything.
        RecordingSampleSnapshot timing = snapshot;
        timing.startTime = origin;
        timing.pauseDuration = *pause;
        if (!snapshot.isPaused) {
            std::int64_t checks = 0;
            bool detected = false;
            {
                std::lock_guard lock(mutex_);
                checks = state_.audioChecks;
                detected = state_.hasDetectedAudio;
            }
            if (!detected) {
                if (checks >= kMaxAudioChecks) {
                    // Give up detecting; the buffer itself still belongs to the take (a take the user
                    // continues must not get a hole here).
                    std::lock_guard lock(mutex_);
                    state_.hasDetectedAudio = true;
                    state_.failedToDetectAudio = true;
                } else {
                    const bool audible = audioStartDetector_.hasAudibleSignal(*kept);
                    std::lock_guard lock(mutex_);
                    state_.audioChecks += 1;
                    if (audible) {
                        state_.hasDetectedAudio = true;
                    }
                }
            }
        }
        MediaTime drift;
        {
            std::lock_guard lock(mutex_);
            drift = micDriftFor(state_, *kept, timing);
        }
        appendAudio(snapshot.micRecorder, *kept, timing, AssetType::audio, drift);
    }
    // Woken once the sound up to the take's end is with the recorder, so it finishes behind that sound.
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        wake = takeCaughtUpWaiter(state_);
    }
    if (wake) {
        wake();
    }
}

MediaTime RecordingSampleSink::micDriftFor(State& state, const SampleBuffer& buffer,
                                           const RecordingSampleSnapshot& snapshot) {
    const MediaTime presentationTime = buffer.presentationTimeStamp();
    const MediaTime end = presentationTime + buffer.duration();
    // A buffer that starts where the one before ended (less than the writer's own jitter apart) continues an
    // unbroken line of sound, whose buffers keep one drift: a drift that changed along the line would cut
    // holes into it and lay buffers over each other, and a source that delivers in blocks lags the video by
    // anything up to a block from one buffer to the next.
    const bool unbroken = continuesLine(state.micLineEnd, presentationTime);
    // Sound from before the latest pause, arriving late, is not yet where the line resumes.
    const bool beforePause = state.pauseBegan && presentationTime < *state.pauseBegan;
    if (unbroken && state.micResumed && state.micRecordedEnd && !beforePause) {
        // The line went on through the pause: it goes on where the sound recorded before the pause ended, so
        // a pause that fell inside a block leaves neither a hole nor an overlap.
        state.micDrift =
            presentationTime - (snapshot.startTime + snapshot.pauseDuration) - *state.micRecordedEnd;
    } else if (!unbroken) {
        updateMicDrift(state, presentationTime);
    }
    state.lastMicTimestamp = presentationTime;
    state.micResumed = state.micResumed && beforePause;
    if (end.isNumeric()) {
        state.micLineEnd = end;
        state.micRecordedEnd = end - (snapshot.startTime + (snapshot.pauseDuration + state.micDrift));
    }
    return state.micDrift;
}

void RecordingSampleSink::updateMicDrift(State& state, MediaTime presentationTime) {
    if (!presentationTime.isNumeric()) {
        return;
    }
    // The microphone's buffers are stamped when their sound was captured, on the clock the pictures are
    // stamped on, so a new line starts where its sound was heard. How far it lies behind the latest picture
    // is only how late it was handed over: a block of seconds, or a buffer a busy machine held back, and a
    // line that kept that lag as its drift stayed that late for the whole take.
    state.micDrift = MediaTime::zero();
}

void RecordingSampleSink::updateSystemDrift(State& state) {
    if (!usable(state.lastSystemTimestamp) || !usableNonZero(state.lastScreenTimestamp)) {
        return;
    }
    const MediaTime s = *state.lastSystemTimestamp;
    const MediaTime v = *state.lastScreenTimestamp;
    if (state.systemAudioAnchorTime && state.screenVideoAnchorTime &&
        std::abs((s - *state.systemAudioAnchorTime).seconds()) <= kSystemDriftWindowSeconds) {
        state.systemDrift = (s - *state.systemAudioAnchorTime) - (v - *state.screenVideoAnchorTime);
        return;
    }
    state.systemAudioAnchorTime = s;
    state.screenVideoAnchorTime = v;
    state.systemDrift = MediaTime::zero();
}

void RecordingSampleSink::handleScreenSample(const SampleBuffer& sampleBuffer, StreamOutputType kind,
                                             SystemAudioTimeObserver* captureEngine) {
    const bool isSystem = kind == StreamOutputType::audio;
    std::function<void()> signal;
    RecordingSampleSnapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        if (stalled(state_,
                    isSystem ? DebugSim::SlowStartStream::system : DebugSim::SlowStartStream::screen)) {
            return;
        }
        snapshot = state_.snapshot;
        // No steadiness rule here: the first buffer raises the signal, paused or not.
        if (isSystem && snapshot.systemAudioRecorder && !state_.firstSystemFrameSignaled) {
            state_.firstSystemFrameSignaled = true;
            signal = state_.callbacks.firstSystemAudioFrame;
        } else if (!isSystem && snapshot.screenRecorder && !state_.firstScreenFrameSignaled) {
            state_.firstScreenFrameSignaled = true;
            signal = state_.callbacks.firstScreenFrame;
        }
    }
    if (signal) {
        signal();
    }
    if (isSystem) {
        recordSystemSample(sampleBuffer, captureEngine);
        return;
    }
    const MediaTime presentationTime = sampleBuffer.presentationTimeStamp();
    {
        // Published in between? The newer snapshot decides about this buffer.
        std::lock_guard lock(mutex_);
        snapshot = state_.snapshot;
        if (!snapshot.isRecording || !snapshot.screenRecorder || snapshot.isPaused || state_.picturesClosed ||
            (usable(state_.takeEnd) && presentationTime >= *state_.takeEnd)) {
            return;
        }
        state_.lastScreenTimestamp = presentationTime;
        if (!state_.firstPictureTime) {
            state_.firstPictureTime = presentationTime;
        }
        const MediaTime frameEnd = presentationTime + sampleBuffer.duration();
        state_.lastPictureEnd = frameEnd.isNumeric() ? frameEnd : presentationTime;
    }
    appendVideo(snapshot.screenRecorder, sampleBuffer, snapshot, AssetType::screen);
}

void RecordingSampleSink::recordSystemSample(const SampleBuffer& buffer,
                                             SystemAudioTimeObserver* captureEngine) {
    struct Recorded {
        SampleBuffer sound;
        MediaTime captured;
        RecordingSampleSnapshot timing;
        MediaTime drift;
    };
    std::vector<Recorded> recorded;
    std::shared_ptr<AudioFragmentRecorder> recorder;
    {
        // The times are kept under the same hold as the snapshot is read, so a pause published meanwhile
        // cannot be followed by a time from before it.
        std::lock_guard lock(mutex_);
        const RecordingSampleSnapshot& snapshot = state_.snapshot;
        if (!snapshot.isRecording || !snapshot.systemAudioRecorder) {
            return;
        }
        recorder = snapshot.systemAudioRecorder;
        auto& waiting = state_.systemAwaitingPicture;
        waiting.push_back(buffer);
        // As the microphone's, the system sound starts with the screen's first picture, and it is timed
        // from it: the screen's track starts there. Timed from the clock's start and kept from whenever
        // it was captured, the sound that had been captured before the take went live (its latency, and
        // the moment the take took to publish that it records) played before the first picture.
        const bool followsPictures = snapshot.screenRecorder != nullptr;
        if (followsPictures && !state_.firstPictureTime) {
            return;
        }
        const MediaTime origin = followsPictures ? *state_.firstPictureTime : snapshot.startTime;
        for (const SampleBuffer& each : waiting) {
            const MediaTime presentationTime = each.presentationTimeStamp();
            // Sound joins the take by when it was captured: what arrives late from before a pause is kept.
            const auto pause = pauseAt(state_, snapshot, presentationTime);
            const std::optional<SampleBuffer> kept =
                pause ? soundWithin(each, origin, state_.takeEnd) : std::nullopt;
            if (!kept) {
                // Captured while paused or outside the take: not recorded, but the line of sound goes on.
                state_.systemLineEnd = presentationTime + each.duration();
                continue;
            }
            if (!state_.lastSystemTimestamp || presentationTime > *state_.lastSystemTimestamp) {
                state_.lastSystemTimestamp = presentationTime;
                const WallTime now = wallNow();
                if (!state_.lastSystemDriftUpdateTime ||
                    secondsBetween(*state_.lastSystemDriftUpdateTime, now) >= kSystemDriftIntervalSeconds) {
                    updateSystemDrift(state_);
                    state_.lastSystemDriftUpdateTime = now;
                }
            }
            // As on the microphone: the drift measured where a line of sound starts is kept along it. The
            // measurement follows when buffers arrive, and a busy machine delivers a stretch of sound late
            // and then all at once; a drift that followed it along the line would cut that stretch out of the
            // sound and put silence in its place.
            if (!continuesLine(state_.systemLineEnd, presentationTime)) {
                state_.systemLineDrift = state_.systemDrift;
            }
            const MediaTime end = presentationTime + each.duration();
            if (end.isNumeric()) {
                state_.systemLineEnd = end;
            }
            RecordingSampleSnapshot timing = snapshot;
            timing.startTime = origin;
            timing.pauseDuration = *pause;
            recorded.push_back({*kept, presentationTime, std::move(timing), state_.systemLineDrift});
        }
        waiting.clear();
    }
    for (const auto& each : recorded) {
        if (captureEngine) {
            captureEngine->updateLastSystemAudioTime(each.captured);
        }
        appendAudio(recorder, each.sound, each.timing, AssetType::systemSound, each.drift);
    }
}

void RecordingSampleSink::probeChannels(const std::shared_ptr<const CaptureConnection>& connection) {
    if (connection != probeConnection_) {
        probeConnection_ = connection;
        probeCachedMicID_ = connection->deviceUniqueID();
    }
    const std::string& micID = probeCachedMicID_;
    if (!probeMicID_ || *probeMicID_ != micID) {
        probeMicID_ = micID;
        probeResolvedByDetection_ = false;
        channelProbe_.reset();
    }
    if (probeResolvedByDetection_ || micID.empty()) {
        return;
    }
    const AudioChannelDetection stored = AudioChannelPreference::detected(micID, defaults_);
    if (stored != AudioChannelDetection::unknown) {
        probeResolvedByDetection_ = true;
        return;
    }
    if (AudioChannelPreference::mode(micID, defaults_) != AudioChannelMode::automatic) {
        return;
    }
    const auto channels = connection->audioChannels();
    if (channels.size() < 2) {
        AudioChannelPreference::recordMonoDetection(std::nullopt, micID, defaults_);
        probeResolvedByDetection_ = true;
        return;
    }
    std::vector<float> levels;
    levels.reserve(channels.size());
    for (const auto& channel : channels) {
        levels.push_back(channel.averagePowerLevel);
    }
    channelProbe_.observe(levels);
    const auto verdict = channelProbe_.verdict();
    if (!verdict) {
        return;
    }
    if (*verdict == AudioChannelDetection::mono) {
        AudioChannelPreference::recordMonoDetection(channelProbe_.louderChannel(), micID, defaults_);
    } else {
        AudioChannelPreference::setDetected(*verdict, micID, defaults_);
    }
    probeResolvedByDetection_ = true;
}

} // namespace qv
