// The canvas in a real overlay panel: strokes drawn with the mouse land in the shared model at the panel's
// own coordinates and show in the rendered panel until they fade on the manual clock; a click leaves nothing
// but still notifies; Escape ends the drawing; the pen cursor follows the pen size; a panel closes once,
// also when only dropped.

#include "platform/async/ManualExecutor.h"
#include "support/ui/QtTestApp.h"
#include "support/ui/ReferenceImage.h"
#include "widget/annotation/AnnotationCanvas.h"
#include "widget/annotation/AnnotationOverlayWindows.h"
#include "widget/annotation/AnnotationState.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// The expected colour is packed as red, green, blue, alpha from the high byte down, and its alpha
// byte is not read. The margins allow for smoothing and rounding: an expected 255 accepts 232 and
// up, and the pixel itself must be nearly opaque.
bool isColor(QRgb pixel, std::uint32_t rgba) {
    const int r = (rgba >> 24) & 0xff, g = (rgba >> 16) & 0xff, b = (rgba >> 8) & 0xff;
    return qAlpha(pixel) > 230 && std::abs(qRed(pixel) - r) < 24 && std::abs(qGreen(pixel) - g) < 24 &&
           std::abs(qBlue(pixel) - b) < 24;
}

// The members build on one another in this order: the model and the factory take the executor, the
// clock and the center, and the overlay takes both. Destruction runs backwards, so the observer
// tokens and the overlay go before what they refer to.
class AnnotationCanvasTest : public ::testing::Test {
protected:
    ManualExecutor main;
    ManualClock clock;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    NotificationCenter center;
    AnnotationState model{main, clock, *defaults, center};
    ScreenDescription screen{1, Rect{{0, 0}, {400, 300}}, 1, "Screen"};
    AnnotationOverlayWindows factory{[this] { return std::vector<ScreenDescription>{screen}; }, main, clock,
                                     center};
    std::shared_ptr<AnnotationOverlay> overlay = factory.makeOverlay(model, screen);
    // A borrowed pointer, valid while the panel lives; SetUp checks that it was found.
    AnnotationCanvas* canvas = overlay->window()->findChild<AnnotationCanvas*>();
    int strokesChanged = 0;
    int deactivations = 0;
    ObserverToken changedToken = center.addObserver(AnnotationState::kStrokesChanged,
                                                    [this](const Notification&) { ++strokesChanged; });
    ObserverToken deactivateToken =
        center.addObserver(AnnotationCanvas::kDeactivate, [this](const Notification&) { ++deactivations; });

    void SetUp() override {
        ASSERT_NE(canvas, nullptr);
        // Points in the tests are canvas coordinates, so the canvas must have its full size before
        // any event is sent.
        ASSERT_TRUE(runUntil([&] { return canvas->size() == QSize(400, 300); }));
    }

    // `button` is the one that caused the event and `held` those down after it: a drag's move has
    // no cause but the left button held, and the release has nothing held. sendEvent returns once
    // the canvas has handled the event.
    void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held) {
        QMouseEvent event(type, at, canvas->mapToGlobal(at), button, held, Qt::NoModifier);
        QApplication::sendEvent(canvas, &event);
    }

    /// A press at the first point, a drag through the others and a release at the last.
    void drag(const std::vector<QPointF>& points) {
        mouse(QEvent::MouseButtonPress, points.front(), Qt::LeftButton, Qt::LeftButton);
        // With a single point this loop does nothing, which leaves a press and a release at one
        // spot: a click.
        for (std::size_t i = 1; i < points.size(); ++i) {
            mouse(QEvent::MouseMove, points[i], Qt::NoButton, Qt::LeftButton);
        }
        mouse(QEvent::MouseButtonRelease, points.back(), Qt::LeftButton, Qt::NoButton);
    }

    void key(Qt::Key k) {
        QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
        QApplication::sendEvent(canvas, &press);
    }

    // Grabs the whole panel, not just the canvas, after pending repaints have run, so alpha 0 in
    // the image means the panel lets the screen show through.
    QImage rendered() {
        settleEvents();
        return overlay->window()->grab().toImage();
    }
};

TEST_F(AnnotationCanvasTest, ADraggedStrokeShowsInThePanelUntilItFades) {
    drag({{100, 100}, {150, 125}, {200, 150}});
    ASSERT_EQ(model.strokes().size(), 1u);
    const auto stroke = model.strokes()[0];
    EXPECT_EQ(stroke.points.front(), (Point{100, 100})) << "the panel's own top-left coordinates";
    EXPECT_EQ(stroke.points.back(), (Point{200, 150}));
    EXPECT_EQ(strokesChanged, 1) << "the mouse-up tells the listeners";

    EXPECT_TRUE(isColor(rendered().pixel(150, 125), AnnotationColor::red));
    // The stroke passes x 150 at y 125, so this pixel lies 75 below it.
    EXPECT_EQ(qAlpha(rendered().pixel(150, 200)), 0) << "transparent off the stroke";

    // 2900 ms and then 100 ms make exactly the 3 s default delay. The pixel is half-way along the
    // second segment, from (150, 125) to (200, 150).
    clock.advance(2900ms, main);
    EXPECT_TRUE(isColor(rendered().pixel(175, 137), AnnotationColor::red)) << "not faded before 3 s";
    clock.advance(100ms, main);
    EXPECT_TRUE(model.strokes().empty());
    const QImage after = rendered();
    EXPECT_EQ(qAlpha(after.pixel(150, 125)), 0) << "the faded stroke is gone from the screen unprompted";
    EXPECT_EQ(qAlpha(after.pixel(175, 137)), 0);
}

TEST_F(AnnotationCanvasTest, TheStrokeBeingDrawnIsOnTopAndAClickLeavesNothing) {
    model.selectedColor().set(AnnotationColor::blue);
    drag({{50, 200}, {350, 200}});
    model.selectedColor().set(AnnotationColor::green);
    mouse(QEvent::MouseButtonPress, {200, 150}, Qt::LeftButton, Qt::LeftButton);
    // The green stroke crosses the blue one at (200, 200) and is not released yet, so the check
    // there sees the open stroke over a finished one.
    mouse(QEvent::MouseMove, {200, 250}, Qt::NoButton, Qt::LeftButton);
    EXPECT_TRUE(isColor(rendered().pixel(200, 200), AnnotationColor::green))
        << "the open stroke crosses over";
    EXPECT_TRUE(isColor(rendered().pixel(100, 200), AnnotationColor::blue));
    mouse(QEvent::MouseButtonRelease, {200, 250}, Qt::LeftButton, Qt::NoButton);

    model.clear();
    // The releases above have already posted, so the count restarts for the click alone.
    strokesChanged = 0;
    drag({{300, 50}});
    EXPECT_TRUE(model.strokes().empty());
    EXPECT_FALSE(model.currentStroke());
    EXPECT_EQ(strokesChanged, 1) << "posted for a click too";
    const QImage image = rendered();
    // Covers 10 pixels either side of the click, so a dot left there by round line ends would
    // show.
    for (int x = 290; x <= 310; ++x) {
        EXPECT_EQ(qAlpha(image.pixel(x, 50)), 0) << "at x " << x;
    }
}

TEST_F(AnnotationCanvasTest, ADragRepaintsTheSegmentPaddedByThePen) {
    // The padding fits pen size plus 4: with pen 4 it is 8 a side, so x runs from 92 to 118 and y
    // from 92 to 113, giving 26 by 21.
    EXPECT_EQ(AnnotationCanvas::damagedRect({100, 100}, {110, 105}, 4), QRectF(92, 92, 26, 21));
    // The same segment drawn backwards must give the same rectangle, not one of negative size.
    EXPECT_EQ(AnnotationCanvas::damagedRect({110, 105}, {100, 100}, 4), QRectF(92, 92, 26, 21));
    // Even a segment of no length needs a rectangle to repaint: pen 1 pads by 5, giving 10 by 10.
    EXPECT_EQ(AnnotationCanvas::damagedRect({0, 0}, {0, 0}, 1), QRectF(-5, -5, 10, 10));
}

TEST_F(AnnotationCanvasTest, EscapeEndsTheDrawingOnceAndOtherKeysPassOn) {
    key(Qt::Key_A);
    EXPECT_EQ(deactivations, 0);
    key(Qt::Key_Escape);
    EXPECT_EQ(deactivations, 1);
}

TEST_F(AnnotationCanvasTest, ThePenCursorIsAtLeastSixPointsInAFourPointLargerImage) {
    struct Case {
        double pen;
        int image;
        int hotSpot;
    };
    // The image side is the larger of the pen and 6, plus 4, and the hot spot is its middle: pen 2
    // gives 6 + 4 = 10 and 5, pen 20 gives 24 and 12.
    for (const Case c : {Case{4, 10, 5}, Case{12, 16, 8}, Case{2, 10, 5}, Case{20, 24, 12}}) {
        SCOPED_TRACE(c.pen);
        model.penSize().set(c.pen);
        // A plain hover, with no button held, after which the cursor must already match the new
        // pen.
        mouse(QEvent::MouseMove, {10, 10}, Qt::NoButton, Qt::NoButton);
        const QCursor cursor = canvas->cursor();
        EXPECT_EQ(cursor.pixmap().size(), QSize(c.image, c.image));
        EXPECT_EQ(cursor.hotSpot(), QPoint(c.hotSpot, c.hotSpot));
        const QRgb centre = cursor.pixmap().toImage().pixel(c.image / 2, c.image / 2);
        EXPECT_TRUE(qRed(centre) > 150 && qGreen(centre) < 120 && qAlpha(centre) > 150)
            << "filled with the pen colour";
    }
}

TEST_F(AnnotationCanvasTest, APanelClosesOnceAndClosesWhenDropped) {
    // A QPointer turns null when its widget is destroyed, so this tells a deleted panel from a
    // hidden one. No events run in between, so the deletion must happen within close() itself.
    QPointer<QWidget> window = overlay->window();
    overlay->close();
    EXPECT_TRUE(window.isNull());
    overlay->close();
    EXPECT_EQ(overlay->window(), nullptr);

    auto other = factory.makeOverlay(model, screen);
    QPointer<QWidget> otherWindow = other->window();
    ASSERT_FALSE(otherWindow.isNull());
    other.reset();
    EXPECT_TRUE(otherWindow.isNull()) << "the last holder letting go closes the panel";
}

// The strokes differ in width and colour, the first keeping the default colour, so a stroke drawn
// with the current pen instead of its own would change the picture. The clock stands still, so
// none fades.
TEST_F(AnnotationCanvasTest, StrokesLookAsDrawn) {
    model.penSize().set(6);
    drag({{40, 60}, {120, 40}, {200, 90}, {260, 60}});
    model.selectedColor().set(AnnotationColor::yellow);
    model.penSize().set(12);
    drag({{60, 200}, {340, 220}});
    model.selectedColor().set(AnnotationColor::cyan);
    model.penSize().set(2);
    drag({{300, 40}, {360, 120}, {320, 160}});
    EXPECT_TRUE(matchesReference(rendered(), "widget/annotation", "annotation-canvas-strokes"));
}

} // namespace
} // namespace qv::test
