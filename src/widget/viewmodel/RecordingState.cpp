/*
 * Writes the take's session state and the capture sessions into observable fields, dropping
 * elapsed updates that would not change the second shown.
 */
#include "widget/viewmodel/RecordingState.h"

#include <cmath>

namespace qv {

void RecordingState::setSessionState(SessionState state) {
    sessionState_.set(state);
    if (state.kind == SessionState::Kind::idle || state.kind == SessionState::Kind::preparing) {
        isPipelineActive.set(false);
        startupWaitingOn.set({});
    }
}

void RecordingState::updateElapsed(double seconds) {
    const double whole = std::floor(seconds);
    const SessionState current = sessionState_.get();
    // After 12.3 is stored as 12, 12.9 returns here and 13.0 is written. In any other state the
    // same second still gets through and switches to recording.
    if (current.kind == SessionState::Kind::recording && std::floor(current.elapsed) == whole) {
        return;
    }
    sessionState_.set(SessionState::recording(whole));
}

void RecordingState::setCameraSession(std::shared_ptr<CaptureSession> session) {
    captureCameraSession.set(std::move(session));
}

void RecordingState::setMicrophoneSession(std::shared_ptr<CaptureSession> session) {
    captureMicrophoneSession.set(std::move(session));
}

} // namespace qv
