#pragma once

// The fixture of the recording-lifecycle tests: a real upload engine over a real queue (in memory, or a file
// for the integration tests), with every executor of engine and queue on one ManualExecutor, a ManualClock,
// user folders in a private temporary home and the recordings folder under it.

#include "core/api/APIService.h"
#include "core/foundation/NetworkMonitor.h"
#include "core/model/ProjectJson.h"
#include "core/queue/SQLiteService.h"
#include "core/upload/M3U8Service.h"
#include "core/upload/ProjectService.h"
#include "core/upload/UploadTracker.h"
#include "platform/async/Clock.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/ManualExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/base/Bundle.h"
#include "platform/base/Random.h"
#include "platform/base/UserFolders.h"
#include "platform/net/FakeNetworkPathMonitor.h"
#include "platform/security/SecretStore.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/backend/FakeBackend.h"
#include "support/backend/S3Harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::lifecycle_test {

/// Always the same random bits: 0 gives no jitter, kMaxJitterBits the full tenth.
class FixedRandom final : public RandomSource {
public:
    static constexpr std::uint64_t kMaxJitterBits = std::uint64_t{1} << 53;
    explicit FixedRandom(std::uint64_t bits = 0) : bits_(bits) {}
    void set(std::uint64_t bits) { bits_ = bits; }
    std::uint64_t nextUInt64() override { return bits_; }

private:
    std::atomic<std::uint64_t> bits_;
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

class LifecycleTest : public ::testing::Test {
public:
    explicit LifecycleTest(bool fileDatabase = false) : fileDatabase_(fileDatabase) {}

    LogCapture logs;
    ManualExecutor executor;
    MainExecutor::Scope mainScope{executor};
    ManualClock clock;
    Clock::Scope clockScope{clock};
    FixedRandom random;
    TempDir home{"qv-lifecycle"};
    std::optional<UserFolders::ScopedOverride> folders;
    UploadTracker uploads;
    std::shared_ptr<SQLiteService> queue;
    std::shared_ptr<APIService> api;
    std::shared_ptr<NetworkMonitor> network;
    FakeNetworkPathMonitor* path = nullptr; // owned by `network`
    std::shared_ptr<M3U8Service> m3u8;
    std::shared_ptr<ProjectService> engine;

    void SetUp() override;
    void TearDown() override;

    /// Options of the engine (tests may adjust them before createEngine).
    virtual ProjectServiceOptions engineOptions();
    void createQueue();
    void createEngine();
    /// Drops the engine and waits (on the manual clock) until it has really ended.
    void releaseEngine();
    /// Destroys the engine and the queue (as at process exit), after letting queued work finish.
    void destroyEngineAndQueue();

    /// Runs a task on the executor until it and everything it started have run; rethrows its failure. A task
    /// that waits for something outside the executor (HTTP) is pumped until done or `timeout` passes.
    template <class T> T run(Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto handle = spawn(executor, std::move(task));
        pumpUntil([&] { return handle.isDone(); }, timeout);
        if (!handle.isDone()) {
            throw std::runtime_error("task did not finish");
        }
        executor.runUntilIdle();
        return handle.get();
    }
    /// Runs queued work, waiting briefly for outside I/O, until `done` holds or `timeout` passes; returns
    /// `done()`.
    bool pumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /// Delivers a network path: connected over Ethernet, or nothing at all.
    void setConnected(bool connected);
    /// Moves wall time (and the timers) forward.
    void advance(double seconds);

    Date now() const { return Date::fromTimePoint(clock.wallNow()); }
    std::filesystem::path recordingsFolder() const;
    /// A package folder "<name>" under the recordings folder (created).
    std::filesystem::path package(const std::string& name) const;
    /// Writes `content` to `path` (folders created) and returns the path as text.
    static std::string writeFile(const std::filesystem::path& path, const std::string& content);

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

private:
    bool fileDatabase_;
};

/// The same with a file queue database (under the temporary home's Library folder), a signed-in user "user-1"
/// of a FakeBackend on loopback (the main bundle points "api_endpoint" at it) and, when asked for, s3rver as
/// the storage behind the backend's upload policies.
class BackendLifecycleTest : public LifecycleTest {
protected:
    explicit BackendLifecycleTest(bool withStorage = false)
        : LifecycleTest(true), withStorage_(withStorage) {}

    std::unique_ptr<test::S3Harness> storage;
    std::unique_ptr<test::FakeBackend> backend;

    void SetUp() override;
    void TearDown() override;

    /// The recording the fake created for the uuid (matched on the "project" member's "uuid"), if any.
    std::optional<test::BackendRecording> backendRecording(const std::string& uuid) const;

private:
    bool withStorage_;
    InMemorySecretStore secrets_;
    std::shared_ptr<const Bundle> previousBundle_;
    std::shared_ptr<TokenCache> previousTokenCache_;
};

} // namespace qv::lifecycle_test
