// Drawing on the screen as a person does it: XTest drags on an overlay panel that takes the mouse leave
// strokes in the model and on the screen itself, a panel that lets the mouse through leaves none, and the
// drawing strip answers XTest clicks.

#include "platform/async/MainExecutor.h"
#include "platform/ui/WindowLayer.h"
#include "support/ui/QtTestApp.h"
#include "support/ui/ReferenceImage.h"
#include "widget/annotation/AnnotationCanvas.h"
#include "widget/annotation/AnnotationOverlayWindows.h"
#include "widget/annotation/AnnotationState.h"
#include "widget/annotation/AnnotationToolbar.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QToolButton>
#include <QWindow>

namespace qv::test {
namespace {

// Sends real pointer and key events to a private X server through xdotool and checks what they do
// to the annotation model, the overlay panel, the toolbar and the screen's pixels. The model and
// the widgets share one notification center, while the model's clock moves only when a test
// advances it, so waiting for events never ages a stroke. Input and repaints arrive
// asynchronously: a test first waits for its window to be exposed, then sends input, and then
// pumps events with runUntil or settleEvents before it checks anything.
class AnnotationOnXTest : public ::testing::Test {
protected:
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    NotificationCenter center;
    /// The fades run on this clock; their removals land on the program's main executor.
    ManualClock clock;
    // Built from the clock, defaults and center above, so it has to stay declared after them:
    // members are initialised in order of declaration.
    AnnotationState model{MainExecutor::get(), clock, *defaults, center};
    // The origin is (0, 0), so global positions given to xdotool are also positions on the panel,
    // and a drag from (300, 300) is expected in the model as exactly that point.
    ScreenDescription screen{1, Rect{{0, 0}, {1280, 800}}, 1, "Screen"};
    AnnotationOverlayWindows factory{[this] { return std::vector<ScreenDescription>{screen}; },
                                     MainExecutor::get(), Clock::current(), center};

    void xdotool(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "xdotool");
        // A failed ASSERT leaves only this helper; the calling test carries on and fails at its
        // own next check.
        ASSERT_EQ(privateX().run(arguments), 0);
    }

    /// A left-button drag through `points` (global), as a hand would make it.
    void dragThrough(const std::vector<QPoint>& points) {
        // Needs at least one point. Events are settled between the steps so that the panel handles
        // each move before the next is sent; moves sent in a burst could be merged. The release is
        // not waited for, which is left to the caller.
        xdotool({"mousemove", std::to_string(points[0].x()), std::to_string(points[0].y())});
        settleEvents();
        xdotool({"mousedown", "1"});
        for (std::size_t i = 1; i < points.size(); ++i) {
            settleEvents();
            xdotool({"mousemove", std::to_string(points[i].x()), std::to_string(points[i].y())});
        }
        settleEvents();
        xdotool({"mouseup", "1"});
    }

    std::shared_ptr<AnnotationOverlay> shownOverlay(bool drawing) {
        auto overlay = factory.makeOverlay(model, screen);
        QWidget* panel = overlay->window();
        // EXPECT is used because ASSERT cannot return from a function with a result. The window
        // handle can be null until the native window exists, so it is tested first.
        EXPECT_TRUE(runUntil([&] { return panel->windowHandle() && panel->windowHandle()->isExposed(); }));
        overlay->setIgnoresMouseEvents(!drawing);
        if (drawing) {
            overlay->makeKeyAndOrderFront();
        }
        settleEvents();
        return overlay;
    }
};

TEST_F(AnnotationOnXTest, ADragOnAPanelThatTakesTheMouseDrawsOnTheScreen) {
    auto overlay = shownOverlay(true);
    dragThrough({{300, 300}, {400, 350}, {500, 400}, {600, 450}});
    ASSERT_TRUE(runUntil([&] { return model.strokes().size() == 1; }));
    const auto stroke = model.strokes()[0];
    EXPECT_EQ(stroke.points.front(), (Point{300, 300}));
    EXPECT_EQ(stroke.points.back(), (Point{600, 450}));

    // On the screen itself: what any capture of the display sees.
    const auto redOnScreen = [] {
        // (450, 375) is half-way between the dragged points (400, 350) and (500, 400), and all
        // four points lie on one line, so the stroke passes here. The loose limits accept any
        // clearly red shade.
        const QRgb at = QGuiApplication::primaryScreen()->grabWindow(0).toImage().pixel(450, 375);
        return qRed(at) > 200 && qGreen(at) < 100 && qBlue(at) < 100;
    };
    ASSERT_TRUE(runUntil(redOnScreen)) << "the stroke's red at its place on the screen";

    // The fade repaints the panel by itself: no mouse event follows.
    clock.advance(std::chrono::milliseconds(2900));
    settleEvents();
    EXPECT_EQ(model.strokes().size(), 1u);
    EXPECT_TRUE(redOnScreen()) << "not faded before 3 s";
    // 2900 + 100 reaches exactly 3000 ms on the manual clock, the moment the stroke is due to go.
    clock.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(runUntil([&] { return model.strokes().empty(); }));
    EXPECT_TRUE(runUntil([&] { return !redOnScreen(); })) << "the faded stroke leaves the screen";
}

TEST_F(AnnotationOnXTest, APanelThatLetsTheMouseThroughTakesNoStrokeAndEscapeEndsDrawing) {
    auto overlay = shownOverlay(false);
    dragThrough({{200, 200}, {300, 260}});
    // There is no event to wait for when nothing should happen, so pending events are drained
    // before the model is checked, both for finished strokes and for one left half drawn.
    settleEvents();
    EXPECT_TRUE(model.strokes().empty());
    EXPECT_FALSE(model.currentStroke());

    overlay->setIgnoresMouseEvents(false);
    overlay->makeKeyAndOrderFront();
    int deactivations = 0;
    auto token =
        center.addObserver(AnnotationCanvas::kDeactivate, [&](const Notification&) { ++deactivations; });
    // Keys go to the focused window, so Escape sent before the panel has the focus would be lost.
    ASSERT_TRUE(runUntil([&] { return QGuiApplication::focusWindow() == overlay->window()->windowHandle(); }))
        << "the panel takes the keys when drawing starts";
    xdotool({"key", "Escape"});
    ASSERT_TRUE(runUntil([&] { return deactivations > 0; }));
    // Draining once more after the first notification lets a duplicate arrive and break the count
    // of exactly one.
    settleEvents();
    EXPECT_EQ(deactivations, 1);
}

TEST_F(AnnotationOnXTest, TheStripAnswersClicks) {
    QWidget window;
    window.setWindowTitle("main-window");
    auto* toolbar = new AnnotationToolbar(model, center, &window);
    window.resize(toolbar->sizeHint().expandedTo(QSize(240, 60)));
    window.move(100, 100);
    window.show();
    ASSERT_TRUE(runUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
    settleEvents();

    ASSERT_TRUE(clickOnPrivateX(*toolbar->swatch(6), toolbar->swatch(6)->rect().center()));
    ASSERT_TRUE(runUntil([&] { return model.selectedColor().get() == AnnotationColor::black; }));
    EXPECT_TRUE(toolbar->isSwatchSelected(6));
    // Half-way through the dot's move: both dots show, the new one the brighter.
    for (int i = 0; i < 6; ++i) {
        clock.advance(std::chrono::milliseconds(10));
        settleEvents();
    }
    EXPECT_GT(toolbar->dotOpacity(6), toolbar->dotOpacity(0));
    EXPECT_GT(toolbar->dotOpacity(0), 0.0);
    EXPECT_TRUE(
        matchesReference(window.grab().toImage(), "widget/annotation", "annotation-toolbar-dot-moving"));

    // Two strokes are put straight into the model so that undo leaves one for the clear button to
    // remove. The clock is not advanced again, so it is the clicks and not the fade that remove
    // them.
    model.beginStroke({1, 1});
    model.extendStroke({9, 9});
    model.endStroke();
    model.beginStroke({20, 20});
    model.extendStroke({29, 29});
    model.endStroke();
    settleEvents();
    ASSERT_TRUE(clickOnPrivateX(*toolbar->undoButton(), toolbar->undoButton()->rect().center()));
    ASSERT_TRUE(runUntil([&] { return model.strokes().size() == 1; }));
    ASSERT_TRUE(clickOnPrivateX(*toolbar->clearButton(), toolbar->clearButton()->rect().center()));
    ASSERT_TRUE(runUntil([&] { return model.strokes().empty(); }));
    settleEvents();
    EXPECT_FALSE(toolbar->clearButton()->isEnabled());
}

} // namespace
} // namespace qv::test
