/*
 * Builds, drives and takes down the surroundings of an upload engine under test. SetUp goes from
 * the bottom up, with folders, queue, API, network monitor and playlist service before the engine
 * that receives them, and TearDown ends the engine before the queue. Work waits on one manual
 * executor until a helper pumps it, so tests decide when it runs. Rows are written and read
 * straight through the database pool, where a hook can also make accesses fail. The backend
 * variant installs its process-wide bundle and token cache around the base steps and puts the old
 * ones back afterwards.
 */
#include "LifecycleTestSupport.h"

#include "core/api/KeychainJWTStore.h"
#include "platform/net/FakeNetworkPathMonitor.h"
#include "platform/sqlite/DatabaseError.h"

#include <fstream>
#include <thread>

namespace qv::lifecycle_test {

namespace fs = std::filesystem;

ProjectJson screenTake(const std::string& uuid, const std::string& package) {
    ProjectJson take;
    take.appVersion = "1.0";
    take.client = "mac";
    take.uuid = uuid;
    take.packageName = package;
    // Fixed dates keep the description the same in every run; the screen starts 1.5 seconds after
    // the take.
    take.startDate = Date(700000000.0);
    take.screenTimestamp = Date(700000001.5);
    return take;
}

void LifecycleTest::SetUp() {
    // The override must stand before the queue is created, because a file database is placed under
    // these user folders.
    folders.emplace(makePrivateUserFolders(home.path()));
    fs::create_directories(recordingsFolder());
    createQueue();
    APIService::Dependencies dependencies;
    dependencies.clock = &clock;
    api = std::make_shared<APIService>(nullptr, dependencies);
    // Until a path is delivered the monitor's interface flags say "usable".
    auto monitor = std::make_unique<FakeNetworkPathMonitor>();
    // Taken before the move below hands the monitor to the network object; the pointer is usable
    // only while that object lives.
    path = monitor.get();
    // The executor is a member of the fixture, so the shared pointer gets a deleter that does
    // nothing.
    network =
        NetworkMonitor::create(std::move(monitor), std::shared_ptr<Executor>(&executor, [](Executor*) {}));
    m3u8 = std::make_shared<M3U8Service>();
    createEngine();
}

void LifecycleTest::TearDown() {
    // The engine uses the queue and may still have jobs waiting, so it has to end first. The
    // folder override is lifted last, when nothing is left to run under it.
    releaseEngine();
    queue.reset();
    executor.runUntilIdle();
    folders.reset();
}

void LifecycleTest::releaseEngine() {
    executor.runUntilIdle();
    // Dropping the fixture's reference does not prove that the engine ended, since its own jobs
    // may hold it; the weak pointer shows when the last owner has let go.
    std::weak_ptr<ProjectService> weak = engine;
    engine.reset();
    executor.runUntilIdle();
    // A started engine is kept alive by its background job and inactivity monitor until ten minutes pass
    // without uploads (as in the program); let that time pass so it really ends and stops listening.
    for (int minute = 0; minute < 15 && !weak.expired(); ++minute) {
        clock.advance(std::chrono::minutes(1), executor);
        // The short real sleeps let work on other threads post its results back between the
        // drains. Fifteen minutes of manual time cost about 300 ms of sleep at most.
        for (int i = 0; i < 20; ++i) {
            executor.runUntilIdle();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_TRUE(weak.expired()) << "the engine outlived its test";
}

ProjectServiceOptions LifecycleTest::engineOptions() {
    ProjectServiceOptions options;
    options.clock = &clock;
    // Actor, task and I/O work share one executor, so none of it runs until the test pumps.
    options.actorExecutor = &executor;
    options.taskExecutor = &executor;
    options.ioExecutor = &executor;
    options.uploadTracker = &uploads;
    options.scratchDirectory = home / "scratch";
    return options;
}

void LifecycleTest::createQueue() {
    SQLiteService::Options options;
    options.clock = &clock;
    options.random = &random;
    options.backgroundExecutor = &executor;
    options.database.blockingExecutor = &executor;
    // The first argument asks for an in-memory database, hence the negation.
    queue = SQLiteService::create(!fileDatabase_, options);
}

void LifecycleTest::createEngine() {
    // The options come from a virtual method, so an override already applies to the engine made in
    // SetUp. A later call replaces the engine held here; release the old one first.
    engine = ProjectService::create(api, queue, network, m3u8, engineOptions());
}

void LifecycleTest::destroyEngineAndQueue() {
    releaseEngine();
    queue.reset();
    executor.runUntilIdle();
}

bool LifecycleTest::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // The limit is measured in real time, because HTTP does not follow the manual clock, which
    // stands still in this loop.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        executor.runUntilIdle();
        // Checked after the drain and before the deadline, so the condition is tested at least
        // once even with a timeout of zero.
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2)); // outside I/O (HTTP) completes meanwhile
    }
}

void LifecycleTest::setConnected(bool connected) {
    NetworkPath update;
    if (connected) {
        update.status = NetworkPathStatus::satisfied;
        update.interfaces = {NetworkInterface{"eth0", 2, NetworkInterfaceType::wiredEthernet}};
    }
    // When disconnected, the path goes out as constructed, with no status or interface filled in.
    path->deliver(update);
    executor.runUntilIdle();
}

void LifecycleTest::advance(double seconds) {
    clock.advance(secondsToDuration(seconds), executor);
}

fs::path LifecycleTest::recordingsFolder() const {
    return home / "Videos" / "Quorvia";
}

fs::path LifecycleTest::package(const std::string& name) const {
    const fs::path folder = recordingsFolder() / name;
    fs::create_directories(folder);
    return folder;
}

std::string LifecycleTest::writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    // An existing file is replaced. The stream closes on return, so the content is complete when
    // the caller uses the path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path.string();
}

void LifecycleTest::insertPart(const PartRow& row) {
    UploadPart part;
    part.filepath = row.filepath;
    part.status = rawValue(row.status);
    // A row without a date takes the manual clock's time, so advance() ages it exactly.
    part.createdAt = row.createdAt.value_or(now());
    part.lastUploadAttemptAt = row.lastUploadAttemptAt;
    part.failedUploads = row.failedUploads;
    part.uuid = row.uuid;
    part.sequence = row.sequence;
    part.duration = row.duration;
    part.type = row.type;
    part.startTime = row.startTime;
    queue->db().dbPool().write([&](db::Connection& c) { part.insert(c); });
}

void LifecycleTest::insertUpload(const std::string& uuid, const std::string& projectJson,
                                 std::optional<std::string> recordingId, std::optional<std::string> shareId) {
    Upload row{recordingId, uuid, now(), projectJson, shareId};
    queue->db().dbPool().write([&](db::Connection& c) { row.insert(c); });
}

std::optional<UploadPart> LifecycleTest::part(const std::string& filepath) {
    return queue->db().dbPool().read([&](db::Connection& c) {
        return c.fetchOne("SELECT * FROM upload_parts WHERE filepath = ?", UploadPart::Decoder{}, filepath);
    });
}

std::vector<UploadPart> LifecycleTest::allParts() {
    return queue->db().dbPool().read([](db::Connection& c) {
        // Ordering by id gives the rows in the order of their insertion.
        return c.fetchAll("SELECT * FROM upload_parts ORDER BY id", UploadPart::Decoder{});
    });
}

std::optional<Upload> LifecycleTest::upload(const std::string& uuid) {
    return queue->db().dbPool().read([&](db::Connection& c) {
        return c.fetchOne(
            "SELECT * FROM uploads WHERE uuid = ?", [](const db::Statement& s) { return Upload::fromRow(s); },
            uuid);
    });
}

std::optional<UploadPartStatus> LifecycleTest::statusOf(const std::string& filepath) {
    const auto row = part(filepath);
    if (!row) {
        // A missing row gives no status, so a comparison with an expected status fails without
        // reading an empty value.
        return std::nullopt;
    }
    return row->partStatus();
}

void LifecycleTest::failDatabase(std::function<bool(db::DatabaseAccess)> fail) {
    if (!fail) {
        queue->db().dbPool().setAccessHook(nullptr);
        return;
    }
    // The predicate is asked on every access and may keep a count, which lets a test fail one
    // chosen access. Passing an empty function removes the hook.
    queue->db().dbPool().setAccessHook([fail = std::move(fail)](db::DatabaseAccess access) {
        if (fail(access)) {
            // 10 is SQLite's general I/O error code.
            throw db::DatabaseError(10, "disk I/O error");
        }
    });
}

void BackendLifecycleTest::SetUp() {
    if (withStorage_) {
        // Storage comes first because the backend is built with its endpoint.
        storage = std::make_unique<test::S3Harness>();
        backend = std::make_unique<test::FakeBackend>(storage->endpoint());
    } else {
        backend = std::make_unique<test::FakeBackend>();
    }
    // Bundle and token cache are process-wide, so the old ones are kept for TearDown. Both must be
    // in place before the base SetUp creates the API service and the engine.
    previousBundle_ = Bundle::setMain(Bundle::fromInfo(backend->appBundleInfo()));
    previousTokenCache_ =
        TokenCache::setShared(std::make_shared<TokenCache>(std::make_shared<KeychainJWTStore>(
            secrets_, std::string(KeychainJWTStore::kService), "lifecycle-test")));
    // The token goes into whichever cache is shared at this moment, so the new cache has to be
    // installed first.
    TokenCache::shared()->storeToken(backend->issueSessionToken("user-1"));
    LifecycleTest::SetUp();
}

void BackendLifecycleTest::TearDown() {
    // The base step ends the engine while backend, bundle and tokens still exist. Then the globals
    // are restored, and backend and storage go in the reverse order of their creation.
    LifecycleTest::TearDown();
    api.reset();
    TokenCache::setShared(previousTokenCache_);
    Bundle::setMain(previousBundle_);
    backend.reset();
    storage.reset();
}

std::optional<test::BackendRecording> BackendLifecycleTest::backendRecording(const std::string& uuid) const {
    for (const auto& recording : backend->recordings()) {
        // value() needs a JSON object, so other kinds are ruled out first; an object without
        // "uuid" compares as empty text.
        if (recording.project.is_object() && recording.project.value("uuid", "") == uuid) {
            return recording;
        }
    }
    return std::nullopt;
}

} // namespace qv::lifecycle_test
