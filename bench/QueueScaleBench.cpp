// How the queue's periodic work scales with the number of parts: 1,000, 10,000 and 100,000 pending parts
// (recordings of 3 x 1,800 two-second segments, every file present on disk), real SQLite files. The sizes
// run in turns (bench::compareInTurns), so that each meets the same load, and each is given as a ratio to
// 10,000: a ratio near 1 for 100,000 means the work does not grow with the backlog.
//
// - Pass: one processing pass of the upload engine with no take recorded (the self-healing reads, the
//   missing-file check of the pending parts, the recording checks, the ready selection), plus the read the
//   background job makes after each pass to decide whether to go on. The in-flight limit is reached, so the
//   pass dispatches nothing and no network is involved; everything else runs as in the application.
//   "<size>_first_ms" is the engine's first pass, whose missing-file check reads every pending part.
// - Refresh: one refresh of the published counters (the read behind pendingCount and pendingPercentage).
// - Cleanup: the clean-up of finished recordings on a queue of <size> finished parts (none old enough to
//   delete, so the rows stay the same from one iteration to the next); "<size>_max_write_hold_ms" is the
//   longest write transaction it opened, that is the longest the recorders' inserts could have waited for it.
//
// Run: build/<preset>/bench/qv_queue_scale_bench (bench/compare-queue.sh prints it with the queue benchmark).

#include "BenchSupport.h"

#include "core/api/APIService.h"
#include "core/api/KeychainJWTStore.h"
#include "core/foundation/NetworkMonitor.h"
#include "core/queue/SQLiteService.h"
#include "core/upload/M3U8Service.h"
#include "core/upload/ProjectService.h"
#include "core/upload/UploadTracker.h"
#include "platform/async/Hop.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/SerialExecutor.h"
#include "platform/async/SyncWait.h"
#include "platform/base/Bundle.h"
#include "platform/base/LogSink.h"
#include "platform/base/UserFolders.h"
#include "platform/net/NetworkPathMonitor.h"
#include "platform/security/SecretStore.h"
#include "local-backend/FakeBackend.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv {
namespace {

using bench::compareInTurns;
using bench::NullSink;
using bench::QuietPathMonitor;
using bench::Side;

namespace fs = std::filesystem;

constexpr int kPartsPerTrack = 1800;
constexpr const char* kTracks[] = {"screen", "camera", "audio"};
constexpr int kInFlightLimit = 10;

// What every size shares: the temporary home, the main executor, the signed-in user.
class Home {
public:
    static Home& shared() {
        static Home home;
        return home;
    }
    const fs::path& root() const { return root_; }
    ~Home() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

private:
    Home() {
        setLogSink(std::make_shared<NullSink>());
        char pattern[] = "/tmp/qv-queue-scale-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("cannot create a temporary folder");
        }
        root_ = pattern;
        UserFolderPaths paths{root_, root_ / "Videos", root_ / "Library", root_ / "config", root_ / "tmp"};
        for (const auto& folder : {paths.movies, paths.library, paths.config, paths.temporary}) {
            fs::create_directories(folder);
        }
        folders_.emplace(paths);
        backend_ = std::make_unique<test::FakeBackend>("http://127.0.0.1:9");
        TokenCache::setShared(std::make_shared<TokenCache>(
            std::make_shared<KeychainJWTStore>(secrets_, std::string(KeychainJWTStore::kService), "bench")));
        TokenCache::shared()->storeToken(backend_->issueSessionToken("user-1"));
        syncWait([]() -> Task<void> {
            co_await onMain();
            APIService::TokenState::shared().validToken.set(true);
        }());
        std::ofstream(root_ / "segment.m4s", std::ios::binary) << std::string(1024, 'x');
    }

    SerialExecutor main_{"main"};
    MainExecutor::Scope mainScope_{main_};
    fs::path root_;
    std::optional<UserFolders::ScopedOverride> folders_;
    InMemorySecretStore secrets_;
    std::unique_ptr<test::FakeBackend> backend_;
};

// A queue of `parts` parts in recordings of 5,400, each with its backend recording; one engine over it.
class Queue {
public:
    enum class Kind { pending, finished };

    static Queue& of(int parts, Kind kind) {
        static std::map<std::pair<int, Kind>, std::unique_ptr<Queue>> queues;
        auto& slot = queues[{parts, kind}];
        if (!slot) {
            slot.reset(new Queue(parts, kind));
        }
        return *slot;
    }

    SQLiteService& queue() { return *queue_; }
    ProjectService& engine() { return *engine_; }
    const fs::path& path() const { return path_; }

private:
    Queue(int parts, Kind kind) {
        Home& home = Home::shared();
        const std::string name =
            std::string(kind == Kind::pending ? "pending" : "finished") + std::to_string(parts);
        Bundle::setMain(
            Bundle::fromInfo(nlohmann::json{{"CFBundleIdentifier", "build.tarsel.quorvia." + name},
                                            {"CFBundleShortVersionString", "1.0"},
                                            {"api_endpoint", "http://127.0.0.1:9"},
                                            {"website_endpoint", "http://127.0.0.1:9"}}));
        queue_ = SQLiteService::create(false);
        path_ = queue_->db().path();
        fill(home, name, parts, kind);
        // The fill's log is copied into the file now, not by a checkpoint running during the measurements.
        sqlite3* raw = nullptr;
        sqlite3_open(path_.c_str(), &raw);
        sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        sqlite3_close(raw);
        syncWait(queue_->warmUp());

        ProjectServiceOptions options;
        options.uploadTracker = &tracker_;
        options.scratchDirectory = home.root() / ("scratch-" + name);
        engine_ = ProjectService::create(std::make_shared<APIService>(), queue_,
                                         NetworkMonitor::create(std::make_unique<QuietPathMonitor>()),
                                         std::make_shared<M3U8Service>(), options);
        // Every upload slot taken: the passes choose their batch and dispatch nothing.
        for (int i = 0; i < kInFlightLimit; ++i) {
            slots_.push_back(tracker_.increment());
        }
    }

    void fill(Home& home, const std::string& name, int parts, Kind kind) {
        const Date now = Date::now();
        const fs::path segment = home.root() / "segment.m4s";
        queue_->db().dbPool().write([&](db::Connection& c) {
            int made = 0;
            for (int r = 0; made < parts; ++r) {
                const std::string uuid = name + "-REC-" + std::to_string(r);
                const fs::path package = home.root() / "Videos" / "Quorvia" / (uuid + ".quorvia");
                fs::path original;
                if (kind == Kind::pending) {
                    fs::create_directories(package);
                    original = package / "segment";
                    fs::copy_file(segment, original);
                }
                Upload{"rid-" + uuid, uuid, now.addingSeconds(-7200.0 + r), "{}", "share-" + uuid}.insert(c);
                for (int s = 1; s <= kPartsPerTrack && made < parts; ++s) {
                    for (const char* type : kTracks) {
                        if (made == parts) {
                            break;
                        }
                        UploadPart part;
                        part.filepath =
                            (package / (std::string(type) + "-" + std::to_string(s) + ".m4s")).string();
                        part.status =
                            rawValue(kind == Kind::pending ? UploadPartStatus::pending
                                                           : (s % 10 == 0 ? UploadPartStatus::manuallyRemoved
                                                                          : UploadPartStatus::removed));
                        part.createdAt = now.addingSeconds(-3600.0 + s * 0.001);
                        part.uuid = uuid;
                        part.sequence = s;
                        part.duration = 2.0;
                        part.type = type;
                        part.startTime = (s - 1) * 2.0;
                        if (kind == Kind::pending && s % 7 == 0) {
                            part.backoffUntil = now.addingSeconds(3600.0);
                        }
                        part.insert(c);
                        if (kind == Kind::pending) {
                            fs::create_hard_link(original, part.filepath);
                        }
                        ++made;
                    }
                }
            }
            // Uploads in flight: a few parts uploading, none of them stuck.
            if (kind == Kind::pending) {
                for (int i = 0; i < kInFlightLimit; ++i) {
                    UploadPart part;
                    part.filepath =
                        (home.root() / ("inflight-" + name + "-" + std::to_string(i) + ".m4s")).string();
                    part.status = rawValue(UploadPartStatus::uploading);
                    part.createdAt = now.addingSeconds(-3600.0);
                    part.lastUploadAttemptAt = now.addingSeconds(86400.0);
                    part.uuid = name + "-REC-0";
                    part.sequence = kPartsPerTrack + 1 + i;
                    part.duration = 2.0;
                    part.type = "screen";
                    part.insert(c);
                }
            }
        });
    }

    UploadTracker tracker_;
    std::vector<UploadTracker::Ticket> slots_;
    std::shared_ptr<SQLiteService> queue_;
    std::shared_ptr<ProjectService> engine_;
    fs::path path_;
};

// The sizes compared; the last is the one the others are given as a ratio to.
constexpr std::pair<const char*, int> kSizes[] = {{"1k", 1000}, {"100k", 100000}, {"10k", 10000}};

void BM_Pass(benchmark::State& state) {
    static std::map<int, double> firstPassMs;
    std::vector<Side> sides;
    for (const auto& [name, parts] : kSizes) {
        auto& world = Queue::of(parts, Queue::Kind::pending);
        if (!firstPassMs.contains(parts)) {
            const auto start = std::chrono::steady_clock::now();
            syncWait(world.engine().runProcessingPass());
            firstPassMs[parts] =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        }
        state.counters[std::string(name) + "_first_ms"] = firstPassMs[parts];
        sides.push_back({name, [&world] {
                             syncWait(world.engine().runProcessingPass());
                             // The background job's read after each pass: is anything ready or uploading?
                             const auto ready = syncWait(world.queue().fetchFirstPendingUploads(1));
                             const auto uploading =
                                 syncWait(world.queue().fetchUploads(UploadPartStatus::uploading));
                             return !ready.empty() && !uploading.empty();
                         }});
    }
    compareInTurns(state, sides);
}

void BM_Refresh(benchmark::State& state) {
    std::vector<Side> sides;
    for (const auto& [name, parts] : kSizes) {
        sides.push_back({name, [&world = Queue::of(parts, Queue::Kind::pending)] {
                             syncWait(world.queue().updateUploadStatus());
                             return true;
                         }});
    }
    compareInTurns(state, sides);
}

// The longest write transaction on the queue's writer connection, from its BEGIN to the end of its COMMIT (or
// ROLLBACK), seen through SQLite's statement trace: how long every other writer (the recorders' inserts)
// had to wait at most.
class WriteHoldProbe {
public:
    explicit WriteHoldProbe(SQLiteService& queue) : queue_(queue) { install(this); }
    ~WriteHoldProbe() { install(nullptr); }
    double longestMs() const { return longest_; }

private:
    void install(WriteHoldProbe* probe) {
        queue_.db().dbPool().write([probe](db::Connection& c) {
            sqlite3_trace_v2(c.handle(), probe ? SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE : 0,
                             probe ? &WriteHoldProbe::trace : nullptr, probe);
        });
    }
    static int trace(unsigned type, void* context, void* statement, void*) {
        auto* probe = static_cast<WriteHoldProbe*>(context);
        const std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        const auto now = std::chrono::steady_clock::now();
        if (type == SQLITE_TRACE_STMT && sql.starts_with("BEGIN")) {
            probe->began_ = now;
        } else if (type == SQLITE_TRACE_PROFILE && (sql == "COMMIT" || sql == "ROLLBACK") && probe->began_) {
            const double ms = std::chrono::duration<double, std::milli>(now - *probe->began_).count();
            probe->longest_ = std::max(probe->longest_, ms);
            probe->began_.reset();
        }
        return 0;
    }

    SQLiteService& queue_;
    std::optional<std::chrono::steady_clock::time_point> began_;
    double longest_ = 0.0;
};

void BM_Cleanup(benchmark::State& state) {
    std::vector<Side> sides;
    std::vector<std::pair<std::string, std::unique_ptr<WriteHoldProbe>>> probes;
    for (const auto& [name, parts] : kSizes) {
        auto& world = Queue::of(parts, Queue::Kind::finished);
        probes.emplace_back(name, std::make_unique<WriteHoldProbe>(world.queue()));
        sides.push_back({name, [&world] {
                             syncWait(world.queue().deleteUploads());
                             return true;
                         }});
    }
    compareInTurns(state, sides);
    for (const auto& [name, probe] : probes) {
        state.counters[name + "_max_write_hold_ms"] = probe->longestMs();
    }
}

BENCHMARK(BM_Pass)->Name("Pass")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Refresh)->Name("Refresh")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Cleanup)->Name("Cleanup")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace
} // namespace qv

BENCHMARK_MAIN();
