/*
 * Puts process-wide state in place for a test and restores the earlier state afterwards, with
 * small helpers that make tokens and wait for conditions. ApiWorld installs its own bundle and
 * token cache, remembers the user provider, then builds the service; its destructor settles
 * started tasks before it undoes this. Each guard restores what it found, so guards that overlap
 * must end in the reverse of the order they began.
 */
#include "core/api/ApiTestFixture.h"

#include "platform/base/Bytes.h"
#include "support/backend/CurlCall.h"

#include <thread>

namespace qv::test {
namespace {

// Token parts use the URL alphabet without padding: "a" encodes to YQ== and comes out as YQ.
std::string base64Url(std::string_view text) {
    std::string out = base64Encode(toBytes(text));
    for (auto& c : out) {
        if (c == '+') {
            c = '-';
        } else if (c == '/') {
            c = '_';
        }
    }
    while (!out.empty() && out.back() == '=') {
        out.pop_back();
    }
    return out;
}

} // namespace

ScopedTokenCache::ScopedTokenCache(SecretStore& store, std::string account)
    : previous_(TokenCache::setShared(std::make_shared<TokenCache>(std::make_shared<KeychainJWTStore>(
          store, std::string(KeychainJWTStore::kService), std::move(account))))) {}

ScopedTokenCache::~ScopedTokenCache() {
    TokenCache::setShared(previous_);
}

ScopedBundle::ScopedBundle(nlohmann::json info)
    : previous_(Bundle::setMain(Bundle::fromInfo(std::move(info)))) {}

ScopedBundle::~ScopedBundle() {
    Bundle::setMain(previous_);
}

nlohmann::json testBundleInfo(const std::string& apiEndpoint) {
    return {{"CFBundleIdentifier", "build.tarsel.quorvia.dev"},
            {"CFBundleShortVersionString", "1.2.3"},
            {"api_endpoint", apiEndpoint},
            {"website_endpoint", "https://quorvia.example"}};
}

MachineInfo testMachineInfo() {
    MachineInfo info;
    info.uuid = "5A1B2C3D-0000-4000-8000-00000000ABCD";
    info.model = "Test Model 7";
    info.hostName = "test-host";
    info.processorCount = 4;
    // The ull suffix keeps the shift out of int, where 8 << 30 would overflow.
    info.physicalMemory = 8ull << 30;
    return info;
}

std::string makeJWT(const nlohmann::json& claims) {
    return base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64Url(claims.dump()) + ".sig";
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so it runs at least once even with a timeout of
    // zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

void waitUntilServing(ScriptedServer& server) {
    // An error status will do as well, since it still proves that the server answers. The server
    // must be idle before the log is cleared, or the probe could be recorded afterwards.
    ASSERT_TRUE(eventually([&] { return curlCall({"GET", server.endpoint() + "/ready"}).status != 0; }));
    ASSERT_TRUE(server.waitUntilIdle());
    server.clearLog();
}

ApiWorld::ApiWorld(const std::string& apiEndpoint, std::shared_ptr<URLSessionProtocol> session)
    : bundle_(testBundleInfo(apiEndpoint)), cache_(secrets_), previousProvider_(UserInfoProvider::shared()) {
    APIService::TokenState::shared().validToken.set(true);
    APIService::Dependencies dependencies;
    dependencies.clock = &clock_;
    dependencies.defaults = defaults_.get();
    dependencies.machineInfo = testMachineInfo();
    dependencies.openURL = [this](const std::string& url) {
        std::lock_guard lock(openedMutex_);
        opened_.push_back(url);
    };
    api_ = std::make_shared<APIService>(std::move(session), std::move(dependencies));
}

ApiWorld::~ApiWorld() {
    std::vector<Started> started;
    {
        std::lock_guard lock(startedMutex_);
        started.swap(started_);
    }
    // The tasks are cancelled before the first wait, so they wind down together. The list was
    // swapped out so that neither loop runs under the lock.
    for (auto& task : started) {
        task.cancel();
    }
    for (auto& task : started) {
        task.wait();
    }
    // Does nothing if releaseService() has already handed the service over.
    api_.reset();
    // Idle keep-alive connections would hold the test's server open for its idle time-out.
    if (auto adapter = std::dynamic_pointer_cast<URLSessionAdapter>(APIService::sharedSession())) {
        syncWait(adapter->session()->flush());
    }
    UserInfoProvider::setShared(previousProvider_);
    APIService::TokenState::shared().validToken.set(true);
}

std::vector<std::string> ApiWorld::openedURLs() const {
    std::lock_guard lock(openedMutex_);
    return opened_;
}

std::optional<std::string> ApiWorld::storedToken() {
    return APIService::readToken();
}

} // namespace qv::test
