#include "app/ComposedWidgetSession.h"

#include "app/AppState.h"
#include "widget/session/RecordingController.h"
#include "widget/viewmodel/WidgetComposition.h"
#include "widget/views/RecordingLimitAlert.h"

namespace qv {

ComposedWidgetSession::ComposedWidgetSession(std::shared_ptr<WidgetComposition> composition)
    : composition_(std::move(composition)),
      limitAlert_(std::make_unique<RecordingLimitAlert>(composition_->viewModel())) {}

ComposedWidgetSession::~ComposedWidgetSession() = default;

std::function<std::shared_ptr<WidgetSession>(const WidgetServices&)>
ComposedWidgetSession::factory(std::function<WidgetPlatform()> makePlatform) {
    return [makePlatform = std::move(makePlatform)](const WidgetServices& services) {
        return std::make_shared<ComposedWidgetSession>(
            WidgetComposition::makeWidget(services, makePlatform()));
    };
}

bool ComposedWidgetSession::isTakeActive() const {
    const auto& model = composition_->viewModel();
    const auto kind = composition_->recordingState()->sessionState().kind;
    return takeCountsAsActive(
        TakeActivity{model->isSessionActive(), model->isPaused.get() || kind == SessionState::Kind::paused});
}

bool ComposedWidgetSession::hasTakeToKeep() const {
    const auto kind = composition_->recordingState()->sessionState().kind;
    return kind == SessionState::Kind::recording || kind == SessionState::Kind::paused;
}

Task<void> ComposedWidgetSession::stopTakeKeepingSegments() {
    if (!hasTakeToKeep()) {
        co_return;
    }
    // The recording controller's own stop, not the view model's: a take younger than 3 s is kept here too,
    // since the user did not ask for it to go.
    const auto controller = composition_->recordingController();
    if (!co_await controller->stopRecording()) {
        // A stop already under way (the user's own, just before the quit) is still writing the take's last
        // segments: the quit waits for it as for its own, or they are lost with the process.
        co_await controller->ensureStopped();
    }
}

std::shared_ptr<WidgetViewModel> ComposedWidgetSession::viewModel() const {
    return composition_->viewModel();
}

} // namespace qv
