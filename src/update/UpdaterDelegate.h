#pragma once

#include "core/foundation/QuorviaLogger.h"
#include "platform/async/Executor.h"
#include "platform/base/Observable.h"
#include "platform/base/UserDefaults.h"
#include "platform/desktop/SoftwareUpdater.h"

#include <memory>
#include <optional>
#include <string>

namespace qv {

class UpdateManager;

/// Feed text as it may go into a log line: control characters and line breaks escaped, at most
/// `limit` characters kept, so that a feed cannot forge or flood log lines.
std::string escapedFeedText(std::string_view text, std::size_t limit = 64);

/// The updater's delegate: picks the allowed channels, logs every loaded feed, records whether an update was
/// found and hands a critical one to the manager. Holds the user's update channel. Main executor.
class UpdaterDelegate final : public SoftwareUpdaterDelegate {
public:
    static constexpr char kUpdateChannelKey[] = "updateChannel";

    UpdaterDelegate(UserDefaults& defaults, Executor& mainExecutor);
    ~UpdaterDelegate() override;

    void setUpdateManager(std::weak_ptr<UpdateManager> manager) { updateManager_ = std::move(manager); }

    Observable<bool>& canCheckForUpdates() { return canCheckForUpdates_; }
    Observable<bool>& isUpdateAvailable() { return isUpdateAvailable_; }
    Observable<std::optional<Date>>& lastUpdateCheckDate() { return lastUpdateCheckDate_; }
    Observable<bool>& isCriticalUpdate() { return isCriticalUpdate_; }
    const std::string& updateChannel() const { return updateChannel_; }
    /// Stores the channel and logs it, also when it is unchanged.
    void setUpdateChannel(std::string channel);

    std::set<std::string> allowedChannels() override;
    void didFinishLoadingAppcast(const Appcast& appcast) override;
    void didFindValidUpdate(const AppcastItem& item) override;
    void didNotFindUpdate() override;
    void willDownloadUpdate(const AppcastItem& item) override;
    void didDownloadUpdate(const AppcastItem& item) override;
    void failedToDownloadUpdate(const AppcastItem& item, const Error& error) override;
    void willInstallUpdate(const AppcastItem& item) override;
    bool willInstallUpdateOnQuit(const AppcastItem& item, std::function<void()> installNow) override;
    void willRelaunchApplication() override;

private:
    UserDefaults& defaults_;
    Executor& mainExecutor_;
    std::weak_ptr<UpdateManager> updateManager_;
    QuorviaLogger logger_{"QuorviaUpdateDelegate"};
    Observable<bool> canCheckForUpdates_{false};
    Observable<bool> isUpdateAvailable_{false};
    Observable<std::optional<Date>> lastUpdateCheckDate_;
    Observable<bool> isCriticalUpdate_{false};
    std::string updateChannel_;
};

} // namespace qv
