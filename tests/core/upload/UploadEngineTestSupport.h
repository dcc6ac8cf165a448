#pragma once

// The world of the upload engine's own tests: a real engine over a real queue (in memory, or a file for the
// integration tests), with every executor of engine and queue on one ManualExecutor, a ManualClock, user
// folders in a private temporary home, a network path monitor the test drives, and (for the integration
// tests) a signed-in user of a FakeBackend on loopback whose policies point at s3rver or at a
// ScriptedStorage.

#include "core/api/APIService.h"
#include "core/foundation/NetworkMonitor.h"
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
#include "platform/net/FakeHttpSession.h"
#include "platform/net/FakeNetworkPathMonitor.h"
#include "platform/security/SecretStore.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/backend/FakeBackend.h"
#include "support/backend/S3Harness.h"
#include "support/backend/ScriptedStorage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::upload_test {

/// Random bits 0: the queue's backoff jitter is 0.
class ZeroRandom final : public RandomSource {
public:
    std::uint64_t nextUInt64() override { return 0; }
};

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
    /// Idle time-out of storage requests and of the upload session (curl), in seconds.
    double storageTimeout = 5.0;
    /// Whole-request time-out of the backend client's session; absent: the client's shared session.
    std::optional<double> apiTimeout;
};

class UploadEngineTest : public ::testing::Test {
protected:
    explicit UploadEngineTest(WorldOptions options = {}) : worldOptions_(std::move(options)) {}

    LogCapture logs;
    ManualExecutor executor;
    MainExecutor::Scope mainScope{executor};
    ManualClock clock;
    Clock::Scope clockScope{clock};
    ZeroRandom random;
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
    virtual ProjectServiceOptions engineOptions();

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
    /// Runs queued work until nothing new arrives for a short while (outside I/O included).
    void settle();
    /// Moves time (and the timers) forward, running what they wake.
    void advance(double seconds);
    /// Delivers a network path: connected over Ethernet, or nothing at all.
    void setConnected(bool connected);

    Date now() const { return Date::fromTimePoint(clock.wallNow()); }
    std::filesystem::path recordingsFolder() const { return home / "Videos" / "Quorvia"; }
    /// Writes `bytes` to a file of the package (folders created) and returns its path.
    std::string writeSegment(const std::string& package, const std::string& name, const std::string& bytes);
    /// Adds a pending part row for the file (through the queue, with its start time) and returns its path.
    std::string queuePart(const std::string& filepath, const std::string& uuid, std::int64_t sequence,
                          const std::string& type = "screen", std::optional<double> duration = 2.0);
    /// Adds the recording's row with the backend recording id.
    void queueRecording(const std::string& uuid, std::optional<std::string> recordingId);
    /// A backend recording of "user-1" (FakeBackend) for the take; returns its id.
    std::string backendRecording();
    std::optional<UploadPart> part(const std::string& filepath);
    std::optional<UploadPartStatus> statusOf(const std::string& filepath);
    /// Lines of the engine's category, in order.
    std::vector<std::string> engineLines() const;

    WorldOptions worldOptions_;

private:
    std::shared_ptr<const Bundle> previousBundle_;
    std::shared_ptr<TokenCache> previousTokenCache_;
};

} // namespace qv::upload_test
