#include "UploadEngineTestSupport.h"

#include "core/api/KeychainJWTStore.h"
#include "platform/async/SyncWait.h"
#include "platform/net/CurlHttpSession.h"

#include <fstream>
#include <thread>

namespace qv::upload_test {

namespace fs = std::filesystem;

void UploadEngineTest::SetUp() {
    folders.emplace(makePrivateUserFolders(home.path()));
    fs::create_directories(recordingsFolder());

    if (worldOptions_.backend) {
        if (worldOptions_.storage == Storage::s3rver) {
            s3 = std::make_unique<test::S3Harness>();
            backend = std::make_unique<test::FakeBackend>(s3->endpoint());
        } else if (worldOptions_.storage == Storage::scripted) {
            storage = std::make_unique<test::ScriptedStorage>();
            backend = std::make_unique<test::FakeBackend>(storage->endpoint());
        } else {
            backend = std::make_unique<test::FakeBackend>();
        }
        previousBundle_ = Bundle::setMain(Bundle::fromInfo(backend->appBundleInfo()));
    }
    previousTokenCache_ = TokenCache::setShared(std::make_shared<TokenCache>(
        std::make_shared<KeychainJWTStore>(secrets, std::string(KeychainJWTStore::kService), "upload-test")));
    if (backend) {
        TokenCache::shared()->storeToken(backend->issueSessionToken("user-1"));
    } else {
        TokenCache::shared()->deleteJWToken();
    }
    APIService::TokenState::shared().validToken.set(true);

    SQLiteService::Options queueOptions;
    queueOptions.clock = &clock;
    queueOptions.random = &random;
    queueOptions.backgroundExecutor = &executor;
    queueOptions.database.blockingExecutor = &executor;
    queue = SQLiteService::create(!worldOptions_.fileDatabase, queueOptions);

    APIService::Dependencies dependencies;
    dependencies.clock = &clock;
    std::shared_ptr<URLSessionProtocol> apiSession;
    if (worldOptions_.apiTimeout) {
        HttpSessionConfiguration configuration;
        configuration.timeoutIntervalForResource = *worldOptions_.apiTimeout;
        apiSession = std::make_shared<URLSessionAdapter>(std::make_shared<CurlHttpSession>(configuration));
    }
    api = std::make_shared<APIService>(apiSession, dependencies);

    auto monitor = std::make_unique<FakeNetworkPathMonitor>();
    path = monitor.get();
    network =
        NetworkMonitor::create(std::move(monitor), std::shared_ptr<Executor>(&executor, [](Executor*) {}));
    m3u8 = std::make_shared<M3U8Service>();
    engine = ProjectService::create(api, queue, network, m3u8, engineOptions());
}

void UploadEngineTest::TearDown() {
    settle();
    engine.reset();
    executor.runUntilIdle();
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

ProjectServiceOptions UploadEngineTest::engineOptions() {
    ProjectServiceOptions options;
    options.clock = &clock;
    options.actorExecutor = &executor;
    options.taskExecutor = &executor;
    options.ioExecutor = &executor;
    options.uploadTracker = &uploads;
    options.usePolicyBasedUpload = worldOptions_.usePolicyBasedUpload;
    options.scratchDirectory = home / "cache" / "quorvia-uploads";
    options.storageRequestTimeout = worldOptions_.storageTimeout;
    const double timeout = worldOptions_.storageTimeout;
    options.adjustSessionConfiguration = [timeout](HttpSessionConfiguration& configuration) {
        configuration.timeoutIntervalForRequest = timeout;
        configuration.timeoutIntervalForResource = 2 * timeout;
    };
    if (auto fake = worldOptions_.fakeUploadSession) {
        options.makeUploadSession = [fake](const HttpSessionConfiguration&) {
            return fake;
        };
    }
    return options;
}

bool UploadEngineTest::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        executor.runUntilIdle();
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
    int quietRounds = 0;
    while (quietRounds < 20) {
        quietRounds = executor.runUntilIdle() == 0 ? quietRounds + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void UploadEngineTest::advance(double seconds) {
    clock.advance(secondsToDuration(seconds), executor);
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

std::string UploadEngineTest::writeSegment(const std::string& package, const std::string& name,
                                           const std::string& bytes) {
    const fs::path file = recordingsFolder() / package / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    return file.string();
}

std::string UploadEngineTest::queuePart(const std::string& filepath, const std::string& uuid,
                                        std::int64_t sequence, const std::string& type,
                                        std::optional<double> duration) {
    const auto outcome = run(queue->addUploadPart(filepath, uuid, duration, sequence, type));
    EXPECT_EQ(outcome, SQLiteService::AddUploadPartOutcome::queued) << filepath;
    return filepath;
}

void UploadEngineTest::queueRecording(const std::string& uuid, std::optional<std::string> recordingId) {
    run(queue->addUpload(uuid, nlohmann::json{{"uuid", uuid}}.dump()));
    if (recordingId) {
        run(queue->setRecordingDetails(uuid, recordingId, "share-" + *recordingId));
    }
}

std::string UploadEngineTest::backendRecording() {
    return backend->addRecording("user-1");
}

std::optional<UploadPart> UploadEngineTest::part(const std::string& filepath) {
    return run(queue->fetchUploadPart(filepath));
}

std::optional<UploadPartStatus> UploadEngineTest::statusOf(const std::string& filepath) {
    const auto row = part(filepath);
    return row ? row->partStatus() : std::nullopt;
}

std::vector<std::string> UploadEngineTest::engineLines() const {
    std::vector<std::string> texts;
    for (const auto& line : logs.lines("ProjectService")) {
        texts.push_back(line.text);
    }
    return texts;
}

} // namespace qv::upload_test
