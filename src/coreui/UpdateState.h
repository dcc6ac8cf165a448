#pragma once

// The updater as the views see it: what it offers and the actions a view may take. The update subsystem
// implements it; the application hands it to the views through the environment.

#include "core/foundation/Preferences.h"
#include "platform/base/Date.h"
#include "platform/base/Observable.h"

#include <memory>
#include <optional>

namespace qv {

/// What the auto-updater knows of a newer release, and what the user may ask of it. Main thread.
class UpdateState {
public:
    virtual ~UpdateState() = default;

    /// The update feed offers a newer release.
    virtual Observable<bool>& isUpdateAvailable() = 0;
    /// The offered update is critical: it replaces every other main-window content until installed.
    virtual Observable<bool>& isCriticalUpdate() = 0;
    /// The offered update is being downloaded.
    virtual Observable<bool>& isDownloading() = 0;
    /// The downloaded update waits for the user's go-ahead.
    virtual Observable<bool>& isReadyToInstall() = 0;
    /// When the feed was last checked, if ever.
    virtual Observable<std::optional<Date>>& lastUpdateCheckDate() = 0;

    /// Installs the downloaded update when one waits for the go-ahead.
    virtual void installUpdate() = 0;
    /// Checks the feed at the user's request; an offered update is downloaded and made ready to install.
    virtual void downloadAndInstall() = 0;
    /// Lets a downloaded update be installed as the program quits; nothing otherwise.
    virtual void installOnQuit() = 0;
    /// Follows the channel "release" or "beta" from now on. This keeps the choice under "updateChannel";
    /// an updater that checks a feed also starts its check cycle again.
    virtual void setUpdateChannel(const std::string& channel) { saveUpdateChannel(channel); }
};

/// The updater of a build that has none: it never offers an update and its actions do nothing.
class NullUpdateState final : public UpdateState {
public:
    Observable<bool>& isUpdateAvailable() override { return isUpdateAvailable_; }
    Observable<bool>& isCriticalUpdate() override { return isCriticalUpdate_; }
    Observable<bool>& isDownloading() override { return isDownloading_; }
    Observable<bool>& isReadyToInstall() override { return isReadyToInstall_; }
    Observable<std::optional<Date>>& lastUpdateCheckDate() override { return lastUpdateCheckDate_; }
    void installUpdate() override {}
    void downloadAndInstall() override {}
    void installOnQuit() override {}

private:
    Observable<bool> isUpdateAvailable_{false};
    Observable<bool> isCriticalUpdate_{false};
    Observable<bool> isDownloading_{false};
    Observable<bool> isReadyToInstall_{false};
    Observable<std::optional<Date>> lastUpdateCheckDate_;
};

} // namespace qv
