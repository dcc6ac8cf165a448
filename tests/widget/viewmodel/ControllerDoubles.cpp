/*
 * Carries out the gates, call lists and scripted answers behind the controller doubles. Each
 * operation of the recording controller notes its name before anything else, so a call held at a
 * gate already shows in the lists. Both kinds of start go through begin(), which resets the
 * teardown flags for a new take; stop and cancel go through tearDown(), which sets them and wakes
 * whoever waits in ensureStopped().
 */
#include "ControllerDoubles.h"

#include "platform/async/Sleep.h"

#include <algorithm>

namespace qv::viewmodel_test {

// The list is moved out before the loop because a resumed caller may close the gate and wait
// again. That new wait goes into waiters_ for the next open() instead of changing the vector being
// walked.
void Gate::open() {
    closed_ = false;
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& waiter : waiters) {
        waiter.resume();
    }
}

// An open gate lets the caller through without suspending. A held caller does not look at closed_
// again when resumed, so one open() frees it even if the gate is closed again at once.
Task<void> Gate::pass() {
    if (!closed_) {
        co_return;
    }
    auto wait = [this](Continuation<void> continuation) {
        waiters_.push_back(std::move(continuation));
    };
    co_await withContinuation<void>(wait, "gate");
}

std::size_t CallLog::count(const std::string& call) const {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

std::vector<std::string> CallLog::startingWith(const std::string& prefix) const {
    std::vector<std::string> result;
    for (const auto& call : calls) {
        // Searching backwards from position 0 can match only at the start: "camera." finds
        // "camera.setUp" but not "my.camera.setUp".
        if (call.rfind(prefix, 0) == 0) {
            result.push_back(call);
        }
    }
    return result;
}

std::size_t CallRecorder::count(const std::string& call) const {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

// Only the address is kept, so the log must outlive this recorder. No separator is added: the
// prefix brings its own dot.
void CallRecorder::alsoLogTo(CallLog& shared, std::string prefix) {
    shared_ = &shared;
    prefix_ = std::move(prefix);
}

// ---- recording controller ---------------------------------------------------------------------------------

void ScriptedRecordingController::openGates() {
    // boundsGate is the test's own gate and is not opened here.
    for (Gate* gate : {&startGate, &stopGate, &cancelGate, &restartGate}) {
        gate->open();
    }
}

Task<void> ScriptedRecordingController::ensureCameraOutput() {
    note("ensureCameraOutput");
    co_return;
}

Task<bool> ScriptedRecordingController::ensureAudioOutput() {
    note("ensureAudioOutput");
    audioOutputRequests.push_back(clock_.continuousNow());
    co_return true;
}

Task<bool> ScriptedRecordingController::runPreflightChecks() {
    note("runPreflightChecks");
    if (preflightDuration > Clock::Duration::zero()) {
        try {
            co_await sleepFor(clock_, preflightDuration);
        } catch (const CancellationError&) {
            // Noted and thrown on, so the caller still sees the cancellation.
            note("preflightCancelled");
            throw;
        }
    }
    co_return preflightAnswer;
}

Task<void> ScriptedRecordingController::begin(std::string call) {
    note(std::move(call));
    teardownClaimed_ = false;
    teardownDone_ = false;
    if (onStart) {
        onStart();
    }
    co_await startGate.pass();
    // Read after the gate, so a test can still set the failure while the start is held.
    if (startFailure) {
        std::rethrow_exception(startFailure);
    }
}

Task<void>
ScriptedRecordingController::startRecording(CaptureSpec spec,
                                            std::optional<Clock::ContinuousTime> countInStartedAt) {
    lastSpec = std::move(spec);
    lastCountInStart = countInStartedAt;
    co_await begin("startRecording");
}

Task<void> ScriptedRecordingController::startCameraRecording() {
    co_await begin("startCameraRecording");
}

Task<bool> ScriptedRecordingController::tearDown(Gate& gate) {
    if (teardownClaimed_) {
        co_return false;
    }
    // Claimed before the wait: while a stop is held at stopGate, a cancel gets false at once and
    // does not wait at cancelGate.
    teardownClaimed_ = true;
    teardownFinished_.close();
    co_await gate.pass();
    teardownDone_ = true;
    teardownFinished_.open();
    co_return true;
}

Task<bool> ScriptedRecordingController::stopRecording() {
    note("stopRecording");
    if (onStop) {
        onStop();
    }
    co_return co_await tearDown(stopGate);
}

Task<bool> ScriptedRecordingController::cancelRecording() {
    note("cancelRecording");
    co_return co_await tearDown(cancelGate);
}

Task<void> ScriptedRecordingController::ensureStopped() {
    note("ensureStopped");
    if (!teardownDone_) {
        co_await teardownFinished_.pass();
    }
}

Task<void> ScriptedRecordingController::pauseRecording() {
    note("pauseRecording");
    co_return;
}

Task<void> ScriptedRecordingController::resumeRecording() {
    note("resumeRecording");
    co_return;
}

Task<void> ScriptedRecordingController::restartRecording() {
    note("restartRecording");
    co_await restartGate.pass();
    if (restartFailure) {
        std::rethrow_exception(restartFailure);
    }
}

Task<void> ScriptedRecordingController::refreshContentFilter() {
    note("refreshContentFilter");
    co_return;
}

Task<std::optional<Rect>> ScriptedRecordingController::recordingBounds() {
    note("recordingBounds");
    if (boundsGate) {
        co_await boundsGate->pass();
    }
    co_return bounds;
}

Task<std::optional<std::uint32_t>> ScriptedRecordingController::keyDisplayId() {
    note("keyDisplayId");
    co_return displayId;
}

void ScriptedRecordingController::updateAnnotationStrokes(const std::vector<AnnotationStroke>& strokes) {
    note("updateAnnotationStrokes");
    pushedStrokes.push_back(strokes);
}

Task<bool> ScriptedRecordingController::reconnectAudio() {
    note("reconnectAudio");
    co_return reconnects;
}

} // namespace qv::viewmodel_test
