// The selection overlays' drawing, grabbed under Qt's offscreen platform (which composes translucent windows,
// as a desktop with a compositing manager does) and compared with reference images.

#include "widget/selection/SelectionOverlays.h"

#include <gtest/gtest.h>

#include "platform/async/ManualExecutor.h"
#include "support/LogCapture.h"
#include "support/ui/QtTestApp.h"
#include "support/ui/ReferenceImage.h"

namespace qv {
namespace {

class SelectionOverlaysTest : public ::testing::Test {
protected:
    // Fonts are fixed before a test builds its first panel, since the reference images contain
    // text.
    SelectionOverlaysTest() { pinFonts(); }
    // Shows the panel and lets pending events run before rendering it, so model changes made since
    // the last grab are in the picture. It can be called again on the same panel.
    QImage grab(QWidget& panel) {
        panel.show();
        settleEvents();
        return panel.grab().toImage();
    }
    NotificationCenter notifications_;
    ManualExecutor main_;
    std::shared_ptr<RecordingSelectViewModel> model_ =
        std::make_shared<RecordingSelectViewModel>(nullptr, notifications_, main_);
};

TEST_F(SelectionOverlaysTest, TheHintsOverlayShowsThisScreensTargetAndWarnings) {
    model_->selectionMode.set(CaptureKind::display);
    model_->displayId.set("7");
    model_->displayName.set("Built-in Display");
    model_->displaySize.set({1280, 800});
    model_->hasMicrophone.set(true);
    // The panel's screen id equals the model's displayId, which is what makes it draw the target;
    // the second panel below differs in the id alone.
    SelectOverlayPanel panel(model_, std::string("7"));
    panel.setGeometry(0, 0, 640, 400);
    EXPECT_EQ(panel.windowTitle(), "QuorviaSelectionOverlay");
    EXPECT_EQ(panel.objectName(), "selection-overlay");
    EXPECT_TRUE(matchesReference(grab(panel), "widget/selection", "hints-display-pick"));

    // Another screen of the same pick shows nothing: every pixel stays transparent.
    SelectOverlayPanel other(model_, std::string("8"));
    other.setGeometry(0, 0, 640, 400);
    const QImage empty = grab(other);
    // One point near the right edge and one in the centre, both inside the 640 x 400 panel.
    EXPECT_EQ(empty.pixelColor(600, 80).alpha(), 0);
    EXPECT_EQ(empty.pixelColor(320, 200).alpha(), 0);
}

TEST_F(SelectionOverlaysTest, TheSelectViewShowsTheBadgeThenTheCountIn) {
    model_->selectionMode.set(CaptureKind::display);
    model_->displayName.set("HDMI-1");
    model_->displaySize.set({640, 400});
    // This panel is given a capture kind and no screen id, so the test leaves displayId unset.
    SelectViewPanel panel(model_, CaptureKind::display);
    panel.setGeometry(0, 0, 640, 400);
    EXPECT_EQ(panel.windowTitle(), "QuorviaSelectionView");
    EXPECT_TRUE(matchesReference(grab(panel), "widget/selection", "select-view-badge"));
    // The number is in place before the count-in starts, so the next grab shows 3.
    model_->timeRemaining.set(3);
    model_->countingIn.set(true);
    EXPECT_TRUE(matchesReference(grab(panel), "widget/selection", "select-view-count-in"));
}

TEST_F(SelectionOverlaysTest, TheAreaDrawingTintsAroundTheAreaAndOffersTheStoredOne) {
    model_->selectionMode.set(CaptureKind::region);
    SelectViewPanel panel(model_, CaptureKind::region);
    panel.setGeometry(0, 0, 640, 400);
    // A stored area with no drawn one is the state in which the offer appears.
    model_->previousArea.set(Rect(40, 40, 200, 150));
    const QImage offered = grab(panel);
    EXPECT_TRUE(matchesReference(offered, "widget/selection", "area-drawing-offer"));
    // The offer answers a click; the hint above it does not.
    bool found = false;
    // Walks down the middle column from the panel's centre until a point answers with the action,
    // so the test doesn't depend on the exact row the text layout gives the offer.
    for (int y = 200; y < 320 && !found; ++y) {
        found = panel.actionAt(panel.mapToGlobal(QPoint(320, y))) ==
                std::optional<std::string>("usePreviousArea");
    }
    EXPECT_TRUE(found);
    // The hint is probed 40 pixels above the centre, at y = 160.
    EXPECT_FALSE(panel.actionAt(panel.mapToGlobal(QPoint(320, 200 - 40))));
    model_->previousArea.set(std::nullopt);
    // Steps of 5 pixels cover the column's whole height. ASSERT stops at the first hit instead of
    // reporting every row of a leftover offer.
    for (int y = 0; y < 400; y += 5) {
        ASSERT_FALSE(panel.actionAt(panel.mapToGlobal(QPoint(320, y)))) << "no offer without a stored area";
    }

    model_->customArea.set(Rect(100, 80, 300, 200));
    const QImage drawn = grab(panel);
    EXPECT_TRUE(matchesReference(drawn, "widget/selection", "area-drawing-area"));
    // Outside tinted, inside clear.
    EXPECT_GT(drawn.pixelColor(20, 20).alpha(), 0);
    // The area spans x 100 to 400 and y 80 to 280. This point lies inside it but well away from
    // its centre at (250, 180), where the record button is drawn.
    EXPECT_EQ(drawn.pixelColor(130, 230).alpha(), 0);
}

// The area drawing's panel says in the system log that it was made; the other picks' views say nothing of it.
TEST_F(SelectionOverlaysTest, OnlyTheAreaDrawingsPanelLogsItsCreation) {
    const auto views = makeSelectionOverlays();
    LogCapture logs;
    for (const CaptureKind kind : {CaptureKind::display, CaptureKind::window}) {
        // Closing at once is enough, as the message is expected at creation; the panel need not be
        // shown.
        views->makeHighlight(kind, model_)->close();
    }
    // Checked before the region view is made, so the count of one below can come from that view
    // alone.
    EXPECT_EQ(logs.count("[DrawingSelectView] Window created"), 0u);
    views->makeHighlight(CaptureKind::region, model_)->close();
    ASSERT_EQ(logs.count("[DrawingSelectView] Window created"), 1u);
    EXPECT_TRUE(logs.contains(LogLevel::notice, "default", "[DrawingSelectView] Window created"));
}

// Finds the button by its colour in the rendered panel. Each failing case has one side of 149 and
// the other at 400, so a check of the area's total size or of one side would be caught.
TEST_F(SelectionOverlaysTest, AnAreaCarriesItsRecordButtonOnlyWhenBothSidesReachTheMinimum) {
    model_->selectionMode.set(CaptureKind::region);
    SelectViewPanel panel(model_, CaptureKind::region);
    panel.setGeometry(0, 0, 800, 600);
    struct Case {
        Rect area;
        bool offered;
    };
    for (const Case& c : {Case{Rect(100, 100, 150, 150), true}, Case{Rect(100, 100, 149, 400), false},
                          Case{Rect(100, 100, 400, 149), false}}) {
        SCOPED_TRACE(std::to_string(c.area.size.width) + " x " + std::to_string(c.area.size.height));
        model_->customArea.set(c.area);
        const QImage drawn = grab(panel);
        // Inside its border the area is clear but for the button's red plate.
        bool red = false;
        // Ten pixels are taken off every side to keep the area's border out of the search. The 150
        // x 150 area at (100, 100) is searched from 110 to 239 both ways.
        const QRect inside = QRect(static_cast<int>(c.area.origin.x), static_cast<int>(c.area.origin.y),
                                   static_cast<int>(c.area.size.width), static_cast<int>(c.area.size.height))
                                 .adjusted(10, 10, -10, -10);
        for (int y = inside.top(); y <= inside.bottom() && !red; ++y) {
            for (int x = inside.left(); x <= inside.right() && !red; ++x) {
                const QColor pixel = drawn.pixelColor(x, y);
                // Nearly opaque and clearly red; the thresholds leave room for smoothed edges, and
                // one such pixel ends both loops.
                red = pixel.alpha() > 200 && pixel.red() > 180 && pixel.green() < 100 && pixel.blue() < 100;
            }
        }
        EXPECT_EQ(red, c.offered);
    }
}

} // namespace
} // namespace qv
