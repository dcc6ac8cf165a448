// The upload queue under the load of a full library: 100 recordings x 3 tracks x 1,800 parts (540,000 rows).
//
// Each measurement comes in two forms side by side:
// - .../service: the queue's own operation (SQLiteService: record layer, pool, tasks, counter refresh, main
// hop);
// - .../sqlite3: the same SQL statements run through the sqlite3 C library directly, on its own connection;
// so the cost of the layers above SQLite is visible. addUploadPart also has a .../layer form: the same
// statements through the record layer's connection pool, without the service's tasks.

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

namespace fs = std::filesystem;

constexpr int kRecordings = 100;
constexpr int kPartsPerTrack = 1800;
constexpr const char* kTracks[] = {"screen", "camera", "audio"};

class NullSink final : public LogSink {
public:
    bool isEnabled(LogLevel) const override { return false; }
    void write(const LogRecord&) override {}
};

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
    sqlite3* raw = nullptr;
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
        fill();
        await(service->warmUp());

        const auto path = service->db().path();
        if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) {
            throw std::runtime_error("cannot open the database");
        }
        sqlite3_busy_timeout(raw, 5000);
        sqlite3_exec(raw, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
        layer = std::make_unique<db::DatabasePool>(path, db::DatabasePool::Configuration{"BenchLayer"});
    }

    // Most recordings are finished (uploaded, or removed after clean-up); a few are uploading, a few have
    // failures.
    void fill() {
        const Date start = Date::now().addingSeconds(-86400.0);
        service->db().dbPool().write([&](db::Connection& c) {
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
                            part.backoffUntil = Date::now().addingSeconds(600);
                        }
                        part.insert(c);
                    }
                }
            }
        });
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
};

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
}

void BM_AddUploadPart_sqlite3(benchmark::State& state) {
    auto& library = Library::shared();
    sqlite3* db = library.raw;
    static SegmentCursor cursor{"ADD-SQLITE3-"};
    RawStatement insert(db, QueueSql::kInsertPart);
    RawStatement active(db, QueueSql::kActiveRecordingsAndParts);
    RawStatement live(db, QueueSql::kLivePartCount);
    for (auto _ : state) {
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_stmt* s = insert.get();
        insert.bindText(1, cursor.path());
        sqlite3_bind_null(s, 2);
        sqlite3_bind_int64(s, 3, 0);
        insert.bindText(4, Library::now());
        sqlite3_bind_null(s, 5);
        sqlite3_bind_int64(s, 6, 0);
        insert.bindText(7, cursor.uuid());
        sqlite3_bind_null(s, 8);
        sqlite3_bind_int64(s, 9, cursor.sequence());
        sqlite3_bind_double(s, 10, 2.0);
        insert.bindText(11, "screen");
        sqlite3_bind_null(s, 12);
        sqlite3_bind_double(s, 13, (cursor.sequence() - 1) * 2.0);
        if (sqlite3_step(s) != SQLITE_DONE) {
            state.SkipWithError(sqlite3_errmsg(db));
            break;
        }
        sqlite3_reset(s);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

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
        benchmark::DoNotOptimize(counts);
        ++cursor.index;
    }
    state.SetItemsProcessed(state.iterations());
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
    RawStatement statement(library.raw, QueueSql::kInProgressSummaries);
    for (auto _ : state) {
        sqlite3_stmt* s = statement.get();
        const std::int64_t values[] = {0, 1, 2, -1, 0, 1, 2, 0, 1, 2, 0, 1, 2};
        for (int i = 0; i < 13; ++i) {
            if (i == 3) {
                statement.bindText(4, Library::now());
            } else {
                sqlite3_bind_int64(s, i + 1, values[i]);
            }
        }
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
    RawStatement statement(library.raw, QueueSql::kFailedSummaries);
    for (auto _ : state) {
        sqlite3_bind_int64(statement.get(), 1, 5);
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
    RawStatement statement(library.raw, QueueSql::kRecentlyCompletedUploads);
    for (auto _ : state) {
        sqlite3_stmt* s = statement.get();
        sqlite3_bind_int64(s, 1, 2);
        sqlite3_bind_int64(s, 2, 3);
        sqlite3_bind_int64(s, 3, 4);
        sqlite3_bind_int64(s, 4, 50);
        state.counters["recordings"] = static_cast<double>(statement.runAll());
    }
}

BENCHMARK(BM_AddUploadPart_service)
    ->Name("AddUploadPart/service")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_AddUploadPart_layer)->Name("AddUploadPart/layer")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AddUploadPart_sqlite3)
    ->Name("AddUploadPart/sqlite3")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_AddUploadPartLatency_service)
    ->Name("AddUploadPartLatency/service")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2000);
BENCHMARK(BM_InProgressSummaries_service)
    ->Name("InProgressSummaries/service")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_InProgressSummaries_sqlite3)
    ->Name("InProgressSummaries/sqlite3")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FailedSummaries_service)
    ->Name("FailedSummaries/service")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FailedSummaries_sqlite3)
    ->Name("FailedSummaries/sqlite3")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RecentlyCompleted_service)
    ->Name("RecentlyCompleted/service")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RecentlyCompleted_sqlite3)
    ->Name("RecentlyCompleted/sqlite3")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
} // namespace qv

BENCHMARK_MAIN();
