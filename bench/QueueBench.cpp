// The upload queue under the load of a full library: 100 recordings x 3 tracks x 1,800 parts (540,000 rows).
//
// Each measurement comes in two forms side by side:
// - .../service: the queue's own operation (SQLiteService: its schema and statements, record layer, pool,
//   tasks, counter refresh, main hop);
// - .../sqlite3: the anchor, the same result computed with the plain SQL a careful engineer would write,
//   through the sqlite3 C library on its own copy of the data whose schema (tables and indexes) this file
//   declares itself. The anchor shares nothing with the queue's code, so a lost index, a slower statement or
//   a costlier layer on the service's side shows as a higher ratio (bench/compare-queue.sh prints them).
// addUploadPart also has a .../layer form: the queue's statements through the record layer's pool, without
// the service's tasks; and a latency form that reports percentiles while the uploads window polls its
// summaries on another thread. Each add run takes its parts out again when it ends, so the later
// measurements of both forms read the same 540,000 rows.

#include "BenchSupport.h"

#include "core/queue/QueueStatements.h"
#include "core/queue/SQLiteService.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Bundle.h"
#include "platform/base/DateText.h"
#include "platform/base/LogSink.h"
#include "platform/base/UserFolders.h"
#include "platform/sqlite/DatabasePool.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using bench::NullSink;

namespace fs = std::filesystem;

constexpr int kRecordings = 100;
constexpr int kPartsPerTrack = 1800;
constexpr const char* kTracks[] = {"screen", "camera", "audio"};

// A raw sqlite3 statement, prepared once.
class RawStatement {
public:
    RawStatement(sqlite3* db, std::string_view sql) {
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr) !=
            SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db));
        }
    }
    ~RawStatement() { sqlite3_finalize(statement_); }
    sqlite3_stmt* get() const { return statement_; }
    // Steps through every row; returns the number of rows and the sum of the first column (so nothing is
    // optimised away).
    std::int64_t runAll() {
        std::int64_t rows = 0;
        while (sqlite3_step(statement_) == SQLITE_ROW) {
            ++rows;
            benchmark::DoNotOptimize(sqlite3_column_text(statement_, 0));
        }
        sqlite3_reset(statement_);
        return rows;
    }
    void bindText(int index, const std::string& text) {
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }

private:
    sqlite3_stmt* statement_ = nullptr;
};

// One library-sized queue database shared by every benchmark of the run.
class Library {
public:
    static Library& shared() {
        static Library library;
        return library;
    }

    std::shared_ptr<SQLiteService> service;
    sqlite3* raw = nullptr; // the anchor's database
    std::unique_ptr<db::DatabasePool> layer;
    ThreadPool work{2, "qv.bench.work"};

    template <class T> T await(Task<T> task) { return spawn(work, std::move(task)).get(); }
    static std::string now() { return formatDate(Date::now(), DateTextForm::databaseMillis); }

    ~Library() {
        service.reset();
        layer.reset();
        sqlite3_close(raw);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

private:
    Library() {
        setLogSink(std::make_shared<NullSink>());
        std::string pattern = (fs::temp_directory_path() / "qv-queue-bench.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = pattern;
        UserFolderPaths paths;
        paths.home = dir_;
        paths.library = dir_ / "share";
        folders_.emplace(paths);
        Bundle::setMain(Bundle::fromInfo({{"CFBundleIdentifier", "build.tarsel.quorvia.bench"}}));
        mainScope_.emplace(main_);

        service = SQLiteService::create(false);
        const Date start = Date::now();
        service->db().dbPool().write([&](db::Connection& c) { fill(c, start); });
        await(service->warmUp());
        layer = std::make_unique<db::DatabasePool>(service->db().path(),
                                                   db::DatabasePool::Configuration{"BenchLayer"});

        // The anchor: the same rows in a database of its own, with its own schema.
        const auto anchor = dir_ / "anchor.sqlite";
        {
            db::DatabasePool pool(anchor, db::DatabasePool::Configuration{"BenchAnchor"});
            pool.write([&](db::Connection& c) {
                c.executeScript(kAnchorSchema);
                fill(c, start);
            });
        }
        if (sqlite3_open(anchor.c_str(), &raw) != SQLITE_OK) {
            throw std::runtime_error("cannot open the anchor database");
        }
        sqlite3_busy_timeout(raw, 5000);
        sqlite3_exec(raw, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        sqlite3_exec(raw, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    }

    // The schema a careful engineer would give these tables for the queries below: the two tables, and an
    // index for each way the parts are looked up (by status and age, by status and recording, by recording,
    // track and status).
    static constexpr const char* kAnchorSchema =
        "CREATE TABLE uploads (uuid TEXT PRIMARY KEY NOT NULL, createdAt DATETIME, recordingId TEXT, "
        "shareId TEXT, projectJson TEXT);"
        "CREATE TABLE upload_parts (filepath TEXT NOT NULL UNIQUE, id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "status INTEGER, createdAt DATETIME, lastUploadAttemptAt DATETIME, failedUploads INTEGER, uuid TEXT, "
        "backoffUntil DATETIME, sequence INTEGER, duration DOUBLE, type TEXT, isFinalised BOOLEAN, "
        "startTime DOUBLE);"
        "CREATE INDEX anchor_status_created ON upload_parts(status, createdAt);"
        "CREATE INDEX anchor_status_uuid ON upload_parts(status, uuid);"
        "CREATE INDEX anchor_uuid_type_status ON upload_parts(uuid, type, status);";

    // Most recordings are finished (uploaded, or removed after clean-up); a few are uploading, a few have
    // failures.
    static void fill(db::Connection& c, Date now) {
        const Date start = now.addingSeconds(-86400.0);
        {
            for (int r = 0; r < kRecordings; ++r) {
                const std::string uuid = "REC-" + std::to_string(1000 + r);
                const Date created = start.addingSeconds(r * 600.0);
                Upload{"rid-" + uuid, uuid, created, "{}", "share-" + uuid}.insert(c);
                for (const char* type : kTracks) {
                    for (int s = 1; s <= kPartsPerTrack; ++s) {
                        UploadPartStatus status =
                            r % 2 == 0 ? UploadPartStatus::uploaded : UploadPartStatus::removed;
                        if (r >= 90 && r < 97) { // in progress: the second half still to go
                            status = s <= kPartsPerTrack / 2 ? UploadPartStatus::uploaded
                                     : s % 50 == 0           ? UploadPartStatus::uploading
                                                             : UploadPartStatus::pending;
                        } else if (r >= 97 && s % 100 == 0) {
                            status = UploadPartStatus::failed;
                        }
                        UploadPart part;
                        part.filepath = "/home/user/Videos/Quorvia/" + uuid + ".quorvia/" + type + "-" +
                                        std::to_string(s) + ".m4s";
                        part.status = rawValue(status);
                        part.createdAt = created.addingSeconds(s * 2.0);
                        part.uuid = uuid;
                        part.sequence = s;
                        part.duration = 2.0;
                        part.type = type;
                        part.startTime = (s - 1) * 2.0;
                        if (status == UploadPartStatus::pending && s % 7 == 0) {
                            part.backoffUntil = now.addingSeconds(600);
                        }
                        part.insert(c);
                    }
                }
            }
        }
    }

    fs::path dir_;
    std::optional<UserFolders::ScopedOverride> folders_;
    ThreadPool main_{1, "qv.bench.main"};
    std::optional<MainExecutor::Scope> mainScope_;
};

// The next segment of a growing take: tracks roll over after 1,800 segments, like a long recording.
struct SegmentCursor {
    std::string prefix;
    std::int64_t index = 0;
    std::string uuid() const { return prefix + std::to_string(index / kPartsPerTrack); }
    std::int64_t sequence() const { return index % kPartsPerTrack + 1; }
    std::string path() const { return "/bench/" + uuid() + "/screen-" + std::to_string(sequence()) + ".m4s"; }
    std::vector<std::string> recordings() const {
        std::vector<std::string> uuids;
        for (std::int64_t r = 0; r <= index / kPartsPerTrack; ++r) {
            uuids.push_back(prefix + std::to_string(r));
        }
        return uuids;
    }
};

// An add benchmark takes its parts out again when it ends, so every later measurement, of the service and of
// the anchor alike, reads the same library.
void removeAdded(const SegmentCursor& cursor) {
    auto& library = Library::shared();
    for (const std::string& uuid : cursor.recordings()) {
        library.await(library.service->deleteRecording(uuid));
    }
}

// The anchor's statements: the plain SQL for each result, written here and not taken from the queue's code.
namespace anchor {
constexpr const char* kInsertPart =
    "INSERT INTO upload_parts (filepath, status, createdAt, failedUploads, uuid, sequence, duration, type, "
    "startTime) VALUES (?, 0, ?, 0, ?, ?, ?, ?, ?)";
// The counters: active recordings and their pending or uploading parts, then their parts not failed.
constexpr const char* kActive =
    "SELECT COUNT(DISTINCT uuid), COUNT(*) FROM upload_parts WHERE status IN (0, 1)";
constexpr const char* kLive = "SELECT COUNT(*) FROM upload_parts WHERE status != 5 AND uuid IN "
                              "(SELECT DISTINCT uuid FROM upload_parts WHERE status IN (0, 1))";
constexpr const char* kReadyBatch =
    "SELECT * FROM upload_parts WHERE status = 0 AND (backoffUntil IS NULL OR backoffUntil <= ?) "
    "ORDER BY createdAt, id LIMIT 10";
constexpr const char* kInProgress =
    "SELECT p.uuid, u.shareId, u.createdAt,\n"
    "  SUM(p.status = 0) AS pendingCount, SUM(p.status = 1) AS uploadingCount,\n"
    "  SUM(p.status = 2) AS uploadedCount, COUNT(*) AS totalCount,\n"
    "  SUM(COALESCE(p.backoffUntil, '1970-01-01') > ?) AS backoffCount,\n"
    "  SUM(p.type = 'camera' AND p.status IN (0, 1)), SUM(p.type = 'camera' AND p.status = 2),\n"
    "  SUM(p.type = 'camera'),\n"
    "  SUM(p.type = 'screen' AND p.status IN (0, 1)), SUM(p.type = 'screen' AND p.status = 2),\n"
    "  SUM(p.type = 'screen'),\n"
    "  SUM(p.type = 'audio' AND p.status IN (0, 1)), SUM(p.type = 'audio' AND p.status = 2),\n"
    "  SUM(p.type = 'audio')\n"
    "FROM upload_parts p LEFT JOIN uploads u ON p.uuid = u.uuid\n"
    "WHERE p.uuid IN (SELECT DISTINCT uuid FROM upload_parts WHERE status IN (0, 1))\n"
    "GROUP BY p.uuid ORDER BY COALESCE(u.createdAt, '1970-01-01') DESC LIMIT 100";
constexpr const char* kFailed =
    "SELECT p.uuid, u.shareId, u.createdAt, SUM(p.status = 5) AS failedCount, COUNT(*) AS totalCount\n"
    "FROM upload_parts p LEFT JOIN uploads u ON p.uuid = u.uuid\n"
    "WHERE p.uuid IN (SELECT DISTINCT uuid FROM upload_parts WHERE status = 5)\n"
    "GROUP BY p.uuid ORDER BY COALESCE(u.createdAt, '1970-01-01') DESC LIMIT 100";
constexpr const char* kRecentlyCompleted =
    "SELECT u.* FROM uploads u WHERE u.shareId IS NOT NULL\n"
    "AND EXISTS (SELECT 1 FROM upload_parts p WHERE p.uuid = u.uuid)\n"
    "AND NOT EXISTS (SELECT 1 FROM upload_parts p WHERE p.uuid = u.uuid AND p.status NOT IN (2, 3, 4))\n"
    "ORDER BY u.createdAt DESC LIMIT 50";
} // namespace anchor

// The counters by the anchor's statements, in one read transaction.
std::int64_t anchorCounters(sqlite3* db, RawStatement& active, RawStatement& live) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    std::int64_t counts = 0;
    if (sqlite3_step(active.get()) == SQLITE_ROW) {
        counts += sqlite3_column_int64(active.get(), 0) + sqlite3_column_int64(active.get(), 1);
    }
    sqlite3_reset(active.get());
    if (counts > 0 && sqlite3_step(live.get()) == SQLITE_ROW) {
        counts += sqlite3_column_int64(live.get(), 0);
    }
    sqlite3_reset(live.get());
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return counts;
}

void BM_AddUploadPart_service(benchmark::State& state) {
    auto& library = Library::shared();
    static SegmentCursor cursor{"ADD-SERVICE-"};
    for (auto _ : state) {
        auto outcome = library.await(
            library.service->addUploadPart(cursor.path(), cursor.uuid(), 2.0, cursor.sequence(), "screen"));
        if (outcome != SQLiteService::AddUploadPartOutcome::queued) {
            state.SkipWithError("part not queued");
            break;
        }
        ++cursor.index;
    }
    state.SetItemsProcessed(state.iterations());
    removeAdded(cursor);
}

// The statements of one add: the insert in a write transaction, then the counter snapshot in a read
// transaction.
void BM_AddUploadPart_layer(benchmark::State& state) {
    auto& library = Library::shared();
    static SegmentCursor cursor{"ADD-LAYER-"};
    for (auto _ : state) {
        library.layer->write([&](db::Connection& c) {
            c.execute(QueueSql::kInsertPart, cursor.path(), std::nullopt, std::int64_t{0}, Date::now(),
                      std::nullopt, std::int64_t{0}, cursor.uuid(), std::nullopt, cursor.sequence(), 2.0,
                      "screen", std::nullopt, (cursor.sequence() - 1) * 2.0);
        });
        auto counts = library.layer->read([](db::Connection& c) {
            std::int64_t total = 0;
            c.forEach(QueueSql::kActiveRecordingsAndParts, [&total](const db::Statement& row) {
                total += row.column<std::int64_t>(0) + row.column<std::int64_t>(1);
            });
            return total + c.fetchValue<std::int64_t>(QueueSql::kLivePartCount).value_or(0);
        });
        benchmark::DoNotOptimize(counts);
        ++cursor.index;
    }
    state.SetItemsProcessed(state.iterations());
    removeAdded(cursor);
}

void BM_AddUploadPart_sqlite3(benchmark::State& state) {
    auto& library = Library::shared();
    sqlite3* db = library.raw;
    static SegmentCursor cursor{"ADD-SQLITE3-"};
    RawStatement insert(db, anchor::kInsertPart);
    RawStatement active(db, anchor::kActive);
    RawStatement live(db, anchor::kLive);
    for (auto _ : state) {
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_stmt* s = insert.get();
        insert.bindText(1, cursor.path());
        insert.bindText(2, Library::now());
        insert.bindText(3, cursor.uuid());
        sqlite3_bind_int64(s, 4, cursor.sequence());
        sqlite3_bind_double(s, 5, 2.0);
        insert.bindText(6, "screen");
        sqlite3_bind_double(s, 7, (cursor.sequence() - 1) * 2.0);
        if (sqlite3_step(s) != SQLITE_DONE) {
            state.SkipWithError(sqlite3_errmsg(db));
            break;
        }
        sqlite3_reset(s);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(anchorCounters(db, active, live));
        ++cursor.index;
    }
    state.SetItemsProcessed(state.iterations());
    sqlite3_exec(db, "DELETE FROM upload_parts WHERE uuid LIKE 'ADD-SQLITE3-%'", nullptr, nullptr, nullptr);
}

void BM_Refresh_service(benchmark::State& state) {
    auto& library = Library::shared();
    for (auto _ : state) {
        library.await(library.service->updateUploadStatus());
    }
}

void BM_Refresh_sqlite3(benchmark::State& state) {
    auto& library = Library::shared();
    RawStatement active(library.raw, anchor::kActive);
    RawStatement live(library.raw, anchor::kLive);
    for (auto _ : state) {
        benchmark::DoNotOptimize(anchorCounters(library.raw, active, live));
    }
}

void BM_ReadyBatch_service(benchmark::State& state) {
    auto& library = Library::shared();
    for (auto _ : state) {
        auto parts = library.await(library.service->fetchFirstPendingUploads(10));
        benchmark::DoNotOptimize(parts.data());
    }
}

void BM_ReadyBatch_sqlite3(benchmark::State& state) {
    auto& library = Library::shared();
    RawStatement statement(library.raw, anchor::kReadyBatch);
    for (auto _ : state) {
        statement.bindText(1, Library::now());
        benchmark::DoNotOptimize(statement.runAll());
    }
}

// Latency of each add while the uploads window polls its three summaries without pause on another thread.
void BM_AddUploadPartLatency_service(benchmark::State& state) {
    auto& library = Library::shared();
    static SegmentCursor cursor{"ADD-LATENCY-"};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            library.await(library.service->fetchInProgressRecordingSummaries());
            library.await(library.service->fetchFailedRecordingSummaries());
            library.await(library.service->fetchRecentlyCompletedUploads(50));
        }
    });
    std::vector<double> latencies;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto outcome = library.await(
            library.service->addUploadPart(cursor.path(), cursor.uuid(), 2.0, cursor.sequence(), "screen"));
        latencies.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (outcome != SQLiteService::AddUploadPartOutcome::queued) {
            state.SkipWithError("part not queued");
            break;
        }
        ++cursor.index;
    }
    stop = true;
    reader.join();
    removeAdded(cursor);
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
        return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))];
    };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = at(1.0);
}

void BM_InProgressSummaries_service(benchmark::State& state) {
    auto& library = Library::shared();
    for (auto _ : state) {
        auto rows = library.await(library.service->fetchInProgressRecordingSummaries());
        benchmark::DoNotOptimize(rows.data());
        state.counters["recordings"] = static_cast<double>(rows.size());
    }
}

void BM_InProgressSummaries_sqlite3(benchmark::State& state) {
    auto& library = Library::shared();
    RawStatement statement(library.raw, anchor::kInProgress);
    for (auto _ : state) {
        statement.bindText(1, Library::now());
        state.counters["recordings"] = static_cast<double>(statement.runAll());
    }
}

void BM_FailedSummaries_service(benchmark::State& state) {
    auto& library = Library::shared();
    for (auto _ : state) {
        auto rows = library.await(library.service->fetchFailedRecordingSummaries());
        benchmark::DoNotOptimize(rows.data());
        state.counters["recordings"] = static_cast<double>(rows.size());
    }
}

void BM_FailedSummaries_sqlite3(benchmark::State& state) {
    auto& library = Library::shared();
    RawStatement statement(library.raw, anchor::kFailed);
    for (auto _ : state) {
        state.counters["recordings"] = static_cast<double>(statement.runAll());
    }
}

void BM_RecentlyCompleted_service(benchmark::State& state) {
    auto& library = Library::shared();
    for (auto _ : state) {
        auto rows = library.await(library.service->fetchRecentlyCompletedUploads(50));
        benchmark::DoNotOptimize(rows.data());
        state.counters["recordings"] = static_cast<double>(rows.size());
    }
}

void BM_RecentlyCompleted_sqlite3(benchmark::State& state) {
    auto& library = Library::shared();
    RawStatement statement(library.raw, anchor::kRecentlyCompleted);
    for (auto _ : state) {
        state.counters["recordings"] = static_cast<double>(statement.runAll());
    }
}

// Enough time per measurement for a stable figure; the median of three runs is reported.
void stable(benchmark::internal::Benchmark* b) {
    b->UseRealTime()->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_AddUploadPart_service)
    ->Name("AddUploadPart/service")
    ->Unit(benchmark::kMicrosecond)
    ->Apply(stable);
BENCHMARK(BM_AddUploadPart_layer)->Name("AddUploadPart/layer")->Unit(benchmark::kMicrosecond)->Apply(stable);
BENCHMARK(BM_AddUploadPart_sqlite3)
    ->Name("AddUploadPart/sqlite3")
    ->Unit(benchmark::kMicrosecond)
    ->Apply(stable);
BENCHMARK(BM_AddUploadPartLatency_service)
    ->Name("AddUploadPartLatency/service")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2000);
BENCHMARK(BM_Refresh_service)->Name("Refresh/service")->Unit(benchmark::kMicrosecond)->Apply(stable);
BENCHMARK(BM_Refresh_sqlite3)->Name("Refresh/sqlite3")->Unit(benchmark::kMicrosecond)->Apply(stable);
BENCHMARK(BM_ReadyBatch_service)->Name("ReadyBatch/service")->Unit(benchmark::kMicrosecond)->Apply(stable);
BENCHMARK(BM_ReadyBatch_sqlite3)->Name("ReadyBatch/sqlite3")->Unit(benchmark::kMicrosecond)->Apply(stable);
BENCHMARK(BM_InProgressSummaries_service)
    ->Name("InProgressSummaries/service")
    ->Unit(benchmark::kMillisecond)
    ->Apply(stable);
BENCHMARK(BM_InProgressSummaries_sqlite3)
    ->Name("InProgressSummaries/sqlite3")
    ->Unit(benchmark::kMillisecond)
    ->Apply(stable);
BENCHMARK(BM_FailedSummaries_service)
    ->Name("FailedSummaries/service")
    ->Unit(benchmark::kMillisecond)
    ->Apply(stable);
BENCHMARK(BM_FailedSummaries_sqlite3)
    ->Name("FailedSummaries/sqlite3")
    ->Unit(benchmark::kMillisecond)
    ->Apply(stable);
BENCHMARK(BM_RecentlyCompleted_service)
    ->Name("RecentlyCompleted/service")
    ->Unit(benchmark::kMillisecond)
    ->Apply(stable);
BENCHMARK(BM_RecentlyCompleted_sqlite3)
    ->Name("RecentlyCompleted/sqlite3")
    ->Unit(benchmark::kMillisecond)
    ->Apply(stable);

} // namespace
} // namespace qv

BENCHMARK_MAIN();
