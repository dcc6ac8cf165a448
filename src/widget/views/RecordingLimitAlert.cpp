#include "widget/views/RecordingLimitAlert.h"

#include "platform/async/MainExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/ui/AlertPresenter.h"
#include "widget/viewmodel/WidgetViewModel.h"

namespace qv {

RecordingLimitAlert::RecordingLimitAlert(std::shared_ptr<WidgetViewModel> model,
                                         RecordingLimitAlertEnvironment environment)
    : model_(model), recordingState_(model->sharedRecordingState()), env_(std::move(environment)),
      mainExecutor_(env_.mainExecutor ? *env_.mainExecutor : MainExecutor::get()) {
    if (!env_.focusWindow) {
        env_.focusWindow = [](WindowID id) {
            focusWindow(id);
        };
    }
    // The observable tells only of changes, so a raised flag is a change from false to true.
    observer_ = recordingState_->recordingLimitReached.observe([this](const bool& reached) {
        if (reached) {
            limitReached();
        }
    });
}

RecordingLimitAlert::~RecordingLimitAlert() = default;

void RecordingLimitAlert::limitReached() {
    env_.focusWindow(WindowID::main);
    if (const auto model = model_.lock()) {
        detach(mainExecutor_, [model]() -> Task<void> { co_await model->resetToIdle(); });
    }
    // Queued behind the reset, which is not awaited: the alert stays up while the widget goes idle.
    AlertPresenter* alerts = env_.alerts;
    mainExecutor_.post([alerts] {
        AlertPresenter& presenter = alerts ? *alerts : AlertPresenter::shared();
        presenter.present(Alert{kTitle, kMessage, Alert::Style::critical, {"OK"}}, nullptr, [](int) {});
    });
}

} // namespace qv
