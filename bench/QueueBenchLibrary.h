#pragma once

// The queue benchmarks' library: one queue database of 100 recordings x 3 tracks x 1,800 parts (540,000
// rows), filled once per run, beside an anchor copy with a schema of its own, and the anchor's plain SQL for
// each result. Shared by qv_queue_bench and the uploads window's refresh benchmark; each includes it once.

#include "BenchSupport.h"
#include "QueueLibrary.h"
#include "core/queue/QueueStatements.h"
#include "core/queue/SQLiteService.h"
#include "platform/async/Hop.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/RunBlocking.h"
#include "platform/async/Spawn.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Bundle.h"
#include "platform/base/DateText.h"
#include "platform/base/LogSink.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/UserFolders.h"
#include "platform/sqlite/DatabasePool.h"
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv {
namespace {

using bench::compareInTurns;
using bench::NullSink;
using bench::quantile;
using Clock = std::chrono::steady_clock;

namespace fs = std::filesystem;

using bench::kPartsPerTrack;
using bench::kRecordings;
using bench::kTracks;

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// An executor that runs its jobs on another one and, while asked to, notes how long each job waited before it
// started: the cost of one wake-up hop to it. Its jobs run under its own name, so that a task resuming "where
// it was" comes back through it.
class TimedExecutor final : public Executor {
public:
    explicit TimedExecutor(Executor& inner) : inner_(inner) {}

    void post(std::function<void()> fn) override {
        inner_.post([this, fn = std::move(fn), posted = Clock::now()] {
            if (recording_) {
                const double waited = msBetween(posted, Clock::now());
                std::lock_guard lock(mutex_);
                waits_.push_back(waited);
            }
            ExecutorScope scope(this);
            fn();
        });
    }

    void startRecording() {
        std::lock_guard lock(mutex_);
        waits_.clear();
        recording_ = true;
    }
    // The waits noted since startRecording, in milliseconds.
    std::vector<double> stopRecording() {
        recording_ = false;
        std::lock_guard lock(mutex_);
        return std::move(waits_);
    }

private:
    Executor& inner_;
    std::atomic<bool> recording_{false};
    std::mutex mutex_;
    std::vector<double> waits_;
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
    // Steps through every row; returns the number of rows (each row's first column is read, so nothing is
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
    // The pools every operation of either side hops through: the caller's, the blocking one (the queue's
    // database runs its work there) and the main executor.
    TimedExecutor work{workPool_};
    TimedExecutor io{ThreadPool::io()};
    TimedExecutor mainThread{mainPool_};

    template <class T> T await(Task<T> task) { return spawn(work, std::move(task)).get(); }
    // Runs `fn` on the blocking pool from a task on the caller's pool, as the queue's reads do.
    template <class F> auto inHop(F fn) { return await(runBlocking(io, std::move(fn))); }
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
        mainScope_.emplace(mainThread);

        SQLiteService::Options options;
        options.database.blockingExecutor = &io;
        service = SQLiteService::create(false, options);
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

    // The schema a careful engineer would give these tables for the queries below: the two tables, an index
    // for each way the parts are looked up (by status and age, by status and recording, by recording, track
    // and status), and the number of parts per recording and status, kept by triggers, for the counters and
    // the window's summaries.
    static constexpr const char* kAnchorSchema =
        "CREATE TABLE uploads (uuid TEXT PRIMARY KEY NOT NULL, createdAt DATETIME, recordingId TEXT, "
        "shareId TEXT, projectJson TEXT);"
        "CREATE TABLE upload_parts (filepath TEXT NOT NULL UNIQUE, id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "status INTEGER, createdAt DATETIME, lastUploadAttemptAt DATETIME, failedUploads INTEGER, uuid TEXT, "
        "backoffUntil DATETIME, sequence INTEGER, duration DOUBLE, type TEXT, isFinalised BOOLEAN, "
        "startTime DOUBLE);"
        "CREATE INDEX anchor_status_created ON upload_parts(status, createdAt);"
        "CREATE INDEX anchor_status_uuid ON upload_parts(status, uuid);"
        "CREATE INDEX anchor_uuid_type_status ON upload_parts(uuid, type, status);"
        "CREATE TABLE anchor_counts (uuid TEXT NOT NULL, status INTEGER NOT NULL, n INTEGER NOT NULL, "
        "PRIMARY KEY (uuid, status)) WITHOUT ROWID;"
        "CREATE TRIGGER anchor_counts_added AFTER INSERT ON upload_parts "
        "WHEN NEW.uuid IS NOT NULL AND NEW.status IS NOT NULL BEGIN "
        "INSERT INTO anchor_counts VALUES (NEW.uuid, NEW.status, 1) ON CONFLICT DO UPDATE SET n = n + 1; END;"
        "CREATE TRIGGER anchor_counts_removed AFTER DELETE ON upload_parts "
        "WHEN OLD.uuid IS NOT NULL AND OLD.status IS NOT NULL BEGIN "
        "UPDATE anchor_counts SET n = n - 1 WHERE uuid = OLD.uuid AND status = OLD.status; "
        "DELETE FROM anchor_counts WHERE uuid = OLD.uuid AND status = OLD.status AND n = 0; END;";

    static void fill(db::Connection& c, Date now) { bench::fillLibrary(c, now); }

    fs::path dir_;
    std::optional<UserFolders::ScopedOverride> folders_;
    // Declared after the executors that run on them, so that they stop first.
    ThreadPool workPool_{2, "qv.bench.work"};
    ThreadPool mainPool_{1, "qv.bench.main"};
    std::optional<MainExecutor::Scope> mainScope_;
};

// The anchor's statements: the plain SQL for each result, written here and not taken from the queue's code.
namespace anchor {
constexpr const char* kInsertPart =
    "INSERT INTO upload_parts (filepath, status, createdAt, failedUploads, uuid, sequence, duration, type, "
    "startTime) VALUES (?, 0, ?, 0, ?, ?, ?, ?, ?)";
// The counters from the counts: active recordings and their pending or uploading parts, then their parts not
// failed.
constexpr const char* kActive = "SELECT COUNT(DISTINCT uuid), COALESCE(SUM(n), 0) FROM anchor_counts "
                                "WHERE status IN (0, 1)";
constexpr const char* kLive = "SELECT COALESCE(SUM(n), 0) FROM anchor_counts WHERE status != 5 AND uuid IN "
                              "(SELECT uuid FROM anchor_counts WHERE status IN (0, 1))";
constexpr const char* kReadyBatch =
    "SELECT * FROM upload_parts WHERE status = 0 AND (backoffUntil IS NULL OR backoffUntil <= ?) "
    "ORDER BY createdAt, id LIMIT 10";
// The window's summaries: the recordings to show come from the counts; in-progress aggregates their parts.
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
    "WHERE p.uuid IN (SELECT uuid FROM anchor_counts WHERE status IN (0, 1))\n"
    "GROUP BY p.uuid ORDER BY COALESCE(u.createdAt, '1970-01-01') DESC LIMIT 100";
// Parts without a status are not counted; they still count as parts of their recording.
constexpr const char* kFailed =
    "SELECT c.uuid, u.shareId, u.createdAt, SUM(CASE WHEN c.status = 5 THEN c.n ELSE 0 END),\n"
    "  SUM(c.n) + (SELECT COUNT(*) FROM upload_parts p WHERE p.status IS NULL AND p.uuid = c.uuid)\n"
    "FROM anchor_counts c LEFT JOIN uploads u ON c.uuid = u.uuid\n"
    "WHERE c.uuid IN (SELECT uuid FROM anchor_counts WHERE status = 5)\n"
    "GROUP BY c.uuid ORDER BY COALESCE(u.createdAt, '1970-01-01') DESC LIMIT 100";
constexpr const char* kRecentlyCompleted =
    "SELECT u.* FROM uploads u WHERE u.shareId IS NOT NULL\n"
    "AND NOT EXISTS (SELECT 1 FROM anchor_counts c WHERE c.uuid = u.uuid AND c.status NOT IN (2, 3, 4))\n"
    "AND (EXISTS (SELECT 1 FROM anchor_counts c WHERE c.uuid = u.uuid)\n"
    "     OR EXISTS (SELECT 1 FROM upload_parts p WHERE p.status IS NULL AND p.uuid = u.uuid))\n"
    "ORDER BY u.createdAt DESC LIMIT 50";
} // namespace anchor

} // namespace
} // namespace qv
