// Stop -> share link handed to the URL opener, on the real stack: the FFmpeg recorders write the package
// folder, every segment goes into a real queue file, the real upload engine talks to the fake backend and the
// local S3 server on loopback. Each take records synthetic screen frames at their real rate,
// then the wall time from asking the controller to stop until the opener receives the link is measured. A
// fresh world (home, queue file, servers) per take keeps the takes independent. Takes of 15 s and less hold
// the page back for a fixed 3 s on purpose, so the default take is longer than that: the figure is the work,
// not the pause.
//
// Usage: qv_stop_bench [--takes=N] [--seconds=N] [benchmark flags]   (default 20 takes of 16 s)

#include "widget/session/RecordingControllerStackTest.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qv {
namespace {

constexpr double kTargetP99Ms = 500;
int gTakes = 20;
int gSeconds = 16;
std::vector<double> gLatenciesMs;

// The take tests' world (signed-in user, file queue, s3rver behind the backend, a controller whose screen
// recorder is fed synthetic frames), set up and torn down once per take.
class TakeWorld final : public stack_test::RecordingControllerStackTest {
public:
    void TestBody() override {}

    void begin() { SetUp(); }
    void end() { TearDown(); }

    bool start() {
        auto task =
            spawn(executor, controller->startRecording(CaptureSpec(CaptureTarget::display(nullptr), {})));
        if (!pumpUntil([&] { return task.isDone(); })) {
            return false;
        }
        task.get();
        return controller->isRecordingNow() && sink->snapshot && sink->snapshot->screenRecorder;
    }
};

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * double(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void BM_StopToShareLink(benchmark::State& state) {
    for (auto _ : state) {
        TakeWorld world;
        world.begin();
        if (!world.start()) {
            state.SkipWithError("the take did not start");
            world.end();
            return;
        }
        world.capture(gSeconds);
        // The backend recording exists before the user stops, as it does after a take of a few seconds.
        if (!world.driveUntil([&] { return world.project->shareId().has_value(); })) {
            state.SkipWithError("no share id before stop");
            world.end();
            return;
        }
        world.state->state = SessionState::recording(gSeconds);
        const auto begin = std::chrono::steady_clock::now();
        auto stop = spawn(world.executor, world.controller->stopRecording());
        // Only real work runs here: the engine's clock is not moved, so a link that waited on a timer would
        // show as a missing figure instead of a short one.
        const bool opened = world.pumpUntil([&] { return !world.feedback->opened.empty(); });
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        world.driveUntil([&] { return stop.isDone(); });
        if (!opened || world.feedback->opened.size() != 1) {
            state.SkipWithError("the share link did not reach the opener");
            world.end();
            return;
        }
        gLatenciesMs.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
        world.end();
    }
    if (!gLatenciesMs.empty()) {
        state.counters["p50_ms"] = percentile(gLatenciesMs, 50);
        state.counters["p99_ms"] = percentile(gLatenciesMs, 99);
    }
}

} // namespace
} // namespace qv

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const bool takes = std::strncmp(argv[i], "--takes=", 8) == 0;
        const bool seconds = std::strncmp(argv[i], "--seconds=", 10) == 0;
        if (takes || seconds) {
            (takes ? qv::gTakes : qv::gSeconds) = std::max(1, std::atoi(argv[i] + (takes ? 8 : 10)));
            argv[i] = argv[argc - 1];
            --argc;
            --i;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("BM_StopToShareLink", qv::BM_StopToShareLink)
        ->Iterations(qv::gTakes)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    if (!qv::gLatenciesMs.empty()) {
        const double p50 = qv::percentile(qv::gLatenciesMs, 50);
        const double p99 = qv::percentile(qv::gLatenciesMs, 99);
        std::printf(
            "stop -> share link over %zu takes: p50 %.1f ms, p99 %.1f ms (target p99 < %.0f ms: %s)\n",
            qv::gLatenciesMs.size(), p50, p99, qv::kTargetP99Ms, p99 < qv::kTargetP99Ms ? "met" : "NOT met");
    }
    benchmark::Shutdown();
    return 0;
}
