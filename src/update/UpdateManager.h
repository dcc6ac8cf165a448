#pragma once

#include "core/foundation/QuorviaLogger.h"
#include "coreui/UpdateState.h"
#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/UserDefaults.h"
#include "platform/desktop/SoftwareUpdater.h"
#include "widget/session/RecordingControllerSeams.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qv {

class AlertPresenter;
class SilentUserDriver;
class UpdaterDelegate;

/// The one way into the software updater: owns it with its delegate and silent driver, keeps what the views
/// show (a critical update, held back while a take is live), pauses automatic checks during a take, and
/// installs on request or on quit. Main executor only.
class UpdateManager final : public UpdateState,
                            public RecordingUpdateGate,
                            public std::enable_shared_from_this<UpdateManager> {
public:
    static constexpr char kCriticalUpdateDetected[] = "criticalUpdateDetected";

    using UpdaterFactory = std::function<std::shared_ptr<SoftwareUpdater>(
        std::shared_ptr<SoftwareUpdaterDelegate>, std::shared_ptr<SoftwareUserDriver>)>;

    struct Dependencies {
        UpdaterFactory makeUpdater;
        Executor* mainExecutor = nullptr;            // the process's main executor when null
        Clock* clock = nullptr;                      // the system clock when null
        UserDefaults* defaults = nullptr;            // the standard defaults when null
        NotificationCenter* notifications = nullptr; // the default centre when null
        AlertPresenter* alerts = nullptr;            // the shared presenter when null
    };

    /// Builds the delegate, the driver and the updater, starts the updater and forces automatic checks on.
    static std::shared_ptr<UpdateManager> create(Dependencies dependencies);

    // UpdateState
    Observable<bool>& isUpdateAvailable() override;
    Observable<bool>& isCriticalUpdate() override { return isCriticalUpdate_; }
    Observable<bool>& isDownloading() override { return isDownloading_; }
    Observable<bool>& isReadyToInstall() override;
    Observable<std::optional<Date>>& lastUpdateCheckDate() override;
    void installUpdate() override;
    void downloadAndInstall() override;
    void installOnQuit() override;

    // RecordingUpdateGate
    void pauseForRecording() override;
    void resumeAfterRecording() override;

    Observable<std::optional<std::string>>& criticalUpdateVersion() { return criticalUpdateVersion_; }
    bool canCheckForUpdates();
    bool isRecordingInProgress() const { return isRecordingInProgress_; }
    bool wasAutomaticallyCheckingForUpdates() const { return wasAutomaticallyCheckingForUpdates_; }
    const std::optional<std::string>& pendingCriticalUpdateVersion() const {
        return pendingCriticalUpdateVersion_;
    }
    /// An install the user asked for during a take, run when the take ends.
    bool isInstallDeferred() const { return installDeferred_; }

    std::string updateChannel() const;
    /// Switches the channel, restarts the check cycle and checks in the background 0.1 s later.
    void setUpdateChannel(const std::string& channel) override;

    void checkForUpdates();
    void checkForUpdatesInBackground();
    void resetUpdateCycle();
    void handleCriticalUpdate(const std::string& version);
    void dismissUpdate();

    UpdaterDelegate& updaterDelegate() { return *updaterDelegate_; }
    SilentUserDriver& silentUserDriver() { return *silentUserDriver_; }
    SoftwareUpdater& updater() { return *updater_; }

private:
    explicit UpdateManager(Dependencies dependencies);
    void showCritical(const std::string& version);

    Dependencies deps_;
    std::shared_ptr<UpdaterDelegate> updaterDelegate_;
    QuorviaLogger logger_{"QuorviaUpdate"};
    Observable<bool> isCriticalUpdate_{false};
    Observable<std::optional<std::string>> criticalUpdateVersion_;
    Observable<bool> isDownloading_{false};
    bool wasAutomaticallyCheckingForUpdates_ = false;
    bool isRecordingInProgress_ = false;
    bool installDeferred_ = false;
    std::optional<std::string> pendingCriticalUpdateVersion_;
    std::shared_ptr<SilentUserDriver> silentUserDriver_;
    std::shared_ptr<SoftwareUpdater> updater_;
};

} // namespace qv
