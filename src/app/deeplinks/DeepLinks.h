#pragma once

// The program's own links as they reach the running instance: every one goes to the sign-in state first;
// "open" (offer to switch the workspace) and "uploads" (the uploads window) act only in the widget state.

#include "authentication/AuthenticationDataSource.h"
#include "core/api/APIService.h"
#include "core/foundation/QuorviaLogger.h"
#include "platform/async/Spawn.h"
#include "platform/async/Task.h"
#include "platform/base/UserDefaults.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class AlertPresenter;

/// The open-URL handler of the main window. Main-thread bound: the routing task and its alert run on the
/// main executor; two links in quick succession run two independent tasks.
class DeepLinkRouter {
public:
    struct Dependencies {
        /// Required: the first stop of every link.
        std::shared_ptr<AuthenticationDataSource> authentication;
        /// Required: the workspace list.
        std::shared_ptr<APIService> api;
        /// Required: whether the flow state is the widget, computed when asked.
        std::function<bool()> isWidgetState;
        /// Opens the uploads window, focuses it and activates the application. Required.
        std::function<void()> openUploadsWindow;
        /// Brings "main-window" forward when it is not the key window. Looks it up when empty.
        std::function<void()> bringWidgetForward;
        /// AlertPresenter::shared() when null; must outlive the router.
        AlertPresenter* alerts = nullptr;
        /// The selected-workspace preference. UserDefaults::standard() when null; must outlive the router.
        UserDefaults* defaults = nullptr;
    };

    explicit DeepLinkRouter(Dependencies dependencies);

    /// Both schemes are accepted in both builds, exactly as written.
    static bool isOwnScheme(std::string_view url);

    /// Ignores a link of another scheme (false); otherwise starts its task on the main executor and returns
    /// true at once.
    bool openURL(std::string url);
    /// The routing task of one link (what openURL starts).
    Task<void> route(std::string url);
    /// The task last started by openURL.
    std::optional<TaskHandle<void>> lastTask() const;

private:
    Task<void> openWorkspace(std::string url);

    Dependencies deps_;
    QuorviaLogger logger_{"QuorviaApp"};
    mutable std::mutex mutex_;
    std::optional<TaskHandle<void>> lastTask_;
};

} // namespace qv
