/*
 * Builds the camera bubble as a stack of child widgets and derives its look from the recording
 * state, the upload counters and the preferences. The constructor fills in defaults, creates the
 * animations and layers and then subscribes; after that most changes end in refresh(), which sets
 * visibility, blur, shading, size and shape and leaves geometry and mask to placeLayers(). A
 * change into or out of recording also restarts the slow-start watch, and a new camera session
 * goes through updatePreview(), which creates, re-points or removes the preview. The first show
 * event starts the upload indicator.
 */
#include "widget/views/WidgetCameraView.h"

#include "core/api/APIService.h"
#include "core/hotkeys/QuorviaShortcuts.h"
#include "core/model/DeviceSpec.h"
#include "core/queue/SQLiteService.h"
#include "coreui/ArcSpinner.h"
#include "coreui/Bindings.h"
#include "coreui/Environment.h"
#include "coreui/GlobalKeyboardShortcut.h"
#include "coreui/Palette.h"
#include "coreui/UpdateState.h"
#include "platform/async/MainExecutor.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/UserDefaults.h"
#include "platform/capture/CaptureSession.h"
#include "platform/ui/IconProvider.h"
#include "widget/annotation/CameraPlayerView.h"
#include "widget/annotation/ValueAnimation.h"
#include "widget/viewmodel/ShortcutRouter.h"
#include "widget/viewmodel/WidgetViewModel.h"
#include "widget/views/SlowStartWatch.h"
#include "widget/views/UploadIndicator.h"
#include "widget/views/WidgetNotices.h"

#include <cmath>

#include <QEvent>
#include <QGraphicsBlurEffect>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

namespace qv {
namespace {

constexpr char kCameraBubbleShapeKey[] = "cameraBubbleShape";

QColor withOpacity(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

// Any shape but squircle gives an ellipse, unclipped included, so callers test for unclipped
// before asking for a path.
QPainterPath bubblePath(WidgetCameraView::Shape shape, const QRectF& rect) {
    QPainterPath path;
    if (shape == WidgetCameraView::Shape::squircle) {
        path.addRoundedRect(rect, WidgetCameraView::kBurnCornerRadius, WidgetCameraView::kBurnCornerRadius);
    } else {
        path.addEllipse(rect);
    }
    return path;
}

/// The face drawn where no camera is chosen: the kit's "face-icon" in the text colour at 10 %.
class FaceIcon final : public QWidget {
public:
    explicit FaceIcon(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(70, 70);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.drawPixmap(
            rect(), IconProvider::tinted(Palette::faceIcon(), size(), withOpacity(Palette::mainFont(), 0.1)));
    }
};

/// The indeterminate spinner behind the preview while the camera starts: an arc turning once a second.
QWidget* makeBubbleSpinner(QWidget* parent) {
    ArcSpinner::Look look;
    // Integer division gives 83 ms, so twelve steps take 996 ms.
    look.step = std::chrono::milliseconds(1000 / 12);
    look.penWidth = 3;
    look.color = [](const QWidget&) {
        return withOpacity(Palette::mainFont(), 0.5);
    };
    look.circle = [](QSize size) {
        // Pulled in by 3 on each side, which makes a 26-point circle in the 32-point widget and
        // leaves room for the 3-wide pen.
        return QRectF(QPointF(0, 0), QSizeF(size)).adjusted(3, 3, -3, -3);
    };
    auto* spinner = new ArcSpinner(std::move(look), parent);
    spinner->setFixedSize(32, 32);
    return spinner;
}

/// Clear at the top to black at the bottom, at the opacity the bubble gives.
class Shading final : public QWidget {
public:
    Shading(std::function<double()> opacity, QWidget* parent)
        : QWidget(parent), opacity_(std::move(opacity)) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QLinearGradient gradient(0, 0, 0, height());
        gradient.setColorAt(0, Qt::transparent);
        // The opacity is asked for at each paint, so a step of the shading animation needs no more
        // than an update().
        gradient.setColorAt(1, withOpacity(Qt::black, opacity_()));
        painter.fillRect(rect(), gradient);
    }

private:
    std::function<double()> opacity_;
};

/// The faint white rim of the burned-in bubble.
class Rim final : public QWidget {
public:
    Rim(std::function<WidgetCameraView::Shape()> shape, QWidget* parent)
        : QWidget(parent), shape_(std::move(shape)) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const auto shape = shape_();
        if (shape == WidgetCameraView::Shape::unclipped) {
            return;
        }
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(withOpacity(Qt::white, 0.18), 1));
        // The half-point inset keeps the 1-wide line inside the widget; drawn on the edge itself,
        // half of it would be cut off.
        painter.drawPath(bubblePath(shape, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5)));
    }

private:
    std::function<WidgetCameraView::Shape()> shape_;
};

} // namespace

WidgetCameraView::WidgetCameraView(WidgetViewModel& model, QWidget* parent,
                                   WidgetCameraViewDependencies dependencies)
    : QWidget(parent), model_(model), recordingState_(model.recordingState()), d_(std::move(dependencies)) {
    setObjectName(QStringLiteral("WidgetCameraView"));
    if (!d_.mainExecutor) {
        d_.mainExecutor = &MainExecutor::get();
    }
    if (!d_.clock) {
        d_.clock = &Clock::current();
    }
    if (!d_.defaults) {
        d_.defaults = &UserDefaults::standard();
    }
    if (!d_.notificationCenter) {
        d_.notificationCenter = &NotificationCenter::defaultCenter();
    }
    if (!d_.validToken) {
        d_.validToken = &APIService::TokenState::shared().validToken;
    }
    // A supplied manager wins over the one in the parent's environment. The result may be null, so
    // it is tested before each use.
    updateManager_ = d_.updateManager ? *d_.updateManager : environment<UpdateManagerKey>(parent);
    showCameraPreview_ = new BoolBinding(true, this);
    const bool recordingNow = recordingState_.sessionState().kind == SessionState::Kind::recording;
    const ValueAnimation::Timing resize{ValueAnimation::Curve::easeInOut, kResizeDuration};
    // Starts at the height that fits the current state, so a bubble opened during a take does not
    // grow or shrink first. Each animation step calls refresh(), which applies the value.
    height_ = std::make_unique<ValueAnimation>(d_.clock, d_.mainExecutor, resize,
                                               recordingNow ? kRecordingHeight : kIdleHeight,
                                               [this] { refresh(); });
    // The callback uses shading_, which buildLayers() creates below, so no step may run before
    // that.
    shade_ = std::make_unique<ValueAnimation>(d_.clock, d_.mainExecutor, resize, shadingTarget(),
                                              [this] { shading_->update(); });

    // The layers must exist before the observers and the first refresh(), which uses nearly all of
    // them without a null test; only the preview and the action row may be absent.
    buildLayers();
    makeUploadIndicator();
    warningObservers_ = std::make_unique<RecordingWarningObservers>(
        *d_.notificationCenter, *d_.mainExecutor, [this] { return isRecording(); }, state_.showMicWarning,
        state_.showCameraEffectsWarning);
    observeChanges();
    globalKeyboardShortcut(
        this, QuorviaShortcuts::toggleAnnotation(),
        [] { ShortcutRouter::shared().route(ShortcutRouter::Action::toggleAnnotation); }, d_.hotKeys);

    const SessionState session = recordingState_.sessionState();
    // These baselines come from the current state, so that sessionStateChanged() reacts only to
    // what changes from here on.
    wasRecording_ = session.kind == SessionState::Kind::recording;
    lastElapsed_ = elapsedSeconds();
    updatePreview();
    refresh();
    restartSlowStartWatch();
}

void WidgetCameraView::buildLayers() {
    // The layers, back to front.
    faceIcon_ = new FaceIcon(this);
    spinner_ = makeBubbleSpinner(this);
    // Reads the opacity through the view, so the layer follows the animation without storing a
    // value of its own.
    shading_ = new Shading([this] { return shadingOpacity(); }, this);

    const CameraViewControlsEnvironment controls = controlsEnvironment();
    overlay_ = new RecordingOverlay(state_, recordingState_, model_.isPaused, this);
    // Drawn over the action row, but Cancel stays within reach under a warning.
    overlay_->setAttribute(Qt::WA_TransparentForMouseEvents);

    // One parent for the idle controls lets refresh() hide them together while a take is in
    // progress.
    idleGroup_ = new QWidget(this);
    levelStrip_ = new IdleLevelStrip(recordingState_, model_.audioLevelsProvider(), idleGroup_);
    WidgetNoticeEnvironment notices =
        WidgetNoticeEnvironment::forModel(model_, state_, updateManager_, d_.openWindow);
    // Replaces what forModel() set, so that the notices use the same token, executor and clock as
    // this view.
    notices.validToken = d_.validToken;
    notices.mainExecutor = d_.mainExecutor;
    notices.clock = d_.clock;
    notices_ = new WidgetNoticeStack(std::move(notices), idleGroup_);
    topBar_ = new CameraViewTopBar(controls, idleGroup_);
    quality_ = new QualityButton(controls, idleGroup_);
    rim_ = new Rim([this] { return shape_; }, this);
    // A control whose content changes (another notice, another quality) is placed again at its new size.
    for (QWidget* control :
         {static_cast<QWidget*>(notices_), static_cast<QWidget*>(topBar_), static_cast<QWidget*>(quality_)}) {
        control->installEventFilter(this);
    }
}

CameraViewControlsEnvironment WidgetCameraView::controlsEnvironment() {
    CameraViewControlsEnvironment controls;
    // The model must already be owned by a shared pointer, or shared_from_this() throws.
    controls.model = model_.shared_from_this();
    controls.hover = &hover_;
    controls.defaults = d_.defaults;
    controls.mainExecutor = d_.mainExecutor;
    controls.clock = d_.clock;
    controls.alerts = d_.alerts;
    controls.dismissPanel = d_.dismissPanel;
    controls.menu = d_.menu;
    return controls;
}

void WidgetCameraView::showActionRow(bool shown) {
    // Made at the first take: most launches show the widget idle, where the row is never seen.
    if (!actionRow_) {
        // Hiding a row that was never made must not create it.
        if (!shown) {
            return;
        }
        actionRow_ = new RecordingActionRow(controlsEnvironment(), this);
        // A new child lands on top of its siblings; this puts the row back below the overlay,
        // whose warnings are drawn over it.
        actionRow_->stackUnder(overlay_);
        actionRow_->installEventFilter(this);
    }
    actionRow_->setVisible(shown);
}

void WidgetCameraView::makeUploadIndicator() {
    UploadIndicator::Dependencies indicator;
    indicator.state = &state_;
    indicator.sqliteService = model_.sqliteService();
    indicator.isTakeInProgress = [this] {
        return isTakeInProgress();
    };
    indicator.mainExecutor = d_.mainExecutor;
    indicator.clock = d_.clock;
    indicator.watchWindows = d_.watchWindows;
    uploadIndicator_ = std::make_unique<UploadIndicator>(std::move(indicator));
}

void WidgetCameraView::observeChanges() {
    // The generic parameter lets one handler serve observables of different types. The value is
    // ignored because refresh() reads the whole state afresh.
    const auto redraw = [this](const auto&) {
        refresh();
    };
    observers_.push_back(recordingState_.observeSessionState(
        [this](const SessionState& state) { sessionStateChanged(state); }));
    observers_.push_back(recordingState_.selectedCameraDevice.observe([this](const Device& device) {
        // Choosing no camera also withdraws the request for one. The flag is written only when it
        // is set, which spares its observers a needless call.
        if (device.id == Device::none.id && model_.cameraRequested.get()) {
            model_.cameraRequested.set(false);
        }
        refresh();
    }));
    observers_.push_back(
        recordingState_.captureCameraSession.observe([this](const auto&) { updatePreview(); }));
    observers_.push_back(recordingState_.cameraGranted.observe(redraw));
    observers_.push_back(recordingState_.microphoneGranted.observe(redraw));
    observers_.push_back(model_.isPaused.observe(redraw));
    observers_.push_back(model_.isCameraBurnActive.observe(redraw));
    observers_.push_back(state_.showSlowStartWarning.observe(redraw));
    observers_.push_back(state_.uploadIndicatorVisible.observe(redraw));
    observers_.push_back(d_.validToken->observe(redraw));
    if (updateManager_) {
        observers_.push_back(updateManager_->isUpdateAvailable().observe(redraw));
    }
    if (const auto& queue = model_.sqliteService()) {
        observers_.push_back(queue->pendingCount().observe(redraw));
    }
    observers_.push_back(d_.notificationCenter->addObserver(
        WidgetNotification::resumeCameraPreview, *d_.mainExecutor,
        [binding = QPointer<BoolBinding>(showCameraPreview_)](const Notification&) {
            if (binding) {
                binding->setValue(true);
            }
        }));
    // "cameraBubbleShape" is a preference the settings change while the bubble shows.
    observers_.push_back(NotificationCenter::defaultCenter().addObserver(
        UserDefaults::kDidChangeNotification, *d_.mainExecutor,
        [self = QPointer<WidgetCameraView>(this)](const Notification&) {
            if (self) {
                self->refresh();
            }
        }));
}

WidgetCameraView::~WidgetCameraView() {
    // The observers go first, so that no state change calls into a view that is being taken apart.
    observers_.clear();
    // Either kind of watch writes to state_, a member of this view, and so has to end before it.
    if (slowStartWatch_) {
        slowStartWatch_->cancel();
    }
    ownSlowStartWatch_.reset();
    if (previewTask_) {
        previewTask_->cancel();
    }
}

bool WidgetCameraView::isRecording() const {
    return recordingState_.sessionState().kind == SessionState::Kind::recording;
}

double WidgetCameraView::elapsedSeconds() const {
    const SessionState state = recordingState_.sessionState();
    // Outside recording the elapsed time counts as 0, whatever the state carries.
    return state.kind == SessionState::Kind::recording ? state.elapsed : 0;
}

bool WidgetCameraView::isTakeInProgress() const {
    return qv::isTakeInProgress(recordingState_.sessionState(), model_.isPaused.get());
}

bool WidgetCameraView::isReadyToRecord() const {
    const auto& queue = model_.sqliteService();
    // All gates must be open; an absent queue or update manager does not block. The upload notice
    // lingers 5 seconds after the queue drains, so the bubble usually becomes ready only when that
    // notice goes, not when the last part is sent.
    return !isTakeInProgress() && d_.validToken->get() &&
           !(updateManager_ && updateManager_->isUpdateAvailable().get()) &&
           (!queue || queue->pendingCount().get() == 0) && !state_.uploadIndicatorVisible.get() &&
           recordingState_.cameraGranted.get() && recordingState_.microphoneGranted.get();
}

std::optional<RecordingWarning> WidgetCameraView::activeRecordingWarning() const {
    return qv::activeRecordingWarning(state_);
}

QColor WidgetCameraView::annotationOutlineColor() const {
    return qv::annotationOutlineColor(model_.annotationState().selectedColor().get());
}

double WidgetCameraView::shadingOpacity() const {
    // Before the animation exists the target itself serves as the value.
    return shade_ ? shade_->value() : shadingTarget();
}

double WidgetCameraView::shadingTarget() const {
    // Having no camera decides first: the shade is then 0.2 even during a recording, instead of
    // 0.5, or 0.3 when idle.
    if (recordingState_.selectedCameraDevice.get().id == Device::none.id) {
        return 0.2;
    }
    return isRecording() ? 0.5 : 0.3;
}

bool WidgetCameraView::showsCameraPreview() const {
    return showCameraPreview_->value();
}

bool WidgetCameraView::isSlowStartWatchRunning() const {
    // restartSlowStartWatch() creates the built-in watch only when none was supplied, so at most
    // one of the two exists.
    if (ownSlowStartWatch_) {
        return ownSlowStartWatch_->isRunning();
    }
    return slowStartWatch_ && !slowStartWatch_->isDone();
}

void WidgetCameraView::sessionStateChanged(const SessionState& state) {
    const double elapsed = state.kind == SessionState::Kind::recording ? state.elapsed : 0;
    // Going from 0 to 1 second clears the slow-start text; falling back to 0 at the end of a take
    // is only remembered.
    if (elapsed != lastElapsed_) {
        lastElapsed_ = elapsed;
        // The take's clock runs: it is not slow to start.
        if (elapsed > 0) {
            state_.showSlowStartWarning.set(std::nullopt);
        }
    }
    const bool recording = state.kind == SessionState::Kind::recording;
    // Only a start or stop of recording restarts the watch. The ticks of a running take also
    // arrive here, and restarting on them would begin its waits anew.
    if (recording != wasRecording_) {
        wasRecording_ = recording;
        restartSlowStartWatch();
    }
    refresh();
}

void WidgetCameraView::restartSlowStartWatch() {
    if (slowStartWatch_) {
        // The old watch is cancelled before the next is spawned, so that two do not write to
        // state_ side by side.
        slowStartWatch_->cancel();
        slowStartWatch_.reset();
    }
    if (d_.slowStartWatch) {
        slowStartWatch_ = spawn(*d_.mainExecutor, d_.slowStartWatch(state_, recordingState_));
        return;
    }
    // Made once and reused; start() itself ends the run before it.
    if (!ownSlowStartWatch_) {
        ownSlowStartWatch_ = std::make_unique<SlowStartWatch>(SlowStartWatchEnvironment{
            model_.sharedRecordingState(), &state_, d_.defaults, d_.mainExecutor, d_.clock});
    }
    ownSlowStartWatch_->start();
}

void WidgetCameraView::updatePreview() {
    std::shared_ptr<CaptureSession> session = recordingState_.captureCameraSession.get();
    // A session without inputs has no picture to show and is treated like no session.
    const bool wanted = session && !session->inputs().empty();
    if (!wanted) {
        if (previewTask_) {
            previewTask_->cancel();
            previewTask_.reset();
        }
        // The pointer is cleared before refresh(), which would otherwise use the deleted widget.
        delete preview_;
        preview_ = nullptr;
        refresh();
        return;
    }
    // An existing preview keeps its widget, blur and place in the stack, and only its session is
    // exchanged.
    if (preview_) {
        preview_->setCaptureSession(std::move(session));
        return;
    }
    preview_ = new PlayerContainerView(std::move(session), showCameraPreview_, this);
    // Without this the new child would lie on top and cover the shading and the controls.
    preview_->stackUnder(shading_);
    // The widget takes ownership of the effect, and refresh() later switches it on or off.
    preview_->setGraphicsEffect(new QGraphicsBlurEffect(preview_));
    // A child added to a parent that is already on screen stays hidden until it is shown
    // explicitly.
    preview_->show();
    // The first picture has to trigger a refresh, since that is what hides the spinner.
    preview_->player()->whenPictureShows([this] { refresh(); });
    // Each time the preview comes on screen the recording side is asked for the camera's output.
    if (const auto& controller = model_.recordingController()) {
        // The task holds its own copy of the controller handle and does not refer to the view.
        previewTask_ = spawn(*d_.mainExecutor,
                             [controller]() -> Task<void> { co_await controller->ensureCameraOutput(); });
    }
    refresh();
}

void WidgetCameraView::refresh() {
    const bool recording = isRecording();
    const bool burn = model_.isCameraBurnActive.get();
    const bool inProgress = isTakeInProgress();
    const bool ready = isReadyToRecord();
    const bool noCamera = recordingState_.selectedCameraDevice.get().id == Device::none.id;

    faceIcon_->setVisible(noCamera);
    // The camera's picture covers the spinner: hidden, it stops turning and repainting under each frame.
    const bool pictureShown = preview_ && !preview_->player()->picture().isNull();
    spinner_->setVisible(!noCamera && !burn && !pictureShown);
    // Blurred when idle but not ready, when paused, or under a slow-start text. With one upload
    // pending, the idle preview is blurred; once recording runs, readiness no longer matters and
    // it turns sharp.
    previewBlurred_ = (!recording && !ready) || model_.isPaused.get() || state_.showSlowStartWarning.get();
    if (preview_) {
        if (auto* blur = static_cast<QGraphicsBlurEffect*>(preview_->graphicsEffect())) {
            blur->setBlurRadius(kPreviewBlurRadius);
            blur->setBlurHints(QGraphicsBlurEffect::QualityHint);
            blur->setEnabled(previewBlurred_);
        }
    }
    // Tested against the target, not the current value, so that repeated refreshes do not restart
    // an animation already heading there.
    if (shade_->target() != shadingTarget()) {
        shade_->animateTo(shadingTarget());
    }
    shading_->update();
    showActionRow(recording && !burn);
    idleGroup_->setVisible(!inProgress);
    quality_->setVisible(ready);

    if (burn) {
        // This pins width and height alike, which the other branch has to undo.
        setFixedSize(kBurnSide, kBurnSide);
        // An unset preference or any value other than "squircle" gives the circle.
        shape_ = d_.defaults->stringValue(kCameraBubbleShapeKey) == std::optional<std::string>("squircle")
                     ? Shape::squircle
                     : Shape::circle;
    } else {
        // Releases the width that a burned-in bubble had fixed; the height is set again below.
        setMinimumWidth(0);
        setMaximumWidth(QWIDGETSIZE_MAX);
        const double height = recording ? kRecordingHeight : kIdleHeight;
        // Each step of this animation calls refresh() again, so without the test it would keep
        // restarting itself.
        if (height_->target() != height) {
            height_->animateTo(height);
        }
        setFixedHeight(static_cast<int>(std::lround(height_->value())));
        shape_ = Shape::unclipped;
    }
    // The resizing above may already have run placeLayers() through resizeEvent() with the
    // previous shape_. This call applies the new one, also when the size stayed the same.
    placeLayers();
}

void WidgetCameraView::placeLayers() {
    const QRect all = rect();
    // QRect::center() rounds down for even sizes, which the minus 1 makes good: in a width of 100
    // the centre is 49, and 49 - (70 / 2 - 1) = 15 leaves 15 on either side of the icon.
    faceIcon_->move(all.center() - QPoint(faceIcon_->width() / 2 - 1, faceIcon_->height() / 2 - 1));
    spinner_->move(all.center() - QPoint(spinner_->width() / 2 - 1, spinner_->height() / 2 - 1));
    if (preview_) {
        preview_->setGeometry(all);
    }
    shading_->setGeometry(all);
    overlay_->setGeometry(all);
    rim_->setGeometry(all);
    idleGroup_->setGeometry(all);

    // Each control takes only its own rectangle, so that none covers another's clicks.
    if (actionRow_ && actionRow_->isVisibleTo(this)) {
        const QSize row = actionRow_->sizeHint();
        actionRow_->setGeometry(0, 0, std::min(row.width(), all.width()), row.height());
        // Hands the overlay the free band between the row's lower edge and the top of the
        // recording controls.
        overlay_->setNoticeBand(std::pair{row.height(), kRecordingControlsTop});
    } else {
        overlay_->setNoticeBand(std::nullopt);
    }
    // At the lower edge of the bubble.
    levelStrip_->setGeometry(0, all.height() - IdleLevelStrip::kHeight, all.width(), IdleLevelStrip::kHeight);
    // Capped to the bubble, so the offsets below cannot go negative: a 200-wide notice in a
    // 300-wide bubble starts at 50.
    const QSize notice = notices_->sizeHint().boundedTo(all.size());
    notices_->setGeometry(
        QRect(QPoint(0, 0), notice)
            .translated((all.width() - notice.width()) / 2, (all.height() - notice.height()) / 2));
    topBar_->setGeometry(0, 0, all.width(), topBar_->sizeHint().height());
    const QSize quality = quality_->sizeHint();
    quality_->setGeometry(all.width() - quality.width(), all.height() - quality.height(), quality.width(),
                          quality.height());
    // Raised on each pass, because layers such as the preview and the action row are created after
    // it.
    rim_->raise();
    rim_->update();

    if (shape_ == Shape::unclipped) {
        clearMask();
    } else {
        // The mask clips clicks as well as drawing, so the corners outside the shape do not belong
        // to the bubble.
        setMask(QRegion(bubblePath(shape_, QRectF(all)).toFillPolygon().toPolygon()));
    }
}

void WidgetCameraView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only the first show subscribes the indicator; hiding the bubble and showing it again keeps
    // the same subscriptions.
    if (!appeared_) {
        appeared_ = true;
        uploadIndicator_->appear();
    }
    placeLayers();
}

bool WidgetCameraView::eventFilter(QObject* watched, QEvent* event) {
    // Qt sends this event when a control's layout needs to be redone, for example after its
    // content changed size. It is passed on, so the control still handles it itself.
    if (event->type() == QEvent::LayoutRequest) {
        placeLayers();
    }
    return QWidget::eventFilter(watched, event);
}

void WidgetCameraView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // No layout manages the layers, so they are placed by hand after each resize.
    placeLayers();
}

} // namespace qv
