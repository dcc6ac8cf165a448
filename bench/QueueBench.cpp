// The upload queue under the load of a full library: 100 recordings x 3 tracks x 1,800 parts (540,000 rows).
//
// Each operation is measured beside its anchor, in turns: every round runs each side once (the side going
// first changes from round to round), so that both meet the same load on the machine. A side's time is its
// median over the rounds, its ratio the median of its time over the anchor's within each round
// (bench/compare-queue.sh prints them).
// - service: the queue's own operation (SQLiteService: its schema and statements, record layer, pool, tasks,
//   counter refresh, main hop);
// - anchor: the same result computed with the plain SQL a careful engineer would write, through the sqlite3 C
//   library on its own copy of the data, whose schema (tables and indexes) this file declares itself. Where
//   the queue reads its per-recording counts table, the anchor reads a counts table of its own, kept by
//   triggers of its own: the same read, so the ratio compares the statements and layers, not two designs.
//   The anchor's statements run in the same thread hops as the service's (a task on the caller's pool that
//   runs the SQL on the blocking pool; an add and a refresh also reach the main executor as the queue's do),
//   so a ratio shows the queue's own costs, not the hops every caller pays.
// addUploadPart also has a layer side: the queue's statements through the record layer's pool, in the same
// hops, without the service's code around them; and a latency form that reports percentiles while the
// uploads window polls its summaries on another thread, with how long each step and each wake-up hop took.
// Each add run takes its parts out again when it ends, so the later measurements of all sides read the same
// 540,000 rows.

#include "QueueBenchLibrary.h"

#include "platform/base/NotificationCenter.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

namespace qv {
namespace {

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

// `job` on the blocking pool, then what follows an add's database work in the queue: the counters are handed
// to the main executor, and the queue-changed notice is posted there before the add returns.
template <class F> Task<std::invoke_result_t<F&>> asAnAdd(Executor* blocking, F job) {
    auto work = runBlocking(*blocking, std::move(job));
    auto result = co_await std::move(work);
    MainExecutor::post([] {});
    co_await onMain();
    co_return result;
}

void BM_AddUploadPart(benchmark::State& state) {
    auto& library = Library::shared();
    sqlite3* db = library.raw;
    static SegmentCursor serviceCursor{"ADD-SERVICE-"};
    static SegmentCursor layerCursor{"ADD-LAYER-"};
    static SegmentCursor anchorCursor{"ADD-SQLITE3-"};
    RawStatement insert(db, anchor::kInsertPart);
    RawStatement active(db, anchor::kActive);
    RawStatement live(db, anchor::kLive);
    const auto service = [&] {
        auto& cursor = serviceCursor;
        const auto outcome = library.await(
            library.service->addUploadPart(cursor.path(), cursor.uuid(), 2.0, cursor.sequence(), "screen"));
        ++cursor.index;
        return outcome == SQLiteService::AddUploadPartOutcome::queued;
    };
    // The statements of one add: the insert in a write transaction, then the counter snapshot in a read
    // transaction.
    const auto layer = [&] {
        auto& cursor = layerCursor;
        auto counts = library.await(asAnAdd(&library.io, [&] {
            library.layer->write([&](db::Connection& c) {
                c.execute(QueueSql::kInsertPart, cursor.path(), std::nullopt, std::int64_t{0}, Date::now(),
                          std::nullopt, std::int64_t{0}, cursor.uuid(), std::nullopt, cursor.sequence(), 2.0,
                          "screen", std::nullopt, (cursor.sequence() - 1) * 2.0);
            });
            return library.layer->read([](db::Connection& c) {
                std::int64_t total = 0;
                c.forEach(QueueSql::kActiveRecordingsAndParts, [&total](const db::Statement& row) {
                    total += row.column<std::int64_t>(0) + row.column<std::int64_t>(1);
                });
                return total + c.fetchValue<std::int64_t>(QueueSql::kLivePartCount).value_or(0);
            });
        }));
        benchmark::DoNotOptimize(counts);
        ++cursor.index;
        return true;
    };
    const auto anchor = [&] {
        auto& cursor = anchorCursor;
        const bool inserted = library.await(asAnAdd(&library.io, [&] {
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            sqlite3_stmt* s = insert.get();
            insert.bindText(1, cursor.path());
            insert.bindText(2, Library::now());
            insert.bindText(3, cursor.uuid());
            sqlite3_bind_int64(s, 4, cursor.sequence());
            sqlite3_bind_double(s, 5, 2.0);
            insert.bindText(6, "screen");
            sqlite3_bind_double(s, 7, (cursor.sequence() - 1) * 2.0);
            const bool done = sqlite3_step(s) == SQLITE_DONE;
            sqlite3_reset(s);
            sqlite3_exec(db, done ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
            benchmark::DoNotOptimize(anchorCounters(db, active, live));
            return done;
        }));
        ++cursor.index;
        return inserted;
    };
    compareInTurns(state, {{"service", service}, {"layer", layer}, {"anchor", anchor}});
    removeAdded(serviceCursor);
    removeAdded(layerCursor);
    sqlite3_exec(db, "DELETE FROM upload_parts WHERE uuid LIKE 'ADD-SQLITE3-%'", nullptr, nullptr, nullptr);
}

void BM_Refresh(benchmark::State& state) {
    auto& library = Library::shared();
    RawStatement active(library.raw, anchor::kActive);
    RawStatement live(library.raw, anchor::kLive);
    compareInTurns(state, {{"service",
                            [&] {
                                library.await(library.service->updateUploadStatus());
                                return true;
                            }},
                           {"anchor", [&] {
                                // The queue hands the counters to the main executor without waiting.
                                const auto counts =
                                    library.inHop([&] { return anchorCounters(library.raw, active, live); });
                                MainExecutor::post([counts] { benchmark::DoNotOptimize(counts); });
                                return true;
                            }}});
}

void BM_ReadyBatch(benchmark::State& state) {
    auto& library = Library::shared();
    RawStatement statement(library.raw, anchor::kReadyBatch);
    compareInTurns(state, {{"service",
                            [&] {
                                auto parts = library.await(library.service->fetchFirstPendingUploads(10));
                                return parts.size() == 10;
                            }},
                           {"anchor", [&] {
                                return library.inHop([&] {
                                    statement.bindText(1, Library::now());
                                    return statement.runAll();
                                }) == 10;
                            }}});
}

// The window's summaries: the service's rows against the anchor's, which must be as many.
void compareSummaries(benchmark::State& state, std::function<std::size_t()> service, const char* sql,
                      bool bindsNow) {
    auto& library = Library::shared();
    RawStatement statement(library.raw, sql);
    std::size_t rows = 0;
    compareInTurns(state, {{"service",
                            [&] {
                                rows = service();
                                return rows > 0;
                            }},
                           {"anchor", [&] {
                                const auto anchorRows = library.inHop([&] {
                                    if (bindsNow) {
                                        statement.bindText(1, Library::now());
                                    }
                                    return statement.runAll();
                                });
                                return static_cast<std::size_t>(anchorRows) == rows;
                            }}});
    state.counters["recordings"] = static_cast<double>(rows);
}

void BM_InProgressSummaries(benchmark::State& state) {
    auto& library = Library::shared();
    compareSummaries(
        state, [&] { return library.await(library.service->fetchInProgressRecordingSummaries()).size(); },
        anchor::kInProgress, true);
}

void BM_FailedSummaries(benchmark::State& state) {
    auto& library = Library::shared();
    compareSummaries(
        state, [&] { return library.await(library.service->fetchFailedRecordingSummaries()).size(); },
        anchor::kFailed, false);
}

void BM_RecentlyCompleted(benchmark::State& state) {
    auto& library = Library::shared();
    compareSummaries(
        state, [&] { return library.await(library.service->fetchRecentlyCompletedUploads(50)).size(); },
        anchor::kRecentlyCompleted, false);
}

// Where an add's time goes while the window polls, noted through the database's access hook, the writer's
// statement trace and the queue-changed notice on the main executor: from the call to the start of the write
// transaction (the hops to the caller's pool and to the blocking pool, the writer's lock), the write itself
// (insert and commit), from the commit to the start of the counter read (a reader connection), from there to
// the notice (the read, the hop back to the caller's pool, the hop to the main executor), and from the notice
// back to the caller.
class AddSteps {
public:
    explicit AddSteps(SQLiteService& queue) : queue_(queue) {
        queue_.db().dbPool().setAccessHook([this](db::DatabaseAccess access) {
            if (access == db::DatabaseAccess::write) {
                writeBegun_ = Clock::now();
                writer_ = std::this_thread::get_id();
            } else if (access == db::DatabaseAccess::read && std::this_thread::get_id() == writer_ &&
                       readBegun_.load() == Clock::time_point{}) {
                readBegun_ = Clock::now(); // the add's own read follows its write on the same thread
            }
        });
        queue_.db().dbPool().write([this](db::Connection& c) {
            sqlite3_trace_v2(c.handle(), SQLITE_TRACE_PROFILE, &AddSteps::trace, this);
        });
    }
    ~AddSteps() {
        queue_.db().dbPool().setAccessHook(nullptr);
        queue_.db().dbPool().write(
            [](db::Connection& c) { sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr); });
    }

    void begin() {
        writer_ = std::thread::id{};
        writeBegun_ = committed_ = readBegun_ = noticed_ = Clock::time_point{};
        called_ = Clock::now();
    }
    void end() {
        const auto returned = Clock::now();
        if (noticed_.load() == Clock::time_point{} || readBegun_.load() == Clock::time_point{}) {
            return;
        }
        steps_[0].push_back(msBetween(called_, writeBegun_));
        steps_[1].push_back(msBetween(writeBegun_, committed_));
        steps_[2].push_back(msBetween(committed_, readBegun_));
        steps_[3].push_back(msBetween(readBegun_, noticed_));
        steps_[4].push_back(msBetween(noticed_, returned));
    }
    void report(benchmark::State& state) {
        static constexpr const char* kNames[] = {"to_write", "write", "to_read", "read_to_notice",
                                                 "to_caller"};
        for (std::size_t i = 0; i < std::size(kNames); ++i) {
            state.counters[std::string(kNames[i]) + "_p50_ms"] = quantile(steps_[i], 0.50);
            state.counters[std::string(kNames[i]) + "_p99_ms"] = quantile(steps_[i], 0.99);
        }
    }

private:
    static int trace(unsigned, void* context, void* statement, void*) {
        auto* self = static_cast<AddSteps*>(context);
        if (std::string_view(sqlite3_sql(static_cast<sqlite3_stmt*>(statement))) == "COMMIT") {
            self->committed_ = Clock::now();
        }
        return 0;
    }

    SQLiteService& queue_;
    ObserverToken notice_ = NotificationCenter::defaultCenter().addObserver(
        std::string(kUploadQueueChanged), [this](const Notification&) { noticed_ = Clock::now(); });
    std::atomic<std::thread::id> writer_{};
    std::atomic<Clock::time_point> called_{}, writeBegun_{}, committed_{}, readBegun_{}, noticed_{};
    std::vector<double> steps_[5];
};

// Latency of each add while the uploads window polls its three summaries without pause on another thread.
void BM_AddUploadPartLatency(benchmark::State& state) {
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
    {
        AddSteps steps(*library.service);
        for (TimedExecutor* executor : {&library.work, &library.io, &library.mainThread}) {
            executor->startRecording();
        }
        for (auto _ : state) {
            steps.begin();
            const auto start = Clock::now();
            auto outcome = library.await(library.service->addUploadPart(cursor.path(), cursor.uuid(), 2.0,
                                                                        cursor.sequence(), "screen"));
            latencies.push_back(msBetween(start, Clock::now()));
            steps.end();
            if (outcome != SQLiteService::AddUploadPartOutcome::queued) {
                state.SkipWithError("part not queued");
                break;
            }
            ++cursor.index;
        }
        // The wake-up hops of every job on each pool, the window's included.
        const std::pair<const char*, TimedExecutor*> pools[] = {
            {"work", &library.work}, {"io", &library.io}, {"main", &library.mainThread}};
        for (const auto& [name, executor] : pools) {
            auto waits = executor->stopRecording();
            state.counters[std::string("hop_") + name + "_p50_ms"] = quantile(waits, 0.50);
            state.counters[std::string("hop_") + name + "_p99_ms"] = quantile(waits, 0.99);
        }
        steps.report(state);
    }
    stop = true;
    reader.join();
    removeAdded(cursor);
    state.counters["p50_ms"] = quantile(latencies, 0.50);
    state.counters["p99_ms"] = quantile(latencies, 0.99);
    state.counters["max_ms"] = quantile(latencies, 1.0);
}

// Enough time per measurement for a stable figure; the median of three runs is reported.
void stable(benchmark::internal::Benchmark* b) {
    b->UseRealTime()->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_AddUploadPart)->Name("AddUploadPart")->Unit(benchmark::kMicrosecond)->Apply(stable);
BENCHMARK(BM_AddUploadPartLatency)
    ->Name("AddUploadPartLatency")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2000);
BENCHMARK(BM_Refresh)->Name("Refresh")->Unit(benchmark::kMicrosecond)->Apply(stable);
BENCHMARK(BM_ReadyBatch)->Name("ReadyBatch")->Unit(benchmark::kMicrosecond)->Apply(stable);
BENCHMARK(BM_InProgressSummaries)->Name("InProgressSummaries")->Unit(benchmark::kMillisecond)->Apply(stable);
BENCHMARK(BM_FailedSummaries)->Name("FailedSummaries")->Unit(benchmark::kMillisecond)->Apply(stable);
BENCHMARK(BM_RecentlyCompleted)->Name("RecentlyCompleted")->Unit(benchmark::kMillisecond)->Apply(stable);

} // namespace
} // namespace qv

BENCHMARK_MAIN();
