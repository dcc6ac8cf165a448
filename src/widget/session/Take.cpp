/*
 * Keeps one take's pause arithmetic, first-frame waits and standing, and finishes a set of
 * recorders together. A start suspends in waitForFirstFrame until a mark, a reset or a newer take
 * resumes it, so being resumed does not prove that a frame came. The members have no lock and rely
 * on running on one strand.
 */
#include "widget/session/Take.h"

#include "platform/async/Combinators.h"

#include <utility>
#include <vector>

namespace qv {

Task<void> finishRecorders(TakeRecorders recorders, std::string cause) {
    std::vector<Task<void>> finishes;
    auto add = [&](const auto& recorder) {
        if (recorder) {
            // The recorders were passed by value, so this coroutine keeps them alive until the
            // last finish is done.
            finishes.push_back(recorder->finishAssetWriter(cause));
        }
    };
    add(recorders.screen);
    add(recorders.camera);
    add(recorders.microphone);
    add(recorders.systemSound);
    if (!finishes.empty()) {
        co_await whenAll(std::move(finishes));
    }
}

Take::Take(Executor& underlying) : claim_(RecordingManagerState::make(underlying)) {}

void Take::supersede() {
    // Set before the waiters go, so that a start resumed by the marks already sees the take as
    // superseded.
    superseded_ = true;
    markAllFirstFrames();
}

Task<TakeStanding> Take::standing() {
    if (superseded_) {
        co_return TakeStanding::superseded;
    }
    const bool tornDown = co_await claim_->teardownStarted();
    // A newer take may have begun while the claim answered.
    if (superseded_) {
        co_return TakeStanding::superseded;
    }
    co_return tornDown ? TakeStanding::tornDown : TakeStanding::current;
}

void Take::pause(MediaTime elapsed) {
    pauseTime_ = elapsed;
    paused_ = true;
}

void Take::resume(MediaTime elapsed) {
    // Without a running pause nothing is added. With 3 s paused before, a pause at 10 s and a
    // resume at 14 s give 7 s.
    if (pauseTime_) {
        const MediaTime before = pauseDuration_.isValid() ? pauseDuration_ : MediaTime::zero();
        pauseDuration_ = before + (elapsed - *pauseTime_);
    }
    pauseTime_.reset();
    paused_ = false;
}

void Take::clearPause() {
    pauseTime_.reset();
    pauseDuration_ = MediaTime::zero();
    paused_ = false;
}

bool Take::beginRestart() noexcept {
    if (restarting_) {
        return false;
    }
    restarting_ = true;
    return true;
}

TakeRecorders Take::releaseRecorders() {
    // Leaves an empty set behind, so a second release yields null recorders, which finishRecorders
    // skips.
    return std::exchange(recorders_, {});
}

Take::FirstFrame& Take::firstFrame(RecordingStartupSource source) {
    switch (source) {
    case RecordingStartupSource::screen:
        return screen_;
    case RecordingStartupSource::camera:
        return camera_;
    case RecordingStartupSource::mic:
        return microphone_;
    case RecordingStartupSource::systemAudio:
        return systemSound_;
    }
    return screen_;
}

const Take::FirstFrame& Take::firstFrame(RecordingStartupSource source) const {
    return const_cast<Take*>(this)->firstFrame(source);
}

bool Take::firstFrameReceived(RecordingStartupSource source) const {
    return firstFrame(source).received;
}

void Take::noteFirstFrame(RecordingStartupSource source) {
    firstFrame(source).received = true;
}

void Take::markFirstFrame(RecordingStartupSource source) {
    FirstFrame& frame = firstFrame(source);
    frame.received = true;
    if (frame.waiter) {
        // The slot is emptied before the resume, so code that runs from it can store a new waiter
        // without it being wiped afterwards.
        auto waiter = std::move(*frame.waiter);
        frame.waiter.reset();
        waiter.resume();
    }
}

void Take::markAllFirstFrames() {
    markFirstFrame(RecordingStartupSource::camera);
    markFirstFrame(RecordingStartupSource::screen);
    markFirstFrame(RecordingStartupSource::mic);
    markFirstFrame(RecordingStartupSource::systemAudio);
}

void Take::resetFirstFrames() {
    // Clearing the flags alone would leave waiters suspended, so they are let go first; a resumed
    // wait returns without reading its flag again.
    markAllFirstFrames();
    camera_.received = false;
    screen_.received = false;
    microphone_.received = false;
    systemSound_.received = false;
}

Task<void> Take::waitForFirstFrame(RecordingStartupSource source, std::string label) {
    FirstFrame* frame = &firstFrame(source);
    auto store = [frame](Continuation<void> waiter) {
        // A frame marked before the wait began has no later mark to rely on, so the wait ends
        // here.
        if (frame->received) {
            waiter.resume();
            return;
        }
        if (frame->waiter) {
            auto earlier = std::move(*frame->waiter);
            frame->waiter.reset();
            earlier.resume();
        }
        frame->waiter = std::move(waiter);
    };
    co_await withContinuation<void>(store, std::move(label));
}

} // namespace qv
