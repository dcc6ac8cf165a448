/*
 * Ties together an updater that does the checks, a delegate that holds what was found and a driver
 * that holds the install question. A critical version enters through handleCriticalUpdate(), which
 * shows it, ignores it or stores it. The recording flag decides between acting now and storing, so
 * pauseForRecording() and resumeAfterRecording() must bracket a take. The resume replays what was
 * held back: the critical update first, then the install.
 */
#include "update/UpdateManager.h"

#include "platform/async/MainExecutor.h"
#include "platform/ui/AlertPresenter.h"
#include "update/SilentUserDriver.h"
#include "update/UpdaterDelegate.h"

namespace qv {

// Construction and wiring are separate steps because a weak pointer to the manager needs a
// shared_ptr that already owns it, which does not exist inside the constructor. The constructor is
// private, so std::make_shared cannot be used here.
std::shared_ptr<UpdateManager> UpdateManager::create(Dependencies dependencies) {
    std::shared_ptr<UpdateManager> manager(new UpdateManager(std::move(dependencies)));
    // Callbacks that come before this point find no manager.
    manager->updaterDelegate_->setUpdateManager(manager);
    manager->silentUserDriver_->setUpdateManager(manager);
    return manager;
}

// The fallbacks are filled in first because the delegate and the driver are built from the
// dereferenced pointers. makeUpdater has no fallback: an empty one makes std::function throw, and
// that exception leaves create().
UpdateManager::UpdateManager(Dependencies dependencies) : deps_(std::move(dependencies)) {
    if (!deps_.mainExecutor) {
        deps_.mainExecutor = &MainExecutor::get();
    }
    if (!deps_.clock) {
        deps_.clock = &Clock::system();
    }
    if (!deps_.defaults) {
        deps_.defaults = &UserDefaults::standard();
    }
    if (!deps_.notifications) {
        deps_.notifications = &NotificationCenter::defaultCenter();
    }
    if (!deps_.alerts) {
        deps_.alerts = &AlertPresenter::shared();
    }
    updaterDelegate_ = std::make_shared<UpdaterDelegate>(*deps_.defaults, *deps_.mainExecutor);
    silentUserDriver_ = std::make_shared<SilentUserDriver>(*deps_.mainExecutor, *deps_.alerts);
    updater_ = deps_.makeUpdater(updaterDelegate_, silentUserDriver_);
    // A failed start is logged and goes no further: the manager still comes into being, and the
    // lines below run against an updater that did not start.
    try {
        updater_->start();
    } catch (const std::exception& error) {
        logger_.error(std::string("[UpdateManager] Failed to start updater: ") + describeError(error));
    }
    updaterDelegate_->canCheckForUpdates().set(updater_->canCheckForUpdates());
    updaterDelegate_->lastUpdateCheckDate().set(updater_->lastUpdateCheckDate());
    if (!updater_->automaticallyChecksForUpdates()) {
        updater_->setAutomaticallyChecksForUpdates(true);
    }
    logger_.info(std::string("[UpdateManager] automaticallyDownloadsUpdates: ") +
                 (updater_->automaticallyDownloadsUpdates() ? "true" : "false"));
    logger_.info(std::string("[UpdateManager] automaticallyChecksForUpdates: ") +
                 (updater_->automaticallyChecksForUpdates() ? "true" : "false"));
}

Observable<bool>& UpdateManager::isUpdateAvailable() {
    return updaterDelegate_->isUpdateAvailable();
}
Observable<bool>& UpdateManager::isReadyToInstall() {
    return silentUserDriver_->isReadyToInstall();
}
Observable<std::optional<Date>>& UpdateManager::lastUpdateCheckDate() {
    return updaterDelegate_->lastUpdateCheckDate();
}
bool UpdateManager::canCheckForUpdates() {
    return updaterDelegate_->canCheckForUpdates().get();
}

std::string UpdateManager::updateChannel() const {
    return updaterDelegate_->updateChannel();
}

void UpdateManager::setUpdateChannel(const std::string& channel) {
    // The delegate must hold the new channel before the cycle restarts, since allowedChannels()
    // answers from it.
    updaterDelegate_->setUpdateChannel(channel);
    deps_.defaults->set(UpdaterDelegate::kUpdateChannelKey, channel);
    updater_->resetUpdateCycle();
    // The wait outlives this call, so it holds a weak pointer: a manager destroyed within the 0.1
    // s is skipped, not kept alive. The clock's callback only posts; the updater is touched on the
    // main executor.
    std::weak_ptr<UpdateManager> weak = weak_from_this();
    ExecutorRef main = deps_.mainExecutor->ref();
    deps_.clock->scheduleAfter(secondsToDuration(0.1), [weak, main] {
        main.post([weak] {
            if (auto self = weak.lock()) {
                self->updater_->checkForUpdatesInBackground();
            }
        });
    });
}

void UpdateManager::checkForUpdates() {
    updater_->checkForUpdates();
}
void UpdateManager::checkForUpdatesInBackground() {
    updater_->checkForUpdatesInBackground();
}
void UpdateManager::resetUpdateCycle() {
    updater_->resetUpdateCycle();
}

// With the setting on, the first pause saves true and switches it off, and the resume switches it
// back on. With the setting off, false is saved and neither call changes the updater.
void UpdateManager::pauseForRecording() {
    // A second pause without a resume (a take going live again) must keep the setting saved by the first:
    // the updater's setting is already off by then.
    if (!isRecordingInProgress_) {
        wasAutomaticallyCheckingForUpdates_ = updater_->automaticallyChecksForUpdates();
    }
    isRecordingInProgress_ = true;
    if (wasAutomaticallyCheckingForUpdates_) {
        updater_->setAutomaticallyChecksForUpdates(false);
        logger_.info("[UpdateManager] ⏸️ Paused automatic update checks during recording");
    }
}

void UpdateManager::resumeAfterRecording() {
    // Lowered first, so that an install requested by an observer of the critical update shown
    // below runs at once instead of being deferred again.
    isRecordingInProgress_ = false;
    if (wasAutomaticallyCheckingForUpdates_) {
        updater_->setAutomaticallyChecksForUpdates(true);
        logger_.info("[UpdateManager] ▶️ Resumed automatic update checks after recording");
    }
    if (pendingCriticalUpdateVersion_) {
        // Emptied before it is shown, so a second resume does not show it again; installDeferred_
        // below is consumed the same way.
        const std::string version = *std::exchange(pendingCriticalUpdateVersion_, std::nullopt);
        if (isCriticalUpdate_.get() && criticalUpdateVersion_.get() == version) {
            logger_.warning("[UpdateManager] 🚨 Deferred critical update " + version +
                            " already being shown - skipping");
        } else {
            logger_.warning("[UpdateManager] 🚨 Showing deferred critical update: " + version);
            showCritical(version);
        }
    }
    if (std::exchange(installDeferred_, false)) {
        logger_.info("[UpdateManager] 🚀 Installing the update deferred during recording");
        silentUserDriver_->installNow();
    }
}

// The duplicate test comes before the recording test, so a version already on screen is not stored
// as pending. One version survives a take: 2.1 followed by 2.2 leaves 2.2. After dismissUpdate()
// the flag is false, so the same version can be shown again.
void UpdateManager::handleCriticalUpdate(const std::string& version) {
    if (isCriticalUpdate_.get() && criticalUpdateVersion_.get() == version) {
        logger_.warning("[UpdateManager] 🚨 Critical update " + version +
                        " already being shown - ignoring duplicate");
        return;
    }
    if (isRecordingInProgress_) {
        logger_.warning("[UpdateManager] 🚨 Critical update " + version +
                        " detected during recording - deferring UI");
        pendingCriticalUpdateVersion_ = version;
        return;
    }
    logger_.warning("[UpdateManager] 🚨 Critical update " + version + " detected - showing immediately");
    showCritical(version);
}

// The version is set before the flag so that an observer of the flag already finds it, and the
// notification goes out once both are in place.
void UpdateManager::showCritical(const std::string& version) {
    criticalUpdateVersion_.set(version);
    isCriticalUpdate_.set(true);
    deps_.notifications->post(kCriticalUpdateDetected);
}

void UpdateManager::installUpdate() {
    logger_.info("[UpdateManager] 🚀 Install update requested");
    // Installing ends the process: during a take it waits for the take to end, so no take is cut off.
    if (isRecordingInProgress_) {
        installDeferred_ = true;
        logger_.info("[UpdateManager] ⏸️ Install deferred until the recording ends");
        return;
    }
    silentUserDriver_->installNow();
}

// Unlike installUpdate(), this does not look at the recording flag: a quit during a take is not
// deferred.
void UpdateManager::installOnQuit() {
    updater_->applicationWillTerminate();
    silentUserDriver_->installOnQuit();
}

// Clears only what is shown. The driver's waiting question is left alone, so installOnQuit() can
// still answer it.
void UpdateManager::dismissUpdate() {
    logger_.info("[UpdateManager] Update dismissed (will still install on quit)");
    isCriticalUpdate_.set(false);
    criticalUpdateVersion_.set(std::nullopt);
}

void UpdateManager::downloadAndInstall() {
    logger_.info("[UpdateManager] 🚀 Download and install requested");
    updater_->checkForUpdates();
}

} // namespace qv
