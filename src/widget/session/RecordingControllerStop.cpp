// Stop: ends a take normally, then completes it for the user.

#include "core/api/APIService.h"
#include "core/api/URLText.h"
#include "core/foundation/NetworkMonitor.h"
#include "core/foundation/Preferences.h"
#include "core/model/BackendRecords.h"
#include "core/model/ProjectState.h"
#include "core/recording/RecorderShared.h"
#include "core/recording/SampleBufferPool.h"
#include "core/upload/ProjectService.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Combinators.h"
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

Task<void> RecordingController::finishRecorders(std::vector<std::shared_ptr<FragmentRecorder>> video,
                                                std::vector<std::shared_ptr<AudioFragmentRecorder>> audio,
                                                std::string cause) {
    std::vector<Task<void>> finishes;
    for (const auto& recorder : video) {
        if (recorder) {
            finishes.push_back(recorder->finishAssetWriter(cause));
        }
    }
    for (const auto& recorder : audio) {
        if (recorder) {
            finishes.push_back(recorder->finishAssetWriter(cause));
        }
    }
    if (!finishes.empty()) {
        co_await whenAll(std::move(finishes));
    }
}

Task<bool> RecordingController::stopRecording(bool teardownClaimed,
                                              std::shared_ptr<RecordingManagerState> given) {
    auto self = shared_from_this();
    co_await hop(executor_);

    // 1 and 2.
    logger_.log("[RecordingController] Stop requested");
    const auto session = given ? given : managerState_;
    if (!teardownClaimed) {
        const bool claimed = co_await session->claimTeardown();
        assertOnStrand();
        if (!claimed) {
            logger_.log("[RecordingController] Stop: teardown already in progress, returning");
            lastGateRejectedSession_ = session;
            co_return false;
        }
    }

    // 3. Nothing recording.
    if (!isRecording_) {
        if (!teardownClaimed) {
            co_await releaseStartupResources(true, nullptr);
            co_await session->markTeardownCompleted();
        } else if (given) {
            co_await given->markTeardownCompleted();
        }
        co_return true;
    }

    auto standDown = [this, session]() -> Task<bool> {
        const std::string line =
            "[RecordingController] Stop teardown resumed after a new take started — standing down";
        logger_.log(line);
        QuorviaLogger::remoteLogCapture(line);
        co_await session->markTeardownCompleted();
        co_return true;
    };

    // 4.
    QuorviaLogger::remoteLogBreadcrumb("RecordingController, stop recording");
    if (!isCurrent(session)) {
        co_return co_await standDown();
    }

    // 5. Without suspending.
    std::vector<std::shared_ptr<FragmentRecorder>> video{screenRecorder_, cameraRecorder_};
    std::vector<std::shared_ptr<AudioFragmentRecorder>> audio{audioRecorder_, systemSoundRecorder_};
    stopHealthMonitors();
    markAllFirstFramesReceived();
    sleepPreventer().allowSleep();
    recordingActivity_.reset();

    // 6 and 7.
    if (deps_.mouseLogging) {
        co_await deps_.mouseLogging->stop();
    }
    if (deps_.keyboardLogging) {
        co_await deps_.keyboardLogging->stop();
    }
    if (isEventLoggingEnabled(defaults_)) {
        recorderShared_->addSideFile("mouse_activity.csv", "metadata");
        recorderShared_->addSideFile("keyboard_activity.csv", "metadata");
    }

    // 8 and 9.
    {
        auto updater = deps_.updateManager;
        std::function<void()> resume = [updater] {
            if (updater) {
                updater->resumeAfterRecording();
            }
        };
        co_await onMain(std::move(resume));
    }
    assertOnStrand();
    bufferPoolStatsTask_.cancel();
    bufferPoolStatsTask_ = {};
    {
        std::function<void()> post = [this] {
            postMenuStateChanged(false);
        };
        co_await onMain(std::move(post));
    }

    // 10. The recorders finish together; every later exit has them finished.
    co_await finishRecorders(std::move(video), std::move(audio), "stop");

    // 11 to 14.
    if (!isCurrent(session)) {
        co_return co_await standDown();
    }
    co_await projectState_->save();
    if (!isCurrent(session)) {
        co_return co_await standDown();
    }
    setRecording(false);
    updateSampleSinkSnapshot();
    if (deps_.projectService) {
        co_await deps_.projectService->setRecording(false, std::nullopt, std::nullopt);
    }
    if (!isCurrent(session)) {
        co_return co_await standDown();
    }
    co_await deps_.screenCapture->stopCapturingScreen();
    if (!isCurrent(session)) {
        co_return co_await standDown();
    }
    screenRecorder_.reset();
    windowAnnotationCompositor_.set(nullptr);
    cameraRecorder_.reset();
    audioRecorder_.reset();
    systemSoundRecorder_.reset();
    SampleBufferPool::shared().clearCaches();
    if (deps_.frameBridge) {
        deps_.frameBridge->finishFrameStreams();
        deps_.frameBridge->restartFrameStreams();
    }

    // 15 to 17.
    co_await session->markTeardownCompleted();
    assertOnStrand();
    QuorviaLogger::flush(2.0);
    deps_.feedback->playSound("end", "mp3");
    pauseTime_.reset();
    setPaused(false);
    updateSampleSinkSnapshot();

    // 18.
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
        if (auto signIn = APIService::loginPageURL(website, "up")) {
            openInBrowser(*signIn);
        }
        co_return;
    }

    // 6 to 8. Backend values are escaped as one path segment each, so they cannot change the address.
    const auto project = projectState_->makeProjectJson();
    if (project.shareId) {
        const std::string shareId = percentEncodeComponent(*project.shareId);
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
            // Straight on the main executor and without the controller: the copy may run after it is gone,
            // and a task begun on its strand would resume there once the strand was freed.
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
        co_return;
    }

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
