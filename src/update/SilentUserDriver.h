#pragma once

#include "core/foundation/QuorviaLogger.h"
#include "platform/async/Executor.h"
#include "platform/base/Observable.h"
#include "platform/desktop/SoftwareUpdater.h"

#include <functional>
#include <memory>

namespace qv {

class AlertPresenter;
class UpdateManager;

/// Stands in for the updater's own user interface: allows automatic checks, accepts every update found,
/// lets downloads run unattended and keeps the ready-to-install question until the user or the quit answers
/// it. Its only window is the up-to-date alert after a check the user started. Main executor.
class SilentUserDriver final : public SoftwareUserDriver {
public:
    SilentUserDriver(Executor& mainExecutor, AlertPresenter& alerts);

    void setUpdateManager(std::weak_ptr<UpdateManager> manager) { updateManager_ = std::move(manager); }
    Observable<bool>& isReadyToInstall() { return isReadyToInstall_; }

    /// The user asked to install: answers the waiting ready-to-install question, if one waits.
    void installNow();
    /// The program quits: answers the waiting question when an update is ready; nothing otherwise.
    void installOnQuit();

    void showUpdatePermissionRequest(std::function<void(UpdatePermissionResponse)> reply) override;
    void showUserInitiatedUpdateCheck(std::function<void()> cancellation) override;
    void showUpdateFound(const AppcastItem& item, UpdateStage stage,
                         std::function<void(UpdateChoice)> reply) override;
    void showUpdateReleaseNotes(const std::string& notes) override;
    void showUpdateReleaseNotesFailedToDownload(const Error& error) override;
    void showUpdateNotFound(const Error& error, std::function<void()> acknowledgement) override;
    void showUpdaterError(const Error& error, std::function<void()> acknowledgement) override;
    void showDownloadInitiated(std::function<void()> cancellation) override;
    void showDownloadDidReceiveExpectedContentLength(std::uint64_t length) override;
    void showDownloadDidReceiveData(std::uint64_t length) override;
    void showDownloadDidStartExtractingUpdate() override;
    void showExtractionReceivedProgress(double fraction) override;
    void showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) override;
    void showInstallingUpdate(bool applicationTerminated,
                              std::function<void()> retryTerminatingApplication) override;
    void showUpdateInstalledAndRelaunched(bool relaunched, std::function<void()> acknowledgement) override;
    void showUpdateInFocus() override;
    void dismissUpdateInstallation() override;

private:
    void setDownloading(bool downloading);
    /// Answers the stored question with "install", once: the reply is dropped after its first use.
    void answerInstall();

    Executor& mainExecutor_;
    AlertPresenter& alerts_;
    std::weak_ptr<UpdateManager> updateManager_;
    QuorviaLogger logger_{"QuorviaSilentDriver"};
    Observable<bool> isReadyToInstall_{false};
    std::function<void()> installReplyBlock_;
};

} // namespace qv
