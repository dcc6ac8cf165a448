#include "LifecycleTestSupport.h"

#include "platform/net/NetworkPathMonitor.h"
#include "platform/sqlite/DatabaseError.h"

#include <fstream>
#include <thread>

namespace qv::lifecycle_test {

namespace fs = std::filesystem;

namespace {

// A path monitor that never reports: the monitor's interface flags keep their initial "usable" values.
class SilentPathMonitor final : public NetworkPathMonitor {
public:
    void setPathUpdateHandler(UpdateHandler) override {}
    void start(Executor&) override {}
    void cancel() override {}
    NetworkPath currentPath() const override { return NetworkPath{}; }
};

} // namespace

ProjectJson screenTake(const std::string& uuid, const std::string& package) {
    ProjectJson take;
    take.appVersion = "1.0";
    take.client = "mac";
    take.uuid = uuid;
    take.packageName = package;
    take.startDate = Date(700000000.0);
    take.screenTimestamp = Date(700000001.5);
    return take;
}

void LifecycleTest::SetUp() {
    UserFolderPaths paths;
    paths.home = home.path();
    paths.movies = home / "Videos";
    paths.library = home / "Library";
    paths.config = home / "config";
    paths.temporary = home / "tmp";
    for (const auto& folder : {paths.movies, paths.library, paths.config, paths.temporary}) {
        fs::create_directories(folder);
    }
    fs::create_directories(recordingsFolder());
    folders.emplace(paths);
    createQueue();
    APIService::Dependencies dependencies;
    dependencies.clock = &clock;
    api = std::make_shared<APIService>(nullptr, dependencies);
    network = NetworkMonitor::create(std::make_unique<SilentPathMonitor>(), std::make_shared<ManualExecutor>());
    m3u8 = std::make_shared<M3U8Service>();
    createEngine();
}

void LifecycleTest::TearDown() {
    executor.runUntilIdle();
    engine.reset();
    executor.runUntilIdle();
    queue.reset();
    folders.reset();
}

ProjectServiceOptions LifecycleTest::engineOptions() {
    ProjectServiceOptions options;
    options.clock = &clock;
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
    queue = SQLiteService::create(!fileDatabase_, options);
}

void LifecycleTest::createEngine() { engine = ProjectService::create(api, queue, network, m3u8, engineOptions()); }

void LifecycleTest::destroyEngineAndQueue() {
    executor.runUntilIdle();
    engine.reset();
    executor.runUntilIdle();
    queue.reset();
    executor.runUntilIdle();
}

bool LifecycleTest::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        executor.runUntilIdle();
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2)); // outside I/O (HTTP) completes meanwhile
    }
}

void LifecycleTest::advance(double seconds) { clock.advance(secondsToDuration(seconds), executor); }

fs::path LifecycleTest::recordingsFolder() const { return home / "Videos" / "Quorvia"; }

fs::path LifecycleTest::package(const std::string& name) const {
    const fs::path folder = recordingsFolder() / name;
    fs::create_directories(folder);
    return folder;
}

std::string LifecycleTest::writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path.string();
}

void LifecycleTest::insertPart(const PartRow& row) {
    UploadPart part;
    part.filepath = row.filepath;
    part.status = rawValue(row.status);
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
    return queue->db().dbPool().read(
        [](db::Connection& c) { return c.fetchAll("SELECT * FROM upload_parts ORDER BY id", UploadPart::Decoder{}); });
}

std::optional<Upload> LifecycleTest::upload(const std::string& uuid) {
    return queue->db().dbPool().read([&](db::Connection& c) {
        return c.fetchOne("SELECT * FROM uploads WHERE uuid = ?", [](const db::Statement& s) { return Upload::fromRow(s); },
                          uuid);
    });
}

std::optional<UploadPartStatus> LifecycleTest::statusOf(const std::string& filepath) {
    const auto row = part(filepath);
    if (!row) {
        return std::nullopt;
    }
    return row->partStatus();
}

void LifecycleTest::failDatabase(std::function<bool(db::DatabaseAccess)> fail) {
    if (!fail) {
        queue->db().dbPool().setAccessHook(nullptr);
        return;
    }
    queue->db().dbPool().setAccessHook([fail = std::move(fail)](db::DatabaseAccess access) {
        if (fail(access)) {
            throw db::DatabaseError(10, "disk I/O error");
        }
    });
}

} // namespace qv::lifecycle_test
