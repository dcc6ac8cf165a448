// The uploads window's refresh (UploadViewDataSource::loadAll: its three summaries, read concurrently on the
// queue's readers, assigned on the main executor) on the queue benchmarks' 540,000-row library, beside its
// anchor: the same three summaries by plain SQL through the sqlite3 library on the anchor's copy, in the same
// hops (a task on the main executor that runs the SQL on the blocking pool and comes back). Sides run in
// turns; reported are the median time of each side, the median per-round ratio refresh / anchor, how long the
// main thread itself was busy per refresh (the rest of the time it is free for the window), and how many
// database accesses ran on the main thread (none may).

// Before the library, whose benchmarks name the steady clock "Clock" in their own namespace.
#include "uploads/UploadViewDataSource.h"

#include "QueueBenchLibrary.h"

namespace qv {
namespace {

// Runs its jobs on another executor and adds up how long they ran: the main thread's share of a refresh.
class BusyExecutor final : public Executor {
public:
    explicit BusyExecutor(Executor& inner) : inner_(inner) {}
    void post(std::function<void()> fn) override {
        inner_.post([this, fn = std::move(fn)] {
            ExecutorScope scope(this);
            thread_ = std::this_thread::get_id();
            const auto start = Clock::now();
            fn();
            busyUs_ += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        });
    }
    double takeBusyUs() { return busyUs_.exchange(0.0); }
    std::thread::id thread() const { return thread_; }

private:
    Executor& inner_;
    std::atomic<double> busyUs_{0.0};
    std::atomic<std::thread::id> thread_{};
};

void BM_UploadsRefresh(benchmark::State& state) {
    auto& library = Library::shared();
    BusyExecutor main(library.mainThread);
    MainExecutor::Scope mainScope(main);
    auto model = UploadViewDataSource::create();
    model->setServices(library.service, {}, {});
    std::atomic<int> accessesOnMain{0};
    library.service->db().dbPool().setAccessHook(
        [&](db::DatabaseAccess) { accessesOnMain += std::this_thread::get_id() == main.thread(); });

    RawStatement inProgress(library.raw, anchor::kInProgress);
    RawStatement failed(library.raw, anchor::kFailed);
    RawStatement completed(library.raw, anchor::kRecentlyCompleted);
    const auto anchorRefresh = [&]() -> Task<std::int64_t> {
        const std::int64_t rows = co_await runBlocking(library.io, [&] {
            inProgress.bindText(1, Library::now());
            return inProgress.runAll() + failed.runAll() + completed.runAll();
        });
        co_await onMain();
        co_return rows;
    };

    std::vector<double> busy;
    std::size_t rows = 0;
    compareInTurns(state, {{"refresh",
                            [&] {
                                main.takeBusyUs();
                                spawn(main, model->loadAll()).get();
                                busy.push_back(main.takeBusyUs());
                                rows = model->inProgressRecordings.get().size() +
                                       model->failedRecordings.get().size() +
                                       model->completedUploads.get().size();
                                return rows > 0 && !model->errorMessage.get();
                            }},
                           {"anchor", [&] {
                                return static_cast<std::size_t>(spawn(main, anchorRefresh()).get()) == rows;
                            }}});
    library.service->db().dbPool().setAccessHook(nullptr);
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["main_busy_us"] = quantile(busy, 0.5);
    state.counters["db_accesses_on_main"] = accessesOnMain.load();
}

// The 5-second poll: one tab's list (loadTab) beside that summary's anchor statement, in the same hops.
void BM_UploadsPoll(benchmark::State& state) {
    auto& library = Library::shared();
    BusyExecutor main(library.mainThread);
    MainExecutor::Scope mainScope(main);
    auto model = UploadViewDataSource::create();
    model->setServices(library.service, {}, {});
    const auto tab = static_cast<UploadTab>(state.range(0));
    const char* sql = tab == UploadTab::inProgress ? anchor::kInProgress
                      : tab == UploadTab::failed   ? anchor::kFailed
                                                   : anchor::kRecentlyCompleted;
    RawStatement statement(library.raw, sql);
    const auto anchorPoll = [&]() -> Task<std::int64_t> {
        const std::int64_t rows = co_await runBlocking(library.io, [&] {
            if (tab == UploadTab::inProgress) {
                statement.bindText(1, Library::now());
            }
            return statement.runAll();
        });
        co_await onMain();
        co_return rows;
    };
    const auto listSize = [&] {
        return tab == UploadTab::inProgress ? model->inProgressRecordings.get().size()
               : tab == UploadTab::failed   ? model->failedRecordings.get().size()
                                            : model->completedUploads.get().size();
    };
    std::size_t rows = 0;
    compareInTurns(state, {{"poll",
                            [&] {
                                spawn(main, model->loadTab(tab)).get();
                                rows = listSize();
                                return rows > 0;
                            }},
                           {"anchor", [&] {
                                return static_cast<std::size_t>(spawn(main, anchorPoll()).get()) == rows;
                            }}});
    state.SetLabel(std::string(title(tab)));
}

BENCHMARK(BM_UploadsPoll)
    ->Name("UploadsPoll")
    ->Arg(static_cast<int>(UploadTab::inProgress))
    ->Arg(static_cast<int>(UploadTab::completed))
    ->Arg(static_cast<int>(UploadTab::failed))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

BENCHMARK(BM_UploadsRefresh)
    ->Name("UploadsRefresh")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

} // namespace
} // namespace qv

BENCHMARK_MAIN();
