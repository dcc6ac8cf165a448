// The widget window closes after every take and its camera and microphone are let go with it. However the
// widget comes back (a second launch, a link of the program's scheme, a global shortcut), the devices it
// names must be live again: every take of one process records the screen, the camera, the microphone and the
// system sound, each decoded whole from storage.

#include "support/app/AppDriver.h"

#include "authentication/AuthenticationView.h"
#include "platform/desktop/KeyCodes.h"
#include "platform/desktop/KeyEvent.h"
#include "widget/views/RecordingWidgetViews.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kLive = "[ProjectService] setRecording: isRecording=true uuid=";
constexpr const char* kStopRequested = "[RecordingController] Stop requested";

double secondsBetween(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::size_t occurrences(const std::string& output, const std::string& text) {
    std::size_t count = 0;
    for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
        ++count;
    }
    return count;
}

class WidgetDevicesComeBack : public ::testing::Test {
protected:
    WidgetDevicesComeBack() : driver_({.artefacts = "devices-come-back", .permissionScreenSeen = true}) {}

    /// The settings the person chose before: the system sound recorded, and ctrl+alt+q for a quick take.
    void prepareSettings() {
        const auto file = driver_.configFolder() / "Quorvia" / (driver_.bundleIdentifier() + ".json");
        nlohmann::json settings = nlohmann::json::object();
        if (std::ifstream in(file); in) {
            in >> settings;
        }
        settings["systemSound"] = true;
        settings["KeyboardShortcuts_toggleRecordInstant"] = {
            {"keyCode", *virtualKeyCodeForKeysym('q')},
            {"modifiers", static_cast<std::int64_t>(kModifierControl | kModifierOption)}};
        std::ofstream(file) << settings.dump(4);
    }

    std::size_t said(const std::string& text) const { return occurrences(driver_.appOutput(), text); }

    std::optional<AppWindow> idleWidget(std::chrono::milliseconds limit = 30s) {
        return driver_.waitForWindow("Widget", limit,
                                     [](const AppWindow& w) { return w.width == 240 && w.height == 383; });
    }

    std::string seen() const {
        std::string text = "windows:";
        for (const auto& w : driver_.windows()) {
            text += " '" + w.title + "' " + std::to_string(w.width) + "x" + std::to_string(w.height) + ";";
        }
        const std::string output = driver_.appOutput();
        return text + "\nthe program's output ends:\n" +
               output.substr(output.size() > 8000 ? output.size() - 8000 : 0);
    }

    /// Starts a take with `start`, lets it run 4 s, stops it from the widget and checks that every track of
    /// it reached storage and decodes whole.
    void takeAndCheck(const std::string& way, const std::function<void()>& start) {
        const std::size_t takes = said(kLive);
        const std::size_t stops = said(kStopRequested);
        start();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(driver_.waitFor(
            [&] {
                driver_.continuePastWarning();
                return said(kLive) > takes;
            },
            90s))
            << way << ": the take did not go live\n"
            << seen();
        const auto live = SteadyClock::now();
        ASSERT_TRUE(driver_.waitForWindow("Widget", 30s, [](const AppWindow& w) { return w.height == 240; }))
            << way << ": no recording controls\n"
            << seen();
        driver_.screenshot(way + "-recording");
        ASSERT_TRUE(driver_.waitFor([&] { return secondsBetween(live, SteadyClock::now()) >= 4; }, 10s));
        const auto stopClicked = SteadyClock::now();
        ASSERT_TRUE(driver_.clickIn("Widget", RecordingWidgetViews::kStopButtonCentre.x(),
                                    RecordingWidgetViews::kStopButtonCentre.y()));
        ASSERT_TRUE(driver_.waitFor([&] { return said(kStopRequested) > stops; }, 10s)) << way << "\n"
                                                                                        << seen();
        const auto stopped = SteadyClock::now();

        ++completed_;
        ASSERT_TRUE(driver_.waitForCompletedRecordings(completed_, 120s)) << way << "\n" << seen();
        const CompletedRecording recording = driver_.completedRecordings().at(completed_ - 1);
        const RecordingCheck check = driver_.checkRecording(
            recording, secondsBetween(live, stopClicked) - 0.5, secondsBetween(live, stopped) + 1.0);
        EXPECT_TRUE(check.passed) << way << ":\n" << check.report;
        for (const char* track : {"screen:", "camera:", "audio:", "system:"}) {
            EXPECT_NE(check.report.find(track), std::string::npos) << way << ": no " << track << " track\n"
                                                                   << check.report;
        }
        // The widget window goes after every take.
        ASSERT_TRUE(driver_.waitUntilWindowGone("Widget")) << way << "\n" << seen();
    }

    /// The widget's record button, then the display picker's click on the screen.
    void recordFromTheWidget() {
        ASSERT_TRUE(driver_.pickDisplay(
            {RecordingWidgetViews::kRecordButtonCentre.x(), RecordingWidgetViews::kRecordButtonCentre.y()},
            {960, 540}))
            << seen();
    }

    AppDriver driver_;
    std::size_t completed_ = 0;
};

TEST_F(WidgetDevicesComeBack, EveryTakeAfterTheWidgetComesBackRecordsTheCameraAndTheMicrophone) {
    prepareSettings();
    driver_.launch();
    ASSERT_TRUE(driver_.signIn(
        {AuthenticationView::kSignInButtonCentre.x(), AuthenticationView::kSignInButtonCentre.y()}))
        << driver_.browserLog() << seen();
    ASSERT_TRUE(idleWidget()) << seen();
    ASSERT_TRUE(driver_.waitForAppOutput("[CameraController] Camera isRunning true", 30s)) << seen();
    ASSERT_TRUE(driver_.waitForAppOutput("[AudioController] Microphone isRunning true", 30s)) << seen();
    driver_.screenshot("first-widget");
    takeAndCheck("first", [&] { recordFromTheWidget(); });
    ASSERT_FALSE(HasFatalFailure());

    // A second launch from the desktop brings the widget back; the take starts from its record button.
    ASSERT_TRUE(driver_.reopen());
    ASSERT_TRUE(idleWidget()) << "the widget did not come back after a reopen\n" << seen();
    driver_.screenshot("reopened");
    takeAndCheck("reopened", [&] { recordFromTheWidget(); });
    ASSERT_FALSE(HasFatalFailure());

    // A link of the program's scheme brings it back.
    ASSERT_TRUE(driver_.openLink("quorviadev://open"));
    ASSERT_TRUE(idleWidget()) << "the widget did not come back for a link\n" << seen();
    driver_.screenshot("linked");
    takeAndCheck("link", [&] { recordFromTheWidget(); });
    ASSERT_FALSE(HasFatalFailure());

    // The quick-take shortcut brings it back and starts the take at once.
    takeAndCheck("shortcut", [&] { driver_.pressKeys("ctrl+alt+q"); });
}

} // namespace
} // namespace qv::test
