// The drawing strip: the palette selects the pen colour and marks it, the glyphs' weight follows the pen
// size, undo and clear act only on finished strokes and tell the listeners, and the window around the strip
// is not draggable while the pointer is over it.

#include "platform/async/ManualExecutor.h"
#include "platform/ui/WindowLayer.h"
#include "support/ui/QtTestApp.h"
#include "support/ui/ReferenceImage.h"
#include "widget/annotation/AnnotationState.h"
#include "widget/annotation/AnnotationToolbar.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Sends a press and a release to the widget itself, at its centre. Both are handled before this
// returns, so callers check the result without waiting. The release reports no button held, as a
// real one would.
void click(QWidget* widget) {
    const QPointF centre = QRectF(widget->rect()).center();
    const QPointF global = widget->mapToGlobal(centre);
    QMouseEvent press(QEvent::MouseButtonPress, centre, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

// `window` is declared after the model and the center and so is destroyed before them, taking
// along the strip, which refers to both. `toolbar` is only borrowed from it.
class AnnotationToolbarTest : public ::testing::Test {
protected:
    ManualExecutor main;
    ManualClock clock;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    NotificationCenter center;
    AnnotationState model{main, clock, *defaults, center};
    /// The strip under the widget: on black at 10 % over the widget's dark panel.
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    AnnotationToolbar* toolbar = nullptr;
    int strokesChanged = 0;
    ObserverToken changedToken = center.addObserver(AnnotationState::kStrokesChanged,
                                                    [this](const Notification&) { ++strokesChanged; });

    void SetUp() override {
        pinFonts();
        QPalette palette = window->palette();
        palette.setColor(QPalette::Window, QColor(28, 28, 30));
        window->setPalette(palette);
        // Without this a plain child widget would not paint its palette colour, and the backdrop
        // in the reference image would be lost.
        window->setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* frame = new QWidget(window.get());
        QPalette framePalette = frame->palette();
        // An alpha of 26 out of 255 is the 10 % of black.
        framePalette.setColor(QPalette::Window, QColor(0, 0, 0, 26));
        frame->setPalette(framePalette);
        frame->setAutoFillBackground(true);
        auto* frameLayout = new QVBoxLayout(frame);
        frameLayout->setContentsMargins(0, 0, 0, 0);
        toolbar = new AnnotationToolbar(model, center, frame);
        frameLayout->addWidget(toolbar);
        layout->addWidget(frame);
        window->show();
        // The swatch positions tested below are worked out from a width of 240, so the layout must
        // have settled first.
        ASSERT_TRUE(runUntil([&] { return toolbar->isVisible() && toolbar->width() == 240; }));
    }

    // Two points are the fewest that leave a finished stroke, and so something to undo.
    void draw(double x) {
        model.beginStroke({x, x});
        model.extendStroke({x + 10, x + 5});
        model.endStroke();
    }
};

TEST_F(AnnotationToolbarTest, ASwatchTapSelectsItsColourAndMovesTheDot) {
    EXPECT_TRUE(toolbar->isSwatchSelected(0)) << "red first";
    for (std::size_t i = 0; i < AnnotationState::kColorOptions.size(); ++i) {
        SCOPED_TRACE(i);
        click(toolbar->swatch(i));
        EXPECT_EQ(model.selectedColor().get(), AnnotationState::kColorOptions[i]);
        // Checks every dot after every tap, so a previous dot that stays on fails as surely as a
        // new one that is missing.
        for (std::size_t j = 0; j < AnnotationState::kColorOptions.size(); ++j) {
            EXPECT_EQ(toolbar->isSwatchSelected(j), i == j) << "dot under " << j;
        }
    }
    // Spread over the strip: the first at the leading padding, the last at the trailing one.
    EXPECT_EQ(toolbar->swatch(0)->geometry().left(), 16);
    // QRect::right() is the last pixel inside, one less than left plus width: with 16 of padding
    // in 240 that is 223.
    EXPECT_EQ(toolbar->swatch(6)->geometry().right(), 240 - 16 - 1);
}

TEST_F(AnnotationToolbarTest, TheDotMovesWithAnEaseOutOfPointTwelveSecondsAndTurnsBackSmoothly) {
    // 0.8 x the ease-out curve (0, 0, 0.58, 1) half-way through.
    const double mid = 0.8 * 0.68464;
    struct Step {
        const char* name;
        int tap; // the swatch tapped first, or -1
        std::chrono::milliseconds wait;
        double red;
        double yellow;
    };
    // The steps run on one strip, each starting where the last ended. A tap in mid-move starts
    // from the opacities of that moment with a full 120 ms ahead: red at 0.548 drops to 0.548 x
    // 0.315, about 0.173, after 60 ms, while yellow climbs to about 0.627.
    for (const Step s :
         {Step{"start", 1, 0ms, 0.8, 0}, Step{"middle", -1, 60ms, 0.8 - mid, mid},
          Step{"end", -1, 60ms, 0, 0.8}, Step{"back to red, half-way", 0, 60ms, mid, 0.8 - mid},
          Step{"reversed midway: no jump", 1, 0ms, mid, 0.8 - mid},
          Step{"reversed, half-way", -1, 60ms, mid * (1 - 0.68464), 0.8 - mid * (1 - 0.68464)},
          Step{"reversed, end", -1, 60ms, 0, 0.8}, Step{"still", -1, 500ms, 0, 0.8}}) {
        SCOPED_TRACE(s.name);
        if (s.tap >= 0) {
            click(toolbar->swatch(static_cast<std::size_t>(s.tap)));
        }
        // A wait of 0 checks the state right after the tap, where any jump would show.
        clock.advance(s.wait, main);
        EXPECT_NEAR(toolbar->dotOpacity(0), s.red, 1e-3);
        EXPECT_NEAR(toolbar->dotOpacity(1), s.yellow, 1e-3);
        EXPECT_EQ(toolbar->dotOpacity(2), 0.0);
    }
}

TEST_F(AnnotationToolbarTest, TheGlyphWeightFollowsThePenSize) {
    struct Case {
        double pen;
        PenWeight weight;
    };
    // The pairs pin where the weight steps up: 4 is still light, 4.9 already regular, and black is
    // reached before the maximum, at 18.2.
    for (const Case c :
         {Case{1, PenWeight::light}, Case{4, PenWeight::light}, Case{4.9, PenWeight::regular},
          Case{8.7, PenWeight::medium}, Case{12.5, PenWeight::semibold}, Case{16.3, PenWeight::bold},
          Case{18.2, PenWeight::black}, Case{20, PenWeight::black}}) {
        SCOPED_TRACE(c.pen);
        EXPECT_EQ(penWeight(c.pen), c.weight);
    }
    // The slider's ends stand for pens of 20 and 1. It counts in hundredths, so 7.5 in the model
    // reads 750.
    toolbar->penSlider()->setValue(toolbar->penSlider()->maximum());
    EXPECT_DOUBLE_EQ(model.penSize().get(), 20);
    for (std::size_t i = 0; i < AnnotationState::kColorOptions.size(); ++i) {
        EXPECT_EQ(toolbar->glyphWeight(i), PenWeight::black) << "every glyph changes together";
    }
    toolbar->penSlider()->setValue(toolbar->penSlider()->minimum());
    EXPECT_DOUBLE_EQ(model.penSize().get(), 1);
    EXPECT_EQ(toolbar->glyphWeight(3), PenWeight::light);
    // The other direction: a size set in the model moves the slider.
    model.penSize().set(7.5);
    EXPECT_EQ(toolbar->penSlider()->value(), 750) << "the slider follows the model";
}

TEST_F(AnnotationToolbarTest, UndoAndClearActOnFinishedStrokesOnlyAndTellTheListeners) {
    EXPECT_FALSE(toolbar->undoButton()->isEnabled());
    EXPECT_FALSE(toolbar->clearButton()->isEnabled());
    model.beginStroke({1, 1});
    model.extendStroke({5, 5});
    EXPECT_FALSE(toolbar->undoButton()->isEnabled()) << "the first stroke is still being drawn";
    model.endStroke();
    EXPECT_TRUE(toolbar->undoButton()->isEnabled());
    EXPECT_TRUE(toolbar->clearButton()->isEnabled());
    // The default delay passes and the only stroke fades, so the buttons must follow the model and
    // not just clicks on the strip.
    clock.advance(3s, main);
    EXPECT_FALSE(toolbar->undoButton()->isEnabled()) << "the last stroke faded";
    EXPECT_FALSE(toolbar->clearButton()->isEnabled());

    draw(10);
    draw(20);
    draw(30);
    // A copy, so the ids can still be compared after undo has changed the list.
    const auto before = model.strokes();
    // The fade above has already posted, so the count restarts before the clicks.
    strokesChanged = 0;
    click(toolbar->undoButton());
    ASSERT_EQ(model.strokes().size(), 2u);
    EXPECT_EQ(model.strokes()[1].id, before[1].id) << "only the newest goes";
    // The model's own undo and clear post nothing, so the one notice per click comes from the
    // strip.
    EXPECT_EQ(strokesChanged, 1);
    click(toolbar->clearButton());
    EXPECT_TRUE(model.strokes().empty());
    EXPECT_EQ(strokesChanged, 2);
    EXPECT_FALSE(toolbar->undoButton()->isEnabled());
}

TEST_F(AnnotationToolbarTest, TheWindowIsNotDraggableWhileThePointerIsOverTheStrip) {
    setMovableByBackground(window.get(), true);
    // The pointer's arrival is sent by hand, so the result does not depend on where the real
    // pointer is.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), toolbar->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(toolbar, &enter);
    EXPECT_FALSE(isMovableByBackground(window.get()));
    // Leaving must give back the dragging that was allowed before, or the window would stay fixed
    // after one visit to the strip.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(toolbar, &leave);
    EXPECT_TRUE(isMovableByBackground(window.get()));
}

TEST_F(AnnotationToolbarTest, TheStripLooksAsDrawn) {
    // A finished stroke enables undo and clear, so the picture shows them active.
    draw(10);
    click(toolbar->swatch(6));
    model.penSize().set(10);
    // Runs the dot's move to its end, so the picture does not catch it half-way. This is far
    // shorter than the 3 s fade, so the stroke is still there and the buttons stay enabled.
    clock.advance(AnnotationToolbar::kSelectionDuration, main);
    settleEvents();
    EXPECT_TRUE(matchesReference(window->grab().toImage(), "widget/annotation", "annotation-toolbar"));
}

} // namespace
} // namespace qv::test
