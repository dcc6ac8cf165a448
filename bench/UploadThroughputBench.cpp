// Upload throughput to a local S3 server (s3rver): 200 segments of 1 MiB each.
//
// - Engine/QueueToStorage: the whole road of a take's backlog: queue rows -> the engine's processing passes
// ->
//   policy -> multipart POST -> queue status, at the engine's own pacing (at most 10 uploads per pass when
//   idle, 3 s between passes, as the product sets it: about 3.3 MiB/s); the end is seen on the engine's own
//   queue-change notifications. One drain.
// - PolicyUploads: the engine's POST-policy request (uploadWithPolicy, what the product sends), 10 at once as
//   a pass dispatches them over its session of 4 connections per host, beside the curl command-line tool
//   sending the same multipart POSTs (same fields, metadata and file part) 4 at once.
// - PresignedPuts: the engine's presigned PUT (uploadToPresignedURL) 4 at once, beside the same PUTs (same
//   URLs, file and headers) through libcurl's multi interface and through the curl tool, 4 at once each.
// The side-by-side benchmarks run their sides in turns, 5 rounds after one uncounted run of each side, and
// report each side's median time and, against the curl tool, the median of the per-round ratios
// (bench/compare-upload.sh prints them beside the drain).
//
// Run: build/<preset>/bench/qv_upload_bench (each run of a side uploads 200 MiB; the drain lasts about 60 s).

#include "BenchSupport.h"

#include "core/api/APIService.h"
#include "core/api/KeychainJWTStore.h"
#include "core/foundation/NetworkMonitor.h"
#include "core/queue/SQLiteService.h"
#include "core/queue/UploadQueueNotifications.h"
#include "core/upload/M3U8Service.h"
#include "core/upload/ProjectService.h"
#include "local-backend/FakeBackend.h"
#include "local-backend/S3Harness.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/SerialExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/async/SyncWait.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Bundle.h"
#include "platform/base/LogSink.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/Subprocess.h"
#include "platform/base/UserFolders.h"
#include "platform/net/NetworkPathMonitor.h"
#include "platform/security/SecretStore.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv {
namespace {

using bench::NullSink;
using bench::QuietPathMonitor;

namespace fs = std::filesystem;

constexpr int kSegments = 200;
constexpr std::size_t kSegmentBytes = 1'048'576;
constexpr int kEngineDispatch = 10; // uploads the engine starts at once when no take is recorded
constexpr int kPutParallelism = 4;  // connections per host of the engine's upload session

// Everything the engine runs against, set up once for the whole program.
class World {
public:
    World() {
        setLogSink(std::make_shared<NullSink>());
        char pattern[] = "/tmp/qv-upload-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("cannot create a temporary folder");
        }
        home_ = pattern;
        UserFolderPaths paths{home_, home_ / "Videos", home_ / "Library", home_ / "config", home_ / "tmp"};
        for (const auto& folder : {paths.movies, paths.library, paths.config, paths.temporary}) {
            fs::create_directories(folder);
        }
        folders_.emplace(paths);

        s3_ = std::make_unique<test::S3Harness>();
        backend_ = std::make_unique<test::FakeBackend>(s3_->endpoint());
        Bundle::setMain(Bundle::fromInfo(nlohmann::json{{"CFBundleIdentifier", "build.tarsel.quorvia"},
                                                        {"CFBundleShortVersionString", "1.0"},
                                                        {"api_endpoint", backend_->apiEndpoint()},
                                                        {"website_endpoint", "http://127.0.0.1:9"}}));
        TokenCache::setShared(std::make_shared<TokenCache>(
            std::make_shared<KeychainJWTStore>(secrets_, std::string(KeychainJWTStore::kService), "bench")));
        TokenCache::shared()->storeToken(backend_->issueSessionToken("user-1"));

        queue_ = SQLiteService::create(false);
        api_ = std::make_shared<APIService>();
        network_ = NetworkMonitor::create(std::make_unique<QuietPathMonitor>());
        ProjectServiceOptions options;
        options.scratchDirectory = home_ / "scratch";
        engine_ = ProjectService::create(api_, queue_, network_, std::make_shared<M3U8Service>(), options);
        syncWait(engine_->start());

        std::string bytes(kSegmentBytes, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        }
        const fs::path folder = home_ / "Videos" / "Quorvia" / "2024-05-01_101010.quorvia";
        fs::create_directories(folder);
        for (int i = 1; i <= kSegments; ++i) {
            files_.push_back(folder / ("screen-" + std::to_string(i) + ".m4s"));
            std::ofstream(files_.back(), std::ios::binary) << bytes;
        }
    }

    ~World() {
        engine_.reset();
        queue_.reset();
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }

    static World& shared() {
        static World world;
        return world;
    }

    ProjectService& engine() { return *engine_; }
    SQLiteService& queue() { return *queue_; }
    APIService& api() { return *api_; }
    test::FakeBackend& backend() { return *backend_; }
    const std::vector<fs::path>& files() const { return files_; }
    const fs::path& home() const { return home_; }

private:
    SerialExecutor main_{"main"};
    MainExecutor::Scope mainScope_{main_};
    fs::path home_;
    std::optional<UserFolders::ScopedOverride> folders_;
    InMemorySecretStore secrets_;
    std::unique_ptr<test::S3Harness> s3_;
    std::unique_ptr<test::FakeBackend> backend_;
    std::shared_ptr<SQLiteService> queue_;
    std::shared_ptr<APIService> api_;
    std::shared_ptr<NetworkMonitor> network_;
    std::shared_ptr<ProjectService> engine_;
    std::vector<fs::path> files_;
};

void setThroughput(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSegments * kSegmentBytes);
    state.counters["segments/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kSegments, benchmark::Counter::kIsRate);
}

// Runs `upload(i)` for every segment with at most `parallel` of them in flight, on the shared pool.
template <class F> void runParallel(int parallel, F upload) {
    std::atomic<int> next{0};
    std::vector<TaskHandle<void>> workers;
    for (int w = 0; w < parallel; ++w) {
        workers.push_back(spawn(ThreadPool::shared(), [&next, upload]() -> Task<void> {
            for (int i = next++; i < kSegments; i = next++) {
                co_await upload(i);
            }
        }));
    }
    for (auto& worker : workers) {
        worker.get();
    }
}

void BM_EngineQueueToStorage(benchmark::State& state) {
    auto& world = World::shared();
    int take = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string uuid = "BENCH-" + std::to_string(++take);
        const std::string recordingId = world.backend().addRecording("user-1");
        syncWait(world.queue().addUpload(uuid, nlohmann::json{{"uuid", uuid}}.dump()));
        syncWait(world.queue().setRecordingDetails(uuid, recordingId, "share"));
        // Each take gets its own package of hard links to the same segments (the queue keys parts by path,
        // and the engine's clean-up may remove a finished take's files).
        const fs::path package = world.files().front().parent_path().parent_path() /
                                 ("2024-05-02_" + std::to_string(100000 + take) + ".quorvia");
        fs::create_directories(package);
        std::vector<std::string> paths;
        for (const auto& file : world.files()) {
            fs::create_hard_link(file, package / file.filename());
            paths.push_back((package / file.filename()).string());
        }
        // Done when every part is uploaded: checked on each queue change (the engine posts one after every
        // upload it completes), never by polling on a timer of our own.
        std::mutex mutex;
        std::condition_variable changed;
        int changes = 0;
        ObserverToken observer = NotificationCenter::defaultCenter().addObserver(
            std::string(kUploadQueueChanged), [&](const Notification&) {
                {
                    std::lock_guard lock(mutex);
                    ++changes;
                }
                changed.notify_one();
            });
        state.ResumeTiming();
        for (int i = 0; i < kSegments; ++i) {
            syncWait(world.queue().addUploadPart(paths[i], uuid, 2.0, i + 1, "screen"));
        }
        int seen = -1;
        while (true) {
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return changes != seen; });
                seen = changes;
            }
            if (syncWait(world.queue().fetchUploadParts(uuid, UploadPartStatus::uploaded)).size() ==
                static_cast<std::size_t>(kSegments)) {
                break;
            }
        }
    }
    setThroughput(state);
}
BENCHMARK(BM_EngineQueueToStorage)
    ->Name("Engine/QueueToStorage")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The curl command-line tool as its users run it: one process for the whole batch, every transfer from a
// config file (one block per transfer, "next" between them, each with "fail" so that an HTTP error fails it),
// at most `parallel` at once (--parallel-max); true when every transfer succeeded.
bool runCurlTool(const fs::path& config, int parallel) {
    const auto run = Subprocess::run(
        "/usr/bin/curl", {"--silent", "--show-error", "--stderr", "-", "--parallel", "--parallel-max",
                          std::to_string(parallel), "--config", config.string()});
    if (!run.status.success()) {
        std::fprintf(stderr, "curl failed: %.*s\n",
                     static_cast<int>(std::min<std::size_t>(run.standardOutput.size(), 2000)),
                     reinterpret_cast<const char*>(run.standardOutput.data()));
    }
    return run.status.success();
}

// A value as a curl config file quotes it.
std::string quoted(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// The engine's POST-policy request for every segment (uploadWithPolicy, as a processing pass dispatches them,
// over its session of 4 connections per host), beside the curl tool sending the same multipart POSTs: the
// same form fields in the same order (the policy's, the content type, the part's metadata), the same file
// part, no "Expect: 100-continue" (the engine's session sends none), 4 at once (the engine's connections).
// The sides take turns; one run of each before the rounds is not counted, so both meet warm caches.
void BM_PolicyUploads(benchmark::State& state) {
    auto& world = World::shared();
    const std::string recordingId = world.backend().addRecording("user-1");
    const UploadPolicy policy = syncWait(world.api().getUploadPolicy(recordingId, "BENCH"));
    const std::string uploadedAt = "2024-05-01T10:10:10Z";
    const fs::path config = world.home() / "curl-post.config";
    {
        std::ofstream out(config);
        for (const auto& file : world.files()) {
            const std::string name = file.filename().string();
            out << (&file == &world.files().front() ? "" : "next\n") << "url = " << quoted(policy.policy.url)
                << "\nfail\noutput = \"/dev/null\"\nheader = \"Expect:\"\n";
            for (const auto& [field, value] : policy.policy.fields) {
                std::string text = value;
                if (field == "key") {
                    for (auto at = text.find("${filename}"); at != std::string::npos;
                         at = text.find("${filename}")) {
                        text.replace(at, std::strlen("${filename}"), name);
                    }
                }
                out << "form-string = " << quoted(field + "=" + text) << "\n";
            }
            out << "form-string = " << quoted("Content-Type=video/mp4") << "\n";
            for (const auto& [suffix, value] :
                 std::vector<std::pair<std::string, std::string>>{{"part-name", name},
                                                                  {"fragment-start", ""},
                                                                  {"fragment-duration", ""},
                                                                  {"uploaded-at", uploadedAt}}) {
                if (!policy.policy.fields.contains("x-amz-meta-" + suffix)) {
                    out << "form-string = " << quoted("x-amz-meta-" + suffix + "=" + value) << "\n";
                }
            }
            out << "form = " << quoted("file=@\"" + file.string() + "\";type=video/mp4;filename=" + name)
                << "\n";
        }
    }
    const bench::Side engine{"engine", [&] {
                                 std::atomic<bool> failed{false};
                                 runParallel(kEngineDispatch, [&](int i) -> Task<void> {
                                     std::map<std::string, std::string> metadata{
                                         {"part-name", world.files()[i].filename().string()}};
                                     const auto outcome = co_await world.engine().uploadWithPolicy(
                                         world.files()[i], policy.policy.url, policy.policy.fields,
                                         std::move(metadata));
                                     if (!outcome.succeeded()) {
                                         failed = true;
                                     }
                                 });
                                 return !failed;
                             }};
    const bench::Side tool{"curl_tool", [&] {
                               return runCurlTool(config, kPutParallelism);
                           }};
    if (!engine.run() || !tool.run()) {
        state.SkipWithError("a side's warm-up run failed");
        return;
    }
    bench::compareInTurns(state, {engine, tool});
}
BENCHMARK(BM_PolicyUploads)->Name("PolicyUploads")->Iterations(5)->Unit(benchmark::kMillisecond);

std::vector<std::string> presignedURLs(World& world) {
    const std::string recordingId = world.backend().addRecording("user-1");
    std::vector<std::string> urls;
    for (const auto& file : world.files()) {
        urls.push_back(
            syncWait(world.api().createFragmentUpload(file, recordingId, "BENCH", std::nullopt, std::nullopt))
                .putUrl);
    }
    return urls;
}

// The same PUTs through libcurl's multi interface directly, `kPutParallelism` in flight at any time.
bool libcurlPuts(World& world, const std::vector<std::string>& urls) {
    // The headers the engine sends: no "Expect: 100-continue" round trip, its content type and keep-alive.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    headers = curl_slist_append(headers, "Connection: keep-alive");
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(kPutParallelism));
    std::vector<FILE*> inputs(kSegments, nullptr);
    std::vector<CURL*> handles(kSegments, nullptr);
    // Like the engine, keep kPutParallelism transfers in flight: the next one starts when one ends (handing
    // curl all of them at once would queue the rest inside curl and slow it down).
    int started = 0;
    const auto start = [&] {
        const int i = started++;
        inputs[i] = std::fopen(world.files()[i].c_str(), "rb");
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, urls[i].c_str());
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_READDATA, inputs[i]);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kSegmentBytes));
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(
            easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
        curl_multi_add_handle(multi, easy);
        handles[i] = easy;
    };
    while (started < kPutParallelism && started < kSegments) {
        start();
    }
    int running = 0;
    do {
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && started < kSegments) {
                start();
                ++running;
            }
        }
        if (running > 0) {
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
    } while (running > 0);
    bool succeeded = true;
    for (int i = 0; i < kSegments; ++i) {
        long status = 0;
        curl_easy_getinfo(handles[i], CURLINFO_RESPONSE_CODE, &status);
        succeeded = succeeded && status >= 200 && status <= 299;
        curl_multi_remove_handle(multi, handles[i]);
        curl_easy_cleanup(handles[i]);
        std::fclose(inputs[i]);
    }
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    return succeeded;
}

// The engine's presigned PUT for every segment (uploadToPresignedURL), 4 at once, beside libcurl's multi
// interface and the curl tool sending the same PUTs (the same URLs, file and headers) 4 at once. The sides
// take turns; one run of each before the rounds is not counted.
void BM_PresignedPuts(benchmark::State& state) {
    auto& world = World::shared();
    const auto urls = presignedURLs(world);
    const fs::path config = world.home() / "curl-put.config";
    {
        std::ofstream out(config);
        for (std::size_t i = 0; i < urls.size(); ++i) {
            out << (i == 0 ? "" : "next\n") << "url = " << quoted(urls[i])
                << "\nupload-file = " << quoted(world.files()[i].string())
                << "\nfail\noutput = \"/dev/null\"\nheader = \"Expect:\"\n"
                << "header = \"Content-Type: application/octet-stream\"\nheader = \"Connection: "
                   "keep-alive\"\n";
        }
    }
    const bench::Side engine{"engine", [&] {
                                 std::atomic<bool> failed{false};
                                 runParallel(kPutParallelism, [&](int i) -> Task<void> {
                                     const auto outcome = co_await world.engine().uploadToPresignedURL(
                                         world.files()[i], urls[i]);
                                     if (!outcome.succeeded()) {
                                         failed = true;
                                     }
                                 });
                                 return !failed;
                             }};
    const bench::Side libcurl{"libcurl", [&] {
                                  return libcurlPuts(world, urls);
                              }};
    const bench::Side tool{"curl_tool", [&] {
                               return runCurlTool(config, kPutParallelism);
                           }};
    if (!engine.run() || !libcurl.run() || !tool.run()) {
        state.SkipWithError("a warm-up run failed");
        return;
    }
    bench::compareInTurns(state, {engine, libcurl, tool});
}
BENCHMARK(BM_PresignedPuts)->Name("PresignedPuts")->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qv

BENCHMARK_MAIN();
