// Failure handling: one intake for every failure of a take, a teardown bounded for the user, the failure
// alert; and the undo of a take that never went live.

#include "core/foundation/Globals.h"
#include "core/model/ProjectState.h"
#include "core/upload/ProjectService.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Hop.h"
#include "platform/async/Sleep.h"
#include "widget/capture/CaptureEngine.h"
#include "widget/session/RecordingController.h"

#include <algorithm>
#include <cctype>
#include <regex>

namespace qv {

namespace {

std::string lowercased(std::string text) {
    // std::tolower is defined only for values that fit an unsigned char, and plain char may be
    // negative for non-ASCII bytes, hence the unsigned parameter. The text came in by value, so
    // the caller's string stays as it was.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Looks for whole phrases without regard to case: "Screen Recording was denied" matches, while
// "screen" on its own does not. presentFailureAlert uses the answer to drop a screen message from
// a failure of another type.
bool mentionsScreen(const std::string& message) {
    const std::string text = lowercased(message);
    for (const char* phrase : {"screen frame", "screen capture", "screen recording"}) {
        if (text.find(phrase) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Only a package name the program itself makes ("yyyy-MM-dd_HHmmss.quorvia" or ".quorviadev") is ever handed
// on for recursive deletion.
bool isWellFormedPackageName(const std::string& name) {
    // The pattern is compiled once. regex_match must cover the whole name, so
    // "2024-01-31_142530.quorvia" passes, while a name with a path separator, a ".." or an extra
    // suffix fails.
    static const std::regex pattern(R"(^\d{4}-\d{2}-\d{2}_\d{6}\.quorvia(dev)?$)");
    return std::regex_match(name, pattern);
}

} // namespace

Task<void> RecordingController::handleFailure(RecordingFailure failure) {
    auto self = shared_from_this();
    co_await hop(executor_);

    // 1 to 3.
    if (failure.session && !isCurrent(failure.session)) {
        logger_.log("[RecordingController] Failure from a superseded session — ignoring (" +
                    std::string(caseName(failure.type)) + ")");
        co_return;
    }
    // A failure that names no session is charged to the take current now. Of several failures of
    // one take, only the one that wins claimTeardown goes on, so the user gets one teardown and
    // one alert.
    const auto take = failure.session ? failure.session : take_->claim();
    if (!co_await take->claimTeardown()) {
        logger_.log("[RecordingController] Failure received but teardown already in progress, returning");
        co_return;
    }

    // 4 to 8.
    if (failure.type == FailType::screen) {
        std::weak_ptr<RecordingController> weak = weak_from_this();
        detachWeak(executor_, weak, [](std::shared_ptr<RecordingController> controller) -> Task<void> {
            co_await controller->logScreenFailureStorage();
        });
    }
    // Read before the capture stops, because the alert at the end must describe the target as it
    // was when the failure arrived.
    const bool isWindowCapture = deps_.screenCapture->windowSpec().has_value();
    co_await deps_.screenCapture->stopCapturingScreen();
    co_await resumeUpdates();
    onStrand_.check();
    recordingActivity_.reset();

    co_await awaitFailureTeardown(take);

    // 12.
    if (!isCurrent(take)) {
        // The wait above can last seconds, long enough for the user to start again. The session
        // state and the overlays are shared between takes, so resetting them here would show the
        // newer take as idle.
        const std::string line = "[RecordingController] Failure teardown resumed after a new take started — "
                                 "suppressing UI reset and alert";
        logger_.log(line);
        QuorviaLogger::remoteLogCapture(line);
        co_return;
    }

    // 13.
    {
        auto state = deps_.recordingState;
        auto selection = deps_.selection;
        std::function<void()> reset = [state, selection] {
            state->setSessionState(SessionState::idle());
            if (selection) {
                selection->closeSelectOverlays();
            }
        };
        co_await onMain(std::move(reset));
    }
    // The alert comes after the reset to idle, so the widget already shows the stopped state while
    // this coroutine waits for the user's answer.
    co_await presentFailureAlert(isWindowCapture, failure.message, failure.type, failure.screenPermissionLost,
                                 failure.error);
}

Task<void> RecordingController::awaitFailureTeardown(std::shared_ptr<RecordingManagerState> take) {
    // 9. The teardown runs on its own; the user waits for it at most 5 s.
    const bool wasRecording = take_->isRecording();
    {
        std::weak_ptr<RecordingController> weak = weak_from_this();
        // Detached, so that running out of patience below does not cut the teardown short. A take
        // that had not yet begun recording also holds startup resources, which are released with
        // its project kept.
        detach(underlying_, [weak, take, wasRecording]() -> Task<void> {
            if (auto controller = weak.lock()) {
                co_await controller->stopRecording(true, take);
                if (!wasRecording) {
                    co_await controller->releaseStartupResources(false, take);
                }
            }
            // Marked even when the controller is already gone, so that whoever polls this take
            // stops waiting.
            co_await take->markTeardownCompleted();
        });
    }

    // 10 and 11.
    bool completed = false;
    for (int poll = 0; poll < kFailureTeardownPolls; ++poll) {
        if (co_await take->teardownCompleted()) {
            completed = true;
            break;
        }
        try {
            // A cancelled sleep only brings the next poll forward; the loop is still bounded by
            // its number of polls.
            co_await sleepFor(clock_, kFailureTeardownPoll);
        } catch (const CancellationError&) {
        }
        co_await hop(executor_);
    }
    // Looks once more, because the teardown may have completed during the last sleep.
    if (!completed && !co_await take->teardownCompleted()) {
        QuorviaLogger::remoteLogCapture(
            "[RecordingController] Failure teardown still running after 5s — silencing "
            "the pipeline and presenting the failure UI now");
        // The recording flag and the sink snapshot are shared, so they are silenced only while
        // this take still owns them.
        if (isCurrent(take)) {
            setRecording(false);
            updateSampleSinkSnapshot();
        }
        // Marked although the detached teardown may still be running; it sets the same mark again
        // when it ends.
        co_await take->markTeardownCompleted();
    }
}

Task<void> RecordingController::presentFailureAlert(bool isWindowCapture, std::optional<std::string> message,
                                                    FailType type, bool screenPermissionLost,
                                                    std::exception_ptr error) {
    auto self = shared_from_this();
    auto& feedback = *deps_.feedback;
    const bool windowClosed = isWindowCapture && message && message->starts_with(kStreamNotAvailableLead);

    Alert alert;
    alert.messageText = windowClosed ? "Recording stopped" : "Oh no! Recording Stopped!";
    alert.style = windowClosed ? Alert::Style::informational : Alert::Style::critical;
    alert.informativeText = feedback.failureMessage(type);
    // The specific message replaces the general one unless it speaks of the screen in a failure of
    // another type. A camera failure with "Failed to configure camera output" shows that text; one
    // with "no screen frame" keeps the general camera text.
    if (message && !(mentionsScreen(*message) && type != FailType::screen)) {
        alert.informativeText = *message;
    }
    if (windowClosed) {
        alert.informativeText =
            "When recording a window, the recording automatically stops if the window is closed.";
    } else {
        feedback.playSound("bump", "wav");
    }
    // The error is examined only when the caller has not already reported the loss and an error
    // was in fact passed.
    const bool permissionLost =
        screenPermissionLost || (error && deps_.screenCapture->isScreenPermissionLost(error));
    // A lost screen permission is a lost X server connection here: no settings pane can give it back, so
    // the alert offers nothing to open.
    const bool learnMore = !permissionLost && type == FailType::screen && !windowClosed;
    alert.buttons = {"OK"};
    if (learnMore) {
        alert.buttons.emplace_back("Learn More");
    }

    const int response = co_await feedback.presentAlert(std::move(alert));
    // "Learn More" is added after "OK", which makes it the second button; a change in the button
    // order must change this test too.
    if (learnMore && response == kAlertSecondButtonReturn) {
        feedback.openURL(std::string(Globals::recordingsStopHelpURL));
    }
}

// With a null session the release runs unconditionally. With a session it gives way as soon as
// that take is no longer current.
Task<void> RecordingController::releaseStartupResources(bool discardProject,
                                                        std::shared_ptr<RecordingManagerState> session) {
    auto self = shared_from_this();
    co_await hop(executor_);
    const std::string standDown =
        "[RecordingController] Startup-resource release resumed after a new take started — standing down";

    // 1 to 6.
    if (session && !isCurrent(session)) {
        QuorviaLogger::remoteLogCapture(standDown);
        co_return;
    }
    recordingTask_.cancel();
    recordingTask_ = {};
    // Ends the first-frame waits still open on the take, so a start suspended in the barrier can
    // run on and notice that it is over.
    markAllFirstFramesReceived();
    co_await deps_.screenCapture->stopCapturingScreen();
    co_await stopActivityLogging();
    // Asked again because a newer take may have begun during the two awaits. From here to
    // finishRecorders nothing is awaited, so the shared state below still belongs to this take.
    if (session && !isCurrent(session)) {
        QuorviaLogger::remoteLogCapture(standDown);
        co_return;
    }

    // 7 to 11.
    stopHealthMonitors();
    // Recorders that already started writing are finished, not just dropped, so no writer stays open.
    TakeRecorders recorders = releaseRecorders();
    take_->clearPause();
    setRecording(false);
    // Follows the release of the recorders and the change of the flag, so that the sink is
    // refreshed from the new state.
    updateSampleSinkSnapshot();
    sleepPreventer().allowSleep();
    recordingActivity_.reset();
    // The recorders were moved out of the take first, so this slow step works on its own copy
    // after the shared state is settled.
    co_await finishRecorders(std::move(recorders), "release");

    // 12 and 13.
    co_await resumeUpdates();
    if (deps_.projectService) {
        co_await deps_.projectService->setRecording(false, std::nullopt, std::nullopt);
    }

    // 14.
    if (!discardProject) {
        // The failure path ends here: its project and files are left in place.
        co_return;
    }
    const auto project = projectState_->makeProjectJson();
    if (!project.uuid || !deps_.projectService) {
        co_return;
    }
    // The queue entry goes before the files are scheduled for deletion, so the upload side does
    // not keep a recording whose folder is about to vanish.
    co_await deps_.projectService->deleteQueuedRecording(*project.uuid);
    std::optional<std::string> packageName;
    // A name that does not fit the pattern is left out, and the deletion is then scheduled with
    // the identifiers alone.
    if (project.packageName && isWellFormedPackageName(*project.packageName)) {
        packageName = project.packageName;
    }
    scheduleRecordingDeletion(*project.uuid, project.recordingId, std::move(packageName));
}

} // namespace qv
