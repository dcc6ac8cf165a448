#pragma once

// The four privacy permissions: their statuses, the two requests the first-run screen makes, and whether
// the first-run permission step is complete.

#include "permissions/PermissionProbe.h"
#include "platform/async/Clock.h"
#include "platform/async/Spawn.h"
#include "platform/async/Task.h"
#include "platform/base/Observable.h"
#include "platform/base/ObserverToken.h"
#include "platform/base/UserDefaults.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

/// The permission state of the application, created once by the container and kept for the process.
///
/// Main-thread bound: the statuses are written on the main executor only (the requests hop there first);
/// they can be read anywhere. Owned through a std::shared_ptr so the background check can hold it weakly.
///
/// Every status is derived from the probe by one rule, at creation (for those not given) and on every
/// refreshStatuses(): screen granted/notRequested from the preflight, camera and microphone from the device
/// authorisation, accessibility granted/notRequested from the trust check without prompt. So screen and
/// accessibility are never derived as rejected. The microphone's answer comes from the sound server, which
/// is asked on `probeExecutor`: its status is set on the main executor when the answer comes, the latest
/// asking's answer winning, and the main thread never waits for it.
class PermissionDataSource : public std::enable_shared_from_this<PermissionDataSource> {
public:
    static constexpr std::string_view kPermissionScreenWasShownKey = "permissionScreenWasShownToUser";
    static constexpr std::string_view kHasAlreadyRequestedScreenKey = "hasAlreadyRequestedScreenPermission";
    static constexpr std::string_view kScreenCaptureSettingsURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    /// The pause between two refreshes of the background check.
    static constexpr Clock::Duration kBackgroundCheckInterval = std::chrono::seconds(2);

    struct Dependencies {
        /// Must outlive the data source. Required.
        PermissionProbe* probe = nullptr;
        /// Where the two persisted flags live. UserDefaults::standard() when null; must outlive the source.
        UserDefaults* defaults = nullptr;
        /// The background check's sleeps. Clock::current() when null; must outlive the source.
        Clock* clock = nullptr;
        /// Opens the settings pane. URLOpener::shared() when empty.
        std::function<void(const std::string& url)> openURL;
        /// Where the microphone is asked. ThreadPool::io() when null; must outlive the source.
        Executor* probeExecutor = nullptr;
    };

    struct InitialStatuses {
        std::optional<PermissionStatus> screen = std::nullopt;
        std::optional<PermissionStatus> camera = std::nullopt;
        std::optional<PermissionStatus> microphone = std::nullopt;
        std::optional<PermissionStatus> accessibility = std::nullopt;
    };

    static std::shared_ptr<PermissionDataSource> create(Dependencies dependencies);
    static std::shared_ptr<PermissionDataSource> create(Dependencies dependencies, InitialStatuses initial);
    ~PermissionDataSource();
    PermissionDataSource(const PermissionDataSource&) = delete;
    PermissionDataSource& operator=(const PermissionDataSource&) = delete;

    /// Written only on the main executor; observers hear only real changes.
    Observable<PermissionStatus> screenStatus;
    Observable<PermissionStatus> cameraStatus;
    Observable<PermissionStatus> microphoneStatus;
    Observable<PermissionStatus> accessibilityStatus;

    /// The first-run screen was left with its continue button; persisted, observable.
    bool permissionScreenWasShownToUser() const;
    void setPermissionScreenWasShownToUser(bool shown);
    ObserverToken observePermissionScreenWasShownToUser(std::function<void(const bool&)> observer);

    /// The system's own screen-recording request has been made once in this installation.
    bool hasAlreadyRequestedScreenPermission() const;

    /// permissionScreenWasShownToUser, then screen granted, then accessibility granted.
    bool requiredPermissionsGranted() const;
    /// Calls `onChange` whenever any of the three terms changes (for the flow state). Keep the tokens.
    std::vector<ObserverToken> observeRequiredPermissions(std::function<void()> onChange);

    /// Derives the four statuses again, in the order screen, camera, microphone, accessibility, and stores
    /// each that differs. Main executor.
    void refreshStatuses();

    /// A rejected screen status, or any request after the first of the installation, opens the settings
    /// pane; the first calls the system's request. Then screen is notRequested until the next refresh, and
    /// the request is remembered (unless the status was rejected).
    Task<void> requestScreenPermission();
    /// Prompts, then stores granted when trusted, else notRequested.
    Task<void> requestAccessibilityPermission();

    /// Refreshes at once, then every two seconds on the clock, until cancelled; holds this source weakly
    /// and ends when it is gone. Runs on the main executor.
    TaskHandle<void> startBackgroundCheck();
    /// The check the permission screen keeps while it is shown.
    const std::optional<TaskHandle<void>>& backgroundCheckTimer() const { return backgroundCheckTimer_; }
    void setBackgroundCheckTimer(std::optional<TaskHandle<void>> timer);

private:
    explicit PermissionDataSource(Dependencies dependencies);
    PermissionStatus deriveScreen();
    PermissionStatus deriveAccessibility(bool prompt);
    static Task<void> backgroundCheck(std::weak_ptr<PermissionDataSource> weak, Clock* clock);
    void refreshMicrophone();
    static Task<void> askMicrophone(std::weak_ptr<PermissionDataSource> weak, std::uint64_t asking,
                                    PermissionProbe* probe, Executor* on);

    PermissionProbe& probe_;
    UserDefaults& defaults_;
    Clock* clock_;
    Executor* probeExecutor_;
    std::uint64_t microphoneAskings_ = 0;
    std::function<void(const std::string&)> openURL_;
    Observable<bool> permissionScreenWasShown_{false};
    std::optional<TaskHandle<void>> backgroundCheckTimer_;
};

} // namespace qv
