#pragma once

// Whether a user is signed in, and the sign-in link that the website sends back to the program.

#include "core/api/APIService.h"
#include "core/foundation/QuorviaLogger.h"
#include "platform/async/Spawn.h"
#include "platform/async/Task.h"
#include "platform/base/Observable.h"
#include "widget/viewmodel/ViewModelSeams.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class AlertPresenter;

/// The sign-in state of the application, created once by the container with the backend client and kept
/// for the process. Main-thread bound: handleAuthURL, the sign-in task, the alerts and every change of
/// isAuthenticated run on the main executor.
///
/// A sign-in link ("<scheme>://auth?user_id=...&token=...[&workspace_id=...][&state=...]") is taken
/// without a question only when it answers the sign-in this app started (APIService::beginSignIn): it
/// returns that sign-in's state, or carries none while the sign-in is pending. Any other link asks first:
/// the switch-account question when another valid account is signed in, else a question that names the
/// link's account; a link for the account already signed in needs none. A switch keeps the signed-in
/// account until the other one's session is stored. The link's token never reaches a log.
class AuthenticationDataSource final : public SignInStatus,
                                       public std::enable_shared_from_this<AuthenticationDataSource> {
public:
    struct Dependencies {
        /// Required.
        std::shared_ptr<APIService> api;
        /// AlertPresenter::shared() when null; must outlive the data source.
        AlertPresenter* alerts = nullptr;
        /// Brings the widget window ("main-window") forward when it is not the key window. Looks the
        /// window up in this process's windows when empty.
        std::function<void()> bringWidgetForward;
    };

    static constexpr std::string_view kMissingParametersText = "Missing authentication parameters";
    static constexpr std::string_view kExchangeFailedText =
        "An error occurred while authenticating you, please double check your connection and try again";

    /// Reads whether a user id is stored (blocking: the secret store), as the flag's first value.
    static std::shared_ptr<AuthenticationDataSource> create(Dependencies dependencies);
    ~AuthenticationDataSource() override;

    Observable<bool>& isAuthenticated() override { return isAuthenticated_; }
    APIService& apiService() { return *api_; }

    /// The value of the first query item named exactly `name`; "" when there is none or it has no value.
    static std::string queryItemValue(std::string_view url, std::string_view name);

    /// Handles every link of the program's schemes; acts only on the host "auth" (exactly). Returns once
    /// the link is checked and any question answered; the sign-in itself goes on in a task of its own.
    Task<void> handleAuthURL(std::string url);

    /// The sign-in task last started, if any (for those who must wait for the outcome).
    std::optional<TaskHandle<void>> lastSignIn() const;

private:
    explicit AuthenticationDataSource(Dependencies dependencies);
    Task<void> confirm(std::string message, std::string informative, std::string confirmButton,
                       bool& confirmed);
    Task<void> showFailure(std::string text);
    static Task<void> signIn(std::weak_ptr<AuthenticationDataSource> weak, std::string url,
                             bool switchingAccount);

    QuorviaLogger logger_{"QuorviaApp"};
    Observable<bool> isAuthenticated_{false};
    std::shared_ptr<APIService> api_;
    AlertPresenter* alerts_;
    std::function<void()> bringWidgetForward_;
    mutable std::mutex signInMutex_;
    std::optional<TaskHandle<void>> lastSignIn_;
};

} // namespace qv
