/*
 * Answers the updater's questions with almost no user interface. Permission, a found update and
 * errors are answered within the call; only the final install question is held back, as a stored
 * reply that installNow() or installOnQuit() releases. Having no update is the one outcome shown
 * in an alert. Progress reaches the rest of the program through two flags: readiness, kept here,
 * and downloading, set on the update manager through the main executor.
 */
#include "update/SilentUserDriver.h"

#include "platform/ui/AlertPresenter.h"
#include "update/UpdateManager.h"
#include "update/UpdaterDelegate.h"

namespace qv {

SilentUserDriver::SilentUserDriver(Executor& mainExecutor, AlertPresenter& alerts)
    : mainExecutor_(mainExecutor), alerts_(alerts) {}

// Does not look at the readiness flag: with no reply held, the press is logged and nothing else
// happens.
void SilentUserDriver::installNow() {
    logger_.info("[SilentUserDriver] 🚀 Install triggered by user");
    answerInstall();
}

void SilentUserDriver::installOnQuit() {
    // Both conditions matter, because answering does not clear the flag. After installNow() the
    // flag is still true but the reply is gone, so a following quit neither logs nor answers
    // again.
    if (isReadyToInstall_.get() && installReplyBlock_) {
        logger_.info("[SilentUserDriver] 📦 Installing update on quit");
        answerInstall();
    }
}

void SilentUserDriver::answerInstall() {
    // One answer per question: a second press, or the quit after a press, must not answer again, and a
    // question the updater withdrew must not be answered at all.
    if (auto reply = std::exchange(installReplyBlock_, nullptr)) {
        // The member is already empty at this point, so if the reply leads back into this driver
        // there is nothing left to answer twice.
        reply();
    }
}

void SilentUserDriver::showUpdatePermissionRequest(std::function<void(UpdatePermissionResponse)> reply) {
    logger_.info("[SilentUserDriver] Update permission requested - auto-allowing");
    reply(UpdatePermissionResponse{true, false});
}

void SilentUserDriver::showUserInitiatedUpdateCheck(std::function<void()>) {
    logger_.info("[SilentUserDriver] User initiated update check started");
}

// Accepts whatever the stage is, so the user is first involved when the update is ready to
// install.
void SilentUserDriver::showUpdateFound(const AppcastItem& item, UpdateStage,
                                       std::function<void(UpdateChoice)> reply) {
    logger_.info("[SilentUserDriver] Update found: " + escapedFeedText(item.displayVersionString));
    reply(UpdateChoice::install);
}

void SilentUserDriver::showUpdateReleaseNotes(const std::string&) {
    logger_.info("[SilentUserDriver] Release notes available");
}

void SilentUserDriver::showUpdateReleaseNotesFailedToDownload(const Error& error) {
    logger_.warning("[SilentUserDriver] Release notes failed to download: " + error.description());
}

void SilentUserDriver::showUpdateNotFound(const Error&, std::function<void()> acknowledgement) {
    logger_.info("[SilentUserDriver] No update found");
    // Captures the presenter and the acknowledgement but not the driver, so the posted work does
    // not depend on the driver still existing; the presenter must. The updater gets its
    // acknowledgement only from the alert's callback, not when the alert is posted.
    mainExecutor_.post([&alerts = alerts_, acknowledgement = std::move(acknowledgement)] {
        Alert alert;
        alert.messageText = "You're up to date";
        alert.informativeText = "Quorvia is running the latest available version.";
        alert.style = Alert::Style::informational;
        alert.buttons = {"OK"};
        alerts.present(alert, nullptr, [acknowledgement](int) { acknowledgement(); });
    });
}

// Acknowledged at once and without an alert, so the log is the only place here where the error
// shows.
void SilentUserDriver::showUpdaterError(const Error& error, std::function<void()> acknowledgement) {
    logger_.error("[SilentUserDriver] Updater error: " + escapedFeedText(error.description(), 200));
    acknowledgement();
}

// The callback handed in is dropped, so nothing in this driver can invoke it later.
void SilentUserDriver::showDownloadInitiated(std::function<void()>) {
    logger_.info("[SilentUserDriver] Download initiated");
    setDownloading(true);
}

void SilentUserDriver::showDownloadDidReceiveExpectedContentLength(std::uint64_t length) {
    logger_.info("[SilentUserDriver] Download expected size: " + std::to_string(length) + " bytes");
}

void SilentUserDriver::showDownloadDidReceiveData(std::uint64_t) {}

void SilentUserDriver::showDownloadDidStartExtractingUpdate() {
    logger_.info("[SilentUserDriver] Extracting update...");
    // The start of extraction is what marks the download as over; no separate completion call is
    // used.
    setDownloading(false);
}

void SilentUserDriver::showExtractionReceivedProgress(double) {}

void SilentUserDriver::showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) {
    logger_.info("[SilentUserDriver] ✅ Update ready to install");
    isReadyToInstall_.set(true);
    // The choice is fixed now, so whoever releases the reply only has to call it. Holding it
    // instead of calling it is what makes the updater wait for a press or a quit. A later question
    // replaces a reply still held.
    installReplyBlock_ = [reply = std::move(reply)] {
        reply(UpdateChoice::install);
    };
}

void SilentUserDriver::showInstallingUpdate(bool applicationTerminated,
                                            std::function<void()> retryTerminatingApplication) {
    logger_.info(std::string("[SilentUserDriver] Installing update (app terminated: ") +
                 (applicationTerminated ? "true" : "false") + ")");
    // While the program still runs, termination is requested again straight away; once it has
    // ended there is nothing to retry.
    if (!applicationTerminated) {
        retryTerminatingApplication();
    }
}

void SilentUserDriver::showUpdateInstalledAndRelaunched(bool relaunched,
                                                        std::function<void()> acknowledgement) {
    logger_.info(std::string("[SilentUserDriver] Update installed (relaunched: ") +
                 (relaunched ? "true" : "false") + ")");
    // Ends the ready state before the updater is told to go on.
    isReadyToInstall_.set(false);
    acknowledgement();
}

void SilentUserDriver::showUpdateInFocus() {
    logger_.info("[SilentUserDriver] Update in focus");
}

void SilentUserDriver::dismissUpdateInstallation() {
    logger_.info("[SilentUserDriver] Dismissing update installation");
    // The flag and the held reply are cleared together, so neither a press nor a quit can act on a
    // dismissed update.
    isReadyToInstall_.set(false);
    // The withdrawn question must not be answered later.
    installReplyBlock_ = nullptr;
}

void SilentUserDriver::setDownloading(bool downloading) {
    // The weak pointer is copied into the work, which may run after the driver or the manager is
    // gone; without a manager the change is dropped. Posting also puts the change of the flag on
    // the main executor, whichever thread the updater calls from.
    mainExecutor_.post([manager = updateManager_, downloading] {
        if (auto m = manager.lock()) {
            m->isDownloading().set(downloading);
        }
    });
}

} // namespace qv
