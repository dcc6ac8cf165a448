/*
 * Cancels a capture, first pausing it and asking the user when the take has run long enough. The
 * session observer keeps the last recorded length up to date, and press() reads it to choose
 * between the two ways.
 */
#include "widget/annotation/CameraBurnCancel.h"

#include "widget/viewmodel/WidgetViewModel.h"

namespace qv {

CameraBurnCancel::CameraBurnCancel(std::shared_ptr<WidgetViewModel> model) : model_(model) {
    const auto state = model->recordingState().sessionState();
    if (state.kind == SessionState::Kind::recording) {
        *lastElapsed_ = state.elapsed;
    }
    // Captures the shared value, not this, so the callback never touches a destroyed object.
    sessionToken_ =
        model->recordingState().observeSessionState([elapsed = lastElapsed_](const SessionState& s) {
            switch (s.kind) {
            case SessionState::Kind::recording:
                *elapsed = s.elapsed;
                break;
            case SessionState::Kind::paused:
                break; // the take keeps the length it had
            case SessionState::Kind::idle:
            case SessionState::Kind::preparing:
                *elapsed = 0;
                break;
            }
        });
}

Task<void> CameraBurnCancel::press() {
    const auto model = model_.lock();
    if (!model || model->isStopping.get()) {
        co_return;
    }
    const auto kind = model->recordingState().sessionState().kind;
    const bool underWay = kind == SessionState::Kind::recording || kind == SessionState::Kind::paused;
    // At exactly 29 s the take is still cancelled at once; at 29.5 s the user is asked.
    if (!underWay || *lastElapsed_ <= kConfirmAfterSeconds) {
        co_await model->cancelCapture();
        co_return;
    }
    // Only a take this question paused is resumed when the user declines.
    const bool pausedHere = !model->isPaused.get();
    if (pausedHere) {
        co_await model->pauseCapture();
    }
    if (co_await model->showCancelAlert(nullptr)) {
        // isPaused is read again because the take may have been resumed or ended while the alert
        // was open.
        co_await model->cancelCapture();
    } else if (pausedHere && model->isPaused.get()) {
        co_await model->resumeCapture();
    }
}

} // namespace qv
