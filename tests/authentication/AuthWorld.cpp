/*
 * Builds a signed-out application around a backend on loopback for one test, and takes it down
 * again. Construction points the app's bundle at that backend, empties the token store, then
 * creates the API client and the data source. A test makes a link, passes it to handle() and reads
 * the alerts and the stored user afterwards. The token store, the validity flag and the shared
 * user provider belong to the process, so teardown puts them back and two worlds must not overlap.
 * Pages the app opens are only noted in a list, which supplies the state or the website's link.
 */
#include "authentication/AuthWorld.h"

#include "support/backend/CurlCall.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qv::test {

namespace {

// An account per test process keeps parallel runs out of each other's items.
std::string testAccount() {
    return "build.tarsel.quorvia.auth-test-" + std::to_string(::getpid());
}

LocalBackend::Options localBackendOptions(const std::filesystem::path& folder, bool echoState) {
    LocalBackend::Options options;
    options.dataFolder = folder / "data";
    options.website.echoState = echoState;
    options.scanInterval = std::chrono::milliseconds(0);
    return options;
}

} // namespace

std::uint64_t ScriptOnlyAlerts::present(const Alert& alert, QWidget* sheetParent, Completion done) {
    // A scripted alert is answered inside present() and leaves the open count as it was; a higher
    // count means this one is still waiting.
    const std::size_t openBefore = scripted_.openCount();
    const std::uint64_t id = scripted_.present(alert, sheetParent, std::move(done));
    if (scripted_.openCount() > openBefore) {
        ADD_FAILURE() << "an alert nobody scripted: " << alert.messageText << ": " << alert.informativeText;
        scripted_.answer(alert.buttons.empty() ? std::string("OK") : alert.buttons.back());
    }
    return id;
}

AuthWorld::AuthWorld() : AuthWorld(Options{}) {}

// Exactly one of local_ and fake_ is set, and backend_ points into it. bundleInfo() reads both
// local_ and backend_, so they must stay declared before bundle_.
AuthWorld::AuthWorld(Options options)
    : local_(options.localWebsite
                 ? std::make_unique<LocalBackend>(localBackendOptions(data_.path(), options.echoState))
                 : nullptr),
      fake_(local_ ? nullptr : std::make_unique<FakeBackend>()),
      backend_(local_ ? &local_->api() : fake_.get()), bundle_(bundleInfo()), cache_(secrets_, testAccount()),
      previousProvider_(UserInfoProvider::shared()) {
    waitUntilServing(*backend_);
    APIService::deleteJWToken();
    // The flag is process-wide and an earlier test may have left it false.
    APIService::TokenState::shared().validToken.set(true);
    APIService::Dependencies dependencies;
    dependencies.clock = options.clock;
    dependencies.defaults = defaults_.get();
    dependencies.machineInfo = testMachineInfo();
    dependencies.openURL = [this](const std::string& url) {
        std::lock_guard lock(openedMutex_);
        opened_.push_back(url);
    };
    api_ = std::make_shared<APIService>(nullptr, std::move(dependencies));
    relaunch();
}

AuthWorld::~AuthWorld() {
    // A sign-in still running uses the data source and the client, so it is cancelled and waited
    // for before either is released. Its outcome no longer matters.
    if (auto signIn = auth_->lastSignIn()) {
        signIn->cancel();
        try {
            signIn->get();
        } catch (...) {
        }
    }
    auth_.reset();
    api_.reset();
    try {
        APIService::deleteJWToken();
    } catch (const APIServiceKeychainError&) {
        // A keyring a test locked refuses; it is that test's own and goes with it.
    }
    if (auto adapter = std::dynamic_pointer_cast<URLSessionAdapter>(APIService::sharedSession())) {
        syncWait(adapter->session()->flush());
    }
    UserInfoProvider::setShared(previousProvider_);
    APIService::TokenState::shared().validToken.set(true);
}

nlohmann::json AuthWorld::bundleInfo() const {
    nlohmann::json info = testBundleInfo(backend_->apiEndpoint());
    if (local_) {
        info["website_endpoint"] = local_->website().endpoint();
    }
    return info;
}

std::string AuthWorld::followSignInPage() {
    std::string page;
    {
        std::lock_guard lock(openedMutex_);
        if (opened_.empty()) {
            ADD_FAILURE() << "no sign-in page was opened";
            return {};
        }
        // Copied so that the request below runs without holding the lock the openURL callback
        // takes.
        page = opened_.back();
    }
    const CurlReply reply = curlCall({"GET", page});
    EXPECT_EQ(reply.status, 302) << page << ": " << reply.body;
    return reply.header("Location");
}

void AuthWorld::relaunch() {
    AuthenticationDataSource::Dependencies dependencies;
    dependencies.api = api_;
    dependencies.alerts = &alerts_;
    dependencies.bringWidgetForward = [this] {
        ++broughtForward_;
    };
    auth_ = AuthenticationDataSource::create(std::move(dependencies));
}

void AuthWorld::signedInAs(const std::string& userId, const std::string& email) {
    // The token goes in first, because the new data source reads the store when it is created.
    APIService::storeToken(backend_->issueSessionToken(userId, email));
    relaunch();
}

std::string AuthWorld::startSignIn() {
    api_->openLoginPage();
    std::lock_guard lock(openedMutex_);
    return APIService::queryItemValue(opened_.back(), "state");
}

std::string AuthWorld::signInLink(const std::string& userId, const std::string& extra) {
    // The extra text is appended as it is, so it has to begin with "&". Each call issues a fresh
    // token.
    return "quorvia://auth?user_id=" + userId +
           "&token=" + backend_->issueSignInToken(userId, userId + "@example.com") + extra;
}

void AuthWorld::handle(const std::string& url) {
    syncWait(auth_->handleAuthURL(url));
    // Waiting for a task that ended earlier returns at once.
    if (auto signIn = auth_->lastSignIn()) {
        // A failed sign-in throws here; tests judge it by its alerts and the stored user instead.
        try {
            signIn->get();
        } catch (...) {
        }
    }
}

std::optional<std::string> AuthWorld::storedUser() {
    return APIService::currentUserId();
}

std::vector<std::string> AuthWorld::alertTexts() const {
    std::vector<std::string> texts;
    for (const auto& shown : alerts_.scripted().shown()) {
        texts.push_back(shown.alert.messageText + ": " + shown.alert.informativeText);
    }
    return texts;
}

} // namespace qv::test
