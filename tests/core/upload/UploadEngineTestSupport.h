#pragma once

// The world of the upload engine's tests: a real engine over a real queue (in memory, or a file for the
// integration tests), with every executor of engine and queue on one ManualExecutor, a ManualClock, user
// folders in a private temporary home with the recordings folder under it, a network path monitor the test
// drives, and (when asked for) a signed-in user of a FakeBackend on loopback whose policies point at s3rver
// or at a ScriptedStorage.

#include "core/api/APIService.h"
#include "core/foundation/NetworkMonitor.h"
#include "core/model/ProjectJson.h"
#include "core/queue/QueueTestSupport.h"
#include "core/queue/SQLiteService.h"
#include "core/upload/M3U8Service.h"
#include "core/upload/ProjectService.h"
#include "core/upload/UploadTracker.h"
#include "local-backend/FakeBackend.h"
#include "local-backend/S3Harness.h"
#include "platform/async/Clock.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/ManualExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Bundle.h"
#include "platform/base/Random.h"
#include "platform/base/UserFolders.h"
#include "platform/security/SecretStore.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/backend/ScriptedStorage.h"
#include "support/doubles/FakeHttpSession.h"
#include "support/doubles/FakeNetworkPathMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::upload_test {

using qv::testing::FixedRandom;

/// An HTTP session that counts each request of the wrapped one until its caller has resumed on the test's
/// executor: while the count is above zero, a reply from outside (curl's thread) is still on its way.
class CountedHttpSession final : public HttpSession {
public:
    CountedHttpSession(std::shared_ptr<HttpSession> inner, std::shared_ptr<std::atomic<int>> inFlight)
        : inner_(std::move(inner)), inFlight_(std::move(inFlight)) {}

    Task<HttpResult> data(HttpRequest request) override;
    Task<HttpResult> upload(HttpRequest request, std::filesystem::path file) override;
    std::size_t taskCount() const override { return inner_->taskCount(); }
    std::size_t cancelAllTasks() override { return inner_->cancelAllTasks(); }
    Task<void> flush() override;

private:
    std::shared_ptr<HttpSession> inner_;
    std::shared_ptr<std::atomic<int>> inFlight_;
};

/// A queue row as a test writes it directly (bypassing the service).
struct PartRow {
    std::string filepath;
    std::string uuid = "REC-1";
    std::string type = "screen";
    std::int64_t sequence = 1;
    UploadPartStatus status = UploadPartStatus::pending;
    std::optional<double> duration = 2.0;
    std::optional<double> startTime{};
    std::int64_t failedUploads = 0;
    std::optional<Date> createdAt{}; // the clock's now when absent
    std::optional<Date> lastUploadAttemptAt{};
};

/// A valid description of a screen take in package `package`.
ProjectJson screenTake(const std::string& uuid, const std::string& package);

/// Where the backend's policies and presigned URLs point.
enum class Storage { none, s3rver, scripted };

struct WorldOptions {
    bool fileDatabase = false;
    /// With a backend, the session token of "user-1" is stored; otherwise no one is signed in.
    bool backend = false;
    Storage storage = Storage::none;
    bool usePolicyBasedUpload = true;
    /// The engine's upload session is this fake instead of curl.
    std::shared_ptr<FakeHttpSession> fakeUploadSession;
    /// Idle time-out of storage requests and of the upload session (curl), in seconds. No test waits for it to
    /// pass, so it is long enough that a loaded machine under a sanitizer never stalls a request into it.
    double storageTimeout = 15.0;
    /// Whole-request time-out of the backend client's session; absent: the client's shared session.
    std::optional<double> apiTimeout;
    /// The queue's database work and the engine's file work (upload bodies) run on the program's pool for
    /// blocking work, as in the program, instead of on the test's executor: a take recorded in real time
    /// must not wait for them.
    bool blockingWorkOnPool = false;
};

/// Runs each job on `inner` and counts it until it has returned: a job that resumes a task posts that task
/// to the test's executor before it returns, so while the count is zero nothing of it is on its way.
class CountedExecutor final : public Executor {
public:
    explicit CountedExecutor(Executor& inner) : inner_(inner) {}
    void post(std::function<void()> fn) override;
    int inFlight() const { return *inFlight_; }

private:
    Executor& inner_;
    std::shared_ptr<std::atomic<int>> inFlight_ = std::make_shared<std::atomic<int>>(0);
};

class UploadEngineTest : public ::testing::Test {
public:
    explicit UploadEngineTest(WorldOptions options = {}) : worldOptions_(std::move(options)) {}

    LogCapture logs;
    ManualExecutor executor;
    MainExecutor::Scope mainScope{executor};
    ManualClock clock;
    Clock::Scope clockScope{clock};
    FixedRandom random;
    TempDir home{"qv-upload"};
    std::optional<UserFolders::ScopedOverride> folders;
    UploadTracker uploads;
    FakeNetworkPathMonitor* path = nullptr; // owned by `network`
    InMemorySecretStore secrets;
    std::unique_ptr<test::S3Harness> s3;
    std::unique_ptr<test::ScriptedStorage> storage;
    std::unique_ptr<test::FakeBackend> backend;
    std::shared_ptr<SQLiteService> queue;
    std::shared_ptr<APIService> api;
    std::shared_ptr<NetworkMonitor> network;
    std::shared_ptr<M3U8Service> m3u8;
    std::shared_ptr<ProjectService> engine;

    void SetUp() override;
    void TearDown() override;
    /// Options of the engine (tests may adjust them before createEngine).
    virtual ProjectServiceOptions engineOptions();
    void createQueue();
    void createEngine();
    /// Drops the engine and lets (manual) time pass until it has really ended.
    void releaseEngine();
    /// Destroys the engine and the queue (as at process exit), after letting queued work finish.
    void destroyEngineAndQueue();

    /// Runs a task on the executor until it is done (pumping outside I/O); rethrows its failure.
    template <class T> T run(Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto handle = spawn(executor, std::move(task));
        if (!pumpUntil([&] { return handle.isDone(); }, timeout)) {
            throw std::runtime_error("task did not finish");
        }
        executor.runUntilIdle();
        return handle.get();
    }
    /// Runs queued work, waiting briefly for outside I/O, until `done` holds or `timeout` passes; returns
    /// `done()`.
    bool pumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /// Runs queued work until the engine is idle: nothing queued on the executor and no HTTP request of the
    /// engine or the backend client on its way back (a held request fails the test after 20 s).
    void settle();
    /// HTTP requests of the engine and of the backend client whose callers have not resumed yet.
    int requestsInFlight() const { return *requestsInFlight_; }
    /// Where the queue and the engine run their blocking work.
    Executor& blockingExecutor();
    /// Moves time (and the timers) forward, running what they wake.
    void advance(double seconds);
    /// Delivers a network path: connected over Ethernet, or nothing at all.
    void setConnected(bool connected);

    Date now() const { return Date::fromTimePoint(clock.wallNow()); }
    std::filesystem::path recordingsFolder() const { return home / "Videos" / "Quorvia"; }
    /// A package folder "<name>" under the recordings folder (created).
    std::filesystem::path package(const std::string& name) const;
    /// Writes `content` to `path` (folders created) and returns the path as text.
    static std::string writeFile(const std::filesystem::path& path, const std::string& content);
    /// Writes `bytes` to a file of the package (folders created) and returns its path.
    std::string writeSegment(const std::string& package, const std::string& name, const std::string& bytes);
    /// Adds a pending part row for the file (through the queue, with its start time) and returns its path.
    std::string queuePart(const std::string& filepath, const std::string& uuid, std::int64_t sequence,
                          const std::string& type = "screen", std::optional<double> duration = 2.0);
    /// Adds the recording's row with the backend recording id.
    void queueRecording(const std::string& uuid, std::optional<std::string> recordingId);
    /// A backend recording of "user-1" (FakeBackend) for the take; returns its id.
    std::string backendRecording();
    /// The recording the fake created for the uuid (matched on the "project" member's "uuid"), if any.
    std::optional<test::BackendRecording> backendRecording(const std::string& uuid) const;
    void insertPart(const PartRow& row);
    void insertUpload(const std::string& uuid, const std::string& projectJson,
                      std::optional<std::string> recordingId = std::nullopt,
                      std::optional<std::string> shareId = std::nullopt);
    std::optional<UploadPart> part(const std::string& filepath);
    std::vector<UploadPart> allParts();
    std::optional<Upload> upload(const std::string& uuid);
    std::optional<UploadPartStatus> statusOf(const std::string& filepath);
    /// Every access of the queue database fails ("disk I/O error") while `fail` says so for that access.
    void failDatabase(std::function<bool(db::DatabaseAccess)> fail);
    /// Lines of the engine's category, in order.
    std::vector<std::string> engineLines() const;

    WorldOptions worldOptions_;

private:
    std::shared_ptr<std::atomic<int>> requestsInFlight_ = std::make_shared<std::atomic<int>>(0);
    CountedExecutor blockingPool_{ThreadPool::io()};
    std::shared_ptr<const Bundle> previousBundle_;
    std::shared_ptr<TokenCache> previousTokenCache_;
};

/// The recording-lifecycle tests' world: an in-memory queue and nobody signed in.
class LifecycleTest : public UploadEngineTest {};

/// A file queue, a signed-in user "user-1" of the FakeBackend and, when asked for, s3rver as the storage
/// behind the backend's upload policies.
class BackendLifecycleTest : public UploadEngineTest {
protected:
    explicit BackendLifecycleTest(bool withStorage = false) : UploadEngineTest(options(withStorage)) {}

private:
    static WorldOptions options(bool withStorage) {
        WorldOptions options;
        options.fileDatabase = true;
        options.backend = true;
        options.storage = withStorage ? Storage::s3rver : Storage::none;
        return options;
    }
};

} // namespace qv::upload_test
