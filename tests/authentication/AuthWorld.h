#pragma once

// A signed-out application against the fake backend on loopback, with the session token in the desktop's
// Secret Service (scripts/with-services), scripted alerts and a captured log.

#include "authentication/AuthenticationDataSource.h"
#include "core/api/ApiTestFixture.h"
#include "local-backend/FakeBackend.h"
#include "local-backend/LocalBackend.h"
#include "platform/ui/AlertPresenter.h"
#include "support/TempDir.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace qv::test {

/// The sign-in's alerts: answered from the script of scripted(). An alert nobody scripted fails the test
/// where it opens and is answered at once with its last button ("Cancel", or its one "OK"), so a link that
/// asks where it should not ends its case instead of waiting for an answer that never comes.
class ScriptOnlyAlerts final : public AlertPresenter {
public:
    ScriptedAlertPresenter& scripted() { return scripted_; }
    const ScriptedAlertPresenter& scripted() const { return scripted_; }
    std::uint64_t present(const Alert& alert, QWidget* sheetParent, Completion done) override;
    void dismiss(std::uint64_t id) override { scripted_.dismiss(id); }

private:
    ScriptedAlertPresenter scripted_;
};

class AuthWorld {
public:
    struct Options {
        /// The whole local backend (API, website and storage, as scripts/run starts it) in place of the
        /// API alone; the bundle's "website_endpoint" is its website.
        bool localWebsite = false;
        /// Whether that website sends the sign-in page's "state" back in its link.
        bool echoState = true;
        /// The backend client's clock (the pending sign-in's lifetime); the system clock when null.
        Clock* clock = nullptr;
    };

    AuthWorld();
    explicit AuthWorld(Options options);
    ~AuthWorld();

    FakeBackend& backend() { return *backend_; }
    APIService& api() { return *api_; }
    AuthenticationDataSource& auth() { return *auth_; }
    ScriptedAlertPresenter& alerts() { return alerts_.scripted(); }
    LogCapture& logs() { return logs_; }
    UserDefaults& defaults() { return *defaults_; }
    int broughtForward() const { return broughtForward_.load(); }

    /// A new data source, as at a launch (it reads the stored token).
    void relaunch();
    /// Signs `userId` in as if done earlier: a session token of the backend in the store.
    void signedInAs(const std::string& userId, const std::string& email);
    /// Opens the sign-in page as the sign-in screen does and returns the state it carries.
    std::string startSignIn();
    /// "quorvia://auth?user_id=<u>&token=<fresh sign-in token for u>" plus `extra` query text.
    std::string signInLink(const std::string& userId, const std::string& extra = "");
    /// With the local website: loads the sign-in page the app opened last, as the browser does, and
    /// returns the link it sends back to the app.
    std::string followSignInPage();

    /// handleAuthURL, then the sign-in task it started (if any) to its end.
    void handle(const std::string& url);
    /// The user id the stored session token names, or nothing.
    std::optional<std::string> storedUser();
    std::vector<std::string> alertTexts() const;

private:
    nlohmann::json bundleInfo() const;

    TempDir data_{"qv-auth-world"};
    std::unique_ptr<LocalBackend> local_;
    std::unique_ptr<FakeBackend> fake_;
    FakeBackend* backend_;
    ScopedBundle bundle_;
    LibsecretStore secrets_;
    ScopedTokenCache cache_;
    SerialExecutor main_{"main"};
    MainExecutor::Scope mainScope_{main_};
    std::shared_ptr<UserDefaults> defaults_ = UserDefaults::inMemory();
    std::shared_ptr<const UserInfoProvider> previousProvider_;
    ScriptOnlyAlerts alerts_;
    LogCapture logs_;
    std::mutex openedMutex_;
    std::vector<std::string> opened_;
    std::atomic<int> broughtForward_{0};
    std::shared_ptr<APIService> api_;
    std::shared_ptr<AuthenticationDataSource> auth_;
};

} // namespace qv::test
