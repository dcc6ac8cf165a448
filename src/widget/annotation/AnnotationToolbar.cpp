/*
 * Ties the palette, the pen size slider and the undo and clear buttons to the shared drawing
 * model. Input only writes to the model; the controls are brought up to date by its observers, so
 * a change made elsewhere shows here in the same way. A tap on a swatch, for example, sets the
 * selected colour, whose observer calls refresh, which calls present on each swatch and starts the
 * dot fades. The controls must exist before refresh first runs, which is why the constructor calls
 * it last.
 */
#include "widget/annotation/AnnotationToolbar.h"

#include "platform/ui/IconProvider.h"
#include "platform/ui/WindowLayer.h"
#include "widget/annotation/AnnotationState.h"
#include "widget/annotation/ValueAnimation.h"

#include <cmath>

#include <QEnterEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

namespace qv {
namespace {

/// The slider works in hundredths of a point, so the pen size moves (nearly) continuously.
constexpr int kSliderScale = 100;

// Unlike the stroke colour, this keeps the low byte as alpha: 0x28c840ff gives (40, 200, 64) with
// alpha 255.
QColor colorOf(std::uint32_t rgba) {
    return QColor((rgba >> 24) & 0xff, (rgba >> 16) & 0xff, (rgba >> 8) & 0xff, rgba & 0xff);
}

/// A tinted symbol; heavier weights are drawn thicker by overdrawing the glyph around its place.
QPixmap glyph(const char* symbol, int size, const QColor& color, int thickening) {
    const QPixmap base = IconProvider::tinted(IconProvider::icon(symbol), QSize(size, size), color);
    if (thickening == 0 || base.isNull()) {
        return base;
    }
    // The size is in device pixels, so the ratio is copied too; otherwise the result would appear
    // enlarged on a high-density display.
    QPixmap out(base.size());
    out.setDevicePixelRatio(base.devicePixelRatio());
    out.fill(Qt::transparent);
    QPainter painter(&out);
    // Copies are drawn half a unit apart in both directions: a thickening of 1 draws 9 copies at
    // offsets of -0.5, 0 and 0.5, and 2 draws 25 reaching 1 unit out.
    for (int dx = -thickening; dx <= thickening; ++dx) {
        for (int dy = -thickening; dy <= thickening; ++dy) {
            painter.drawPixmap(QPointF(dx * 0.5, dy * 0.5), base);
        }
    }
    return out;
}

} // namespace

// Maps the sizes 1 to 20 onto 0 to 1 and picks the first step whose upper limit lies above the
// result. Size 4 gives 3/19, about 0.16, so light; size 10 gives 9/19, about 0.47, so medium.
// Sizes below 1 are light and sizes above 20 are black, with no clamping needed.
PenWeight penWeight(double penSize) {
    const double t = (penSize - 1) / 19;
    if (t < 0.2) {
        return PenWeight::light;
    }
    if (t < 0.4) {
        return PenWeight::regular;
    }
    if (t < 0.6) {
        return PenWeight::medium;
    }
    if (t < 0.8) {
        return PenWeight::semibold;
    }
    if (t < 0.9) {
        return PenWeight::bold;
    }
    return PenWeight::black;
}

/// One palette entry: the pen glyph in its colour over the selection dot; a tap selects the colour.
class AnnotationToolbar::Swatch final : public QWidget {
public:
    // The fade starts at its end value, so a swatch that is selected from the beginning shows its
    // dot at once. Each later step of the fade calls update(), and paintEvent reads the value
    // then.
    Swatch(std::uint32_t color, bool selected, AnnotationState& model, QWidget* parent)
        : QWidget(parent), color_(color), selected_(selected),
          dotFade_(&model.clock(), &model.mainExecutor(),
                   {ValueAnimation::Curve::easeOut, AnnotationToolbar::kSelectionDuration},
                   selected ? 1.0 : 0.0, [this] { update(); }) {
        setObjectName("AnnotationColorSwatch");
        setAttribute(Qt::WA_Hover);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(1);
        glyph_ = new QLabel(this);
        glyph_->setFixedSize(kSwatchGlyphSize, kSwatchGlyphSize);
        glyph_->setAlignment(Qt::AlignCenter);
        auto* shadow = new QGraphicsDropShadowEffect(glyph_);
        // Black would vanish on the dark strip: it glows white instead of casting the others' shadow.
        if (color == AnnotationColor::black) {
            shadow->setColor(QColor(255, 255, 255, 230));
            shadow->setBlurRadius(2 * 2);
            shadow->setOffset(0, 0);
        } else {
            shadow->setColor(QColor(0, 0, 0, 204));
            shadow->setBlurRadius(2 * 1);
            shadow->setOffset(0, 1);
        }
        glyph_->setGraphicsEffect(shadow);
        column->addWidget(glyph_, 0, Qt::AlignHCenter);
        // An empty widget that only reserves the dot's place in the layout; the swatch itself
        // paints the dot at this widget's geometry.
        dot_ = new QWidget(this);
        dot_->setFixedSize(4, 4);
        column->addWidget(dot_, 0, Qt::AlignHCenter);
    }

    std::uint32_t color() const { return color_; }

    void present(bool selected, PenWeight weight) {
        // `weight_` is empty until the first call, which therefore draws the glyph in any case.
        // After that the pixmap is rebuilt only when the weight changes, not on each small move of
        // the slider.
        if (!weight_ || *weight_ != weight) {
            weight_ = weight;
            glyph_->setPixmap(glyph("scribble.variable", 14, colorOf(color_), static_cast<int>(weight) / 2));
        }
        // refresh calls this for changes of strokes and pen size as well, so the fade is started
        // only when the selection really changed.
        if (selected != selected_) {
            selected_ = selected;
            dotFade_.animateTo(selected ? 1.0 : 0.0);
        }
    }
    bool selected() const { return selected_; }
    // Scales the fade's 0 to 1 to the dot's full opacity: halfway through it is 0.8 x 0.5 = 0.4.
    double dotOpacity() const { return kDotOpacity * dotFade_.value(); }
    // Requires an earlier present(), since an empty optional must not be dereferenced. The
    // toolbar's constructor sees to that through refresh.
    PenWeight weight() const { return *weight_; }
    std::function<void()> onTap;

protected:
    void paintEvent(QPaintEvent*) override {
        const double opacity = dotOpacity();
        if (opacity <= 0) {
            return; // the dot keeps its place, invisible
        }
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        QColor white(Qt::white);
        white.setAlphaF(opacity);
        painter.setBrush(white);
        painter.drawEllipse(QRectF(dot_->geometry()));
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // A release outside the swatch selects nothing, so a press can be called off by dragging
        // away.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap) {
            onTap();
        }
    }
    // QWidget ignores presses by default, which would pass them on to the parent. Accepting makes
    // the swatch the receiver of the matching release.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }

private:
    static constexpr double kDotOpacity = 0.8;

    std::uint32_t color_;
    QLabel* glyph_ = nullptr;
    QWidget* dot_ = nullptr;
    bool selected_;
    ValueAnimation dotFade_;
    std::optional<PenWeight> weight_;
};

AnnotationToolbar::AnnotationToolbar(AnnotationState& model, NotificationCenter& center, QWidget* parent)
    : QWidget(parent), model_(model), center_(center) {
    setObjectName("AnnotationToolbarView");
    setFixedWidth(kWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 10, 16, 12);
    column->setSpacing(0);

    auto* palette = new QHBoxLayout;
    palette->setSpacing(0);
    palette->setContentsMargins(0, 0, 0, 0);
    for (std::size_t i = 0; i < AnnotationState::kColorOptions.size(); ++i) {
        // Stretch goes only between swatches, so the first and last sit flush with the margins.
        if (i > 0) {
            palette->addStretch(1);
        }
        const std::uint32_t color = AnnotationState::kColorOptions[i];
        auto* swatch = new Swatch(color, color == model_.selectedColor().get(), model_, this);
        swatch->onTap = [this, color = AnnotationState::kColorOptions[i]] {
            model_.selectedColor().set(color);
        };
        swatch->installEventFilter(this);
        palette->addWidget(swatch);
        // Kept in the order of kColorOptions, so an index passed to the accessors below is also
        // the index of the colour.
        swatches_.push_back(swatch);
    }
    column->addLayout(palette);
    column->addSpacing(8);

    auto* controls = new QHBoxLayout;
    controls->setSpacing(8);
    controls->setContentsMargins(0, 0, 0, 0);
    slider_ = new QSlider(Qt::Horizontal, this);
    slider_->setObjectName("AnnotationPenSizeSlider");
    // The range is 100 to 2000 for pen sizes 1 to 20. A single step is 0.01 and a page step is one
    // whole point.
    slider_->setRange(static_cast<int>(AnnotationState::kPenSizeMin * kSliderScale),
                      static_cast<int>(AnnotationState::kPenSizeMax * kSliderScale));
    slider_->setSingleStep(1);
    slider_->setPageStep(kSliderScale);
    // Set before valueChanged is connected, so building the toolbar does not write to the model. A
    // model size of 30 would show as 2000, the slider's maximum, and stay 30 in the model.
    slider_->setValue(static_cast<int>(std::lround(model_.penSize().get() * kSliderScale)));
    connect(slider_, &QSlider::valueChanged, this, [this](int value) {
        model_.penSize().set(static_cast<double>(value) / kSliderScale); // writes only a different value
    });
    controls->addWidget(slider_, 1);

    auto makeButton = [this](const char* name, std::function<void()> action) {
        auto* button = new QToolButton(this);
        button->setObjectName(name);
        button->setAutoRaise(true);
        button->setFixedSize(18, 18);
        button->setIconSize(QSize(13, 13));
        button->setStyleSheet("QToolButton { border: none; background: transparent; padding: 0 0 4px 0; }");
        button->installEventFilter(this);
        // The model's undo and clear post no notice themselves, so the button does. It posts after
        // the action, so listeners read the strokes as they are afterwards.
        connect(button, &QToolButton::clicked, this, [this, action = std::move(action)] {
            action();
            center_.post(AnnotationState::kStrokesChanged);
        });
        return button;
    };
    undo_ = makeButton("AnnotationUndoButton", [this] { model_.undo(); });
    clear_ = makeButton("AnnotationClearButton", [this] { model_.clear(); });
    controls->addWidget(undo_);
    controls->addWidget(clear_);
    column->addLayout(controls);

    observers_.push_back(model_.strokesObservable().observe([this](const auto&) { refresh(); }));
    observers_.push_back(model_.selectedColor().observe([this](const auto&) {
        refresh();
        styleSlider();
    }));
    observers_.push_back(model_.penSize().observe([this](const double& size) {
        const int value = static_cast<int>(std::lround(size * kSliderScale));
        if (slider_->value() != value) {
            // Without the blocker, setValue would emit valueChanged and write the rounded size
            // back: a model size of 4.567 shows as 457 and would be overwritten with 4.57.
            const QSignalBlocker block(slider_);
            slider_->setValue(value);
        }
        refresh();
    }));
    styleSlider();
    styleButtons();
    // Gives each swatch its first glyph and sets whether the buttons are enabled, as the observers
    // above act on changes.
    refresh();
}

AnnotationToolbar::~AnnotationToolbar() = default;

QWidget* AnnotationToolbar::swatch(std::size_t index) const {
    // at() throws std::out_of_range for an index past the palette, here and in the three accessors
    // that follow.
    return swatches_.at(index);
}

bool AnnotationToolbar::isSwatchSelected(std::size_t index) const {
    return swatches_.at(index)->selected();
}

double AnnotationToolbar::dotOpacity(std::size_t index) const {
    return swatches_.at(index)->dotOpacity();
}

PenWeight AnnotationToolbar::glyphWeight(std::size_t index) const {
    return swatches_.at(index)->weight();
}

void AnnotationToolbar::refresh() {
    const PenWeight weight = penWeight(model_.penSize().get());
    for (auto* swatch : swatches_) {
        // Selection is decided by comparing colours, so when the model holds a colour outside the
        // palette no swatch is marked.
        swatch->present(swatch->color() == model_.selectedColor().get(), weight);
    }
    // Only finished strokes count: the buttons stay off while the first stroke is being drawn.
    const bool any = !model_.strokesObservable().get().empty();
    undo_->setEnabled(any);
    clear_->setEnabled(any);
}

void AnnotationToolbar::styleSlider() {
    const QColor tint = colorOf(model_.selectedColor().get());
    // The part of the groove before the handle takes the pen colour. name() returns the form
    // #rrggbb without alpha, so 0xff3b30ff is inserted as #ff3b30.
    slider_->setStyleSheet(QString("QSlider { min-height: 12px; }"
                                   "QSlider::groove:horizontal { height: 4px; border-radius: 2px;"
                                   " background: rgba(255, 255, 255, 51); }"
                                   "QSlider::sub-page:horizontal { border-radius: 2px; background: %1; }"
                                   "QSlider::handle:horizontal { width: 10px; height: 10px; margin: -3px 0;"
                                   " border-radius: 5px; background: white; }")
                               .arg(tint.name()));
}

void AnnotationToolbar::styleButtons() {
    // Hovering raises the white icon's alpha from 230 to 255; thickening 0 keeps the plain glyph.
    const auto iconFor = [](const char* symbol, bool hovered) {
        return QIcon(glyph(symbol, 13, QColor(255, 255, 255, hovered ? 255 : 230), 0));
    };
    undo_->setIcon(iconFor("arrow.uturn.backward", hoverUndo_));
    clear_->setIcon(iconFor("eraser", hoverClear_));
}

void AnnotationToolbar::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    // Turned off while the pointer is over the toolbar, so that dragging the slider is not also
    // taken as moving the window. leaveEvent turns it on again.
    setMovableByBackground(window(), false);
}

void AnnotationToolbar::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    setMovableByBackground(window(), true);
}

// Watches the swatches and both buttons for the pointer entering and leaving. It returns false on
// each path, so the watched widgets still handle their events themselves.
bool AnnotationToolbar::eventFilter(QObject* watched, QEvent* event) {
    const bool enter = event->type() == QEvent::Enter;
    if (!enter && event->type() != QEvent::Leave) {
        return false;
    }
    if (watched == undo_) {
        hoverUndo_ = enter;
        styleButtons();
    } else if (watched == clear_) {
        hoverClear_ = enter;
        styleButtons();
    } else {
        for (std::size_t i = 0; i < swatches_.size(); ++i) {
            if (watched == swatches_[i]) {
                // Qt sends the leave of the old widget before the enter of the new one, so moving
                // straight between swatches ends with the new index and not with an empty one.
                hoveredColorIndex_ = enter ? std::optional<std::size_t>(i) : std::nullopt;
            }
        }
    }
    return false;
}

} // namespace qv
