#pragma once

// The software-update framework the program stands on: an updater started with a delegate and a user driver
// that answers every question the updater would put to the user. Every callback of the delegate and the
// driver is made on the main executor.

#include "platform/base/Date.h"
#include "platform/base/Error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qv {

/// One release offered by the update feed.
struct AppcastItem {
    /// The version shown to users ("2.1").
    std::string displayVersionString;
    /// The build, compared to decide what is newer ("2.1.0.345").
    std::string versionString;
    /// The channel the release belongs to; none means every channel.
    std::optional<std::string> channel;
    bool isCriticalUpdate = false;
    /// Where the archive lies, its exact length, its SHA-256 (lower-case hex) and the release key's signature
    /// (base64) over the signed statement of these (see UpdateArchive.h).
    std::string url;
    std::uint64_t length = 0;
    std::string sha256;
    std::string signature;
};

/// The feed as loaded, items in feed order.
struct Appcast {
    std::vector<AppcastItem> items;
};

/// What the updater asks of and tells its owner.
class SoftwareUpdaterDelegate {
public:
    virtual ~SoftwareUpdaterDelegate() = default;
    /// The channels whose items may be offered; items without a channel are always allowed.
    virtual std::set<std::string> allowedChannels() = 0;
    virtual void didFinishLoadingAppcast(const Appcast& appcast) = 0;
    virtual void didFindValidUpdate(const AppcastItem& item) = 0;
    virtual void didNotFindUpdate() = 0;
    virtual void willDownloadUpdate(const AppcastItem& item) = 0;
    virtual void didDownloadUpdate(const AppcastItem& item) = 0;
    virtual void failedToDownloadUpdate(const AppcastItem& item, const Error& error) = 0;
    virtual void willInstallUpdate(const AppcastItem& item) = 0;
    /// True when the delegate takes over the installation on quit (and may call `installNow` itself).
    virtual bool willInstallUpdateOnQuit(const AppcastItem& item, std::function<void()> installNow) = 0;
    virtual void willRelaunchApplication() = 0;
};

enum class UpdateChoice { install, dismiss, skip };

struct UpdatePermissionResponse {
    bool automaticUpdateChecks = true;
    bool sendSystemProfile = false;
};

/// Where an offered update stands when it is shown.
enum class UpdateStage { notDownloaded, downloaded, installing };

/// The updater's user interface, replaced by the program. Replies are one-shot: the updater acts on the
/// first answer to each question and ignores any later one.
class SoftwareUserDriver {
public:
    virtual ~SoftwareUserDriver() = default;
    virtual void showUpdatePermissionRequest(std::function<void(UpdatePermissionResponse)> reply) = 0;
    virtual void showUserInitiatedUpdateCheck(std::function<void()> cancellation) = 0;
    virtual void showUpdateFound(const AppcastItem& item, UpdateStage stage,
                                 std::function<void(UpdateChoice)> reply) = 0;
    virtual void showUpdateReleaseNotes(const std::string& notes) = 0;
    virtual void showUpdateReleaseNotesFailedToDownload(const Error& error) = 0;
    virtual void showUpdateNotFound(const Error& error, std::function<void()> acknowledgement) = 0;
    virtual void showUpdaterError(const Error& error, std::function<void()> acknowledgement) = 0;
    virtual void showDownloadInitiated(std::function<void()> cancellation) = 0;
    virtual void showDownloadDidReceiveExpectedContentLength(std::uint64_t length) = 0;
    virtual void showDownloadDidReceiveData(std::uint64_t length) = 0;
    virtual void showDownloadDidStartExtractingUpdate() = 0;
    virtual void showExtractionReceivedProgress(double fraction) = 0;
    virtual void showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) = 0;
    virtual void showInstallingUpdate(bool applicationTerminated,
                                      std::function<void()> retryTerminatingApplication) = 0;
    virtual void showUpdateInstalledAndRelaunched(bool relaunched, std::function<void()> acknowledgement) = 0;
    virtual void showUpdateInFocus() = 0;
    virtual void dismissUpdateInstallation() = 0;
};

/// The updater object. Main executor only.
class SoftwareUpdater {
public:
    virtual ~SoftwareUpdater() = default;
    /// Starts the update cycle; throws qv::Error when the updater cannot run (no feed configured).
    virtual void start() = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
    virtual bool automaticallyDownloadsUpdates() const = 0;
    virtual bool canCheckForUpdates() const = 0;
    virtual std::optional<Date> lastUpdateCheckDate() const = 0;
    /// A check the user asked for: its outcome is shown, also when nothing is found.
    virtual void checkForUpdates() = 0;
    /// A check nobody waits for: finding nothing stays silent.
    virtual void checkForUpdatesInBackground() = 0;
    /// Restarts the schedule of automatic checks.
    virtual void resetUpdateCycle() = 0;
    /// The host is quitting: an installation answered from now on relaunches without asking it to terminate.
    virtual void applicationWillTerminate() = 0;
};

} // namespace qv
