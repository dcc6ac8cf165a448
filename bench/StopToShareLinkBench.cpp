// Stop -> share link handed to the browser, measured two ways in one run, the sides in turns (the one going
// first changes every round):
// - in process: the real stack without the application around it. The FFmpeg recorders write the package
//   folder, every segment goes into a real queue file, the real upload engine talks to the fake backend and
//   the local S3 server on loopback. Each take records synthetic screen frames at their real rate, then the
//   wall time from asking the controller to stop until the opener receives the link is measured. A fresh
//   world (home, queue file, servers) per take keeps the takes independent.
// - through the program: the real program from a run folder as scripts/run makes it, on the app driver's
//   private desktop (X server, sound server whose microphone is a tone, keyring, local backend and storage),
//   driven through XTest as a person drives it. One launch signs in and records display takes from the
//   widget (with the development build's test-pattern camera); each is stopped with the widget's stop button,
//   and the figure runs from that click until the stand-in browser (the desktop's handler of web pages) logs
//   the page it was handed. The program's own log lines give the steps between: the stop reaching the
//   controller, the sound's recorders asked to finish (once the microphone's sound has reached the take's
//   end, while the pictures' recorders finish), the recorders finished, the link handed to the desktop's
//   opener, and the browser's page. The microphone is a tone handed over in the capture stream's fragments of
//   10 ms, as a sound card hands its sound over; with --microphone-in-blocks it is the desktop's sine source,
//   which hands its sound over in blocks of two seconds, so the stop waits up to two seconds for the last.
// - before (with --before=<program>): the same through another build of the program (each side on a desktop
//   of its own), for a change's figures before and after in one run.
// Takes of 15 s and less hold the page back for a fixed 3 s on purpose, so the shortest take is longer than
// that: the figure is the work, not the pause. A round takes each length in turn (16 and 60 seconds unless
// --seconds says otherwise), every side at each: what the stop does must not grow with the take.
//
// Usage: qv_stop_bench [--takes=N] [--seconds=N[,N...]] [--camera=<id>|none] [--still]
//                      [--side=both|process|app] [--microphone-in-blocks] [--before=<program>]
//        (default 3 rounds of a 16 s and a 60 s take, both sides, the microphone handing its sound over in
//        small fragments, the program's screen kept moving; --still: not). A flag it does not know is
//        refused. qv_stop_bench --animate <display>   (the helper that keeps the screen moving)

#include "widget/session/RecordingControllerStackTest.h"

#include "FfmpegTake.h"

#include "app/ProductionPlatform.h"
#include "authentication/AuthenticationView.h"
#include "platform/base/DateText.h"
#include "platform/base/Subprocess.h"
#include "support/app/AppDriver.h"
#include "widget/views/RecordingWidgetViews.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr double kTargetMs = 300;
constexpr int kShortestSeconds = 16;
int gTakes = 3;
std::vector<int> gLengths = {16, 60};
std::string gCamera = kTestPatternCameraID;
bool gProcessSide = true;
bool gAppSide = true;
bool gMovingScreen = true;
bool gMicrophoneInBlocks = false;

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * double(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::string loadAverage() {
    std::ifstream loads("/proc/loadavg");
    std::string one, five, fifteen;
    loads >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// ---- in process ----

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

/// One take's stop to the opener, in milliseconds; nothing when it failed (said on stderr).
std::optional<double> stopInProcess(int seconds) {
    TakeWorld world;
    world.begin();
    const auto failed = [&](const char* what) -> std::optional<double> {
        std::fprintf(stderr, "in process: %s\n", what);
        world.end();
        return std::nullopt;
    };
    if (!world.start()) {
        return failed("the take did not start");
    }
    world.capture(seconds);
    // The backend recording exists before the user stops, as it does after a take of a few seconds.
    if (!world.driveUntil([&] { return world.project->shareId().has_value(); })) {
        return failed("no share id before stop");
    }
    world.state->state = SessionState::recording(seconds);
    const auto begin = SteadyClock::now();
    auto stop = spawn(world.executor, world.controller->stopRecording());
    // Only real work runs here: the engine's clock is not moved, so a link that waited on a timer would
    // show as a missing figure instead of a short one.
    const bool opened = world.pumpUntil([&] { return !world.feedback->opened.empty(); });
    const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - begin).count();
    world.driveUntil([&] { return stop.isDone(); });
    if (!opened || world.feedback->opened.size() != 1) {
        return failed("the share link did not reach the opener");
    }
    world.end();
    return ms;
}

// ---- through the program ----

/// The steps of a stop as the program's log shows them: the first line after the click that holds the text.
struct Step {
    const char* name;
    const char* line;
};
constexpr Step kSteps[] = {
    {"stop requested", "[RecordingController] Stop requested"},
    {"sound caught up", "[AudioFragmentRecorder] finishAssetWriter(cause=stop)"},
    {"recorders finished", "[ProjectService] setRecording: isRecording=false"},
    {"link opened", "Opened browser at "},
};

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

struct AppStop {
    double totalMs = 0;
    // The click, in seconds since the epoch: where the figure's window lies in a profile of the machine.
    double clickUnix = 0;
    // Milliseconds from the click to each step's line; kMissing when the line did not come.
    std::vector<double> steps;
    // Every timed line of the program's log from the click on, with its milliseconds from the click.
    std::vector<std::pair<double, std::string>> timeline;
};

class ThroughTheProgram {
public:
    /// `program`: the program to run (empty: the one built here).
    explicit ThroughTheProgram(std::filesystem::path program)
        : driver_({.artefacts = "bench-stop",
                   .permissionScreenSeen = true,
                   .microphoneInBlocks = gMicrophoneInBlocks,
                   .program = std::move(program),
                   .preferredCamera = gCamera}) {
        if (gMovingScreen) {
            animator_ = Subprocess::launch(std::filesystem::read_symlink("/proc/self/exe"),
                                           {"--animate", driver_.display()});
        }
    }

    bool ready() {
        driver_.launch();
        if (!driver_.signIn(
                {AuthenticationView::kSignInButtonCentre.x(), AuthenticationView::kSignInButtonCentre.y()})) {
            return fail("no sign-in");
        }
        if (!driver_.waitForWindow("Widget", 60s, [](const test::AppWindow& w) { return w.width < 512; }) ||
            !driver_.waitForAppOutput("[AudioController] Audio selected qv_microphone")) {
            return fail("the widget did not come up with the microphone");
        }
        return true;
    }

    std::optional<AppStop> take(int seconds) {
        // The widget goes after every take; a launch from the desktop brings it back, as a person does.
        if (takes_ > 0) {
            const std::size_t microphones = occurrences(driver_.appOutput(), kMicrophoneRunning);
            if (!driver_.waitUntilWindowGone("Widget") || !driver_.reopen() ||
                !driver_.waitForWindow("Widget", 60s,
                                       [](const test::AppWindow& w) { return w.width < 512; }) ||
                !driver_.waitFor(
                    [&] { return occurrences(driver_.appOutput(), kMicrophoneRunning) > microphones; },
                    30s)) {
                fail("the widget did not come back");
                return std::nullopt;
            }
        }
        const std::size_t livesBefore = occurrences(driver_.appOutput(), kLive);
        const std::size_t opensBefore = occurrences(driver_.browserLog(), opening());
        if (!driver_.pickDisplay({RecordingWidgetViews::kRecordButtonCentre.x(),
                                  RecordingWidgetViews::kRecordButtonCentre.y()},
                                 {960, 540})) {
            fail("no display picker");
            return std::nullopt;
        }
        if (!driver_.waitFor([&] { return occurrences(driver_.appOutput(), kLive) > livesBefore; }, 90s)) {
            fail("the take did not go live");
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::seconds(seconds));

        const std::size_t logBefore = driver_.appOutput().size();
        // The button acts when it is let go, which is the last thing the click does: the figure starts
        // there, not at the pointer's move and the press before it.
        driver_.clickIn("Widget", RecordingWidgetViews::kStopButtonCentre.x(),
                        RecordingWidgetViews::kStopButtonCentre.y());
        const auto wallClicked = std::chrono::system_clock::now();
        const auto clicked = SteadyClock::now();
        // The browser's log is polled closely: the interval is the figure's resolution.
        while (occurrences(driver_.browserLog(), opening()) == opensBefore) {
            if (SteadyClock::now() - clicked > 120s || !driver_.running()) {
                fail("the share link did not open");
                return std::nullopt;
            }
            std::this_thread::sleep_for(1ms);
        }
        AppStop stop;
        stop.totalMs = std::chrono::duration<double, std::milli>(SteadyClock::now() - clicked).count();
        ++takes_;
        // The next take starts from an idle widget, and this one's upload is complete.
        if (!driver_.waitForCompletedRecordings(takes_, 120s)) {
            fail("the recording did not complete");
            return std::nullopt;
        }
        const double clickUnix = std::chrono::duration<double>(wallClicked.time_since_epoch()).count();
        stop.clickUnix = clickUnix;
        std::istringstream lines(driver_.appOutput().substr(logBefore));
        for (std::string line; std::getline(lines, line);) {
            // "yyyy-MM-dd HH:mm:ss.SSS subsystem[category] level: message"
            const auto date =
                line.size() > 23 ? parseDate(line.substr(0, 23), DateTextForm::databaseMillis) : std::nullopt;
            if (!date) {
                continue;
            }
            const double ms = (date->toUnix() - clickUnix) * 1000;
            const auto colon = line.find(": ", 24);
            stop.timeline.emplace_back(ms, colon == std::string::npos ? line : line.substr(colon + 2));
        }
        for (const Step& step : kSteps) {
            const auto found =
                std::find_if(stop.timeline.begin(), stop.timeline.end(), [&](const auto& line) {
                    return line.second.find(step.line) != std::string::npos;
                });
            stop.steps.push_back(found == stop.timeline.end() ? kMissing : found->first);
        }
        return stop;
    }

    test::AppDriver& driver() { return driver_; }

private:
    static constexpr const char* kLive = "[ProjectService] setRecording: isRecording=true uuid=";
    static constexpr const char* kMicrophoneRunning = "[AudioController] Microphone isRunning true";

    std::string opening() const { return "opening " + driver_.websiteEndpoint() + "/new-upload/"; }

    static std::size_t occurrences(const std::string& text, const std::string& of) {
        std::size_t count = 0;
        for (auto at = text.find(of); at != std::string::npos; at = text.find(of, at + 1)) {
            ++count;
        }
        return count;
    }

    bool fail(const char* what) {
        std::fprintf(stderr, "through the program: %s\n--- the program's output:\n%s\n", what,
                     driver_.appOutput().c_str());
        return false;
    }

    test::AppDriver driver_;
    // Keeps the screen moving (a still one is captured as repeated idle frames).
    std::shared_ptr<Subprocess> animator_;
    std::size_t takes_ = 0;
};

// A round: one take on each side, in turns.
struct Round {
    int seconds = 0;
    std::string loadAverage;
    std::vector<std::string> order;
    std::optional<double> processMs;
    std::optional<AppStop> program;
    std::optional<AppStop> before;
};
std::vector<Round> gRounds;
std::filesystem::path gBefore; // another build of the program, measured beside this one

void BM_StopToShareLink(benchmark::State& state) {
    std::unique_ptr<ThroughTheProgram> program;
    std::unique_ptr<ThroughTheProgram> before;
    if (gAppSide) {
        program = std::make_unique<ThroughTheProgram>(std::filesystem::path());
        if (!gBefore.empty()) {
            before = std::make_unique<ThroughTheProgram>(gBefore);
        }
        if (!program->ready() || (before && !before->ready())) {
            state.SkipWithError("the program did not come up");
            return;
        }
    }
    for (auto _ : state) {
        double iteration = 0;
        for (const int seconds : gLengths) {
            Round round;
            round.seconds = seconds;
            round.loadAverage = loadAverage();
            std::vector<std::pair<std::string, std::function<bool()>>> sides;
            if (gProcessSide) {
                sides.emplace_back("in process",
                                   [&] { return (round.processMs = stopInProcess(seconds)).has_value(); });
            }
            if (program) {
                sides.emplace_back("this build",
                                   [&] { return (round.program = program->take(seconds)).has_value(); });
            }
            if (before) {
                sides.emplace_back("before",
                                   [&] { return (round.before = before->take(seconds)).has_value(); });
            }
            // The side going first changes every round.
            const auto earlier = std::count_if(gRounds.begin(), gRounds.end(),
                                               [&](const Round& r) { return r.seconds == seconds; });
            std::rotate(sides.begin(), sides.begin() + static_cast<long>(earlier % long(sides.size())),
                        sides.end());
            for (auto& [name, take] : sides) {
                round.order.push_back(name);
                if (!take()) {
                    state.SkipWithError(("a take failed: " + name).c_str());
                    return;
                }
            }
            iteration = std::max(iteration, round.program ? round.program->totalMs : *round.processMs);
            gRounds.push_back(std::move(round));
        }
        // The longest stop of the round.
        state.SetIterationTime(iteration / 1000.0);
    }
}

std::string figure(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, std::isnan(ms) ? "-" : "%.0f", ms);
    return text;
}

void printSteps(const char* name, const std::vector<const AppStop*>& stops) {
    if (stops.empty()) {
        return;
    }
    std::vector<double> totals;
    std::vector<std::vector<double>> steps(std::size(kSteps));
    for (const AppStop* stop : stops) {
        totals.push_back(stop->totalMs);
        for (std::size_t s = 0; s < std::size(kSteps); ++s) {
            if (!std::isnan(stop->steps[s])) {
                steps[s].push_back(stop->steps[s]);
            }
        }
    }
    std::printf("%-11s median %.0f ms, longest %.0f ms (%.2fx the %.0f ms target); steps, median ms from the "
                "click:",
                name, percentile(totals, 50), percentile(totals, 100), percentile(totals, 50) / kTargetMs,
                kTargetMs);
    double previous = 0;
    for (std::size_t s = 0; s < std::size(kSteps); ++s) {
        const double at = percentile(steps[s], 50);
        std::printf(" %s %.0f (+%.0f);", kSteps[s].name, at, at - previous);
        previous = at;
    }
    std::printf(" the browser has the page %.0f (+%.0f)\n", percentile(totals, 50),
                percentile(totals, 50) - previous);
}

void reportLength(int seconds) {
    std::vector<const Round*> rounds;
    for (const Round& r : gRounds) {
        if (r.seconds == seconds) {
            rounds.push_back(&r);
        }
    }
    if (rounds.empty()) {
        return;
    }
    std::printf("\nstop -> share link handed to the browser, %d-second takes, ms from the stop\n", seconds);
    std::printf("%-6s %-16s %-34s %11s %11s %11s\n", "round", "load average", "order", "in process",
                "this build", "before");
    std::vector<double> process;
    std::vector<const AppStop*> program, before;
    const auto total = [](const std::optional<AppStop>& stop) {
        return stop ? stop->totalMs : kMissing;
    };
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        const Round& r = *rounds[i];
        std::string order;
        for (const auto& side : r.order) {
            order += (order.empty() ? "" : ", ") + side;
        }
        std::printf("%-6zu %-16s %-34s %11s %11s %11s\n", i + 1, r.loadAverage.c_str(), order.c_str(),
                    figure(r.processMs.value_or(kMissing)).c_str(), figure(total(r.program)).c_str(),
                    figure(total(r.before)).c_str());
        if (r.processMs) {
            process.push_back(*r.processMs);
        }
        if (r.program) {
            program.push_back(&*r.program);
        }
        if (r.before) {
            before.push_back(&*r.before);
        }
    }
    if (!process.empty()) {
        std::printf("in process  median %.0f ms, longest %.0f ms (%.2fx the %.0f ms target)\n",
                    percentile(process, 50), percentile(process, 100), percentile(process, 50) / kTargetMs,
                    kTargetMs);
    }
    printSteps("this build", program);
    printSteps("before", before);
    if (!program.empty() && !before.empty()) {
        std::vector<double> ours, theirs;
        for (const AppStop* stop : program) {
            ours.push_back(stop->totalMs);
        }
        for (const AppStop* stop : before) {
            theirs.push_back(stop->totalMs);
        }
        std::printf("ratio this build / before, medians: %.2f\n",
                    percentile(ours, 50) / percentile(theirs, 50));
    }
    // A busy machine moves a step by tens of milliseconds from round to round: each round, side by side.
    if (!program.empty() || !before.empty()) {
        std::printf("each round's steps, ms from the click:");
        for (const Step& step : kSteps) {
            std::printf(" %s /", step.name);
        }
        std::printf(" the browser has the page\n");
    }
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        for (const auto& [name, stop] :
             {std::pair{"this build", &rounds[i]->program}, std::pair{"before", &rounds[i]->before}}) {
            if (!*stop) {
                continue;
            }
            std::printf("%-6zu %-11s", i + 1, name);
            for (double at : (*stop)->steps) {
                std::printf(" %6s", figure(at).c_str());
            }
            std::printf(" %6s\n", figure((*stop)->totalMs).c_str());
        }
    }
    if (!program.empty()) {
        std::printf("this build's log from the stop click (at %.3f s since the epoch), round 1:\n",
                    program.front()->clickUnix);
        for (const auto& [ms, message] : program.front()->timeline) {
            std::printf("  %+8.0f ms  %s\n", ms, message.c_str());
        }
    }
}

void report() {
    for (const int seconds : gLengths) {
        reportLength(seconds);
    }
}

} // namespace
} // namespace qv

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--animate") == 0) {
        return qv::bench::animate(argv[2]);
    }
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--takes=", 0) == 0) {
            qv::gTakes = std::max(1, std::atoi(argv[i] + 8));
        } else if (argument.rfind("--seconds=", 0) == 0) {
            qv::gLengths.clear();
            std::istringstream lengths(argument.substr(10));
            for (std::string length; std::getline(lengths, length, ',');) {
                qv::gLengths.push_back(std::max(qv::kShortestSeconds, std::atoi(length.c_str())));
            }
        } else if (argument.rfind("--camera=", 0) == 0) {
            qv::gCamera = argument == "--camera=none" ? "" : argument.substr(9);
        } else if (argument.rfind("--before=", 0) == 0) {
            qv::gBefore = argument.substr(9);
        } else if (argument == "--microphone-in-blocks") {
            qv::gMicrophoneInBlocks = true;
        } else if (argument == "--still") {
            qv::gMovingScreen = false;
        } else if (argument.rfind("--side=", 0) == 0) {
            const std::string side = argument.substr(7);
            qv::gProcessSide = side != "app";
            qv::gAppSide = side != "process";
        } else {
            rest.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    // A flag this program does not know is refused, not ignored.
    if (benchmark::ReportUnrecognizedArguments(count, rest.data())) {
        return 2;
    }
    benchmark::RegisterBenchmark("BM_StopToShareLink", qv::BM_StopToShareLink)
        ->Iterations(qv::gTakes)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    qv::report();
    benchmark::Shutdown();
    return 0;
}
