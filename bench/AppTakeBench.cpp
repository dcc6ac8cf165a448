// A take through the application process, beside the ffmpeg command line capturing and encoding the same
// display and sound for as long (the anchor of bench/compare-take.sh): CPU time and memory; and the time from
// the stop click to the share link opening in the browser.
//
// Each round has its own desktop: the app driver's private X server (1920x1080, kept moving by a helper
// process, as in compare-take.sh), sound server (a tone as the default microphone) and keyring, and the local
// backend and storage on loopback. Its two sides take turns, the program first in the first round (its take
// tells ffmpeg what to record), ffmpeg first in the second, and so on:
// - the program: the real program from a run folder as scripts/run makes it, driven through XTest. A person
//   who has used it before (the permission screen seen, the preferred camera kept in the settings) signs in,
//   starts a display take with the widget and stops it after N seconds; its segments upload while it
//   records; it quits once the recording is complete. Measured of its process from the record click until
//   the share link opens: user+system CPU of all its threads (/proc/<pid>/stat), its resident set sampled
//   over the take and its peak (VmHWM, started over just before the click through /proc/<pid>/clear_refs);
//   its lateness is the stop click to the share link; its screen frames are the packets of its uploaded
//   screen parts.
// - ffmpeg: the same display (the pointer drawn, as the program draws it) and sound sources (and, when the
//   take has a camera track, its own test picture at the camera's recorded size) at the take's settings,
//   converted with BT.709 coefficients into video range as the program converts, under /usr/bin/time.
// On both sides: the wall time, the RSS plateau (the median of samples over the middle half of the take), and
// the X server's CPU during the side's run beyond its rate with only the moving picture drawn (measured for
// 5 s before the round's first side). A round where either side ended more than 1 s late is shown, not
// counted.
//
// The microphone hands its tone over in the capture stream's small fragments, as a sound card does; with
// --microphone-in-blocks it is the sound server's sine source, which hands it over in blocks of two seconds,
// so the stop waits up to two seconds for the last (its stop figure is then mostly that wait).
//
// Usage: qv_app_take_bench [--seconds=N] [--rounds=N] [--camera=<id>|none] [--microphone-in-blocks]
//        (defaults 60 s, 1 round, the development build's test-pattern camera; --camera=none for none)
//        qv_app_take_bench --animate <display>   (the helper that keeps the screen moving)

#include "FfmpegTake.h"

#include "app/ProductionPlatform.h"
#include "authentication/AuthenticationView.h"
#include "core/recording/VideoEncoderSettings.h"
#include "platform/base/Subprocess.h"
#include "support/TempDir.h"
#include "support/app/AppDriver.h"
#include "widget/views/RecordingWidgetViews.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr double kTargetCpuRatio = 1.0;
constexpr double kTargetRssRatio = 1.5;
constexpr const char* kLive = "[ProjectService] setRecording: isRecording=true uuid=";

// A take of 15 s or less waits 3 s at its stop before it completes (the product's wait for short takes),
// which would count as lateness.
constexpr int kShortestSeconds = 16;
int gSeconds = 60;
int gRounds = 1;
std::string gCamera = kTestPatternCameraID;
bool gMicrophoneInBlocks = false;

struct Round {
    bench::TakeUsage ours;
    bench::TakeUsage ffmpeg;
    bool oursFirst = true;
    double xServerIdleRate = 0;
    double stopToLinkMs = 0;
    std::string loadAverage; // the machine's at the round's start
    std::string command;
    std::string encoderSettings;
    bool counted() const { return !ours.late() && !ffmpeg.late(); }
};

// What ffmpeg records, as the program's first take recorded it: the screen's size, the camera's (when the
// take had one) and the sound sources.
struct AnchorShape {
    Size screen;
    std::optional<Size> camera;
    std::vector<std::pair<std::string, std::string>> sound;
    std::string tracks;
};
std::optional<AnchorShape> gShape;

double peakMiBOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0;
}

std::size_t occurrences(const std::string& text, const std::string& of) {
    std::size_t count = 0;
    for (auto at = text.find(of); at != std::string::npos; at = text.find(of, at + 1)) {
        ++count;
    }
    return count;
}

/// The picture size of the first video stream at `url`, read by ffprobe.
std::optional<Size> videoSize(const std::string& url) {
    const auto probe =
        Subprocess::run("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                             "stream=width,height", "-of", "csv=p=0", url});
    int width = 0, height = 0;
    const std::string text(probe.standardOutput.begin(), probe.standardOutput.end());
    if (!probe.status.success() || std::sscanf(text.c_str(), "%d,%d", &width, &height) != 2) {
        return std::nullopt;
    }
    return Size{double(width), double(height)};
}

/// The packets of the first video stream at `url` (its encoded pictures), counted by ffprobe; -1 when it
/// cannot be read.
long long videoPackets(const std::string& url) {
    const auto probe = Subprocess::run("/usr/bin/ffprobe",
                                       {"-v", "error", "-select_streams", "v:0", "-count_packets",
                                        "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", url});
    const std::string text(probe.standardOutput.begin(), probe.standardOutput.end());
    return probe.status.success() && !text.empty() ? std::atoll(text.c_str()) : -1;
}

bool fail(const char* what, test::AppDriver& driver) {
    std::fprintf(stderr, "app take: %s\n--- the program's output:\n%s\n", what, driver.appOutput().c_str());
    return false;
}

/// The program's side of a round: sign in, a take of gSeconds from the widget, its stop, its upload checked;
/// then the program quits. The first one tells ffmpeg what to record.
bool takeThroughProgram(test::AppDriver& driver, pid_t xServer, Round& round) {
    driver.launch();
    if (!driver.signIn(
            {AuthenticationView::kSignInButtonCentre.x(), AuthenticationView::kSignInButtonCentre.y()})) {
        return fail("no sign-in", driver);
    }
    if (!driver.waitForWindow("Widget", 60s, [](const test::AppWindow& w) { return w.width < 512; }) ||
        !driver.waitForAppOutput("[AudioController] Audio selected qv_microphone")) {
        return fail("the widget did not come up with the microphone", driver);
    }
    const pid_t pid = driver.app().pid();
    const std::size_t livesBefore = occurrences(driver.appOutput(), kLive);
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    const double cpuBefore = bench::cpuSecondsOf(pid);
    const double serverBefore = bench::cpuSecondsOf(xServer);
    const auto clicked = SteadyClock::now();

    // As a person starts a display take: the record button until the picker shows, the pre-flight warning a
    // loaded machine raises answered ("Continue Anyway"), then the display.
    if (!driver.pickDisplay(
            {RecordingWidgetViews::kRecordButtonCentre.x(), RecordingWidgetViews::kRecordButtonCentre.y()},
            {960, 540})) {
        return fail("no display picker", driver);
    }
    const bool wentLive =
        driver.waitFor([&] { return occurrences(driver.appOutput(), kLive) > livesBefore; }, 90s);
    if (!wentLive) {
        driver.screenshot("not-live");
        return fail("the take did not go live", driver);
    }
    const auto live = SteadyClock::now();
    bench::ResidentSetSampler resident(pid);
    driver.screenshot("recording");
    std::this_thread::sleep_until(live + std::chrono::seconds(gSeconds));

    const std::string opening = "opening " + driver.websiteEndpoint() + "/new-upload/";
    const auto stopClicked = SteadyClock::now();
    driver.clickIn("Widget", RecordingWidgetViews::kStopButtonCentre.x(),
                   RecordingWidgetViews::kStopButtonCentre.y());
    // The browser's log is polled closely: the interval is the figure's resolution.
    while (driver.browserLog().find(opening) == std::string::npos) {
        if (SteadyClock::now() - stopClicked > 120s || !driver.running()) {
            return fail("the share link did not open", driver);
        }
        std::this_thread::sleep_for(2ms);
    }
    const auto linked = SteadyClock::now();
    resident.stop();
    bench::TakeUsage& ours = round.ours;
    round.stopToLinkMs = std::chrono::duration<double, std::milli>(linked - stopClicked).count();
    ours.cpuSeconds = bench::cpuSecondsOf(pid) - cpuBefore;
    ours.peakMiB = peakMiBOf(pid);
    ours.plateauMiB = resident.plateauMiB(gSeconds);
    ours.wallSeconds = std::chrono::duration<double>(linked - clicked).count();
    ours.lateSeconds = round.stopToLinkMs / 1000;
    ours.xServerCpuSeconds =
        bench::cpuSecondsOf(xServer) - serverBefore - round.xServerIdleRate * ours.wallSeconds;

    if (!driver.waitForCompletedRecordings(1, 120s)) {
        return fail("the recording did not complete", driver);
    }
    const test::CompletedRecording recording = driver.completedRecordings().front();
    const auto check = driver.checkRecording(recording, gSeconds - 1.0, gSeconds + 3.0);
    if (!check.passed) {
        std::fprintf(stderr, "app take: the uploaded recording failed its check\n%s\n", check.report.c_str());
        return false;
    }
    // A track's parts are "<track>-<n>.<extension>".
    const auto isPartOf = [](const std::string& name, const std::string& track) {
        return name.rfind(track + "-", 0) == 0 && name.size() > track.size() + 1 &&
               std::isdigit(static_cast<unsigned char>(name[track.size() + 1])) != 0;
    };
    const auto kbps = [&](const std::string& track) {
        std::size_t bytes = 0;
        for (const auto& key : recording.objectKeys) {
            if (isPartOf(std::filesystem::path(key).filename().string(), track)) {
                bytes += driver.storedSize(key).value_or(0);
            }
        }
        return double(bytes) * 8 / 1000 / gSeconds;
    };
    const auto firstPart = [&](const std::string& track) -> std::optional<std::string> {
        for (const auto& key : recording.objectKeys) {
            const std::string name = std::filesystem::path(key).filename().string();
            if (name.rfind(track + "-1.", 0) == 0) {
                return recording.shareUrl + "/" + name;
            }
        }
        return std::nullopt;
    };
    ours.screenKbps = kbps("screen");
    ours.cameraKbps = kbps("camera");
    ours.screenFrames = 0;
    for (const auto& key : recording.objectKeys) {
        const std::string name = std::filesystem::path(key).filename().string();
        if (isPartOf(name, "screen")) {
            const long long packets = videoPackets(recording.shareUrl + "/" + name);
            ours.screenFrames = packets < 0 || ours.screenFrames < 0 ? -1 : ours.screenFrames + packets;
        }
    }
    if (!gShape) {
        const auto screenUrl = firstPart("screen");
        const auto screenSize = screenUrl ? videoSize(*screenUrl) : std::nullopt;
        if (!screenSize) {
            return fail("no screen track", driver);
        }
        AnchorShape shape{*screenSize, std::nullopt, {}, {}};
        const auto cameraUrl = firstPart("camera");
        shape.camera = cameraUrl ? videoSize(*cameraUrl) : std::nullopt;
        shape.tracks = "screen " + std::to_string(int(screenSize->width)) + "x" +
                       std::to_string(int(screenSize->height));
        if (shape.camera) {
            shape.tracks += ", camera " + std::to_string(int(shape.camera->width)) + "x" +
                            std::to_string(int(shape.camera->height));
        }
        if (firstPart("audio")) {
            shape.sound.emplace_back("qv_microphone", "audio");
            shape.tracks += ", microphone";
        }
        gShape = shape;
    }
    if (!driver.quit()) {
        return fail("the program did not quit", driver);
    }
    return true;
}

/// ffmpeg's side of a round: the same display and sound, for as long, at the first take's tracks.
bool takeWithFfmpeg(test::AppDriver& driver, Round& round) {
    TempDir folder("qv-app-take-bench");
    const AnchorShape& shape = *gShape;
    bench::FfmpegTake anchor{
        .display = driver.display(),
        // The program draws the pointer: its preference "hideCursor" is not set here.
        .drawCursor = true,
        .xServerIdleRate = round.xServerIdleRate,
        .screenSize = Size{1920, 1080},
        .screenTrack =
            makeVideoOutputSettings(Resolution::FHD, RecordingType::screen, shape.screen, 30, false, false),
        .soundServer = driver.soundServer(),
        .soundSources = shape.sound,
        .cameraCaptured = shape.camera,
        .cameraTrack = shape.camera
                           ? std::optional(makeVideoOutputSettings(Resolution::HD, RecordingType::camera,
                                                                   *shape.camera, 30, false, false))
                           : std::nullopt,
        .seconds = gSeconds,
        .folder = folder.path()};
    const auto theirs = bench::runFfmpegTake(anchor);
    if (!theirs) {
        return false;
    }
    round.ffmpeg = theirs->usage;
    round.command = theirs->command;
    round.encoderSettings = theirs->encoderSettings;
    return true;
}

/// One round on a desktop of its own: both sides in turns, `oursFirst` telling which goes first.
bool runRound(Round& round, bool oursFirst) {
    test::AppDriver driver({.artefacts = "bench-app-take",
                            .permissionScreenSeen = true,
                            .microphoneInBlocks = gMicrophoneInBlocks,
                            .preferredCamera = gCamera});
    const auto animator =
        Subprocess::launch(std::filesystem::read_symlink("/proc/self/exe"), {"--animate", driver.display()});
    const pid_t server = bench::xServerOf(driver.display());
    if (server == 0) {
        std::fprintf(stderr, "app take: no Xvfb serves %s\n", driver.display().c_str());
        return false;
    }
    round.oursFirst = oursFirst;
    std::ifstream loads("/proc/loadavg");
    std::string one, five, fifteen;
    loads >> one >> five >> fifteen;
    round.loadAverage = one + " " + five + " " + fifteen;
    round.xServerIdleRate = bench::idleXServerRate(server, 5.0);
    return oursFirst ? takeThroughProgram(driver, server, round) && takeWithFfmpeg(driver, round)
                     : takeWithFfmpeg(driver, round) && takeThroughProgram(driver, server, round);
}

void printSide(const char* name, const bench::TakeUsage& usage) {
    bench::printTakeUsage(name, 11, usage);
}

void report(const std::vector<Round>& rounds) {
    std::vector<double> ourCpu, ourCpuX, ourRss, theirCpu, theirCpuX, theirRss, stops;
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        const Round& r = rounds[i];
        std::printf("round %zu (%s first; load average %s; X server idle %.3f CPU s per s): %s\n", i + 1,
                    r.oursFirst ? "the program" : "ffmpeg", r.loadAverage.c_str(), r.xServerIdleRate,
                    r.counted()
                        ? "counted"
                        : "NOT COUNTED: a side ended more than 1 s late (it fell behind; its memory holds "
                          "the backlog)");
        printSide("the program", r.ours);
        std::printf("              stop to share link %.0f ms\n", r.stopToLinkMs);
        printSide("ffmpeg", r.ffmpeg);
        std::printf("              of its frames %lld repeats, %lld dropped\n", r.ffmpeg.repeatedFrames,
                    r.ffmpeg.droppedFrames);
        stops.push_back(r.stopToLinkMs);
        if (!r.counted()) {
            continue;
        }
        ourCpu.push_back(r.ours.cpuSeconds);
        ourCpuX.push_back(r.ours.cpuWithXServer());
        ourRss.push_back(r.ours.plateauMiB);
        theirCpu.push_back(r.ffmpeg.cpuSeconds);
        theirCpuX.push_back(r.ffmpeg.cpuWithXServer());
        theirRss.push_back(r.ffmpeg.plateauMiB);
    }
    std::printf("%d-second take through the program (%s), sides in turns; video encoders on both sides: %s\n",
                gSeconds, gShape->tracks.c_str(), rounds.front().encoderSettings.c_str());
    std::printf(
        "stop click to share link opened (the microphone's sound %s): median %.0f ms, longest %.0f ms\n",
        gMicrophoneInBlocks ? "in two-second blocks" : "in small fragments", bench::median(stops),
        *std::max_element(stops.begin(), stops.end()));
    if (ourCpu.empty()) {
        std::printf("no round counted: nothing to compare\n");
    } else {
        const double cpu = bench::median(ourCpu) / bench::median(theirCpu);
        const double cpuX = bench::median(ourCpuX) / bench::median(theirCpuX);
        const double rss = bench::median(ourRss) / bench::median(theirRss);
        std::printf("median of %zu counted round(s) of %zu\n", ourCpu.size(), rounds.size());
        std::printf("%-12s %10s %14s %12s %16s\n", "", "CPU s", "CPU s with X", "CPU s per s",
                    "RSS plateau MiB");
        std::printf("%-12s %10.2f %14.2f %12.3f %16.1f\n", "the program", bench::median(ourCpu),
                    bench::median(ourCpuX), bench::median(ourCpu) / gSeconds, bench::median(ourRss));
        std::printf("%-12s %10.2f %14.2f %12.3f %16.1f\n", "ffmpeg", bench::median(theirCpu),
                    bench::median(theirCpuX), bench::median(theirCpu) / gSeconds, bench::median(theirRss));
        std::printf("ratio program/ffmpeg: CPU %.3f, with the X server's %.3f (target <= %.1f: %s, %s); RSS "
                    "plateau %.3f (target <= %.1f: %s)\n",
                    cpu, cpuX, kTargetCpuRatio, cpu <= kTargetCpuRatio ? "met" : "NOT met",
                    cpuX <= kTargetCpuRatio ? "met" : "NOT met", rss, kTargetRssRatio,
                    rss <= kTargetRssRatio ? "met" : "NOT met");
    }
    std::printf("ffmpeg ran: %s\n", rounds.front().command.c_str());
    std::printf(
        "what differs: the program's figures run from the record click to the share link, so they hold the "
        "take's start and stop, its window, widget and camera bubble (and their drawing in the X server), "
        "the "
        "upload queue and every upload to the local storage; its lateness is the stop click to the share "
        "link. "
        "ffmpeg only writes files, and its camera is its own test picture (testsrc2) at the recorded size. "
        "The "
        "X server's CPU is its CPU during a side's run less its rate with only the moving picture drawn\n");
}

} // namespace
} // namespace qv

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--animate") == 0) {
        return qv::bench::animate(argv[2]);
    }
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--seconds=", 0) == 0) {
            qv::gSeconds = std::max(qv::kShortestSeconds, std::atoi(argv[i] + 10));
        } else if (argument.rfind("--rounds=", 0) == 0) {
            qv::gRounds = std::max(1, std::atoi(argv[i] + 9));
        } else if (argument.rfind("--camera=", 0) == 0) {
            qv::gCamera = argument.substr(9);
        } else if (argument == "--microphone-in-blocks") {
            qv::gMicrophoneInBlocks = true;
        } else {
            std::fprintf(stderr, "usage: qv_app_take_bench [--seconds=N] [--rounds=N] [--camera=<id>|none] "
                                 "[--microphone-in-blocks]   (--camera=none: no camera)\n");
            return 2;
        }
    }
    std::vector<qv::Round> rounds;
    for (int i = 0; i < qv::gRounds; ++i) {
        qv::Round round;
        // The program goes first in the first round (its take tells ffmpeg what to record), then the sides
        // take turns.
        if (!qv::runRound(round, i % 2 == 0)) {
            return 1;
        }
        rounds.push_back(round);
    }
    qv::report(rounds);
    return 0;
}
