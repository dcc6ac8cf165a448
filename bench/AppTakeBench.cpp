// A take through the application process, beside the ffmpeg command line capturing and encoding the same
// display and sound for as long (the anchor of bench/compare-take.sh): CPU time and peak memory; and the time
// from the stop click to the share link opening in the browser.
//
// The real program from a run folder as scripts/run makes it, on the app driver's private desktop (1920x1080,
// kept moving by a helper process, as in compare-take.sh), sound server (a tone as the default microphone)
// and keyring, against the local backend and storage on loopback, driven through XTest. A person who has used
// it before (the permission screen seen, the preferred camera kept in the settings) signs in, starts a
// display take with the widget and stops it after N seconds; its segments upload while it records. Measured
// of the program's process from the record click until the share link opens: user+system CPU of all its
// threads
// (/proc/<pid>/stat) and its peak resident set (VmHWM, started over just before the click through
// /proc/<pid>/clear_refs). ffmpeg then records the same display and sound sources (and, when the take has a
// camera track, its own test picture at the camera's recorded size) at the take's settings, under
// /usr/bin/time. Rounds run one after the other, so each carries the machine's load of the moment.
//
// Usage: qv_app_take_bench [--seconds=N] [--rounds=N] [--camera=<id>]   (defaults 60 s, 1 round, the
//        development build's test-pattern camera; --camera= for none)
//        qv_app_take_bench --animate <display>   (the helper that keeps the screen moving)

#include "FfmpegTake.h"

#include "app/ProductionPlatform.h"
#include "authentication/AuthenticationView.h"
#include "core/recording/VideoEncoderSettings.h"
#include "platform/base/Subprocess.h"
#include "support/TempDir.h"
#include "support/app/AppDriver.h"
#include "widget/views/RecordingWidgetViews.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr double kTargetCpuRatio = 1.0;
constexpr double kTargetRssRatio = 1.5;
constexpr const char* kLive = "[ProjectService] setRecording: isRecording=true uuid=";

int gSeconds = 60;
int gRounds = 1;
std::string gCamera = kTestPatternCameraID;

struct Round {
    bench::TakeUsage ours;
    bench::TakeUsage ffmpeg;
    double stopToLinkMs = 0;
    bool warned = false; // the program warned of a loaded machine before the take
    std::string tracks;
    std::string command;
    std::string encoderSettings;
};

/// User+system CPU seconds of a process so far, all its threads.
double cpuSecondsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis: state is the 3rd, utime the 14th, stime the 15th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double user = 0, system = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) {
            user = std::stod(field);
        } else if (index == 15) {
            system = std::stod(field);
        }
    }
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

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

bool fail(const char* what, test::AppDriver& driver) {
    std::fprintf(stderr, "app take: %s\n--- the program's output:\n%s\n", what, driver.appOutput().c_str());
    return false;
}

/// One round: the take through the program, then ffmpeg on the same desktop and sound server.
bool runRound(Round& round) {
    test::AppDriver driver({.artefacts = "bench-app-take", .permissionScreenSeen = true});
    const auto settings = driver.configFolder() / "Quorvia" / (driver.bundleIdentifier() + ".json");
    nlohmann::json preferences = nlohmann::json::parse(std::ifstream(settings), nullptr, false);
    if (!preferences.is_object()) {
        preferences = nlohmann::json::object();
    }
    if (!gCamera.empty()) {
        preferences["preferredCameraID"] = gCamera;
    }
    std::ofstream(settings) << preferences.dump();
    const auto animator =
        Subprocess::launch(std::filesystem::read_symlink("/proc/self/exe"), {"--animate", driver.display()});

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
    const double cpuBefore = cpuSecondsOf(pid);

    driver.clickIn("Widget", RecordingWidgetViews::kRecordButtonCentre.x(),
                   RecordingWidgetViews::kRecordButtonCentre.y());
    if (!driver.waitForWindow("QuorviaSelectionView", 30s)) {
        return fail("no display picker", driver);
    }
    driver.clickAt(960, 540);
    const bool wentLive = driver.waitFor(
        [&] {
            // A loaded machine gets the pre-flight warning ("Continue Anyway" is its default button): the
            // person goes on, and the round says so, since its figures carry that load.
            for (const auto& w : driver.windows()) {
                if (!w.overrideRedirect && w.title != "Widget" && !w.title.starts_with("QuorviaSelection") &&
                    driver.activate(w)) {
                    std::fprintf(stderr, "app take: going on past the program's window '%s'\n",
                                 w.title.c_str());
                    round.warned = true;
                    driver.pressKeys("Return");
                    driver.waitUntilWindowGone(w.title, 5s);
                }
            }
            return occurrences(driver.appOutput(), kLive) > livesBefore;
        },
        90s);
    if (!wentLive) {
        driver.screenshot("not-live");
        return fail("the take did not go live", driver);
    }
    const auto live = SteadyClock::now();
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
    round.stopToLinkMs = std::chrono::duration<double, std::milli>(SteadyClock::now() - stopClicked).count();
    round.ours.cpuSeconds = cpuSecondsOf(pid) - cpuBefore;
    round.ours.peakMiB = peakMiBOf(pid);

    if (!driver.waitForCompletedRecordings(1, 120s)) {
        return fail("the recording did not complete", driver);
    }
    const test::CompletedRecording recording = driver.completedRecordings().front();
    const auto check = driver.checkRecording(recording, gSeconds - 1.0, gSeconds + 3.0);
    if (!check.passed) {
        std::fprintf(stderr, "app take: the uploaded recording failed its check\n%s\n", check.report.c_str());
        return false;
    }
    const auto kbps = [&](const std::string& track) {
        std::size_t bytes = 0;
        for (const auto& key : recording.objectKeys) {
            if (std::filesystem::path(key).filename().string().rfind(track + "-", 0) == 0) {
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
    round.ours.screenKbps = kbps("screen");
    round.ours.cameraKbps = kbps("camera");
    const auto screenUrl = firstPart("screen");
    const auto screenSize = screenUrl ? videoSize(*screenUrl) : std::nullopt;
    if (!screenSize) {
        return fail("no screen track", driver);
    }
    const auto cameraUrl = firstPart("camera");
    const auto cameraSize = cameraUrl ? videoSize(*cameraUrl) : std::nullopt;
    round.tracks =
        "screen " + std::to_string(int(screenSize->width)) + "x" + std::to_string(int(screenSize->height));
    if (cameraSize) {
        round.tracks += ", camera " + std::to_string(int(cameraSize->width)) + "x" +
                        std::to_string(int(cameraSize->height));
    }
    std::vector<std::pair<std::string, std::string>> sound;
    if (firstPart("audio")) {
        sound.emplace_back("qv_microphone", "audio");
        round.tracks += ", microphone";
    }
    if (!driver.quit()) {
        return fail("the program did not quit", driver);
    }

    TempDir folder("qv-app-take-bench");
    bench::FfmpegTake anchor{
        .display = driver.display(),
        .screenSize = Size{1920, 1080},
        .screenTrack =
            makeVideoOutputSettings(Resolution::FHD, RecordingType::screen, *screenSize, 30, false, false),
        .soundServer = driver.soundServer(),
        .soundSources = sound,
        .cameraCaptured = cameraSize,
        .cameraTrack = cameraSize ? std::optional(makeVideoOutputSettings(
                                        Resolution::HD, RecordingType::camera, *cameraSize, 30, false, false))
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

void report(const std::vector<Round>& rounds) {
    std::vector<double> ourCpu, ourRss, theirCpu, theirRss, stops;
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        const Round& r = rounds[i];
        ourCpu.push_back(r.ours.cpuSeconds);
        ourRss.push_back(r.ours.peakMiB);
        theirCpu.push_back(r.ffmpeg.cpuSeconds);
        theirRss.push_back(r.ffmpeg.peakMiB);
        stops.push_back(r.stopToLinkMs);
        std::printf(
            "round %zu (%s): the program %.2f CPU s, %.1f MiB peak, screen %.0f + camera %.0f kbit/s, stop "
            "to share link %.0f ms; ffmpeg %.2f CPU s, %.1f MiB peak, screen %.0f + camera %.0f kbit/s, %lld "
            "screen frames of which %lld repeats\n",
            i + 1, r.tracks.c_str(), r.ours.cpuSeconds, r.ours.peakMiB, r.ours.screenKbps, r.ours.cameraKbps,
            r.stopToLinkMs, r.ffmpeg.cpuSeconds, r.ffmpeg.peakMiB, r.ffmpeg.screenKbps, r.ffmpeg.cameraKbps,
            r.ffmpeg.screenFrames, r.ffmpeg.repeatedFrames);
    }
    const double cpu = bench::median(ourCpu) / bench::median(theirCpu);
    const double rss = bench::median(ourRss) / bench::median(theirRss);
    std::printf(
        "%d-second take through the program, median of %zu round(s); video encoders on both sides: %s\n",
        gSeconds, rounds.size(), rounds.front().encoderSettings.c_str());
    std::printf("%-12s %10s %12s %14s\n", "", "CPU s", "CPU s per s", "peak RSS MiB");
    std::printf("%-12s %10.2f %12.3f %14.1f\n", "the program", bench::median(ourCpu),
                bench::median(ourCpu) / gSeconds, bench::median(ourRss));
    std::printf("%-12s %10.2f %12.3f %14.1f\n", "ffmpeg", bench::median(theirCpu),
                bench::median(theirCpu) / gSeconds, bench::median(theirRss));
    std::printf("ratio program/ffmpeg: CPU %.3f (target <= %.1f: %s), peak RSS %.3f (target <= %.1f: %s)\n",
                cpu, kTargetCpuRatio, cpu <= kTargetCpuRatio ? "met" : "NOT met", rss, kTargetRssRatio,
                rss <= kTargetRssRatio ? "met" : "NOT met");
    std::printf("stop click to share link opened: median %.0f ms, longest %.0f ms\n", bench::median(stops),
                *std::max_element(stops.begin(), stops.end()));
    std::printf("ffmpeg ran: %s\n", rounds.front().command.c_str());
    std::printf(
        "what differs: the program's figures run from the record click to the share link, so they hold the "
        "take's start and stop, its window, widget and camera bubble, the upload queue and every upload to "
        "the local storage; ffmpeg only writes files, and its camera is its own test picture (testsrc2) at "
        "the recorded size\n");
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
            qv::gSeconds = std::max(10, std::atoi(argv[i] + 10));
        } else if (argument.rfind("--rounds=", 0) == 0) {
            qv::gRounds = std::max(1, std::atoi(argv[i] + 9));
        } else if (argument.rfind("--camera=", 0) == 0) {
            qv::gCamera = argument.substr(9);
        } else {
            std::fprintf(stderr, "usage: qv_app_take_bench [--seconds=N] [--rounds=N] [--camera=<id>]\n");
            return 2;
        }
    }
    std::vector<qv::Round> rounds;
    for (int i = 0; i < qv::gRounds; ++i) {
        qv::Round round;
        if (!qv::runRound(round)) {
            return 1;
        }
        rounds.push_back(round);
    }
    qv::report(rounds);
    return 0;
}
