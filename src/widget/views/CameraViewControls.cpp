#include "widget/views/CameraViewControls.h"

#include "core/foundation/Preferences.h"
#include "core/model/RecordingType.h"
#include "coreui/AsyncButton.h"
#include "coreui/ButtonStyles.h"
#include "coreui/Drawing.h"
#include "coreui/Environment.h"
#include "coreui/Palette.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/base/UserDefaults.h"
#include "platform/ui/IconProvider.h"
#include "widget/annotation/ValueAnimation.h"
#include "widget/capture/AudioLevelsProvider.h"
#include "widget/menus/PanelMenu.h"
#include "widget/viewmodel/WidgetViewModel.h"
#include "widget/views/ClickThroughBackdrop.h"
#include "widget/views/SymbolView.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include <QEnterEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

namespace qv {
namespace {

constexpr char kAnnotationEnabledKey[] = "annotationEnabled";

QColor withOpacity(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

QColor fromRgba(std::uint32_t rgba) {
    return QColor((rgba >> 24) & 0xff, (rgba >> 16) & 0xff, (rgba >> 8) & 0xff, rgba & 0xff);
}

QFont pixelFont(int pixelSize) {
    QFont font;
    font.setPixelSize(pixelSize);
    return font;
}

/// Calls `hovered` with true as the pointer enters `target` and false as it leaves.
class HoverWatch final : public QObject {
public:
    HoverWatch(QWidget* target, std::function<void(bool)> hovered)
        : QObject(target), hovered_(std::move(hovered)) {
        target->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Enter) {
            hovered_(true);
        } else if (event->type() == QEvent::Leave) {
            hovered_(false);
        }
        return false;
    }

private:
    std::function<void(bool)> hovered_;
};

/// A clock and executor to fade a hover change on; a control without one changes at once.
struct HoverFadeClock {
    Clock* clock = nullptr;
    Executor* mainExecutor = nullptr;
};

std::unique_ptr<ValueAnimation> hoverFade(HoverFadeClock fade, double initial,
                                          std::function<void()> changed) {
    if (!fade.clock || !fade.mainExecutor) {
        return nullptr;
    }
    return std::make_unique<ValueAnimation>(fade.clock, fade.mainExecutor,
                                            ValueAnimation::Timing{ValueAnimation::Curve::linear, kHoverFade},
                                            initial, std::move(changed));
}

HoverFadeClock fadeClock(const CameraViewControlsEnvironment& env) {
    return {env.clock ? env.clock : &Clock::current(),
            env.mainExecutor ? env.mainExecutor : &MainExecutor::get()};
}

/// A label drawn on a plate whose fill follows a hover flag: the Cancel label and the close button's circle.
class HoverPlate final : public QWidget {
public:
    enum class Shape { roundedRect, circle };

    /// `radius` is the corners' width; their height is `radiusY` when given, else the same. With `fade` the
    /// fill moves to its new opacity over kHoverFade.
    HoverPlate(Shape shape, double radius, QColor color, double hoverOpacity, double restOpacity,
               Observable<bool>& hovered, QWidget* parent = nullptr, std::optional<double> radiusY = {},
               HoverFadeClock fade = {})
        : QWidget(parent), shape_(shape), radius_(radius), radiusY_(radiusY.value_or(radius)), color_(color),
          hoverOpacity_(hoverOpacity), restOpacity_(restOpacity), hovered_(hovered),
          opacity_(hoverFade(fade, targetOpacity(), [this] { update(); })) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        observer_ = hovered.observe([this](const bool&) {
            if (opacity_) {
                opacity_->animateTo(targetOpacity());
            }
            update();
        });
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // The plate sits over the camera's picture and is redrawn with each frame: its antialiased shape is
        // kept as a picture until its size or fill changes.
        const QColor fill = withOpacity(color_, opacity_ ? opacity_->value() : targetOpacity());
        const qreal ratio = devicePixelRatioF();
        if (kept_.isNull() || kept_.size() != size() * ratio || kept_.devicePixelRatio() != ratio ||
            keptFill_ != fill) {
            kept_ = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
            kept_.setDevicePixelRatio(ratio);
            kept_.fill(Qt::transparent);
            QPainter picture(&kept_);
            picture.setRenderHint(QPainter::Antialiasing);
            QPainterPath path;
            if (shape_ == Shape::circle) {
                path.addEllipse(QRectF(rect()));
            } else {
                path.addRoundedRect(QRectF(rect()), radius_, radiusY_);
            }
            picture.fillPath(path, fill);
            keptFill_ = fill;
        }
        QPainter painter(this);
        drawImageInBands(painter, QPoint(0, 0), kept_);
    }

private:
    double targetOpacity() const { return hovered_.get() ? hoverOpacity_ : restOpacity_; }

    Shape shape_;
    double radius_;
    double radiusY_;
    QColor color_;
    double hoverOpacity_;
    double restOpacity_;
    Observable<bool>& hovered_;
    std::unique_ptr<ValueAnimation> opacity_;
    ObserverToken observer_;
    QImage kept_;
    QColor keptFill_;
};

/// An AsyncButton drawn only by its label: the shared push button's frame and padding are dropped.
void flatten(AsyncButton* button) {
    button->button()->setFlat(true);
    button->button()->setFocusPolicy(Qt::NoFocus);
    button->button()->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; background: "
                                                   "transparent; }"));
    if (auto* inner = button->button()->layout()) {
        inner->setContentsMargins(0, 0, 0, 0);
    }
    button->button()->setMinimumSize(button->label()->sizeHint());
    button->button()->setFixedSize(button->label()->sizeHint());
}

/// A drop shadow drawn as QGraphicsDropShadowEffect draws it, kept as a picture until the look of its source
/// (`look` describes it) or the place it is drawn at changes. The camera's picture under the source repaints
/// it with every frame; rendering and blurring the source each time would cost more than the rest of the
/// bubble's controls together. Not kept under a painter with an opacity of its own, which the shadow and the
/// source take apart.
class KeptDropShadow final : public QGraphicsDropShadowEffect {
public:
    KeptDropShadow(std::function<QString()> look, QObject* parent)
        : QGraphicsDropShadowEffect(parent), look_(std::move(look)) {}

protected:
    void draw(QPainter* painter) override {
        if (painter->opacity() != 1.0) {
            QGraphicsDropShadowEffect::draw(painter);
            return;
        }
        const QTransform transform = painter->worldTransform();
        const QRect area = transform.mapRect(boundingRect()).toAlignedRect();
        const qreal ratio = painter->device()->devicePixelRatio();
        const QString look = look_();
        if (kept_.isNull() || look != keptLook_ || transform != keptTransform_ || area != keptArea_ ||
            ratio != kept_.devicePixelRatio()) {
            kept_ = QImage(area.size() * ratio, QImage::Format_ARGB32_Premultiplied);
            kept_.setDevicePixelRatio(ratio);
            kept_.fill(Qt::transparent);
            QPainter picture(&kept_);
            // The effect draws in device coordinates: these map the area onto the picture.
            picture.setWindow(area);
            picture.setViewport(QRect(QPoint(0, 0), area.size()));
            picture.setWorldTransform(transform);
            QGraphicsDropShadowEffect::draw(&picture);
            keptLook_ = look;
            keptTransform_ = transform;
            keptArea_ = area;
        }
        painter->save();
        painter->setWorldTransform(QTransform());
        painter->drawImage(area.topLeft(), kept_);
        painter->restore();
    }

private:
    std::function<QString()> look_;
    QImage kept_;
    QString keptLook_;
    QTransform keptTransform_;
    QRect keptArea_;
};

} // namespace

void stepQuality(WidgetViewModel& model, UserDefaults& defaults, Executor& mainExecutor) {
    const Resolution next = resolutionTraits(model.quality()).buttonNext;
    saveRecordingQuality(next, defaults);
    model.currentQuality.set(next);
    detach(mainExecutor, [weak = model.weak_from_this()]() -> Task<void> {
        if (auto self = weak.lock()) {
            co_await self->applyQualityToCamera();
        }
    });
}

Task<void> runCancelFlow(std::shared_ptr<WidgetViewModel> model) {
    if (model->isStopping.get()) {
        co_return;
    }
    const SessionState state = model->recordingState().sessionState();
    if (state.kind == SessionState::Kind::recording && state.elapsed > kCancelConfirmationAfterSeconds) {
        if (!model->isPaused.get()) {
            co_await model->pauseCapture();
        }
        const bool confirmed = co_await model->showCancelAlert(nullptr);
        if (confirmed) {
            co_await model->cancelCapture();
        } else if (model->isPaused.get()) {
            co_await model->resumeCapture();
        }
        co_return;
    }
    co_await model->cancelCapture();
}

QColor annotationOutlineColor(std::uint32_t selectedColor) {
    const QColor color = fromRgba(selectedColor);
    const double brightness = std::max({color.redF(), color.greenF(), color.blueF()});
    return brightness > 0.5 ? QColor(Qt::black) : QColor(Qt::white);
}

double levelBarWidth(float level, double frameWidth) {
    if (!std::isfinite(level) || level < 0) {
        return 0;
    }
    return static_cast<double>(level) * frameWidth;
}

// ---- level ----

AudioLevelsView::AudioLevelsView(std::shared_ptr<AudioLevelsProvider> provider, QWidget* parent)
    : QWidget(parent), provider_(std::move(provider)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    if (provider_) {
        observer_ = provider_->audioLevels.observe([this](const AudioLevels&) {
            if (barRect().toAlignedRect() != drawnBar_.toAlignedRect()) {
                update();
            }
        });
    }
}

QRectF AudioLevelsView::barRect() const {
    const float level = provider_ ? provider_->audioLevels.get().level : 0.0f;
    const double width = levelBarWidth(level, this->width());
    return {(this->width() - width) / 2.0, 0.0, width, static_cast<double>(height())};
}

void AudioLevelsView::paintEvent(QPaintEvent*) {
    const QRectF bar = barRect();
    drawnBar_ = bar;
    if (bar.width() <= 0) {
        return;
    }
    QPainter painter(this);
    painter.fillRect(bar, Palette::customRed());
}

IdleLevelStrip::IdleLevelStrip(RecordingState& recordingState, std::shared_ptr<AudioLevelsProvider> provider,
                               QWidget* parent)
    : QWidget(parent), recordingState_(recordingState), provider_(std::move(provider)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedHeight(kHeight);
    observer_ = recordingState_.captureMicrophoneSession.observe([this](const auto&) { refresh(); });
    refresh();
}

void IdleLevelStrip::refresh() {
    const bool wanted = recordingState_.captureMicrophoneSession.get() != nullptr;
    if (wanted && !levels_) {
        levels_ = new AudioLevelsView(provider_, this);
        levels_->setGeometry(rect());
        levels_->show();
    } else if (!wanted && levels_) {
        delete levels_;
        levels_ = nullptr;
    }
}

void IdleLevelStrip::resizeEvent(QResizeEvent*) {
    if (levels_) {
        levels_->setGeometry(rect());
    }
}

void IdleLevelStrip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), withOpacity(Qt::black, 0.1));
}

// ---- annotate ----

AnnotateButton::AnnotateButton(WidgetViewModel& model, CameraViewHoverState& hover, QWidget* parent,
                               Clock* clock, Executor* mainExecutor)
    : QAbstractButton(parent), model_(model), hover_(hover),
      plateOpacity_(hoverFade({clock, mainExecutor}, hover.hoverAnnotateState.get() ? 0.7 : 0.5,
                              [this] { update(); })) {
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
    AnnotationModel& drawing = model_.annotationState();
    observers_.push_back(drawing.isAnnotating().observe([this](const bool&) {
        updateGeometry();
        update();
    }));
    observers_.push_back(drawing.selectedColor().observe([this](const std::uint32_t&) { update(); }));
    observers_.push_back(hover_.hoverAnnotateState.observe([this](const bool& hovered) {
        if (plateOpacity_) {
            plateOpacity_->animateTo(hovered ? 0.7 : 0.5);
        }
        update();
    }));
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (isActive()) {
            model_.deactivateAnnotation();
        } else {
            model_.activateAnnotation();
        }
    });
}

AnnotateButton::~AnnotateButton() = default;

bool AnnotateButton::isActive() const {
    return model_.annotationState().isAnnotating().get();
}

QSize AnnotateButton::sizeHint() const {
    // The symbol, at least 15 points high, padded 3 above and below and 6 at the sides.
    const int side = symbolSize();
    return {side + 12, std::max(side, 15) + 6};
}

void AnnotateButton::enterEvent(QEnterEvent* event) {
    hover_.hoverAnnotateState.set(true);
    QAbstractButton::enterEvent(event);
}

void AnnotateButton::leaveEvent(QEvent* event) {
    hover_.hoverAnnotateState.set(false);
    QAbstractButton::leaveEvent(event);
}

void AnnotateButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isDown() ? 0.8 : 1.0);
    const bool active = isActive();
    QPainterPath plate;
    plate.addRoundedRect(QRectF(rect()), 6, 6);
    painter.setClipPath(plate);
    if (!active) {
        const double rest = hover_.hoverAnnotateState.get() ? 0.7 : 0.5;
        painter.fillPath(plate, withOpacity(Qt::white, plateOpacity_ ? plateOpacity_->value() : rest));
    }
    const int side = symbolSize();
    const QRect symbol((width() - side) / 2, (height() - side) / 2, side, side);
    const QIcon icon = IconProvider::icon("scribble.variable");
    if (active) {
        // A sticker: the symbol in the outline colour one point off in every direction, under the symbol.
        const QPixmap outline = IconProvider::tinted(
            icon, symbol.size(), annotationOutlineColor(model_.annotationState().selectedColor().get()));
        for (const QPoint offset : {QPoint(-1, 0), QPoint(1, 0), QPoint(0, -1), QPoint(0, 1), QPoint(-1, -1),
                                    QPoint(1, -1), QPoint(-1, 1), QPoint(1, 1)}) {
            painter.drawPixmap(symbol.translated(offset), outline);
        }
    }
    const QColor foreground =
        active ? fromRgba(model_.annotationState().selectedColor().get()) : withOpacity(Qt::black, 0.7);
    painter.drawPixmap(symbol, IconProvider::tinted(icon, symbol.size(), foreground));
}

// ---- recording action row ----

RecordingActionRow::RecordingActionRow(CameraViewControlsEnvironment environment, QWidget* parent)
    : QWidget(parent), env_(std::move(environment)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setAlignment(Qt::AlignTop | Qt::AlignLeft);

    auto* plate =
        new HoverPlate(HoverPlate::Shape::roundedRect, 6, Qt::white, 0.7, 0.5, env_.hover->closeHovered);
    auto* content = new QHBoxLayout(plate);
    content->setContentsMargins(6, 3, 6, 3);
    content->setSpacing(0);
    content->addWidget(new SymbolView("arrow.uturn.left", 11, withOpacity(Qt::black, 0.7)));
    content->addSpacing(3 + 4);
    auto* text = new QLabel(QStringLiteral("Cancel"));
    text->setFont(pixelFont(11));
    QPalette palette = text->palette();
    palette.setColor(QPalette::WindowText, withOpacity(Qt::black, 0.7));
    text->setPalette(palette);
    content->addWidget(text);
    plate->setFixedSize(plate->sizeHint());

    std::weak_ptr<WidgetViewModel> weak = env_.model;
    cancel_ = new AsyncButton(
        [weak]() -> Task<void> {
            if (auto model = weak.lock()) {
                co_await runCancelFlow(model);
            }
        },
        plate, nullptr, nullptr, env_.alerts);
    flatten(cancel_);
    new HoverWatch(cancel_->button(), [hover = env_.hover](bool on) { hover->closeHovered.set(on); });
    row->addWidget(cancel_, 0, Qt::AlignTop);

    const HoverFadeClock fade = fadeClock(env_);
    annotate_ = new AnnotateButton(*env_.model, *env_.hover, nullptr, fade.clock, fade.mainExecutor);
    row->addWidget(annotate_, 0, Qt::AlignTop);
    row->addStretch(1);
    refresh();
}

void RecordingActionRow::refresh() {
    UserDefaults& defaults = env_.defaults ? *env_.defaults : UserDefaults::standard();
    const bool enabled = defaults.boolValue(kAnnotationEnabledKey).value_or(false);
    const bool cameraOnly =
        savedRecordingType<RecordingDisplayType>(defaults) == RecordingDisplayType::camera;
    annotate_->setVisible(enabled && !cameraOnly);
}

void RecordingActionRow::showEvent(QShowEvent* event) {
    refresh();
    QWidget::showEvent(event);
}

// ---- top bar ----

CameraViewTopBar::CameraViewTopBar(CameraViewControlsEnvironment controls, QWidget* parent)
    : QWidget(parent), env_(std::move(controls)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setAlignment(Qt::AlignTop);

    auto* circle = new HoverPlate(HoverPlate::Shape::circle, 0, Qt::black, 0.6, 0.2, env_.hover->closeHovered,
                                  nullptr, {}, fadeClock(env_));
    circle->setFixedSize(24, 24);
    auto* mark = new QHBoxLayout(circle);
    mark->setContentsMargins(3, 3, 3, 3);
    mark->addWidget(new SymbolView("xmark.circle.fill", 18, Qt::white), 0, Qt::AlignCenter);

    std::weak_ptr<WidgetViewModel> weak = env_.model;
    close_ = new AsyncButton(
        [this, weak]() -> Task<void> {
            // Read before the await: the clean-up may take the window, and this bar, with it.
            std::function<void()> dismiss =
                env_.dismissPanel ? env_.dismissPanel : environment<DismissPanelKey>(this);
            if (auto model = weak.lock()) {
                co_await model->cleanup();
            }
            dismiss();
        },
        circle, nullptr, nullptr, env_.alerts);
    flatten(close_);
    new HoverWatch(close_->button(), [hover = env_.hover](bool on) { hover->closeHovered.set(on); });
    row->addWidget(close_, 0, Qt::AlignTop | Qt::AlignLeft);
    row->addStretch(1);

    MainMenuEnvironment menu = env_.menu;
    if (!menu.model) {
        menu.model = env_.model;
    }
    if (!menu.dismissPanel) {
        menu.dismissPanel = [this] {
            (env_.dismissPanel ? env_.dismissPanel : environment<DismissPanelKey>(this))();
        };
    }
    menu_ = makeMainMenuButton(std::move(menu));
    auto* backdrop = new ClickThroughBackdrop(menu_);
    menuPlate_ = new QWidget;
    auto* plateLayout = new QHBoxLayout(menuPlate_);
    plateLayout->setContentsMargins(0, 0, 0, 0);
    auto* plate = new HoverPlate(HoverPlate::Shape::roundedRect, 8, Qt::black, 0.6, 0.2,
                                 env_.hover->hoverMenuState, menuPlate_, 5.0, fadeClock(env_));
    plateLayout->addWidget(backdrop);
    menuPlate_->setFixedSize(menuPlate_->sizeHint());
    plate->setGeometry(menuPlate_->rect());
    plate->lower();
    new HoverWatch(menuPlate_, [hover = env_.hover](bool on) { hover->hoverMenuState.set(on); });
    row->addWidget(menuPlate_, 0, Qt::AlignTop | Qt::AlignRight);
}

// ---- quality ----

QualityButton::QualityButton(CameraViewControlsEnvironment environment, QWidget* parent)
    : QWidget(parent), env_(std::move(environment)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->addStretch(1);
    button_ = new StyledButton(ButtonStyle::updateResButton());
    button_->setFocusPolicy(Qt::NoFocus);
    button_->setFont(pixelFont(12));
    button_->setIcon(IconProvider::icon("rectangle.inset.filled"));
    button_->setIconSize(QSize(11, 11));
    auto* backdrop = new ClickThroughBackdrop(button_);
    // What the button's paint depends on.
    auto* shadow = new KeptDropShadow(
        [button = button_] {
            return QStringLiteral("%1|%2|%3|%4|%5x%6|%7|%8")
                .arg(button->text())
                .arg(button->buttonStyle().hover)
                .arg(button->isDown())
                .arg(button->isEnabled())
                .arg(button->width())
                .arg(button->height())
                .arg(button->font().key())
                .arg(button->palette().cacheKey());
        },
        backdrop);
    shadow->setColor(withOpacity(Qt::black, 0.17));
    shadow->setBlurRadius(10);
    shadow->setOffset(0, 4);
    backdrop->setGraphicsEffect(shadow);
    row->addWidget(backdrop, 0, Qt::AlignBottom | Qt::AlignRight);
    new HoverWatch(button_, [hover = env_.hover](bool on) { hover->hoverResState.set(on); });

    QObject::connect(button_, &QAbstractButton::clicked, this, [this] {
        stepQuality(*env_.model, env_.defaults ? *env_.defaults : UserDefaults::standard(),
                    env_.mainExecutor ? *env_.mainExecutor : MainExecutor::get());
    });
    observers_.push_back(env_.model->currentQuality.observe([this](const auto&) { refresh(); }));
    refresh();
}

QString QualityButton::text() const {
    return button_->text();
}

void QualityButton::refresh() {
    button_->setText(QString::fromStdString(std::string(resolutionTraits(env_.model->quality()).buttonText)));
    button_->setFixedSize(button_->sizeHint());
}

} // namespace qv
