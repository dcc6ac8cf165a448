// The per-frame cost of re-timing a video frame, side by side:
// - .../anchor: SampleBuffer::copyWithNewTiming, the media layer's plain copy with one new timing entry;
// - .../pool: SampleBufferPool::makeRetimedBuffer, the recorders' re-timing around the same image buffer;
// - .../recorderAppend: FragmentRecorder::append on a scripted writer with the writer queue run inline: every
//   per-frame step (checks, re-timing, the first-frame and key-frame rules, the flow timestamp, the timer).
// The recorder form reports its ratio to the anchor.
//
//   build/default/bench/qv_recording_bench --benchmark_filter=Retime

#include "core/recording/FragmentRecorder.h"
#include "core/recording/SampleBufferPool.h"
#include "platform/async/ManualExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/base/LogSink.h"
#include "platform/media/PixelBuffer.h"
#include "support/doubles/FakeAssetWriter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace qv {
namespace {

// Reports each level as disabled and drops any record that still arrives, so logging adds no
// output to the timed appends.
class QuietSink final : public LogSink {
public:
    bool isEnabled(LogLevel) const override { return false; }
    void write(const LogRecord&) override {}
};

// Makes a 1080p frame lasting 1/30 s, presented at 0 on a 90,000-tick clock, with no valid decode
// time. Callers build it before starting their clock.
SampleBuffer sourceFrame() {
    auto image = PixelBuffer::create(PixelFormat::nv12VideoRange, 1920, 1080);
    SampleTimingInfo timing{MediaTime::make(1, 30), MediaTime::make(0, 90000), MediaTime::invalid()};
    return *SampleBuffer::createReadyWithImageBuffer(image, FormatDescription::makeVideo(*image), timing);
}

// Written at the end of BM_RetimeAnchor and read by reportRatio. It stays 0 when a filter leaves
// the anchor out.
double anchorNanos = 0;

// Nanoseconds per iteration since `started`.
double perIteration(const benchmark::State& state, std::chrono::steady_clock::time_point started) {
    // Divides the whole elapsed time, loop overhead included: 3,000,000 ns over 10,000 iterations
    // gives 300. Zero iterations give 0 instead of a division by zero.
    const double total =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count();
    return state.iterations() > 0 ? total / static_cast<double>(state.iterations()) : 0;
}

// An anchor of 200 ns and a form at 300 ns give 1.5. Without an anchor value the counter is left
// out.
void reportRatio(benchmark::State& state, double nanos) {
    if (anchorNanos > 0) {
        state.counters["vs_anchor"] = nanos / anchorNanos;
    }
}

void BM_RetimeAnchor(benchmark::State& state) {
    const SampleBuffer frame = sourceFrame();
    std::int64_t n = 0;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // 3000 ticks of 1/90000 s are 1/30 s, so successive copies get 0, 1/30, 2/30 and so on, in
        // step with the frame duration.
        SampleTimingInfo timing{MediaTime::make(1, 30), MediaTime::make(3000 * n++, 90000),
                                MediaTime::invalid()};
        auto copy = frame.copyWithNewTiming({timing});
        benchmark::DoNotOptimize(copy);
    }
    // The library may call this function several times while it settles on an iteration count; the
    // last call's value is the one that stays.
    anchorNanos = perIteration(state, started);
}

void BM_RetimePool(benchmark::State& state) {
    const SampleBuffer frame = sourceFrame();
    auto& pool = SampleBufferPool::shared();
    std::int64_t n = 0;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto copy = pool.makeRetimedBuffer(frame, MediaTime::make(3000 * n++, 90000), MediaTime::make(1, 30),
                                           MediaTime::invalid());
        benchmark::DoNotOptimize(copy);
    }
    reportRatio(state, perIteration(state, started));
    // Runs after the ratio is taken, so emptying the shared pool is not part of the measured time.
    pool.clearCaches();
}

void BM_RetimeRecorderAppend(benchmark::State& state) {
    setLogSink(std::make_shared<QuietSink>());
    ManualExecutor queue;
    auto writer = std::make_shared<FakeAssetWriter>();
    FragmentRecorder::Parameters p;
    p.outputDirectory = "/nonexistent";
    p.renderSize = Size{1920, 1080};
    p.getRecordingState = [] {
        return RecordingStateSnapshot{true, false};
    };
    p.updateTimer = [](double seconds) {
        benchmark::DoNotOptimize(seconds);
    };
    RecorderOptions o;
    // Returns the writer held by this function, which lets the end of the benchmark count the
    // samples that reached it.
    o.writerFactory = [writer](AssetContentType) {
        return writer;
    };
    o.requireHardwareEncoder = [](const std::string&) {
    };
    // One manual executor serves all four roles, so queued work waits for runUntilIdle and runs on
    // this thread.
    o.writerQueue = &queue;
    o.segmentQueue = &queue;
    o.taskExecutor = &queue;
    o.workerExecutor = &queue;
    auto recorder = FragmentRecorder::make(p, o);
    queue.runUntilIdle();
    // The start task needs the queue to be drained before its result is fetched, because nothing
    // else runs that queue.
    auto started = spawn(queue, recorder->startWriting());
    queue.runUntilIdle();
    started.get();
    recorder->startSession(MediaTime::zero());
    queue.runUntilIdle();

    auto image = PixelBuffer::create(PixelFormat::nv12VideoRange, 1920, 1080);
    auto format = FormatDescription::makeVideo(*image);
    std::int64_t n = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Counts from 1, so the first frame falls at 3000/90000 s, strictly after the session
        // start at zero.
        SampleTimingInfo timing{MediaTime::make(1, 30), MediaTime::make(3000 * ++n, 90000),
                                MediaTime::invalid()};
        recorder->append(*SampleBuffer::createReadyWithImageBuffer(image, format, timing), MediaTime::zero(),
                         MediaTime::zero(), AssetType::screen);
        // Draining here charges each frame's queued work to its own iteration and lets no backlog
        // build up.
        queue.runUntilIdle();
    }
    reportRatio(state, perIteration(state, begin));
    state.counters["encoded"] = static_cast<double>(writer->appendedSamples().size());
}

// Benchmarks run in registration order by default, so the anchor must stay first for the ratios to
// have a base.
BENCHMARK(BM_RetimeAnchor);
BENCHMARK(BM_RetimePool);
// The fixed count covers 200,000 / 30, about 6,667 s of frames, and bounds how many samples the
// fake writer collects.
BENCHMARK(BM_RetimeRecorderAppend)->Iterations(200000);

} // namespace
} // namespace qv
