/*
 * Checks which hint rows the selection overlay lists for a screen, and when a finished area keeps
 * its tint. A test sets fields on a RecordingSelectViewModel and passes it with a screen id to
 * selectOverlayHints or finishedAreaTint, so no widget is built. Row titles are compared as an
 * ordered list, so a changed order fails just as a changed text does. Fields keep their values
 * within a test, so later expectations build on what was set earlier.
 */
#include "widget/selection/SelectOverlayHints.h"

#include <gtest/gtest.h>

#include "core/foundation/NetworkMonitor.h"
#include "platform/async/ManualExecutor.h"

namespace qv {
namespace {

// Drops icon, symbol, tint and size; a test that checks those reads the HintRow itself.
std::vector<std::string> titles(const std::vector<HintRow>& rows) {
    std::vector<std::string> result;
    for (const HintRow& row : rows) {
        result.push_back(row.title);
    }
    return result;
}

class SelectOverlayHintsTest : public ::testing::Test {
protected:
    // The default screen "7" is the id most tests store in displayId; any other id asks what a
    // different screen would show.
    std::vector<std::string> shown(const std::optional<std::string>& screen = std::string("7"),
                                   bool hasNetwork = true) {
        return titles(selectOverlayHints(model_, screen, hasNetwork));
    }
    NotificationCenter notifications_;
    ManualExecutor main_;
    // The null first argument is the network monitor. Without one no offline row appears, whatever
    // hasNetwork says.
    RecordingSelectViewModel model_{nullptr, notifications_, main_};
};

TEST_F(SelectOverlayHintsTest, AnAreaShowsItsSizeAndTheMinimumSizeWarning) {
    model_.selectionMode.set(CaptureKind::region);
    model_.displayId.set("7");
    // With microphone, sound levels and camera all on, no device warning mixes with the area's
    // rows.
    model_.hasMicrophone.set(true);
    model_.hasAudioLevels.set(true);
    model_.hasCamera.set(true);
    EXPECT_EQ(shown(), (std::vector<std::string>{"Esc to exit"})) << "before an area is drawn";
    struct Case {
        Rect area;
        bool retina;
        std::vector<std::string> rows;
    };
    // A side of 150 passes and 149 warns, even beside a height of 400. The empty Rect() brings the
    // warning but no size row, unlike an area not set at all. 640.7 x 360.2 reads 640 x 360:
    // fractions are cut, not rounded.
    const Case cases[] = {
        {Rect(0, 0, 150, 150), false, {"150 x 150", "Double tap a window to select", "Esc to exit"}},
        {Rect(0, 0, 149, 400),
         false,
         {"Minimum size 150 x 150", "149 x 400", "Double tap a window to select", "Esc to exit"}},
        {Rect(), false, {"Minimum size 150 x 150", "Double tap a window to select", "Esc to exit"}},
        {Rect(3, 4, 640.7, 360.2), false, {"640 x 360", "Double tap a window to select", "Esc to exit"}},
        {Rect(3, 4, 640.7, 360.2), true, {"640 x 360 @2x", "Double tap a window to select", "Esc to exit"}},
    };
    for (const Case& c : cases) {
        model_.customArea.set(c.area);
        model_.isRetina.set(c.retina);
        EXPECT_EQ(shown(), c.rows) << c.area.size.width;
        EXPECT_EQ(shown("8"), std::vector<std::string>()) << "another screen shows nothing";
    }
}

TEST_F(SelectOverlayHintsTest, AWindowPickGuidesEveryScreenUntilAWindowIsUnderThePointer) {
    model_.selectionMode.set(CaptureKind::window);
    model_.hasCamera.set(true);
    for (const std::optional<std::string>& screen :
         {std::optional<std::string>("7"), std::optional<std::string>()}) {
        EXPECT_EQ(shown(screen), (std::vector<std::string>{"Select a Window to record", "Esc to exit",
                                                           "Microphone is disabled"}));
    }
    const auto icon = std::make_shared<const QImage>(2, 2, QImage::Format_ARGB32);
    model_.hasSelectedApp.set(true);
    // From here the target lies on screen "8", so the guidance leaves screen "7", as the last
    // check shows.
    model_.displayId.set("8");
    model_.displayName.set("Editor");
    model_.displaySize.set({800, 600});
    model_.appIcon.set(icon);
    // The microphone is on but hasAudioLevels was not set, which turns "Microphone is disabled"
    // into "Check your Mic".
    model_.hasMicrophone.set(true);
    const auto rows = selectOverlayHints(model_, std::string("8"), true);
    EXPECT_EQ(titles(rows), (std::vector<std::string>{"Tap space to draw area", "Editor 800x600",
                                                      "Esc to exit", "Check your Mic"}));
    EXPECT_EQ(rows[1].appIcon, icon);
    EXPECT_TRUE(rows[3].warningTint);
    EXPECT_EQ(shown("7"), std::vector<std::string>());
}

TEST_F(SelectOverlayHintsTest, ADisplayPickNamesTheDisplayAndWarnsOfWhatIsOff) {
    model_.selectionMode.set(CaptureKind::display);
    model_.displayId.set("7");
    model_.displayName.set("Built-in Retina Display");
    model_.displaySize.set({2560, 1440});
    model_.isRetina.set(true);
    const auto rows = selectOverlayHints(model_, std::string("7"), false);
    EXPECT_EQ(titles(rows), (std::vector<std::string>{"Built-in Retina Display 2560x1440 @2x", "Esc to exit",
                                                      "Microphone is disabled", "Camera is disabled"}))
        << "no offline row without a network monitor";
    EXPECT_EQ(rows[0].symbol, "laptopcomputer");
    EXPECT_EQ(rows.back().size, 13);
    // The symbol follows the display's name: the built-in one gets a laptop, "HDMI-1" a plain
    // display.
    model_.displayName.set("HDMI-1");
    EXPECT_EQ(selectOverlayHints(model_, std::string("7"), true)[0].symbol, "display");

    RecordingSelectViewModel withMonitor(NetworkMonitor::create(), notifications_, main_);
    withMonitor.selectionMode.set(CaptureKind::display);
    withMonitor.displayId.set("7");
    withMonitor.hasCamera.set(true);
    withMonitor.hasMicrophone.set(true);
    withMonitor.hasAudioLevels.set(true);
    // Neither name nor size was set on this model, so the first title is an empty name, a space
    // and 0x0.
    EXPECT_EQ(titles(selectOverlayHints(withMonitor, std::string("7"), false)),
              (std::vector<std::string>{" 0x0", "Esc to exit", "You're currently offline"}));
}

TEST_F(SelectOverlayHintsTest, ARunOutCountInLeavesOnlyTheTintOverTheArea) {
    model_.selectionMode.set(CaptureKind::region);
    model_.displayId.set("7");
    model_.customArea.set(Rect(10, 20, 300, 200));
    model_.countingIn.set(true);
    // While seconds remain there is neither a hint nor a tint; the tint comes at zero, and just
    // for the area's own screen.
    model_.timeRemaining.set(2);
    EXPECT_EQ(shown(), std::vector<std::string>());
    EXPECT_FALSE(finishedAreaTint(model_, std::string("7")));
    model_.timeRemaining.set(0);
    EXPECT_EQ(finishedAreaTint(model_, std::string("7")), Rect(10, 20, 300, 200));
    EXPECT_FALSE(finishedAreaTint(model_, std::string("8")));
    // An empty area counts as no area, even with the count-in run out.
    model_.customArea.set(Rect());
    EXPECT_FALSE(finishedAreaTint(model_, std::string("7")));
}

} // namespace
} // namespace qv
