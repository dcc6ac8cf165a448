#pragma once

// The world an APIService test runs in: a bundle naming the backend, the token cache over an in-memory secret
// store, a serial main executor, a manual clock, in-memory user defaults, a log capture, and the service.

#include "core/api/APIService.h"
#include "platform/async/Combinators.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/SerialExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/async/SyncWait.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Bundle.h"
#include "platform/security/SecretStore.h"
#include "support/LogCapture.h"
#include "local-backend/ScriptedServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv::test {

/// Installs a token cache over `store` as the shared cache for the scope's life.
class ScopedTokenCache {
public:
    explicit ScopedTokenCache(SecretStore& store, std::string account = "build.tarsel.quorvia.dev");
    ~ScopedTokenCache();
    ScopedTokenCache(const ScopedTokenCache&) = delete;
    ScopedTokenCache& operator=(const ScopedTokenCache&) = delete;

private:
    std::shared_ptr<TokenCache> previous_;
};

/// Installs a main bundle for the scope's life.
class ScopedBundle {
public:
    explicit ScopedBundle(nlohmann::json info);
    ~ScopedBundle();
    ScopedBundle(const ScopedBundle&) = delete;
    ScopedBundle& operator=(const ScopedBundle&) = delete;

private:
    std::shared_ptr<const Bundle> previous_;
};

/// The info dictionary of the tests' development bundle, with `apiEndpoint`.
nlohmann::json testBundleInfo(const std::string& apiEndpoint);

/// The machine information the tests' services send.
MachineInfo testMachineInfo();

/// An unsigned token "<header>.<claims>.sig" whose claims are `claims`.
std::string makeJWT(const nlohmann::json& claims);

/// Waits (real time, bounded) until `condition` holds; for states other threads reach, never for timing.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Returns once `server` answers requests (then forgets the probe). A server stopped before its listening
/// loop has started would wait in accept() for ever, so a test that may send nothing waits for it first.
void waitUntilServing(ScriptedServer& server);

/// A gate that holds requests until released, and releases them however the test leaves its scope (a failed
/// ASSERT returns early): a request left held would keep the server and the waiting call busy past the test.
class ScopedHoldGate {
public:
    ScopedHoldGate() = default;
    ~ScopedHoldGate() { gate_->release(); }
    ScopedHoldGate(const ScopedHoldGate&) = delete;
    ScopedHoldGate& operator=(const ScopedHoldGate&) = delete;

    HoldGate* operator->() const { return gate_.get(); }
    const std::shared_ptr<HoldGate>& get() const { return gate_; }

private:
    std::shared_ptr<HoldGate> gate_ = std::make_shared<HoldGate>();
};

/// The service and everything it reads, over the session given (null: the shared session).
///
/// Tasks started through start() are settled when the world ends (cancelled, then waited for), so a test that
/// returns early never leaves a call running into the teardown.
class ApiWorld {
public:
    explicit ApiWorld(const std::string& apiEndpoint, std::shared_ptr<URLSessionProtocol> session = nullptr);
    ~ApiWorld();

    APIService& api() { return *api_; }
    /// Hands the world's reference to the service over to the caller (api() is unusable afterwards).
    std::shared_ptr<APIService> releaseService() { return std::move(api_); }
    InMemorySecretStore& secrets() { return secrets_; }
    ManualClock& clock() { return clock_; }
    UserDefaults& defaults() { return *defaults_; }
    LogCapture& logs() { return logs_; }
    std::vector<std::string> openedURLs() const;

    /// Runs `task` to its end on this thread. A task still running after kRunLimit of real time is cancelled
    /// and TimeoutError thrown, so a call that would wait for ever (a retry loop, a sleep on the manual clock
    /// nobody advances) fails its test by name instead of hanging the binary.
    template <class T> T run(Task<T> task) {
        return syncWait(withTimeout(Clock::system(), kRunLimit, std::move(task)));
    }
    static constexpr Clock::Duration kRunLimit = std::chrono::seconds(60);
    template <class T> TaskHandle<T> start(Task<T> task) {
        auto handle = spawn(ThreadPool::shared(), std::move(task));
        std::lock_guard lock(startedMutex_);
        started_.push_back({[handle] { handle.cancel(); },
                            [handle] {
                                try {
                                    handle.get();
                                } catch (...) {
                                    // the test judged the outcome, or gave up on it
                                }
                            }});
        return handle;
    }

    /// The stored session token, or nullopt (read through the shared cache).
    std::optional<std::string> storedToken();

private:
    ScopedBundle bundle_;
    InMemorySecretStore secrets_;
    ScopedTokenCache cache_;
    SerialExecutor main_{"main"};
    MainExecutor::Scope mainScope_{main_};
    ManualClock clock_;
    std::shared_ptr<UserDefaults> defaults_ = UserDefaults::inMemory();
    mutable std::mutex openedMutex_;
    std::vector<std::string> opened_;
    std::shared_ptr<const UserInfoProvider> previousProvider_;
    LogCapture logs_;
    std::shared_ptr<APIService> api_;
    struct Started {
        std::function<void()> cancel;
        std::function<void()> wait;
    };
    std::mutex startedMutex_;
    std::vector<Started> started_;
};

/// Calls `fn` and returns the exception it throws as `E`; fails the test when it throws nothing or another
/// type.
template <class E, class F> std::optional<E> thrownAs(F&& fn) {
    try {
        fn();
    } catch (const E& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "threw another error: " << describeError(other);
        return std::nullopt;
    }
    ADD_FAILURE() << "threw nothing";
    return std::nullopt;
}

} // namespace qv::test
