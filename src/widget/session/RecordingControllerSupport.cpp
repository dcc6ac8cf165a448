/*
 * Gathers what the controller needs before a take may start, and runs the mouse and keyboard
 * loggers beside it. The checks get probes and alerts built from the controller's dependencies and
 * answer with one bool. An Error or std::exception from starting a logger ends up in the log, not
 * with the caller. The two coroutines that hop to the controller's executor first take a shared
 * reference to it, so it outlives their awaits.
 */
#include "widget/session/RecordingController.h"

#include "core/foundation/Preferences.h"
#include "platform/async/Hop.h"
#include "platform/base/Error.h"
#include "widget/capture/AudioState.h"
#include "widget/capture/CameraState.h"
#include "widget/session/PreflightChecks.h"
#include "widget/session/RecordingAlerts.h"

// Pre-flight checks, and the start and stop of the activity loggers.

namespace qv {

Task<bool> RecordingController::runPreflightChecks() {
    auto self = shared_from_this();
    co_await hop(executor_);
    PreflightProbes probes = PreflightProbes::live(deps_.cameraController, deps_.audioController);
    probes.defaults = &defaults_;
    probes.clock = &clock_;
    std::optional<RecordingAlerts> alerts;
    // The feedback object is optional. Both callbacks hold a shared reference to it, so it stays
    // alive while an alert waits for its answer; without it the alerts are default-constructed.
    if (std::shared_ptr<RecordingFeedback> feedback = deps_.feedback) {
        RecordingAlerts::Ask ask = [feedback](Alert alert) -> Task<int> {
            co_return co_await feedback->presentAlert(std::move(alert));
        };
        RecordingAlerts::URLOpen open = [feedback](const std::string& url) {
            feedback->openURL(url);
        };
        alerts.emplace(std::move(ask), std::move(open));
    } else {
        alerts.emplace();
    }
    PreflightChecks checks(*alerts, std::move(probes));
    const bool mayStart = co_await checks.runPreflightChecks();
    co_return mayStart;
}

Task<void> RecordingController::startActivityLogging(std::filesystem::path takeFolder, Size screenSize) {
    auto self = shared_from_this();
    co_await hop(executor_);
    if (!isEventLoggingEnabled(defaults_)) {
        co_return;
    }
    // One failure path: a mouse logger that cannot start leaves the keyboard logger off too.
    std::optional<std::string> failure;
    try {
        if (deps_.mouseLogging) {
            co_await deps_.mouseLogging->start(takeFolder, screenSize);
        }
        if (deps_.keyboardLogging) {
            co_await deps_.keyboardLogging->start(takeFolder, screenSize);
        }
    } catch (const Error& error) {
        failure = error.description();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        logger_.error("[RecordingController] Event logging " + *failure);
    }
}

// Does not consult the preference, so loggers started before event logging was switched off are
// stopped too.
Task<void> RecordingController::stopActivityLogging() {
    if (deps_.mouseLogging) {
        co_await deps_.mouseLogging->stop();
    }
    if (deps_.keyboardLogging) {
        co_await deps_.keyboardLogging->stop();
    }
}

} // namespace qv
