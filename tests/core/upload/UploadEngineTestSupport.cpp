/*
 * Builds the world around a real upload engine and tears it down again, with the test deciding
 * when queued work runs and when time passes. SetUp goes from the outside in: folders, storage and
 * backend, token cache, queue, backend client, network monitor, then the engine that takes them.
 * Work that leaves the test's executor, meaning curl requests and jobs on the blocking pool, is
 * counted in shared atomics. settle() reads these to decide that nothing is on its way back. The
 * remaining helpers prepare files and rows, or read the queue's database directly to check what
 * the engine did.
 */
#include "UploadEngineTestSupport.h"

#include "core/api/KeychainJWTStore.h"
#include "platform/net/CurlHttpSession.h"
#include "platform/sqlite/DatabaseError.h"

#include <fstream>
#include <thread>

namespace qv::upload_test {

namespace fs = std::filesystem;

namespace {

// Counts one request from its start until its caller resumes (also when it fails or is dropped).
template <class T> Task<T> counted(Task<T> request, std::shared_ptr<std::atomic<int>> inFlight) {
    ++*inFlight;
    // The destructor gives the count back on a normal return, on an exception and when a suspended
    // frame is destroyed. The shared pointer is a parameter in the same coroutine frame, so it
    // outlives this reference.
    struct Done {
        std::atomic<int>& count;
        ~Done() { --count; }
    } done{*inFlight};
    co_return co_await std::move(request);
}

} // namespace

Task<HttpResult> CountedHttpSession::data(HttpRequest request) {
    return counted(inner_->data(std::move(request)), inFlight_);
}

Task<HttpResult> CountedHttpSession::upload(HttpRequest request, std::filesystem::path file) {
    return counted(inner_->upload(std::move(request), std::move(file)), inFlight_);
}

Task<void> CountedHttpSession::flush() {
    return counted(inner_->flush(), inFlight_);
}

void CountedExecutor::post(std::function<void()> fn) {
    // Counted before the job is handed over, so no moment exists in which the job is queued but
    // the count is still zero.
    ++*inFlight_;
    // The job holds its own share of the counter and not `this`, so it can still count down if the
    // CountedExecutor is gone by then.
    inner_.post([fn = std::move(fn), inFlight = inFlight_] {
        struct Done {
            std::atomic<int>& count;
            ~Done() { --count; }
        } done{*inFlight};
        fn();
    });
}

ProjectJson screenTake(const std::string& uuid, const std::string& package) {
    ProjectJson take;
    take.appVersion = "1.0";
    take.client = "mac";
    take.uuid = uuid;
    take.packageName = package;
    // The screen starts 1.5 s after the take: 700000001.5 - 700000000.0.
    take.startDate = Date(700000000.0);
    take.screenTimestamp = Date(700000001.5);
    return take;
}

void UploadEngineTest::SetUp() {
    folders.emplace(makePrivateUserFolders(home.path()));
    fs::create_directories(recordingsFolder());

    if (worldOptions_.backend) {
        // The storage has to be running before the backend is made, because the backend is given
        // its endpoint. TearDown drops them the other way round.
        if (worldOptions_.storage == Storage::s3rver) {
            s3 = std::make_unique<test::S3Harness>();
            backend = std::make_unique<test::FakeBackend>(s3->endpoint());
        } else if (worldOptions_.storage == Storage::scripted) {
            storage = std::make_unique<test::ScriptedStorage>();
            backend = std::make_unique<test::FakeBackend>(storage->endpoint());
        } else {
            backend = std::make_unique<test::FakeBackend>();
        }
        // The main bundle and the shared token cache are process-wide, so the previous ones are
        // kept and put back by TearDown.
        previousBundle_ = Bundle::setMain(Bundle::fromInfo(backend->appBundleInfo()));
    }
    previousTokenCache_ = TokenCache::setShared(std::make_shared<TokenCache>(
        std::make_shared<KeychainJWTStore>(secrets, std::string(KeychainJWTStore::kService), "upload-test")));
    if (backend) {
        TokenCache::shared()->storeToken(backend->issueSessionToken("user-1"));
    } else {
        TokenCache::shared()->deleteJWToken();
    }
    // This state is shared by the whole process, so setting it here replaces whatever an earlier
    // test left behind.
    APIService::TokenState::shared().validToken.set(true);

    createQueue();

    // The backend client works on the test's executor; only its HTTP requests leave it, and they are counted.
    APIService::Dependencies dependencies;
    dependencies.clock = &clock;
    dependencies.executor = &executor;
    dependencies.blockingExecutor = &executor;
    HttpSessionConfiguration configuration;
    configuration.timeoutIntervalForRequest = 15.0;
    // Without apiTimeout a whole request gets 30 s, twice the 15 s request time-out above.
    configuration.timeoutIntervalForResource = worldOptions_.apiTimeout.value_or(30.0);
    api = std::make_shared<APIService>(
        std::make_shared<URLSessionAdapter>(std::make_shared<CountedHttpSession>(
            std::make_shared<CurlHttpSession>(configuration), requestsInFlight_)),
        dependencies);

    auto monitor = std::make_unique<FakeNetworkPathMonitor>();
    // The plain pointer is taken before the monitor is moved away; setConnected() drives the fake
    // through it.
    path = monitor.get();
    // The executor is a member of the fixture, so the shared pointer gets a deleter that does
    // nothing; a normal one would delete a member.
    network =
        NetworkMonitor::create(std::move(monitor), std::shared_ptr<Executor>(&executor, [](Executor*) {}));
    m3u8 = std::make_shared<M3U8Service>();
    createEngine();
}

// The order matters: outstanding replies are taken in first, then the engine ends while its queue,
// network monitor and client still exist. The global token cache and bundle are restored only
// after the client has been dropped.
void UploadEngineTest::TearDown() {
    settle();
    releaseEngine();
    queue.reset();
    network.reset();
    executor.runUntilIdle();
    api.reset();
    TokenCache::setShared(previousTokenCache_);
    if (backend) {
        Bundle::setMain(previousBundle_);
    }
    backend.reset();
    storage.reset();
    s3.reset();
    folders.reset();
}

void UploadEngineTest::createQueue() {
    SQLiteService::Options options;
    // The service gets plain pointers to members of the fixture, so the queue must be gone before
    // the fixture is destroyed.
    options.clock = &clock;
    options.random = &random;
    options.backgroundExecutor = &executor;
    options.database.blockingExecutor = &blockingExecutor();
    // The flag is inverted: the first argument asks for a database in memory, so fileDatabase =
    // false passes true.
    queue = SQLiteService::create(!worldOptions_.fileDatabase, options);
}

void UploadEngineTest::createEngine() {
    // Takes the queue that is current now. After destroyEngineAndQueue() a test has to call
    // createQueue() before this. The options come from a virtual method, so a derived fixture's
    // changes apply here too.
    engine = ProjectService::create(api, queue, network, m3u8, engineOptions());
}

void UploadEngineTest::releaseEngine() {
    executor.runUntilIdle();
    // The weak pointer shows whether someone else still owns the engine after the fixture has let
    // go. With no engine it is expired from the start, so the call from TearDown passes even if
    // the test has already released the engine.
    std::weak_ptr<ProjectService> weak = engine;
    engine.reset();
    executor.runUntilIdle();
    // A started engine is kept alive by its background job and inactivity monitor until ten minutes pass
    // without uploads (as in the program); let that time pass so it really ends and stops listening.
    for (int minute = 0; minute < 15 && !weak.expired(); ++minute) {
        clock.advance(std::chrono::minutes(1), executor);
        settle();
    }
    EXPECT_TRUE(weak.expired()) << "the engine outlived its test";
}

void UploadEngineTest::destroyEngineAndQueue() {
    // The engine goes first because it was created with a share of the queue; resetting the queue
    // before it would not end the service.
    releaseEngine();
    queue.reset();
    executor.runUntilIdle();
}

ProjectServiceOptions UploadEngineTest::engineOptions() {
    ProjectServiceOptions options;
    options.clock = &clock;
    options.actorExecutor = &executor;
    options.taskExecutor = &executor;
    options.ioExecutor = &blockingExecutor();
    options.uploadTracker = &uploads;
    options.usePolicyBasedUpload = worldOptions_.usePolicyBasedUpload;
    options.scratchDirectory = home / "cache" / "quorvia-uploads";
    options.storageRequestTimeout = worldOptions_.storageTimeout;
    const double timeout = worldOptions_.storageTimeout;
    options.adjustSessionConfiguration = [timeout](HttpSessionConfiguration& configuration) {
        configuration.timeoutIntervalForRequest = timeout;
        // With the default storageTimeout of 15 s, a whole transfer may take 30 s.
        configuration.timeoutIntervalForResource = 2 * timeout;
    };
    // Each call of the factory returns the same fake, so a test sees the requests of all sessions
    // in one place. These requests are not counted, so settle() does not wait for one that the
    // fake holds back.
    if (auto fake = worldOptions_.fakeUploadSession) {
        options.makeUploadSession = [fake](const HttpSessionConfiguration&) {
            return fake;
        };
    } else {
        // Captures the counter that the backend client also uses, so one number covers both kinds
        // of requests.
        options.makeUploadSession = [inFlight =
                                         requestsInFlight_](const HttpSessionConfiguration& configuration) {
            return std::make_shared<CountedHttpSession>(std::make_shared<CurlHttpSession>(configuration),
                                                        inFlight);
        };
    }
    return options;
}

bool UploadEngineTest::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // The deadline is real time and not the ManualClock, since curl and the pool work in real time
    // and the manual clock stands still here.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        executor.runUntilIdle();
        // Tested after the executor has been drained and before the deadline, so a condition met
        // in the last round still counts and even a zero timeout gets one try.
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(
            std::chrono::milliseconds(1)); // outside I/O (HTTP, database) completes meanwhile
    }
}

void UploadEngineTest::settle() {
    // Everything but HTTP (and blocking work, where it runs on the pool) runs on the executor, so the engine
    // is idle once the executor has nothing queued and no request or blocking job is on its way back to it.
    const bool idle = pumpUntil([this] {
        // The executor is read last on purpose. A pool job posts its follow-up before its count
        // drops, so once the count reads zero that follow-up is visible in pending(). Read the
        // other way round, a job could post and finish between the two reads, and the engine would
        // look idle too early.
        return *requestsInFlight_ == 0 && blockingPool_.inFlight() == 0 && executor.pending() == 0;
    });
    EXPECT_TRUE(idle) << *requestsInFlight_ << " HTTP requests and " << blockingPool_.inFlight()
                      << " blocking jobs still in flight";
}

Executor& UploadEngineTest::blockingExecutor() {
    if (worldOptions_.blockingWorkOnPool) {
        return blockingPool_;
    }
    return executor;
}

void UploadEngineTest::advance(double seconds) {
    clock.advance(secondsToDuration(seconds), executor);
    // Timers woken by the step may start requests, so these are waited for before the test goes
    // on.
    settle();
}

void UploadEngineTest::setConnected(bool connected) {
    NetworkPath p;
    if (connected) {
        p.status = NetworkPathStatus::satisfied;
        p.interfaces = {NetworkInterface{"eth0", 2, NetworkInterfaceType::wiredEthernet}};
    }
    path->deliver(p);
    settle();
}

fs::path UploadEngineTest::package(const std::string& name) const {
    const fs::path folder = recordingsFolder() / name;
    fs::create_directories(folder);
    return folder;
}

std::string UploadEngineTest::writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the content is written
    // out before the path is returned. An existing file is replaced.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path.string();
}

std::string UploadEngineTest::writeSegment(const std::string& package, const std::string& name,
                                           const std::string& bytes) {
    return writeFile(recordingsFolder() / package / name, bytes);
}

std::string UploadEngineTest::queuePart(const std::string& filepath, const std::string& uuid,
                                        std::int64_t sequence, const std::string& type,
                                        std::optional<double> duration) {
    const auto outcome = run(queue->addUploadPart(filepath, uuid, duration, sequence, type));
    // A refused part fails the test but does not stop it; the path is returned all the same.
    EXPECT_EQ(outcome, SQLiteService::AddUploadPartOutcome::queued) << filepath;
    return filepath;
}

void UploadEngineTest::queueRecording(const std::string& uuid, std::optional<std::string> recordingId) {
    run(queue->addUpload(uuid, nlohmann::json{{"uuid", uuid}}.dump()));
    if (recordingId) {
        // The share id is derived from the recording id: "42" gives "share-42". Without a
        // recording id the row keeps only its uuid and the small JSON.
        run(queue->setRecordingDetails(uuid, recordingId, "share-" + *recordingId));
    }
}

std::string UploadEngineTest::backendRecording() {
    return backend->addRecording("user-1");
}

std::optional<test::BackendRecording> UploadEngineTest::backendRecording(const std::string& uuid) const {
    for (const auto& recording : backend->recordings()) {
        // The object check comes first because value() throws on JSON that is not an object. The
        // first match wins.
        if (recording.project.is_object() && recording.project.value("uuid", "") == uuid) {
            return recording;
        }
    }
    return std::nullopt;
}

void UploadEngineTest::insertPart(const PartRow& row) {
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
    // Written straight to the table, so a test can set a status, a failure count or an old attempt
    // without making the engine go through them.
    queue->db().dbPool().write([&](db::Connection& c) { part.insert(c); });
}

void UploadEngineTest::insertUpload(const std::string& uuid, const std::string& projectJson,
                                    std::optional<std::string> recordingId,
                                    std::optional<std::string> shareId) {
    // The fields are filled by position. The recording id and the share id have the same type, so
    // swapping them would still compile.
    Upload row{recordingId, uuid, now(), projectJson, shareId};
    queue->db().dbPool().write([&](db::Connection& c) { row.insert(c); });
}

std::optional<UploadPart> UploadEngineTest::part(const std::string& filepath) {
    return queue->db().dbPool().read([&](db::Connection& c) {
        return c.fetchOne("SELECT * FROM upload_parts WHERE filepath = ?", UploadPart::Decoder{}, filepath);
    });
}

std::vector<UploadPart> UploadEngineTest::allParts() {
    return queue->db().dbPool().read([](db::Connection& c) {
        return c.fetchAll("SELECT * FROM upload_parts ORDER BY id", UploadPart::Decoder{});
    });
}

std::optional<Upload> UploadEngineTest::upload(const std::string& uuid) {
    return queue->db().dbPool().read([&](db::Connection& c) {
        return c.fetchOne(
            "SELECT * FROM uploads WHERE uuid = ?", [](const db::Statement& s) { return Upload::fromRow(s); },
            uuid);
    });
}

std::optional<UploadPartStatus> UploadEngineTest::statusOf(const std::string& filepath) {
    const auto row = part(filepath);
    // Empty in two cases: there is no row for the file, or the row's partStatus() has no value.
    return row ? row->partStatus() : std::nullopt;
}

void UploadEngineTest::failDatabase(std::function<bool(db::DatabaseAccess)> fail) {
    // An empty function removes the hook, which ends the simulated failure.
    if (!fail) {
        queue->db().dbPool().setAccessHook(nullptr);
        return;
    }
    // The predicate lives on in the hook and may keep state, for example to fail only the third
    // access. The row helpers of this fixture use the same pool, so remove the hook before reading
    // rows with them.
    queue->db().dbPool().setAccessHook([fail = std::move(fail)](db::DatabaseAccess access) {
        if (fail(access)) {
            throw db::DatabaseError(10, "disk I/O error");
        }
    });
}

std::vector<std::string> UploadEngineTest::engineLines() const {
    std::vector<std::string> texts;
    for (const auto& line : logs.lines("ProjectService")) {
        texts.push_back(line.text);
    }
    return texts;
}

} // namespace qv::upload_test
