#pragma once

#include "core/recording/AudioFragmentRecorder.h"
#include "core/recording/FragmentRecorder.h"
#include "platform/async/Continuation.h"
#include "platform/async/Executor.h"
#include "platform/async/Task.h"
#include "platform/media/MediaTime.h"
#include "widget/session/RecordingExpectations.h"
#include "widget/session/RecordingManagerState.h"

#include <memory>
#include <optional>
#include <string>

namespace qv {

/// The recorders a take writes with.
struct TakeRecorders {
    std::shared_ptr<FragmentRecorder> screen;
    std::shared_ptr<FragmentRecorder> camera;
    std::shared_ptr<AudioFragmentRecorder> microphone;
    std::shared_ptr<AudioFragmentRecorder> systemSound;
};

/// Finishes `recorders` with `cause`, in parallel, and waits for all of them.
Task<void> finishRecorders(TakeRecorders recorders, std::string cause);

/// How a take stands when an operation that does not hold its claim looks again after an await.
enum class TakeStanding {
    current,    // still the controller's take, and no teardown claimed it
    superseded, // a newer take began: what the controller shares belongs to that one now
    tornDown,   // still the controller's take, but a stop, cancel, failure or the duration limit claimed it
};

/// One take, from the start that opens it to the teardown that ends it: what lives and dies with it (its
/// claim on the teardown, its recorders, the first frame of each source, whether it records and its pauses).
/// The recording controller holds the current take, replaces it at each start, and keeps what outlives takes.
///
/// Touched only on the recording controller's strand; its claim is an actor of its own, so that claiming and
/// completing the teardown are atomic for every claimant, operations of older takes included.
class Take {
public:
    explicit Take(Executor& underlying);
    Take(const Take&) = delete;
    Take& operator=(const Take&) = delete;

    // ---- Identity and cancellation ----
    /// The take's identity for those that only hand it on (failure reports, currentSession()), and its
    /// teardown record.
    const std::shared_ptr<RecordingManagerState>& claim() const noexcept { return claim_; }
    bool owns(const std::shared_ptr<RecordingManagerState>& session) const noexcept {
        return session == claim_;
    }
    /// False once a newer take began; never true again.
    bool isCurrent() const noexcept { return !superseded_; }
    /// A newer take began. A start still waiting for this take's first frames resumes and finds it out.
    void supersede();
    /// The one look an operation of the take takes after an await: superseded is answered without
    /// suspending; otherwise the claim is asked, and the take is looked at again once the answer is back.
    Task<TakeStanding> standing();

    // ---- The claim on the teardown ----
    Task<bool> claimTeardown() { return claim_->claimTeardown(); }
    Task<void> markTeardownCompleted() { return claim_->markTeardownCompleted(); }
    Task<bool> teardownStarted() { return claim_->teardownStarted(); }
    Task<bool> teardownCompleted() { return claim_->teardownCompleted(); }

    // ---- Recording and its pauses ----
    bool isRecording() const noexcept { return recording_; }
    bool isPaused() const noexcept { return paused_; }
    void setRecording(bool recording) noexcept { recording_ = recording; }
    /// Pauses at `elapsed` on the take's master clock.
    void pause(MediaTime elapsed);
    /// Ends the pause at `elapsed`: its span joins the paused duration.
    void resume(MediaTime elapsed);
    /// Not paused, and nothing paused so far.
    void clearPause();
    MediaTime pauseDuration() const noexcept { return pauseDuration_; }
    /// Where on the master clock the running pause began.
    const std::optional<MediaTime>& pauseTime() const noexcept { return pauseTime_; }

    /// Holds off a second restart while one replaces the take's recorders; false when one already runs.
    bool beginRestart() noexcept;
    void endRestart() noexcept { restarting_ = false; }

    // ---- Recorders ----
    /// Made by the go-live (which keeps its own references too), published to the sample sink, watched by the
    /// parts-flow watchdog, and dropped by the controller's release (teardown, start undo, restart) and by a
    /// failed start's clean-up.
    TakeRecorders& recorders() noexcept { return recorders_; }
    const TakeRecorders& recorders() const noexcept { return recorders_; }
    /// The recorders, dropped from the take.
    TakeRecorders releaseRecorders();

    // ---- First frames ----
    bool firstFrameReceived(RecordingStartupSource source) const;
    /// Records the first frame as received without letting a waiter go.
    void noteFirstFrame(RecordingStartupSource source);
    /// Records the first frame and lets its waiter go.
    void markFirstFrame(RecordingStartupSource source);
    /// The camera, screen, microphone and system-sound marks, in that order.
    void markAllFirstFrames();
    /// Lets every waiter go, then clears the four marks.
    void resetFirstFrames();
    /// Returns once the source's first frame is marked (at once when it is). At most one wait per source: an
    /// earlier one is let go rather than lost.
    Task<void> waitForFirstFrame(RecordingStartupSource source, std::string label);

private:
    struct FirstFrame {
        std::optional<Continuation<void>> waiter;
        bool received = false;
    };
    FirstFrame& firstFrame(RecordingStartupSource source);
    const FirstFrame& firstFrame(RecordingStartupSource source) const;

    std::shared_ptr<RecordingManagerState> claim_;
    bool superseded_ = false;
    bool recording_ = false;
    bool paused_ = false;
    std::optional<MediaTime> pauseTime_;
    MediaTime pauseDuration_ = MediaTime::zero();
    bool restarting_ = false;
    TakeRecorders recorders_;
    FirstFrame camera_;
    FirstFrame screen_;
    FirstFrame microphone_;
    FirstFrame systemSound_;
};

} // namespace qv
