// 1080p30 display capture to NV12 on a private Xvfb, side by side with `ffmpeg -f x11grab` at the same size
// and rate (NV12 raw output discarded): CPU time, peak memory and the frames each delivered over the same
// span, with a full-screen animation running so that every frame changes. Both convert to NV12 with the same
// point-sampling scaler (ours samples points at an unscaled size; ffmpeg's default would be bicubic) and the
// same BT.709 video-range matrix, and ffmpeg passes on every grabbed frame as it is (no duplicates or drops
// to keep a constant rate). Prints the frame counts and the ratios of the two CPU figures, in all and per
// frame.
//
// Usage: qv_capture_bench [--seconds=N] [benchmark flags]     (default 20 s per side)
// The animation runs in a child process (this program with --animate), so neither side pays for it.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <xcb/xcb.h>

#include "BenchSupport.h"
#include "platform/async/SerialQueue.h"
#include "platform/base/Subprocess.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/capture/X11Connection.h"
#include "support/XvfbSession.h"

// Builds a private virtual display, has a copy of this program paint on it, and measures the CPU
// time and frames of an in-process capture and of an ffmpeg child, one after the other. main()
// sets the span and the display pointer before the benchmarks run, since both read them from
// globals. Each benchmark leaves its totals in further globals, and main() compares them once all
// runs are over. The animator child finds the display by name and shares nothing else with the
// parent but the title of the window to leave out.
extern char** environ;

namespace qv {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kRate = 30;
// Set by main() before any benchmark runs and kept at 1 or more, so the divisions by it hold.
int gSeconds = 20;
constexpr const char* kExcludedTitle = "Excluded";
// Not owned: points at main()'s local session, which outlives the benchmark runs.
XvfbSession* gXvfb = nullptr;
// These four totals stay 0 for a side that was filtered out or stopped early, and main() then
// prints no comparison.
double gOwnCpu = 0;
double gFfmpegCpu = 0;
int gOwnFrames = 0;
int gFfmpegFrames = 0;

// User plus system time, with the microseconds summed apart: 2 s + 1 s and 300000 us + 400000 us
// give 3.7.
double cpuSeconds(const rusage& r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Paints a full-screen window: a colour that changes every frame and a bar that sweeps across.
int animate(const std::string& display) {
    X11Connection x(display);
    const xcb_window_t w = xcb_generate_id(x.get());
    // Must follow the order of the mask bits, lowest first: the background pixel, then
    // override-redirect, which keeps a window manager from moving or framing the window.
    const std::uint32_t values[] = {0x202020, 1};
    xcb_create_window(x.get(), XCB_COPY_FROM_PARENT, w, x.root(), 0, 0, kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, x.screen().root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(x.get(), w);
    // A window for the composed capture to leave out, over the animation.
    const xcb_window_t excluded = xcb_generate_id(x.get());
    const std::uint32_t excludedValues[] = {0xFF00FF};
    // Created after the animation window, so it is stacked above it and hides part of the moving
    // picture.
    xcb_create_window(x.get(), XCB_COPY_FROM_PARENT, excluded, x.root(), 400, 300, 640, 480, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, x.screen().root_visual, XCB_CW_BACK_PIXEL,
                      excludedValues);
    const std::string title = kExcludedTitle;
    // Format 8 makes the length a count of bytes. BM_QuorviaDisplayCapture finds the window by
    // this exact title.
    xcb_change_property(x.get(), XCB_PROP_MODE_REPLACE, excluded, x.atom("_NET_WM_NAME"),
                        x.atom("UTF8_STRING"), 8, static_cast<std::uint32_t>(title.size()), title.data());
    xcb_map_window(x.get(), excluded);
    const xcb_gcontext_t gc = xcb_generate_id(x.get());
    xcb_create_gc(x.get(), gc, w, 0, nullptr);
    for (std::uint32_t frame = 0; x.isAlive(); ++frame) {
        // Steps the colour by a fixed amount and keeps the low 24 bits: frame 1 gives 0x030507,
        // frame 2 gives 0x060A0E.
        const std::uint32_t background = (frame * 0x030507u) & 0xFFFFFFu;
        xcb_change_gc(x.get(), gc, XCB_GC_FOREGROUND, &background);
        const xcb_rectangle_t all{0, 0, kWidth, kHeight};
        xcb_poly_fill_rectangle(x.get(), w, gc, 1, &all);
        const std::uint32_t white = 0xFFFFFF;
        xcb_change_gc(x.get(), gc, XCB_GC_FOREGROUND, &white);
        // Moves 16 pixels a frame and starts again after 120 frames (1920 / 16). The largest x is
        // 1904, which fits the 16-bit coordinate; there only 16 of the bar's 64 columns are still
        // on the window.
        const xcb_rectangle_t bar{static_cast<std::int16_t>((frame * 16) % kWidth), 0, 64, kHeight};
        xcb_poly_fill_rectangle(x.get(), w, gc, 1, &bar);
        // xcb buffers requests, so without the flush a frame could sit unsent through the sleep.
        xcb_flush(x.get());
        // Integer division makes this 33 ms, added to the drawing time, so the pace is near kRate
        // but not locked to either capture's clock.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kRate));
    }
    return 0;
}

// The count is atomic because samples arrive through the serial queue while the benchmark's own
// thread reads it.
struct CountingOutput : StreamOutput {
    std::atomic<int> frames{0};
    void stream(CaptureStream&, const SampleBuffer& sample, StreamOutputType) override {
        if (frameStatus(sample) == FrameStatus::complete) {
            ++frames;
        }
    }
};

// state.range(0): 0 captures the whole display, 1 leaves out a 640x480 window over the animation (composed
// from the other windows' own contents).
void BM_QuorviaDisplayCapture(benchmark::State& state) {
    const bool composed = state.range(0) == 1;
    X11ScreenCapture capture(gXvfb->display(), "build.tarsel.quorvia.bench");
    const ShareableContent content = capture.shareableContent().enumerate(true, false);
    const Display display = content.displays.at(0);
    // Stays empty for argument 0, so the same filter call then covers the whole display.
    std::vector<Window> excluded;
    for (const Window& w : content.windows) {
        if (composed && w.title == kExcludedTitle) {
            excluded.push_back(w);
        }
    }
    // With nothing to exclude, this run would measure the plain capture again under the composed
    // label.
    if (composed && excluded.empty()) {
        state.SkipWithError("the window to leave out is missing");
        return;
    }
    StreamConfiguration config;
    config.width = kWidth;
    config.height = kHeight;
    config.pixelFormat = PixelFormat::nv12VideoRange;
    config.minimumFrameInterval = MediaTime::make(1, kRate);
    config.showsCursor = true; // as x11grab draws the pointer by default
    SerialQueue queue("qv.bench.capture");
    // Lives outside the loop and is not reset, so the count fits one span only because the
    // registration fixes one iteration.
    auto output = std::make_shared<CountingOutput>();
    double cpu = 0;
    std::uint64_t dropped = 0;
    for (auto _ : state) {
        auto stream =
            capture.makeStream(ContentFilter::displayExcludingWindows(display, excluded), config, {});
        stream->addStreamOutput(output, StreamOutputType::screen, queue);
        // Taken before the start and again after the stop, so the cost of setting up and tearing
        // down the stream counts, as it does in ffmpeg's whole-process figure. RUSAGE_SELF covers
        // all threads of this process.
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        // Waiting makes the asynchronous start synchronous and keeps the promise alive while the
        // handler refers to it. The handler has to run exactly once: without a call the wait never
        // ends, and a second set_value() throws.
        std::promise<void> started;
        stream->startCapture([&](std::optional<Error>) { started.set_value(); });
        started.get_future().wait();
        std::this_thread::sleep_for(std::chrono::seconds(gSeconds));
        std::promise<void> stopped;
        stream->stopCapture([&](std::optional<Error>) { stopped.set_value(); });
        stopped.get_future().wait();
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        cpu = cpuSeconds(after) - cpuSeconds(before);
        dropped = stream->droppedFrameCount();
        // Reports the nominal span as the iteration's time; the figures of interest are in the
        // counters.
        state.SetIterationTime(gSeconds);
    }
    // Only the whole-display run is comparable with x11grab, so the composed one must not
    // overwrite these totals.
    if (!composed) {
        gOwnCpu = cpu;
        gOwnFrames = output->frames.load();
    }
    state.counters["cpu_s"] = cpu;
    // Percent of one core: 5 CPU seconds over a 20 s span give 25, and several busy threads can
    // exceed 100.
    state.counters["cpu_pct"] = 100.0 * cpu / gSeconds;
    state.counters["frames"] = output->frames.load();
    state.counters["fps"] = double(output->frames.load()) / gSeconds;
    state.counters["peak_rss_MiB"] = bench::peakResidentSetMiB();
    state.counters["dropped"] = static_cast<double>(dropped);
}

void BM_FfmpegX11grab(benchmark::State& state) {
    // The process id keeps benches running at the same time from sharing a progress file.
    const auto progress =
        std::filesystem::temp_directory_path() / ("qv-capture-bench-progress-" + std::to_string(getpid()));
    for (auto _ : state) {
        // These strings are named locals because argv holds bare pointers into them until the
        // spawn.
        const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
        const std::string seconds = std::to_string(gSeconds);
        const std::string rate = std::to_string(kRate);
        const std::string progressPath = progress.string();
        const char* argv[] = {"ffmpeg",
                              "-hide_banner",
                              "-loglevel",
                              "error",
                              "-nostats",
                              "-progress",
                              progressPath.c_str(),
                              "-f",
                              "x11grab",
                              "-framerate",
                              rate.c_str(),
                              "-video_size",
                              size.c_str(),
                              "-i",
                              gXvfb->display().c_str(),
                              "-t",
                              seconds.c_str(),
                              "-vf",
                              "scale=flags=neighbor:out_color_matrix=bt709:out_range=tv,format=nv12",
                              "-fps_mode",
                              "passthrough",
                              "-enc_time_base",
                              "-1",
                              "-f",
                              "rawvideo",
                              "-y",
                              "/dev/null",
                              nullptr};
        pid_t pid = 0;
        // Returns an error number rather than setting errno, hence the comparison with 0.
        if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("ffmpeg cannot be started");
            return;
        }
        int status = 0;
        rusage usage{};
        // Reaps this one child and yields its usage alone, so the animator's CPU time cannot mix
        // in.
        wait4(pid, &status, 0, &usage);
        // Has to be read before the file is removed; a negative count is treated as a failed run
        // below.
        gFfmpegFrames = static_cast<int>(bench::lastProgressValue(progress, "frame"));
        std::filesystem::remove(progress);
        // Checked after the removal so a failed run leaves no progress file. gFfmpegCpu is not yet
        // set here, which keeps main() from comparing a failed run.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || gFfmpegFrames < 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        gFfmpegCpu = cpuSeconds(usage);
        state.SetIterationTime(gSeconds);
        state.counters["cpu_s"] = gFfmpegCpu;
        state.counters["cpu_pct"] = 100.0 * gFfmpegCpu / gSeconds;
        state.counters["frames"] = gFfmpegFrames;
        state.counters["fps"] = double(gFfmpegFrames) / gSeconds;
        // Linux gives ru_maxrss in KiB.
        state.counters["peak_rss_MiB"] = double(usage.ru_maxrss) / 1024.0;
    }
}

// Manual time needs the SetIterationTime() call in each iteration. Registration order runs the two
// sides in turn, so they don't compete for the CPU.
BENCHMARK(BM_QuorviaDisplayCapture)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FfmpegX11grab)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
} // namespace qv

int main(int argc, char** argv) {
    // Must come first: the child would otherwise go on to start its own display and its own
    // animator.
    if (argc == 3 && std::strcmp(argv[1], "--animate") == 0) {
        return qv::animate(argv[2]);
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
            qv::gSeconds = std::max(1, std::atoi(argv[i] + 10));
            // Drops the flag by moving the last argument into its place, then steps back to
            // examine that one too. With "--seconds=5 --benchmark_filter=x", the filter moves to
            // index 1, argc falls from 3 to 2 and index 1 is read again. Text that is not a number
            // becomes 0 and is raised to 1.
            argv[i] = argv[argc - 1];
            --argc;
            --i;
        }
    }
    benchmark::Initialize(&argc, argv);
    qv::XvfbSession xvfb({qv::kWidth, qv::kHeight, false});
    qv::gXvfb = &xvfb;
    // Resolves the real path of the running program, so the launch depends neither on argv[0] nor
    // on the working directory.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    // Declared after xvfb and so destroyed before it, while the display still exists.
    const auto animator = qv::Subprocess::launch(self, {"--animate", xvfb.display()});
    benchmark::RunSpecifiedBenchmarks();
    // Covers each divisor used below, and skips the summary when a filter left out either side.
    if (qv::gFfmpegCpu > 0 && qv::gOwnFrames > 0 && qv::gFfmpegFrames > 0) {
        std::printf(
            "frames delivered over %d s at %d fps asked, both converting with the point scaler: Quorvia %d "
            "(%.1f fps), ffmpeg x11grab %d (%.1f fps)\n",
            qv::gSeconds, qv::kRate, qv::gOwnFrames, double(qv::gOwnFrames) / qv::gSeconds, qv::gFfmpegFrames,
            double(qv::gFfmpegFrames) / qv::gSeconds);
        // Milliseconds per frame, which corrects for a side that delivered fewer: 3 s over 600
        // frames is 5 ms and 3 s over 300 is 10 ms, so a total ratio of 1.00x becomes 0.50x per
        // frame.
        const double ownPerFrame = 1000 * qv::gOwnCpu / qv::gOwnFrames;
        const double ffmpegPerFrame = 1000 * qv::gFfmpegCpu / qv::gFfmpegFrames;
        std::printf("CPU ratio Quorvia / ffmpeg x11grab: %.2fx (%.2f s vs %.2f s); per delivered frame %.2fx "
                    "(%.2f ms vs %.2f ms)\n",
                    qv::gOwnCpu / qv::gFfmpegCpu, qv::gOwnCpu, qv::gFfmpegCpu, ownPerFrame / ffmpegPerFrame,
                    ownPerFrame, ffmpegPerFrame);
    }
    benchmark::Shutdown();
    return 0;
}
