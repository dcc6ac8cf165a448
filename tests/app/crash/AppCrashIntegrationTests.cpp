// The real program killed with SIGKILL at random instants of its takes, then launched again with the same
// home: every segment file that was complete on disk at the kill reaches storage, the take's description is
// readable and the backend's valid, the backend holds one recording per take, and per stream no more than the
// segment being written is lost. The instants come from a seed printed at the start (QV_CRASH_SEED repeats
// them); each is reached by waiting for what can be seen (segments on disk, the stop clicked) and then a
// random offset.

#include "authentication/AuthenticationView.h"
#include "core/model/ProjectJson.h"
#include "support/app/AppDriver.h"
#include "widget/views/RecordingWidgetViews.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The streams of a display take with the microphone, as their segment files are named.
const std::vector<std::string> kStreams = {"screen", "audio"};
constexpr double kSegmentSeconds = 2.0;

struct Instant {
    bool duringStop = false;
    int segments = 1;                   // complete segments per stream on disk before the offset starts
    std::chrono::milliseconds offset{}; // after the segments (or the stop's click) until the kill
};

std::string describe(const Instant& instant) {
    std::ostringstream text;
    text << (instant.duringStop ? "stop clicked after " : "") << instant.segments << " segment(s) + "
         << instant.offset.count() << " ms";
    return text.str();
}

std::uint64_t seedForThisRun() {
    if (const char* given = std::getenv("QV_CRASH_SEED")) {
        return std::strtoull(given, nullptr, 10);
    }
    return std::random_device{}();
}

/// Two kills while the take records and one while it stops, in a random order.
std::vector<Instant> chooseInstants(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<Instant> instants;
    for (int i = 0; i < 2; ++i) {
        instants.push_back({false, std::uniform_int_distribution(1, 2)(random),
                            std::chrono::milliseconds(std::uniform_int_distribution(0, 1999)(random))});
    }
    // The stop takes a few tens of milliseconds: the offset lands within it or just after.
    instants.push_back({true, std::uniform_int_distribution(1, 2)(random),
                        std::chrono::milliseconds(std::uniform_int_distribution(0, 40)(random))});
    std::shuffle(instants.begin(), instants.end(), random);
    return instants;
}

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// The segment numbers per stream among the complete files of a package folder (a file being written has a
/// hidden temporary name until it is whole).
std::map<std::string, std::set<int>> completeSegments(const std::vector<std::string>& names) {
    static const std::regex segment(R"(([a-z]+)-([0-9]+)\.(mp4|m4s|m4a))");
    std::map<std::string, std::set<int>> found;
    for (const auto& name : names) {
        std::smatch m;
        if (std::regex_match(name, m, segment)) {
            found[m[1].str()].insert(std::stoi(m[2].str()));
        }
    }
    return found;
}

std::string fmt(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

std::vector<std::string> fileNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

std::string joined(const std::set<int>& numbers) {
    std::string text;
    for (const int n : numbers) {
        text += (text.empty() ? "" : ",") + std::to_string(n);
    }
    return "{" + text + "}";
}

class AppCrashTest : public ::testing::Test {
protected:
    AppCrashTest() : driver({.artefacts = "crash", .permissionScreenSeen = true}) {}

    void TearDown() override {
        if (HasFailure()) {
            std::printf("--- the program's output (this launch)\n%s\n", tail(driver.appOutput()).c_str());
        }
        if (driver.running()) {
            driver.quit(30s);
        }
    }

    static std::string tail(const std::string& text) {
        constexpr std::size_t kKeep = 12000;
        return text.size() > kKeep ? text.substr(text.size() - kKeep) : text;
    }

    void printWindows() {
        for (const auto& w : driver.windows()) {
            std::printf("  window '%s' at %d,%d %dx%d%s\n", w.title.c_str(), w.x, w.y, w.width, w.height,
                        w.overrideRedirect ? " (override-redirect)" : "");
        }
    }

    /// First launch: the sign-in through the local website.
    void signIn() {
        driver.launch();
        ASSERT_TRUE(driver.signIn(
            {AuthenticationView::kSignInButtonCentre.x(), AuthenticationView::kSignInButtonCentre.y()}))
            << "no sign-in\n"
            << driver.browserLog() << driver.appOutput();
    }

    /// Clicks record, picks the display and returns the take's package folder once it exists.
    std::optional<fs::path> startDisplayTake() {
        const std::string marker = "[RecordingController] project created ";
        const std::size_t before = countOf(driver.appOutput(), marker);
        const std::size_t checks = driver.preflights();
        auto pickerShown = [&] {
            for (const auto& w : driver.windows()) {
                if (w.title.starts_with("QuorviaSelection")) {
                    return true;
                }
            }
            return false;
        };
        for (int attempt = 0; attempt < 4; ++attempt) {
            // The display picker (a late answer to an earlier click), else the idle widget, tall enough to
            // hold its record button.
            bool picker = false;
            std::optional<AppWindow> widget;
            driver.waitFor(
                [&] {
                    driver.continuePastWarning();
                    picker = pickerShown();
                    widget = driver.window("Widget");
                    return picker ||
                           (widget && widget->height > RecordingWidgetViews::kRecordButtonCentre.y());
                },
                60s);
            if (!picker) {
                if (!widget || widget->height <= RecordingWidgetViews::kRecordButtonCentre.y()) {
                    printWindows();
                    return std::nullopt;
                }
                driver.clickIn(*widget, RecordingWidgetViews::kRecordButtonCentre.x(),
                               RecordingWidgetViews::kRecordButtonCentre.y());
                picker = driver.waitFor(
                    [&] {
                        driver.continuePastWarning();
                        return pickerShown();
                    },
                    30s);
                if (!picker) {
                    std::printf("  no display picker after the record click (attempt %d)\n", attempt + 1);
                    printWindows();
                    continue;
                }
            }
            // The person answers a pre-flight warning, then a click on the display picks it.
            if (!driver.waitForPicker("QuorviaSelectionView", checks)) {
                std::printf("  no pre-flight checks beside the picker (attempt %d)\n", attempt + 1);
                printWindows();
                continue;
            }
            driver.clickAt(960, 540);
            const bool started = driver.waitFor(
                [&] {
                    driver.continuePastWarning();
                    return countOf(driver.appOutput(), marker) > before;
                },
                30s);
            if (started) {
                const std::string output = driver.appOutput();
                const std::size_t at = output.rfind(marker) + marker.size();
                const std::string package = output.substr(at, output.find_first_of(" \n", at) - at);
                return packageFolder(package);
            }
        }
        return std::nullopt;
    }

    static std::size_t countOf(const std::string& text, const std::string& what) {
        std::size_t count = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++count;
        }
        return count;
    }

    std::optional<fs::path> packageFolder(const std::string& package) {
        std::optional<fs::path> found;
        driver.waitFor(
            [&] {
                std::error_code error;
                for (fs::recursive_directory_iterator it(driver.home(), error), end; !error && it != end;
                     it.increment(error)) {
                    if (it->path().filename() == package) {
                        found = it->path();
                        return true;
                    }
                    if (it.depth() >= 3) {
                        it.disable_recursion_pending();
                    }
                }
                return false;
            },
            10s);
        return found;
    }

    AppDriver driver;
};

/// What one kill left and what the next launch made of it.
struct Outcome {
    std::string uuid;
    std::map<std::string, std::set<int>> onDisk;          // complete segments per stream at the kill
    std::map<std::string, Clock::time_point> lastWritten; // when each stream's newest complete segment was
    Clock::time_point killedAt;
};

TEST_F(AppCrashTest, AKillAtARandomInstantOfATakeLosesAtMostTheSegmentBeingWrittenPerStream) {
    const std::uint64_t seed = seedForThisRun();
    const std::vector<Instant> instants = chooseInstants(seed);
    std::printf("seed %llu (QV_CRASH_SEED=%llu repeats these instants)\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    ASSERT_NO_FATAL_FAILURE(signIn());

    std::vector<std::string> lossTable;
    for (std::size_t i = 0; i < instants.size(); ++i) {
        const Instant& instant = instants[i];
        SCOPED_TRACE("instant " + std::to_string(i + 1) + ": " + describe(instant) + ", seed " +
                     std::to_string(seed));
        const auto package = startDisplayTake();
        ASSERT_TRUE(package) << "the take did not start";

        // The observable state: this many complete segments of every stream in the package.
        const bool written = driver.waitFor(
            [&] {
                const auto segments = completeSegments(fileNames(*package));
                return std::all_of(kStreams.begin(), kStreams.end(), [&](const std::string& stream) {
                    const auto found = segments.find(stream);
                    return found != segments.end() && found->second.contains(instant.segments);
                });
            },
            60s);
        ASSERT_TRUE(written) << "no segment " << instant.segments << " of every stream in " << *package;
        if (instant.duringStop) {
            ASSERT_TRUE(driver.clickIn("Widget", RecordingWidgetViews::kStopButtonCentre.x(),
                                       RecordingWidgetViews::kStopButtonCentre.y()));
        }
        // The instant itself: a random moment after that state, not a wait for anything.
        std::this_thread::sleep_for(instant.offset);
        Outcome outcome;
        outcome.killedAt = Clock::now();
        driver.kill9();

        // What the kill left: the program is gone, so the folder holds still.
        outcome.onDisk = completeSegments(fileNames(*package));
        for (const auto& [stream, numbers] : outcome.onDisk) {
            for (const auto& name : fileNames(*package)) {
                if (name.starts_with(stream + "-" + std::to_string(*numbers.rbegin()) + ".")) {
                    outcome.lastWritten[stream] = std::chrono::time_point_cast<Clock::duration>(
                        std::chrono::file_clock::to_sys(fs::last_write_time(*package / name)));
                }
            }
        }
        const auto description = nlohmann::json::parse(readText(*package / "project.json"), nullptr, false);
        ASSERT_TRUE(description.is_object() && description.contains("uuid"))
            << "project.json is not a readable description: " << readText(*package / "project.json");
        EXPECT_EQ(description.value("package_name", ""), package->filename().string());
        outcome.uuid = description["uuid"].get<std::string>();

        // The next launch sends what was left and completes the recording.
        const auto relaunchedAt = std::chrono::steady_clock::now();
        driver.launch();
        auto ofThisTake = [&] {
            std::vector<BackendRecording> found;
            for (const auto& recording : driver.backendRecordings()) {
                if (recording.project.is_object() && recording.project.value("uuid", "") == outcome.uuid) {
                    found.push_back(recording);
                }
            }
            return found;
        };
        // A part that was on its way to storage at the kill is taken up again only once it counts as stuck
        // (a minute) and its back-off has passed (another minute).
        const bool completed = driver.waitFor(
            [&] {
                const auto recordings = ofThisTake();
                return std::any_of(recordings.begin(), recordings.end(),
                                   [](const BackendRecording& r) { return r.completed; });
            },
            240s);
        ASSERT_TRUE(completed) << "the take's recording was not completed after the relaunch";
        const double recoverySeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - relaunchedAt).count();
        // The backend marks a recording complete on the completion call; its record of the objects follows.
        std::optional<CompletedRecording> stored;
        ASSERT_TRUE(driver.waitFor(
            [&] {
                for (const auto& recording : driver.completedRecordings()) {
                    if (recording.id == ofThisTake().front().id) {
                        stored = recording;
                    }
                }
                return stored.has_value();
            },
            30s));

        const auto recordings = ofThisTake();
        EXPECT_EQ(recordings.size(), 1u) << "the take made more than one backend recording";
        const ProjectJson sent = decodeProjectJson(recordings.front().project.dump());
        EXPECT_TRUE(sent.validate()) << "the backend was sent an invalid description: "
                                     << recordings.front().project.dump();

        // Every complete segment reached storage, and nothing else of a stream did.
        std::vector<std::string> uploadedNames;
        const std::string prefix = recordings.front().keyPrefix;
        for (const auto& key : stored->objectKeys) {
            uploadedNames.push_back(key.substr(prefix.size()));
        }
        const auto uploaded = completeSegments(uploadedNames);
        for (const auto& stream : kStreams) {
            const auto left = outcome.onDisk[stream];
            const auto sent = uploaded.contains(stream) ? uploaded.at(stream) : std::set<int>{};
            EXPECT_EQ(joined(sent), joined(left))
                << stream << ": uploaded segments differ from those on disk";
        }

        // Each track decodes whole with a final marker counting its parts; how much of it the kill cost.
        const RecordingCheck check = driver.checkRecording(*stored, 0, 3600);
        EXPECT_TRUE(check.passed) << check.report;
        for (const auto& stream : kStreams) {
            const std::regex line("  " + stream + R"(: ([0-9]+) parts, ([0-9.]+) s, decodes)");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(check.report, m, line)) << check.report;
            // What the kill cost the stream: what it captured since its last complete segment was written.
            const double unsaved =
                std::chrono::duration<double>(outcome.killedAt - outcome.lastWritten[stream]).count();
            std::string row = describe(instant) + ", " + stream + ": " + m[1].str() + " parts (" +
                              m[2].str() + " s) uploaded, " + fmt(unsaved) +
                              " s since the last complete segment";
            if (stream == "screen" && sent.screenTimestamp) {
                const double live =
                    Date::fromTimePoint(outcome.killedAt).timeIntervalSince(*sent.screenTimestamp);
                row += ", live " + fmt(live) + " s, lost " + fmt(live - std::stod(m[2].str())) + " s";
            }
            row += "; recovered in " + fmt(recoverySeconds) + " s";
            lossTable.push_back(row);
            // A segment is cut at the first key frame after its two seconds, so the one being written can run
            // to nearly twice that; anything older is complete on disk and was checked above.
            EXPECT_LE(unsaved, 2 * kSegmentSeconds + 1.0) << row;
        }
    }
    std::printf("what each kill lost (seed %llu):\n", static_cast<unsigned long long>(seed));
    for (const auto& row : lossTable) {
        std::printf("  %s\n", row.c_str());
    }
}

} // namespace
} // namespace qv::test
