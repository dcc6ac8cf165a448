// Segment hand-off latency on a real disk: from the moment a recorder's segment job starts (segment
// delivered) until its file is on disk and its upload row is committed, as the recorders run it (over-cap
// check, retry around RecorderShared::writeSegment, the upload-row worker, SQLiteService::addUploadPart into
// a file database). Side by side, the anchor: the same bytes written with two write() calls, renamed into
// place, and one INSERT through the sqlite3 C library on its own WAL connection to the same database.
//
// Each benchmark reports p50 and p99 in milliseconds as counters (target p99 < 20 ms) and, for the recorder
// form, the ratio to the anchor's p99.
//
//   build/default/bench/qv_recording_bench --benchmark_filter=HandOff

#include "core/model/ProjectState.h"
#include "core/queue/SQLiteService.h"
#include "core/queue/UploadQueueNotifications.h"
#include "core/recording/RecorderShared.h"
#include "core/recording/SegmentWorker.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/SyncWait.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Bundle.h"
#include "platform/base/LogSink.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/UserFolders.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Together with the segment this makes 461,200 bytes per anchor file, so 300 iterations leave
// about 138 MB in the temporary folder until World is destroyed.
constexpr std::size_t kInitBytes = 1'200;
constexpr std::size_t kSegmentBytes = 460'000; // 2 s of 1.8 Mbit/s video

class NullSink final : public LogSink {
public:
    bool isEnabled(LogLevel) const override { return false; }
    void write(const LogRecord&) override {}
};

// Takes the samples by value because it sorts them; the caller's list keeps its order. An empty
// list gives 0.
double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    // Rounds to the nearest rank without interpolating. For 300 samples and p = 0.99, 0.99 * 299 +
    // 0.5 is 296.51, so index 296 is used and three sorted samples lie above it.
    const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(index, samples.size() - 1)];
}

void report(benchmark::State& state, const std::vector<double>& millis) {
    state.counters["p50_ms"] = percentile(millis, 0.50);
    state.counters["p99_ms"] = percentile(millis, 0.99);
}

// Stays 0 until BM_HandOffAnchor finishes; the recorder form leaves out its ratio in that case.
double anchorP99 = 0;

// A package folder and a file queue database in a temporary home.
class World {
public:
    // The order matters: the folder override and the main executor are in place before the
    // database is opened and the project created, so both use the temporary home.
    World() {
        setLogSink(std::make_shared<NullSink>());
        std::string pattern = (fs::temp_directory_path() / "qv-handoff-bench.XXXXXX").string();
        // mkdtemp replaces the X characters in the string itself, so the buffer must be writable
        // and holds the real path afterwards.
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir = pattern;
        UserFolderPaths paths;
        paths.home = dir;
        paths.library = dir / "share";
        paths.movies = dir / "Videos";
        folders.emplace(paths);
        Bundle::setMain(Bundle::fromInfo({{"CFBundleIdentifier", "build.tarsel.quorvia.bench"}}));
        mainScope.emplace(main);
        queue = SQLiteService::create(false);
        project = ProjectState::make();
        package = dir / "Videos" / "Quorvia" / syncWait(project->createProject());
        // Both payloads are shared and constant, so a job copies a pointer and not 460,000 bytes.
        init = std::make_shared<const Bytes>(kInitBytes, 0x11);
        segment = std::make_shared<const Bytes>(kSegmentBytes, 0x22);
    }
    ~World() {
        // Drops this reference to the database before its folder is deleted.
        queue.reset();
        std::error_code ignored;
        // The error_code overload reports a failed removal without throwing, since an exception
        // leaving a destructor would end the process.
        fs::remove_all(dir, ignored);
    }

    fs::path dir;
    fs::path package;
    std::optional<UserFolders::ScopedOverride> folders;
    ThreadPool main{1, "qv.bench.main"};
    // Optional because it is filled in the constructor body. Being declared after the pool it
    // refers to, it is destroyed before that pool.
    std::optional<MainExecutor::Scope> mainScope;
    std::shared_ptr<SQLiteService> queue;
    std::shared_ptr<ProjectState> project;
    std::shared_ptr<const Bytes> init;
    std::shared_ptr<const Bytes> segment;
};

// Signals each queue-changed post (made after a row is committed).
class RowSignal {
public:
    // The token is declared last, so the mutex, the condition variable and the counter exist
    // before the observer is registered, and the token is destroyed before them.
    RowSignal()
        : token_(NotificationCenter::defaultCenter().addObserver(std::string(kUploadQueueChanged),
                                                                 [this](const Notification&) {
                                                                     std::lock_guard lock(mutex_);
                                                                     ++posts_;
                                                                     changed_.notify_all();
                                                                 })) {}
    // Compares a running total, not a single event, so a post that arrives before the wait starts
    // still counts and the call returns at once.
    void waitFor(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return posts_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int posts_ = 0;
    ObserverToken token_;
};

void BM_HandOffRecorder(benchmark::State& state) {
    // Locals are destroyed in reverse order: the worker goes first, then the recorder state and
    // the signal, and the temporary home last.
    World world;
    RowSignal rows;
    auto shared = RecorderShared::make({}, world.project, world.queue);
    SegmentWorker worker("bench.segment");
    std::vector<double> millis;
    std::int64_t sequence = 0;
    for (auto _ : state) {
        ++sequence;
        const auto started = Clock::now();
        const fs::path url = world.package / ("screen-" + std::to_string(sequence) + ".m4s");
        // Runs as a coroutine on the worker. The captures are copies, and the init and segment
        // captures share ownership of the payloads.
        worker.enqueue([shared, url, sequence, init = world.init, segment = world.segment]() -> Task<void> {
            if (shared->isOverSegmentCap(sequence, url)) {
                co_return;
            }
            // Wrapped in a lambda so that retry can start a fresh write for each attempt.
            auto attempt = [shared, url, sequence, init, segment] {
                return shared->writeSegment(url, init, segment, 2.0, sequence, "screen");
            };
            co_await shared->retry(3, 0.1, attempt);
        });
        // Each iteration adds one segment and waits until the total of posts reaches its number,
        // so segments never queue behind each other. The time includes the thread switches and the
        // wake-up.
        rows.waitFor(static_cast<int>(sequence));
        millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    report(state, millis);
    if (anchorP99 > 0) {
        state.counters["p99_vs_anchor"] = percentile(millis, 0.99) / anchorP99;
    }
}

void BM_HandOffAnchor(benchmark::State& state) {
    // Supplies the database file with its upload_parts table; the raw connection below is a second
    // one to that file.
    World world;
    sqlite3* raw = nullptr;
    if (sqlite3_open(world.queue->db().path().c_str(), &raw) != SQLITE_OK) {
        throw std::runtime_error("cannot open the database");
    }
    // Lets a statement wait up to 5 s for a lock held by the service's own connection before it
    // fails as busy.
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_exec(raw, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    // In WAL mode this setting leaves out the sync at each commit, so the timed insert normally
    // does not wait for the disk to flush.
    sqlite3_exec(raw, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    // Prepared once before the loop, so parsing the SQL is not timed and an iteration only binds,
    // steps and resets.
    sqlite3_prepare_v2(
        raw,
        "INSERT INTO upload_parts (filepath, status, createdAt, failedUploads, uuid, sequence, "
        "duration, type, startTime) VALUES (?, 0, '2026-01-01 00:00:00.000', 0, 'BENCH', ?, 2.0, "
        "'screen', ?)",
        -1, &insert, nullptr);
    std::vector<double> millis;
    std::int64_t sequence = 0;
    for (auto _ : state) {
        ++sequence;
        const auto started = Clock::now();
        const fs::path url = world.package / ("anchor-" + std::to_string(sequence) + ".m4s");
        // The file is in place before its row is inserted, so a committed row does not name a file
        // still being written.
        writeFileReplacing(url, *world.init, *world.segment);
        // SQLITE_TRANSIENT makes SQLite copy the path. Bindings outlast a reset, while url is gone
        // at the end of the iteration.
        sqlite3_bind_text(insert, 1, url.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 2, sequence);
        // Segments last 2 s, so sequence 1 starts at 0 and sequence 3 at 4.0.
        sqlite3_bind_double(insert, 3, (sequence - 1) * 2.0);
        // There is no open transaction, so the insert commits by itself and SQLITE_DONE means the
        // row is in.
        if (sqlite3_step(insert) != SQLITE_DONE) {
            throw std::runtime_error(sqlite3_errmsg(raw));
        }
        // A stepped statement must be reset before new values can be bound in the next iteration.
        sqlite3_reset(insert);
        millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    // The statement goes first because sqlite3_close refuses to close a connection that still has
    // one. Both are released before World deletes the folder.
    sqlite3_finalize(insert);
    sqlite3_close(raw);
    report(state, millis);
    anchorP99 = percentile(millis, 0.99);
}

// Registered first so that its p99 exists when the recorder form runs. Real time is used because
// waiting and work on other threads would not show in this thread's CPU time.
BENCHMARK(BM_HandOffAnchor)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandOffRecorder)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qv

// Supplies main for the executable. RetimingBench registers its benchmarks without one and is run
// from the same qv_recording_bench.
BENCHMARK_MAIN();
