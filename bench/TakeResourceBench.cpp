// CPU time and memory of a display + camera + microphone + system sound take on the real stack, side by side
// with the ffmpeg command line capturing and encoding the same display, the same sound and the same camera
// picture at the same settings; and the same without the camera.
//
// One private X server (1920x1080, a moving picture drawn by a helper process of its own) and one private
// sound server (a tone played into a null sink, heard through a microphone remapped over its monitor) serve
// both runs of a round, which take turns: the side going first changes every round. A round is a take with
// the camera and one without (each on servers of its own), unless --camera says one of them.
// - ours: the recording controller over the real screen capture controller, capture engine and X11 capture,
//   the real camera controller on the synthetic test-pattern camera, the real microphone controller on the
//   tone, the system sound (the null sink's monitor) through the screen capture, the frame bridge and the
//   sample sink into the FFmpeg recorders; every segment goes into a queue file and is uploaded to the
//   local S3 server while the take runs. Measured in this process from just before the start to the end of
//   the stop: user+system CPU of all its threads (getrusage), the resident set sampled over the take and its
//   peak (VmHWM, reset before the start); the screen frames encoded are the packets of its screen segments.
// - ffmpeg as a person runs it (its own input queues): x11grab of the display (the pointer drawn, as the take
//   draws it), pulse of the microphone and of the sink's monitor, and the test-pattern camera's picture drawn
//   by lavfi at the camera's captured size and at a camera's pace (-re), scaled to the recorded size; the
//   screen converted with BT.709 coefficients into video range as the take converts; each encoded into its
//   own 2-second fragmented-MP4 segments, for the same length of time. Measured by /usr/bin/time
//   (user+system CPU and peak resident set), its resident set sampled over the take, and its screen frames
//   from -progress.
// On both sides: the wall time, how late the side ended (a round where either side ended more than 1 s late
// is shown but not counted: it fell behind, and its memory holds the backlog), the RSS plateau (the median
// of the samples over the middle half of the take) and the X server's CPU during the side's run beyond its
// rate with only the moving picture drawn (measured for 5 s before the round's first side).
//
// Usage: qv_take_bench [--seconds=N] [--rounds=N] [--camera=both|with|none] [benchmark flags]
//        (defaults 60 s, 1 round, takes with and without the camera)
//        qv_take_bench --animate <display>   (the helper that keeps the screen moving)

#include "BenchSupport.h"
#include "FfmpegTake.h"
#include "MediaReadBack.h"
#include "RealCaptureTestSupport.h"
#include "RecordingControllerStackTest.h"

#include "core/foundation/Resolution.h"
#include "core/recording/VideoEncoderSettings.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Subprocess.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/capture/ShareableTargets.h"
#include "platform/capture/SyntheticDevices.h"
#include "support/TempDir.h"
#include "support/XvfbSession.h"
#include "widget/capture/CameraController.h"
#include "widget/capture/CaptureEngine.h"
#include "widget/session/AVFoundationWrapper.h"
#include "widget/session/RecordingControllerScreenCapture.h"
#include "widget/session/RecordingSampleWiring.h"
#include "widget/targets/CaptureEnvironment.h"
#include "widget/targets/CaptureWindowLayer.h"
#include "widget/targets/ScreenController.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;
using namespace stack_test;

constexpr const char* kOwnBundle = "build.tarsel.quorvia.bench";
constexpr double kTargetCpuRatio = 1.1;
constexpr double kTargetRssRatio = 1.5;
constexpr double kTargetRssMiB = 300;

// A take of 15 s or less waits 3 s at its stop before it completes (the product's wait for short takes),
// which would count as lateness.
constexpr int kShortestSeconds = 16;
int gSeconds = 60;
int gRounds = 1;
// The takes of a round: with the camera, without it, or one with and one without.
bool gWithCamera = true;
bool gWithoutCamera = true;

using Usage = bench::TakeUsage;
std::string gFfmpegCommand;
std::string gFfmpegCommandWithoutCamera;
std::string gEncoderSettings;
std::string gEncoderSettingsWithoutCamera;

double cpuSecondsOfThisProcess() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return double(t.tv_sec) + double(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Starts the peak resident set over at the current one.
void resetPeakResidentSet() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The screen the recording controller's screen side reports: the X server's one display.
class OneScreen final : public CaptureWindowLayer {
public:
    explicit OneScreen(Display display) : display_(std::move(display)) {}
    std::vector<ScreenDescription> screens() override {
        return {{display_.displayID, display_.frame, 1.0, "Screen 1"}};
    }
    std::vector<OwnWindowDescription> ownWindows() override { return {}; }
    std::optional<std::uint32_t> burnedCameraWindowNumber() override { return std::nullopt; }
    Rect displayBounds(std::uint32_t) override { return display_.frame; }
    bool isDisplayP3(std::uint32_t) override { return false; }

private:
    Display display_;
};

class NoScreenState final : public ScreenRecordingState {
public:
    void setScreenSize(Size) override {}
};

// The engine's heartbeat watches the system sound's presentation times.
class EngineAudioTime final : public SystemAudioTimeObserver {
public:
    explicit EngineAudioTime(CaptureEngine& engine) : engine_(engine) {}
    void updateLastSystemAudioTime(MediaTime time) override { engine_.updateLastSystemAudioTime(time); }

private:
    CaptureEngine& engine_;
};

// What the app's composition does for the capture engine: its screen frames go into the take's sample sink.
class EngineIntoSink final : public CaptureEngineDelegate, public CaptureEngineSampleSink {
public:
    explicit EngineIntoSink(std::shared_ptr<RecordingSampleSink> sink) : sink_(std::move(sink)) {}
    CaptureEngineSampleSink* sampleSink() override { return this; }
    Task<void> handleCaptureEngineError(CaptureEngineError) override {
        failed = true;
        co_return;
    }
    void handleScreenSample(const SampleBuffer& sample, StreamOutputType kind,
                            CaptureEngine& engine) override {
        EngineAudioTime observer(engine);
        sink_->handleScreenSample(sample, kind, &observer);
        screenFrames += kind == StreamOutputType::screen;
    }
    std::atomic<bool> failed{false};
    std::atomic<long long> screenFrames{0};

private:
    std::shared_ptr<RecordingSampleSink> sink_;
};

// The servers, the stack and the take of one round.
class TakeWorld final : public RecordingControllerStackTest {
public:
    explicit TakeWorld(bool withCamera) : withCamera(withCamera) {}
    void TestBody() override {}

    // Without the camera it is never started, so the take records none.
    const bool withCamera;

    // The X11 capture stamps its frames on the current clock: the machine's, as in the app (the world's own
    // timers run on the manual clock they were given).
    Clock::Scope machineTime{Clock::system()};

    XvfbSession xvfb{{1920, 1080, false}};
    PulseSession pulse;
    std::unique_ptr<Subprocess> animator;
    std::unique_ptr<Subprocess> tone;
    std::unique_ptr<ToneMicrophone> microphone;
    NotificationCenter cameraDevices;
    NotificationCenter cameraWorkspace;
    std::unique_ptr<SyntheticCaptureDeviceProvider> cameras;
    std::shared_ptr<CameraController> camera;
    std::shared_ptr<RecordingSampleSink> realSink;
    std::shared_ptr<AVFoundationWrapper> bridge;
    std::unique_ptr<X11ScreenCapture> capture;
    std::shared_ptr<CaptureEngine> engine;
    std::shared_ptr<EngineIntoSink> engineDelegate;
    std::shared_ptr<ScreenController> screenController;
    std::optional<Display> display;

    bool begin() {
        animator = Subprocess::launch(std::filesystem::read_symlink("/proc/self/exe"),
                                      {"--animate", xvfb.display()});
        tone = pulse.playTone(PulseSession::kSink, 440, 4.0 * gSeconds + 120, 0.5);
        SetUp();
        if (HasFatalFailure() || !display) {
            return false;
        }
        run(microphone->controller->setUp());
        if (withCamera) {
            run(camera->setUp());
        }
        if (withCamera &&
            !pumpUntil(
                [&] { return camera->state().isRunning.get() && !camera->state().isConfiguring.get(); },
                30s)) {
            std::fprintf(stderr, "the camera did not start\n%s\n", logs.dump().c_str());
            return false;
        }
        // The microphone controller finds the remapped microphone as the default input.
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (run(microphone->controller->microphoneSpec()) == ToneMicrophone::spec()) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        std::fprintf(stderr, "the microphone did not start\n%s\n", logs.dump().c_str());
        return false;
    }

    void wire(RecordingControllerDependencies& deps) override {
        state->size = Size{1920, 1080};
        defaults->set("systemSound", DefaultsValue(true));
        deps.clock = &Clock::system();

        microphone = std::make_unique<ToneMicrophone>(pulse, executor, *defaults);
        cameras = std::make_unique<SyntheticCaptureDeviceProvider>(MediaType::video, cameraDevices);
        cameras->plugIn(SyntheticCamera::make("synthetic-camera", "Test Pattern",
                                              SyntheticCamera::standardFormats(), cameraDevices,
                                              Clock::system()));
        camera =
            CameraController::make(CameraControllerEnvironment{*cameras, executor, executor, Clock::system(),
                                                               *defaults, cameraDevices, cameraWorkspace},
                                   std::make_shared<IgnoredDeviceState>());

        realSink = std::make_shared<RecordingSampleSink>(nullptr, defaults.get());
        bridge = AVFoundationWrapper::make();
        routeFrameBridgeToSink(*bridge, realSink);

        capture =
            std::make_unique<X11ScreenCapture>(xvfb.display(), kOwnBundle, pulseSystemSound(pulse.server()));
        const auto content = capture->shareableContent().enumerate(true, true);
        if (content.displays.empty()) {
            return;
        }
        display = content.displays.front();
        CaptureEngine::Options options;
        options.defaults = defaults.get();
        options.clock = &Clock::system();
        engine = CaptureEngine::create(*capture, options);
        engineDelegate = std::make_shared<EngineIntoSink>(realSink);
        engine->setDelegate(engineDelegate);
        auto inventory = std::make_shared<const CaptureInventory>(
            makeShareableContentCache(capture->shareableContent(), ThreadPool::shared(), ThreadPool::shared(),
                                      Clock::system()),
            kOwnBundle, ThreadPool::shared());
        screenController = ScreenController::create(std::make_shared<NoScreenState>(), engine,
                                                    {inventory,
                                                     std::make_shared<OneScreen>(*display),
                                                     capture.get(),
                                                     {},
                                                     defaults.get(),
                                                     &ThreadPool::shared(),
                                                     &Clock::system()});

        deps.audioController = microphone->controller;
        deps.cameraController = camera;
        deps.sampleSink = realSink;
        deps.frameBridge = bridge;
        deps.screenCapture = std::make_shared<ScreenControllerCapture>(screenController);
    }

    // The take; nullopt when it did not record. `xServer` is the X server, whose CPU beyond `xServerIdleRate`
    // during the take counts as the take's.
    std::optional<Usage> take(pid_t xServer, double xServerIdleRate) {
        resetPeakResidentSet();
        engineDelegate->screenFrames = 0;
        const double cpuBefore = cpuSecondsOfThisProcess();
        const double serverBefore = bench::cpuSecondsOf(xServer);
        const auto started = std::chrono::steady_clock::now();
        auto start =
            spawn(executor,
                  controller->startRecording(CaptureSpec(CaptureTarget::display(shareable(*display)), {})));
        if (!stepUntil([&] { return start.isDone() && controller->isRecordingNow(); })) {
            std::fprintf(stderr, "the take did not start\n%s\n", logs.dump().c_str());
            return std::nullopt;
        }
        start.get();
        bench::ResidentSetSampler resident(getpid());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(gSeconds);
        pumpUntil([&] { return std::chrono::steady_clock::now() >= until; },
                  std::chrono::seconds(gSeconds + 10));
        state->state = SessionState::recording(gSeconds);
        const auto stopAsked = std::chrono::steady_clock::now();
        auto stop = spawn(executor, controller->stopRecording());
        if (!stepUntil([&] { return stop.isDone(); }) || !stop.get() || engineDelegate->failed) {
            std::fprintf(stderr, "the take did not stop cleanly\n%s\n", logs.dump().c_str());
            return std::nullopt;
        }
        const auto ended = std::chrono::steady_clock::now();
        resident.stop();
        Usage usage;
        usage.cpuSeconds = cpuSecondsOfThisProcess() - cpuBefore;
        usage.peakMiB = bench::peakResidentSetMiB();
        usage.plateauMiB = resident.plateauMiB(gSeconds);
        usage.wallSeconds = std::chrono::duration<double>(ended - started).count();
        usage.lateSeconds = std::chrono::duration<double>(ended - stopAsked).count();
        usage.xServerCpuSeconds =
            bench::cpuSecondsOf(xServer) - serverBefore - xServerIdleRate * usage.wallSeconds;
        delivered = engineDelegate->screenFrames;
        const std::string uuid = *project->uuid();
        for (const char* type : {"screen", "camera", "audio", "system"}) {
            if (!withCamera && std::string_view(type) == "camera") {
                continue;
            }
            const auto parts = partsOf(uuid, type);
            if (parts.size() < static_cast<std::size_t>(gSeconds / 2 - 2)) {
                std::fprintf(stderr, "only %zu %s parts for a %d-second take\n%s\n", parts.size(), type,
                             gSeconds, logs.dump().c_str());
                return std::nullopt;
            }
        }
        return usage;
    }

    // Screen frames the capture delivered to the take's sample sink in the last take.
    long long delivered = 0;

    // The screen pictures the take encoded: the packets of its screen segments, read back.
    long long encodedScreenFrames() {
        long long frames = 0;
        for (const auto& part : partsOf(*project->uuid(), "screen")) {
            frames += static_cast<long long>(readBack(partBytes(part)).packets.size());
        }
        return frames;
    }

    // A part's bytes: the local file, or the uploaded copy once the file has gone.
    Bytes partBytes(const UploadPart& part) {
        std::ifstream in(part.filepath, std::ios::binary);
        Bytes bytes(std::istreambuf_iterator<char>(in), {});
        const auto recordings = bytes.empty() ? backend->recordings() : std::vector<test::BackendRecording>();
        if (recordings.empty()) {
            return bytes;
        }
        const auto object =
            s3->getObject(s3->bucket(), test::FakeBackend::keyPrefixFor(recordings[0].id) +
                                            std::filesystem::path(part.filepath).filename().string());
        if (object) {
            bytes.assign(object->body.begin(), object->body.end());
        }
        return bytes;
    }

    // The bit rate of one of the take's tracks over the take's length, in kbit/s.
    double kbps(const std::string& type) {
        std::size_t bytes = 0;
        for (const auto& part : partsOf(*project->uuid(), type)) {
            bytes += partBytes(part).size();
        }
        return double(bytes) * 8 / 1000 / gSeconds;
    }

    // The camera's recorded picture size, read back from the take's first camera segment.
    std::optional<Size> cameraSize() {
        for (const auto& part : partsOf(*project->uuid(), "camera")) {
            const ReadBack segment = readBack(partBytes(part));
            if (segment.opened && segment.width > 0) {
                return Size{double(segment.width), double(segment.height)};
            }
        }
        return std::nullopt;
    }

    void end() {
        if (screenController && screenController->isRunning()) {
            run(screenController->stopCapturingScreen());
        }
        TearDown();
        bridge->tearDown();
        run(camera->stopCamera());
        run(microphone->controller->stopAudio());
        settle();
    }
};

// What one take of a round measured: both sides, which went first, and the screen frames our capture
// delivered.
struct Round {
    bool withCamera = true;
    std::string loadAverage; // before the take's sides
    Usage ours;
    Usage ffmpeg;
    bool oursFirst = true;
    long long oursDelivered = 0;
    double xServerIdleRate = 0;
    bool counted() const { return !ours.late() && !ffmpeg.late(); }
};
std::vector<Round> gRoundsMeasured;
// The camera's recorded size, from our first take with it: ffmpeg records its camera at it.
std::optional<Size> gCameraRecorded;

/// One take of each side on servers of their own, in turns; false when a side's take failed.
bool measure(bool withCamera) {
    TakeWorld world(withCamera);
    if (!world.begin()) {
        return false;
    }
    const auto cameraCaptured = Size{double(world.run(world.camera->cameraWidth()).value_or(0)),
                                     double(world.run(world.camera->cameraHeight()).value_or(0))};
    const pid_t server = bench::xServerOf(world.xvfb.display());
    Round round;
    round.withCamera = withCamera;
    // The sides take turns: the one going first changes with every take of a kind (ours first until the
    // camera's recorded size is known).
    const auto earlier = std::count_if(gRoundsMeasured.begin(), gRoundsMeasured.end(),
                                       [&](const Round& r) { return r.withCamera == withCamera; });
    round.oursFirst = earlier % 2 == 0 || (withCamera && !gCameraRecorded);
    round.xServerIdleRate = bench::idleXServerRate(server, 5.0);
    {
        std::ifstream loads("/proc/loadavg");
        std::getline(loads, round.loadAverage);
    }
    const auto ours = [&]() -> bool {
        auto usage = world.take(server, round.xServerIdleRate);
        const auto cameraSize = usage && withCamera ? world.cameraSize() : std::nullopt;
        if (!usage || (withCamera && (!cameraSize || cameraCaptured.width <= 0))) {
            return false;
        }
        usage->screenKbps = world.kbps("screen");
        usage->cameraKbps = withCamera ? world.kbps("camera") : 0;
        usage->screenFrames = world.encodedScreenFrames();
        round.ours = *usage;
        round.oursDelivered = world.delivered;
        if (cameraSize) {
            gCameraRecorded = gCameraRecorded.value_or(*cameraSize);
        }
        return true;
    };
    const auto theirs = [&]() -> bool {
        TempDir folder("qv-take-bench");
        bench::FfmpegTake anchor{
            .display = world.xvfb.display(),
            // The take draws the pointer: the preference "hideCursor" is not set here.
            .drawCursor = true,
            .xServerIdleRate = round.xServerIdleRate,
            .screenSize = Size{1920, 1080},
            .screenTrack = makeVideoOutputSettings(Resolution::FHD, RecordingType::screen, Size{1920, 1080},
                                                   30, false, false),
            .soundServer = world.pulse.server(),
            .soundSources = {{"qv_mic", "audio"}, {std::string(PulseSession::kSink) + ".monitor", "system"}},
            .cameraCaptured = withCamera ? std::optional(cameraCaptured) : std::nullopt,
            .cameraTrack = withCamera
                               ? std::optional(makeVideoOutputSettings(Resolution::HD, RecordingType::camera,
                                                                       *gCameraRecorded, 30, false, false))
                               : std::nullopt,
            .seconds = gSeconds,
            .folder = folder.path()};
        const auto ran = bench::runFfmpegTake(anchor);
        if (!ran) {
            return false;
        }
        (withCamera ? gFfmpegCommand : gFfmpegCommandWithoutCamera) = ran->command;
        (withCamera ? gEncoderSettings : gEncoderSettingsWithoutCamera) = ran->encoderSettings;
        round.ffmpeg = ran->usage;
        return true;
    };
    const bool ran = round.oursFirst ? ours() && theirs() : theirs() && ours();
    world.end();
    if (ran) {
        gRoundsMeasured.push_back(round);
    }
    return ran;
}

void BM_TakeResources(benchmark::State& state) {
    for (auto _ : state) {
        double ourCpu = 0;
        for (const bool withCamera : {true, false}) {
            if (!(withCamera ? gWithCamera : gWithoutCamera)) {
                continue;
            }
            if (!measure(withCamera)) {
                state.SkipWithError("a side's take failed");
                return;
            }
            const Round& round = gRoundsMeasured.back();
            ourCpu += round.ours.cpuSeconds;
            const std::string suffix = withCamera ? "" : "_no_camera";
            state.counters["ours_cpu_s" + suffix] = round.ours.cpuSeconds;
            state.counters["ffmpeg_cpu_s" + suffix] = round.ffmpeg.cpuSeconds;
            state.counters["ours_rss_MiB" + suffix] = round.ours.plateauMiB;
            state.counters["ffmpeg_rss_MiB" + suffix] = round.ffmpeg.plateauMiB;
        }
        state.SetIterationTime(ourCpu);
    }
}

void printSide(const char* name, const Usage& usage) {
    bench::printTakeUsage(name, 7, usage);
}

// The medians and ratios over the counted rounds of one kind of take.
void reportKind(bool withCamera) {
    std::vector<double> ourCpu, ourCpuX, ourRss, ourPeak, theirCpu, theirCpuX, theirRss, ourScreen, ourCamera,
        theirScreen, theirCamera;
    std::size_t rounds = 0;
    for (const Round& r : gRoundsMeasured) {
        if (r.withCamera != withCamera) {
            continue;
        }
        ++rounds;
        if (!r.counted()) {
            continue;
        }
        ourCpu.push_back(r.ours.cpuSeconds);
        ourCpuX.push_back(r.ours.cpuWithXServer());
        ourRss.push_back(r.ours.plateauMiB);
        ourPeak.push_back(r.ours.peakMiB);
        theirCpu.push_back(r.ffmpeg.cpuSeconds);
        theirCpuX.push_back(r.ffmpeg.cpuWithXServer());
        theirRss.push_back(r.ffmpeg.plateauMiB);
        ourScreen.push_back(r.ours.screenKbps);
        ourCamera.push_back(r.ours.cameraKbps);
        theirScreen.push_back(r.ffmpeg.screenKbps);
        theirCamera.push_back(r.ffmpeg.cameraKbps);
    }
    if (rounds == 0) {
        return;
    }
    std::printf(
        "\n%d-second display + %smicrophone + system sound take, sides in turns; video encoders on both "
        "sides: %s\n",
        gSeconds, withCamera ? "camera + " : "",
        (withCamera ? gEncoderSettings : gEncoderSettingsWithoutCamera).c_str());
    if (ourCpu.empty()) {
        std::printf("no round counted: nothing to compare\n");
        return;
    }
    std::printf("median of %zu counted round(s) of %zu\n", ourCpu.size(), rounds);
    std::printf("%-10s %10s %14s %12s %16s %14s %14s\n", "", "CPU s", "CPU s with X", "CPU s per s",
                "RSS plateau MiB", "screen kbit/s", "camera kbit/s");
    std::printf("%-10s %10.2f %14.2f %12.3f %16.1f %14.0f %14.0f\n", "ours", bench::median(ourCpu),
                bench::median(ourCpuX), bench::median(ourCpu) / gSeconds, bench::median(ourRss),
                bench::median(ourScreen), bench::median(ourCamera));
    std::printf("%-10s %10.2f %14.2f %12.3f %16.1f %14.0f %14.0f\n", "ffmpeg", bench::median(theirCpu),
                bench::median(theirCpuX), bench::median(theirCpu) / gSeconds, bench::median(theirRss),
                bench::median(theirScreen), bench::median(theirCamera));
    const double cpu = bench::median(ourCpu) / bench::median(theirCpu);
    const double cpuX = bench::median(ourCpuX) / bench::median(theirCpuX);
    const double rss = bench::median(ourRss) / bench::median(theirRss);
    std::printf(
        "ratio ours/ffmpeg %s the camera: CPU %.3f, with the X server's %.3f (target <= %.1f: %s, %s); "
        "RSS plateau %.3f (target <= %.1f: %s); ours' peak RSS under %.0f MB: %s\n",
        withCamera ? "with" : "without", cpu, cpuX, kTargetCpuRatio,
        cpu <= kTargetCpuRatio ? "met" : "NOT met", cpuX <= kTargetCpuRatio ? "met" : "NOT met", rss,
        kTargetRssRatio, rss <= kTargetRssRatio ? "met" : "NOT met", kTargetRssMiB,
        bench::median(ourPeak) * 1.048576 < kTargetRssMiB ? "met" : "NOT met");
    std::printf("ffmpeg ran: %s\n", (withCamera ? gFfmpegCommand : gFfmpegCommandWithoutCamera).c_str());
}

void report() {
    if (gRoundsMeasured.empty()) {
        return;
    }
    for (std::size_t i = 0; i < gRoundsMeasured.size(); ++i) {
        const Round& r = gRoundsMeasured[i];
        std::printf("take %zu, %s the camera (%s first; load %s; X server idle %.3f CPU s per s): %s\n",
                    i + 1, r.withCamera ? "with" : "without", r.oursFirst ? "ours" : "ffmpeg",
                    r.loadAverage.c_str(), r.xServerIdleRate,
                    r.counted()
                        ? "counted"
                        : "NOT COUNTED: a side ended more than 1 s late (it fell behind; its memory holds "
                          "the backlog)");
        printSide("ours", r.ours);
        std::printf("          %lld screen frames delivered by the capture\n", r.oursDelivered);
        printSide("ffmpeg", r.ffmpeg);
        std::printf("          of its frames %lld repeats, %lld dropped\n", r.ffmpeg.repeatedFrames,
                    r.ffmpeg.droppedFrames);
    }
    reportKind(true);
    reportKind(false);
    std::printf(
        "\nwhat differs: ffmpeg draws the test-pattern camera's picture itself (lavfi, at a camera's pace), "
        "where the take's camera is the synthetic camera in its process; the take's microphone is AAC at 64 "
        "kbit/s per recorded channel, its system sound likewise (ffmpeg: stereo at 128 kbit/s each); the "
        "take's process also keeps the upload queue, uploads every segment to the local S3 server and runs "
        "the test world's executor (polled every millisecond), where ffmpeg only writes files. The X "
        "server's "
        "CPU is its CPU during a side's run less its rate with only the moving picture drawn. The quality of "
        "each encoder setting (SSIM against the source) is compared by bench/compare-media.sh, where the "
        "source is known\n");
}

} // namespace
} // namespace qv

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--animate") == 0) {
        return qv::bench::animate(argv[2]);
    }
    for (int i = 1; i < argc; ++i) {
        const bool seconds = std::strncmp(argv[i], "--seconds=", 10) == 0;
        const bool rounds = std::strncmp(argv[i], "--rounds=", 9) == 0;
        if (std::strncmp(argv[i], "--camera=", 9) == 0) {
            const std::string camera = argv[i] + 9;
            if (camera != "both" && camera != "with" && camera != "none") {
                std::fprintf(stderr, "qv_take_bench: --camera takes both, with or none\n");
                return 2;
            }
            qv::gWithCamera = camera != "none";
            qv::gWithoutCamera = camera != "with";
            argv[i] = argv[argc - 1];
            --argc;
            --i;
        } else if (seconds || rounds) {
            (seconds ? qv::gSeconds : qv::gRounds) =
                std::max(seconds ? qv::kShortestSeconds : 1, std::atoi(argv[i] + (seconds ? 10 : 9)));
            argv[i] = argv[argc - 1];
            --argc;
            --i;
        }
    }
    benchmark::Initialize(&argc, argv);
    // A flag this program does not know is refused, not ignored.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    benchmark::RegisterBenchmark("BM_TakeResources", qv::BM_TakeResources)
        ->Iterations(qv::gRounds)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RunSpecifiedBenchmarks();
    qv::report();
    benchmark::Shutdown();
    return 0;
}
