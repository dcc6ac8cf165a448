// Stop: ends a take normally, then completes it for the user.

#include "core/api/APIService.h"
#include "core/api/URLText.h"
#include "core/foundation/NetworkMonitor.h"
#include "core/foundation/Preferences.h"
#include "core/model/BackendRecords.h"
#include "core/model/ProjectState.h"
#include "core/upload/ProjectService.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Hop.h"
#include "platform/async/Sleep.h"
#include "platform/base/Bundle.h"
#include "platform/base/Error.h"
#include "widget/session/RecordingController.h"

namespace qv {

namespace {

// A preference of the completion: missing, or not a Boolean, counts as on.
bool completionPreference(const UserDefaults& defaults, std::string_view key) {
    return defaults.boolValue(key).value_or(true);
}

} // namespace

Task<bool> RecordingController::stopRecording() {
    co_return co_await stopRecording(false, nullptr);
}

Task<bool> RecordingController::stopRecording(bool teardownClaimed,
                                              std::shared_ptr<RecordingManagerState> given) {
    auto self = shared_from_this();
    co_await hop(executor_);
    logger_.log("[RecordingController] Stop requested");
    const auto session = given ? given : take_->claim();
    if (!teardownClaimed) {
        const bool claimed = co_await session->claimTeardown();
        onStrand_.check();
        if (!claimed) {
            logger_.log("[RecordingController] Stop: teardown already in progress, returning");
            lastGateRejectedSession_ = session;
            co_return false;
        }
    }

    // Nothing recording: the start is undone.
    if (!take_->isRecording()) {
        if (!teardownClaimed) {
            co_await releaseStartupResources(true, nullptr);
            co_await session->markTeardownCompleted();
        } else if (given) {
            co_await given->markTeardownCompleted();
        }
        co_return true;
    }

    QuorviaLogger::remoteLogBreadcrumb("RecordingController, stop recording");
    if (!co_await tearDownLiveTake(session, TakeEnding::stop)) {
        co_return true;
    }
    QuorviaLogger::flush(2.0);
    deps_.feedback->playSound("end", "mp3");
    co_await complete();
    co_return true;
}

Task<void> RecordingController::complete() {
    auto self = shared_from_this();
    co_await hop(executor_);
    auto& feedback = *deps_.feedback;

    // 1 to 3.
    const std::string website = feedback.websiteEndpoint();
    SessionState shown;
    {
        auto state = deps_.recordingState;
        std::function<void()> read = [state, &shown] {
            shown = state->sessionState();
        };
        co_await onMain(std::move(read));
    }
    std::int64_t durationMs = 0;
    if (shown.kind == SessionState::Kind::recording) {
        durationMs = static_cast<std::int64_t>(shown.elapsed * 1000);
    }
    const Clock::Duration wait =
        durationMs > kCompletionWaitThresholdMs ? Clock::Duration{0} : kCompletionWait;
    std::optional<std::string> sleepError;
    try {
        co_await sleepFor(clock_, wait);
    } catch (const std::exception& e) {
        sleepError = describeError(e);
    }
    if (sleepError) {
        logger_.error("[RecordingController] Error opening URL " + *sleepError);
        co_return;
    }

    // 4 and 5. Nobody signed in, or a token the backend refused: the sign-in page.
    bool tokenValid = true;
    if (feedback.currentUserId()) {
        std::function<void()> read = [&feedback, &tokenValid] {
            tokenValid = feedback.isTokenValid();
        };
        co_await onMain(std::move(read));
    }
    if (!feedback.currentUserId() || !tokenValid) {
        // The page starts a sign-in as the sign-in screen does, so the link it brings back is the answer
        // to this app's own request and is taken without a question.
        auto signIn = deps_.apiService ? deps_.apiService->beginSignIn(website, "up")
                                       : APIService::loginPageURL(website, "up");
        if (signIn) {
            openInBrowser(*signIn);
        }
        co_return;
    }

    const auto project = projectState_->makeProjectJson();
    if (project.shareId) {
        shareCompletedTake(website, *project.shareId, durationMs);
    } else {
        openUploadsPage(website);
    }
}

// 6 to 8. Backend values are escaped as one path segment each, so they cannot change the address.
void RecordingController::shareCompletedTake(const std::string& website, const std::string& backendShareId,
                                             std::int64_t durationMs) {
    const std::string shareId = percentEncodeComponent(backendShareId);
    const std::string newUpload =
        website + "/new-upload/" + shareId + "?status=up&duration_ms=" + std::to_string(durationMs);
    const std::string shareLink = website + "/share/" + shareId;
    const bool notify = completionPreference(defaults_, "notifyOnCompletion");
    const bool openPage = completionPreference(defaults_, "openShareUrl");
    const bool toClipboard = completionPreference(defaults_, "shareToClipboard");
    if (openPage) {
        openInBrowser(newUpload);
    }
    if (toClipboard) {
        // Straight on the main executor and without the controller: the copy may run after it is gone, and a
        // task begun on its strand would resume there once the strand was freed.
        auto feedbackPtr = deps_.feedback;
        detach(mainExecutor_, [feedbackPtr, shareLink]() -> Task<void> {
            feedbackPtr->copyToClipboard(shareLink);
            co_return;
        });
        if (notify) {
            notifyCompletion("Your ツQuorvia is ready to share 🚀", "", "Link copied to your Clipboard!",
                             shareLink);
        }
    } else if (notify) {
        notifyCompletion("Your ツQuorvia is ready 🚀", "", "", shareLink);
    }
}

// Without a share link: the workspace's page when online, the app's uploads otherwise.
void RecordingController::openUploadsPage(const std::string& website) {
    std::string address;
    if (deps_.networkMonitor && deps_.networkMonitor->isConnected().get()) {
        if (auto workspace = savedWorkspace<Workspace>(defaults_)) {
            address =
                website + "/workspace/" + percentEncodeComponent(workspace->safename) + "?status=delayed";
        } else {
            address = website + "/workspaces?status=delayed";
        }
    } else {
        address = std::string(isDevelopmentBuild() ? "quorviadev" : "quorvia") + "://uploads";
    }
    openInBrowser(address);
}

void RecordingController::notifyCompletion(std::string title, std::string subtitle, std::string body,
                                           std::optional<std::string> url) {
    deps_.feedback->notifyCompletion(std::move(title), std::move(subtitle), std::move(body), std::move(url));
}

void RecordingController::openInBrowser(const std::string& url) {
    if (deps_.feedback->openURL(url)) {
        logger_.log("Opened browser at " + url);
    }
}

} // namespace qv
