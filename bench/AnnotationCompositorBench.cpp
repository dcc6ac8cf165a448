// The window annotation compositor's cost per captured 1080p frame with 50 strokes shown, for BGRA and NV12
// frames, beside the anchor: QPainter blending the same prepared raster (source-over) onto a BGRA copy of the
// frame. Each run also counts the heap allocations per frame once warm; the ratios to the anchor are printed
// at the end.
//
//   build/default/bench/qv_annotation_bench --benchmark_repetitions=5

#include "widget/annotation/AnnotationState.h"
#include "widget/annotation/WindowAnnotationCompositor.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <random>

#include <QImage>
#include <QPainter>

namespace {
std::atomic<std::uint64_t> allocations{0};
} // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace qv {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
/// A window of half the frame's size in points: the frame is its 2x backing.
constexpr Size kWindow{960, 540};

/// 50 strokes of 100 points each, wandering over the window, in the palette's colours and several pens.
std::vector<AnnotationStroke> fiftyStrokes() {
    std::mt19937 random(34);
    std::uniform_real_distribution<double> step(-6, 6);
    std::vector<AnnotationStroke> strokes;
    for (int i = 0; i < 50; ++i) {
        AnnotationStroke stroke;
        stroke.id = "stroke-" + std::to_string(i);
        Point p{40.0 + (i * 97) % 880, 40.0 + (i * 53) % 460};
        for (int j = 0; j < 100; ++j) {
            stroke.points.push_back(p);
            p = {std::clamp(p.x + step(random), 0.0, kWindow.width),
                 std::clamp(p.y + step(random), 0.0, kWindow.height)};
        }
        stroke.rgba = AnnotationState::kColorOptions[i % AnnotationState::kColorOptions.size()];
        stroke.lineWidth = 2 + i % 8;
        strokes.push_back(std::move(stroke));
    }
    return strokes;
}

SampleBuffer frame(PixelFormat format) {
    auto image = PixelBuffer::create(format, kWidth, kHeight);
    for (int plane = 0; plane < image->planeCount(); ++plane) {
        auto* base = image->baseAddress(plane);
        for (std::size_t i = 0; i < image->bytesPerRow(plane) * image->planeHeight(plane); ++i) {
            base[i] = static_cast<std::uint8_t>(i * 7);
        }
    }
    SampleTimingInfo timing{MediaTime::make(1, 30), MediaTime::make(0, 30), MediaTime::invalid()};
    return *SampleBuffer::createReadyWithImageBuffer(image, FormatDescription::makeVideo(*image), timing);
}

void reportAllocations(benchmark::State& state, std::uint64_t before) {
    state.counters["allocs/frame"] =
        static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
}

void compositorBench(benchmark::State& state, PixelFormat format) {
    AnnotationFrameCompositor compositor({kWidth, kHeight}, kWindow);
    compositor.updateStrokes(fiftyStrokes());
    const auto input = frame(format);
    for (int i = 0; i < 8; ++i) {
        benchmark::DoNotOptimize(compositor.composite(input)); // warm: the pool and its buffers
    }
    const auto before = allocations.load();
    for (auto _ : state) {
        auto out = compositor.composite(input);
        if (!out) {
            state.SkipWithError("no composited frame");
            break;
        }
        benchmark::DoNotOptimize(out->imageBuffer()->baseAddress(0));
    }
    reportAllocations(state, before);
}

void BM_CompositeBGRA(benchmark::State& state) {
    compositorBench(state, PixelFormat::bgra);
}
void BM_CompositeNV12(benchmark::State& state) {
    compositorBench(state, PixelFormat::nv12VideoRange);
}

/// The anchor: the same strokes rasterised the same way once, then per frame a copy of the BGRA frame and
/// QPainter's source-over of the raster onto it.
void BM_QPainterAnchorBGRA(benchmark::State& state) {
    QImage raster(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    raster.fill(Qt::transparent);
    {
        QPainter painter(&raster);
        painter.setRenderHint(QPainter::Antialiasing);
        const double sx = kWidth / kWindow.width;
        const double sy = kHeight / kWindow.height;
        for (const auto& stroke : fiftyStrokes()) {
            drawStroke(painter, stroke, sx, sy, (sx + sy) / 2);
        }
    }
    const auto input = frame(PixelFormat::bgra);
    const auto source = input.imageBuffer();
    auto target = PixelBuffer::create(PixelFormat::bgra, kWidth, kHeight);
    QImage canvas(target->baseAddress(0), kWidth, kHeight, static_cast<qsizetype>(target->bytesPerRow(0)),
                  QImage::Format_ARGB32_Premultiplied);
    const auto before = allocations.load();
    for (auto _ : state) {
        for (int y = 0; y < kHeight; ++y) {
            std::memcpy(target->baseAddress(0) + y * target->bytesPerRow(0),
                        source->baseAddress(0) + y * source->bytesPerRow(0), kWidth * 4);
        }
        QPainter painter(&canvas);
        painter.drawImage(0, 0, raster);
        painter.end();
        benchmark::DoNotOptimize(target->baseAddress(0));
    }
    reportAllocations(state, before);
}

BENCHMARK(BM_CompositeBGRA)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompositeNV12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QPainterAnchorBGRA)->Unit(benchmark::kMillisecond);

/// Keeps the mean real time of each run (the plain runs, or the means of repetitions) for the ratios.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration ? run.repetitions <= 1 : run.aggregate_name == "mean") {
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }
};

} // namespace
} // namespace qv

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    qv::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto anchor = reporter.times.find("BM_QPainterAnchorBGRA");
    if (anchor != reporter.times.end() && anchor->second > 0) {
        for (const char* name : {"BM_CompositeBGRA", "BM_CompositeNV12"}) {
            if (const auto own = reporter.times.find(name); own != reporter.times.end()) {
                std::printf("%s / QPainter anchor: %.2f\n", name, own->second / anchor->second);
            }
        }
    }
    benchmark::Shutdown();
    return 0;
}
