#pragma once

#include "core/foundation/DebugSim.h"
#include "core/model/RecordingType.h"
#include "core/recording/AudioChannelPolicy.h"
#include "platform/capture/CaptureStream.h"
#include "platform/media/MediaTime.h"
#include "platform/media/SampleBuffer.h"
#include "widget/capture/AudioLevelsProvider.h"
#include "widget/session/AVFoundationWrapper.h"
#include "widget/session/RecordingControllerSeams.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv {

class AudioFragmentRecorder;
class FragmentRecorder;
class UserDefaults;

/// Hands a kept buffer to its recorder. The application's appends straight to the recorder; tests record.
class RecorderAppender {
public:
    virtual ~RecorderAppender() = default;
    virtual void appendVideo(FragmentRecorder& recorder, const SampleBuffer& buffer, MediaTime startTime,
                             MediaTime pauseDuration, AssetType assetType);
    virtual void appendAudio(AudioFragmentRecorder& recorder, const SampleBuffer& buffer, MediaTime startTime,
                             MediaTime pauseDuration, AssetType assetType, MediaTime drift);
};

/// Told the presentation time of every system-sound buffer the sink passes on (the capture engine's
/// heartbeat watches it).
class SystemAudioTimeObserver {
public:
    virtual ~SystemAudioTimeObserver() = default;
    virtual void updateLastSystemAudioTime(MediaTime time) = 0;
};

/// The one place where every captured buffer of a take meets its recorder.
///
/// For each camera, microphone, screen and system-sound buffer it decides whether the buffer belongs to the
/// take (recording, not paused, recorder present, not held back by the development build's stall
/// simulation, captured before the take's end; sound by when it was captured, so sound from before a pause
/// that arrives after it began is kept, sound captured during a pause that arrives after it ended is not, and
/// a buffer reaching over the take's end keeps only the part before it) and hands it to the recorder with the
/// take's start time, pause duration and, for audio, the drift against the video; the recorder re-times it.
/// The microphone's buffers are stamped when their sound was captured, on the pictures' clock, so its sound
/// lands where it was heard; in a take that records the screen it starts with the first screen frame and ends
/// with the last (the screen's track starts and ends with them), and goes no further than the screen frames
/// have come, so a buffer may wait for them. The drift of each sound source is measured where its line of
/// sound starts or breaks and kept along it, and a microphone line that went on through a pause continues
/// where the sound recorded before the pause ended, so sound delivered late or in blocks of any size stays
/// unbroken. It raises the once-per-arming first-frame signals of the four sources, decides whether the
/// microphone carries any sound at all (giving up after 512 silent buffers: failedToDetectAudio()), probes
/// once per microphone whether a two-channel device is wired mono, and feeds every tenth microphone buffer to
/// the level metering.
///
/// The four handlers may run concurrently with each other and with the controller's calls; each handler is
/// called for one buffer at a time per source. One lock guards the shared state and is never held across a
/// call into a recorder, the detector, the probe, the observer or a callback.
class RecordingSampleSink final : public RecordingSampleRouting {
public:
    /// The state the lock guards.
    struct State {
        RecordingSampleSnapshot snapshot;
        std::optional<MediaTime> lastCameraTimestamp;
        std::optional<MediaTime> lastMicTimestamp;
        std::optional<MediaTime> lastScreenTimestamp;
        std::optional<MediaTime> lastSystemTimestamp;
        MediaTime micDrift = MediaTime::zero();    // of the microphone's current unbroken line
        std::optional<MediaTime> micLineEnd;       // where the latest microphone buffer of the take ends
        std::optional<MediaTime> micRecordedEnd;   // the take's time where the recorded microphone sound ends
        bool micResumed = false;                   // no microphone buffer recorded since a resume
        std::optional<MediaTime> takeEnd;          // host time: nothing captured from then on is recorded
        std::optional<MediaTime> firstPictureTime; // of the take's first screen frame, where its sound starts
        std::optional<MediaTime>
            lastPictureEnd;          // of its latest one: once the take ended, where the sound ends
        bool picturesClosed = false; // the screen's recorder takes no more frames
        // Who waits for the microphone to catch up with the take's end, and that end.
        std::function<void()> caughtUpWaiter;
        MediaTime caughtUpEnd;
        // Microphone buffers of the take the screen frames have not reached yet, with their pauses.
        std::vector<std::pair<SampleBuffer, std::optional<MediaTime>>> micAwaitingPicture;
        // System-sound buffers of the take that came before its first screen frame.
        std::vector<SampleBuffer> systemAwaitingPicture;
        // The latest pause, in host time: sound captured before it began joins the take with the pause
        // duration before it, sound captured until it ended does not.
        std::optional<MediaTime> pauseBegan;
        std::optional<MediaTime> pauseEnded;
        MediaTime pauseBefore = MediaTime::zero();
        MediaTime systemDrift = MediaTime::zero();     // as measured over the latest window
        MediaTime systemLineDrift = MediaTime::zero(); // of the system sound's current unbroken line
        std::optional<MediaTime> systemLineEnd;        // where the latest system-sound buffer ends
        std::optional<MediaTime> systemAudioAnchorTime;
        std::optional<MediaTime> screenVideoAnchorTime;
        std::optional<std::chrono::system_clock::time_point> lastSystemDriftUpdateTime; // none: long ago
        std::int64_t audioChecks = 0;
        bool hasDetectedAudio = false;
        bool failedToDetectAudio = false;
        std::int64_t audioMeteringSampleCount = 0;
        bool firstCameraFrameSignaled = false;
        bool firstMicFrameSignaled = false;
        bool firstScreenFrameSignaled = false;
        bool firstSystemFrameSignaled = false;
        DeliveryRun cameraRun;
        DeliveryRun micRun;
        DebugSim::SlowStartStream simStallStream = DebugSim::SlowStartStream::none;
        std::optional<std::chrono::system_clock::time_point> simStallStartAt;
        double simStallSeconds = 0;
        RecordingSampleSinkCallbacks callbacks;
    };

    static constexpr std::int64_t kMaxAudioChecks = 512;
    static constexpr std::int64_t kMeteringEvery = 10;
    static constexpr double kRunGapSeconds = 1.5;
    static constexpr double kSteadyRunSeconds = 0.4;
    static constexpr std::int64_t kSteadyRunFrames = 3;
    static constexpr double kSystemDriftIntervalSeconds = 0.5;
    static constexpr double kSystemDriftWindowSeconds = 1.0;
    /// Sound buffers this close to where the one before ended continue its line.
    static constexpr double kSoundLineJitterSeconds = 0.1;

    /// `appender` null: append straight to the recorders. `defaults`: where the channel facts and the
    /// development build's stall settings are read (null: the standard defaults).
    explicit RecordingSampleSink(std::shared_ptr<RecorderAppender> appender = nullptr,
                                 UserDefaults* defaults = nullptr);

    void setCallbacks(RecordingSampleSinkCallbacks callbacks) override;
    void publishSnapshot(RecordingSampleSnapshot snapshot) override;
    /// Clears the per-take timing, drift and detection state and reads the stall settings. Leaves the
    /// first-frame flags and the delivery runs alone.
    void resetForNewTake() override;
    /// Clears the four first-frame flags, re-arming the signals.
    void clearFirstFrameSignals() override;
    DeliveryRun deliveryRun(RecordingStartupSource source) const override;
    bool failedToDetectAudio() const override;
    void endTakeAt(MediaTime end) override;
    bool microphoneCaughtUp(MediaTime end) const override;
    void whenMicrophoneCaughtUp(MediaTime end, std::function<void()> wake) override;
    void closePictures() override;
    /// Runs `fn(State&)` under the lock (for the controller's barrier: the runs and the stall settings).
    template <class Fn> decltype(auto) withState(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return std::forward<Fn>(fn)(state_);
    }

    void handleCameraSample(const SampleBuffer& sampleBuffer);
    void handleMicSample(const SampleBuffer& sampleBuffer,
                         const std::shared_ptr<const CaptureConnection>& connection);
    void handleScreenSample(const SampleBuffer& sampleBuffer, StreamOutputType kind,
                            SystemAudioTimeObserver* captureEngine);

private:
    enum class Source { camera, mic };
    /// With the lock held: true when the stall simulation holds back buffers of `stream` now.
    bool stalled(const State& state, DebugSim::SlowStartStream stream) const;
    /// With the lock held: advances the source's run by a delivery of `seconds` of sound (none for a
    /// frame); the signal to raise (empty when none).
    std::function<void()> advanceRun(State& state, Source source, double seconds = 0);
    /// With the lock held: the pause duration with which sound captured at `captured` joins the take; none
    /// when it was captured while paused.
    static std::optional<MediaTime> pauseAt(const State& state, const RecordingSampleSnapshot& snapshot,
                                            MediaTime captured);
    /// Records the part of the take's microphone sound the take holds, as far as its screen frames have come
    /// when it records the screen.
    void recordMicSample(const SampleBuffer& buffer, const RecordingSampleSnapshot& snapshot);
    /// Records the part of the system sound the take holds, from its first screen frame when it records the
    /// screen.
    void recordSystemSample(const SampleBuffer& buffer, SystemAudioTimeObserver* captureEngine);
    /// With the lock held: where the microphone's sound of a take that ended ends (none: it goes on).
    static std::optional<MediaTime> soundEnd(const State& state, const RecordingSampleSnapshot& snapshot);
    /// With the lock held: microphoneCaughtUp(end).
    static bool caughtUp(const State& state, MediaTime end);
    /// With the lock held: the waiter for the microphone's catch-up, taken out when it has caught up (empty
    /// otherwise), for the caller to call once it let go of the lock.
    static std::function<void()> takeCaughtUpWaiter(State& state);
    /// With the lock held: the drift to append a recorded microphone buffer with.
    MediaTime micDriftFor(State& state, const SampleBuffer& buffer, const RecordingSampleSnapshot& snapshot);
    void updateMicDrift(State& state, MediaTime presentationTime);
    /// With the lock held: drops the video times and the system drift window, which a pause makes stale.
    static void forgetTimingReferences(State& state);
    static void updateSystemDrift(State& state);
    void probeChannels(const std::shared_ptr<const CaptureConnection>& connection);
    void appendVideo(const std::shared_ptr<FragmentRecorder>& recorder, const SampleBuffer& buffer,
                     const RecordingSampleSnapshot& snapshot, AssetType type);
    void appendAudio(const std::shared_ptr<AudioFragmentRecorder>& recorder, const SampleBuffer& buffer,
                     const RecordingSampleSnapshot& snapshot, AssetType type, MediaTime drift);

    mutable std::mutex mutex_;
    State state_;
    std::shared_ptr<RecorderAppender> appender_;
    UserDefaults& defaults_;
    const AudioStartDetector audioStartDetector_{};
    // The microphone path's own: its buffers come one at a time from a single consumer.
    ChannelProbe channelProbe_;
    std::optional<std::string> probeMicID_;
    bool probeResolvedByDetection_ = false;
    // Held, so its identity cannot pass to a later connection.
    std::shared_ptr<const CaptureConnection> probeConnection_;
    std::string probeCachedMicID_;
};

} // namespace qv
