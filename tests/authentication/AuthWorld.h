#pragma once

// A signed-out application against the fake backend on loopback, with the session token in the desktop's
// Secret Service (scripts/with-services), scripted alerts and a captured log.

#include "authentication/AuthenticationDataSource.h"
#include "core/api/ApiTestFixture.h"
#include "platform/ui/AlertPresenter.h"
#include "local-backend/FakeBackend.h"

#include <atomic>
#include <string>
#include <vector>

namespace qv::test {

class AuthWorld {
public:
    AuthWorld();
    ~AuthWorld();

    FakeBackend& backend() { return backend_; }
    APIService& api() { return *api_; }
    AuthenticationDataSource& auth() { return *auth_; }
    ScriptedAlertPresenter& alerts() { return alerts_; }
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

    /// handleAuthURL, then the sign-in task it started (if any) to its end.
    void handle(const std::string& url);
    /// The user id the stored session token names, or nothing.
    std::optional<std::string> storedUser();
    std::vector<std::string> alertTexts() const;

private:
    FakeBackend backend_;
    ScopedBundle bundle_;
    LibsecretStore secrets_;
    ScopedTokenCache cache_;
    SerialExecutor main_{"main"};
    MainExecutor::Scope mainScope_{main_};
    std::shared_ptr<UserDefaults> defaults_ = UserDefaults::inMemory();
    std::shared_ptr<const UserInfoProvider> previousProvider_;
    ScriptedAlertPresenter alerts_;
    LogCapture logs_;
    std::mutex openedMutex_;
    std::vector<std::string> opened_;
    std::atomic<int> broughtForward_{0};
    std::shared_ptr<APIService> api_;
    std::shared_ptr<AuthenticationDataSource> auth_;
};

} // namespace qv::test
