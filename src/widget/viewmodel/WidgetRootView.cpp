#include "widget/viewmodel/WidgetRootView.h"

#include "coreui/ArcSpinner.h"
#include "coreui/Environment.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/Sleep.h"
#include "widget/viewmodel/WidgetViewModel.h"

#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QResizeEvent>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

namespace qv {

namespace {

constexpr int kBurnSide = 180;
constexpr int kWidth = 240;
constexpr int kIdleHeight = 383;
constexpr int kTakeHeight = 240;
constexpr int kProgressPadding = 10;
constexpr int kRecordingControlsLift = 34;

/// The indeterminate circular progress of a take being prepared: an arc turning in the space it is given.
QWidget* makeCircularProgress(QWidget* parent) {
    ArcSpinner::Look look;
    look.step = std::chrono::milliseconds(80);
    look.penWidth = 3;
    look.circle = [](QSize size) {
        const int side = std::min({size.width(), size.height(), 32});
        return QRectF((size.width() - side) / 2.0 + 2, (size.height() - side) / 2.0 + 2, side - 4, side - 4);
    };
    auto* progress = new ArcSpinner(std::move(look), parent);
    progress->setObjectName("PreparingProgress");
    progress->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    return progress;
}

/// Holds the recording controls' place in the column and shows them 34 points higher, at the bottom of that
/// place, at no less than their own height: what does not fit above the place is drawn over the camera view.
/// So the controls are a child of the column (above the camera view), not of this frame, which would clip
/// them; they go with it.
class LiftedView final : public QWidget {
public:
    LiftedView(QWidget* child, QWidget* column, QWidget* parent)
        : QWidget(parent), column_(column), child_(child) {
        setObjectName("LiftedRecordingControls");
        child_->setParent(column_);
        child_->show();
        child_->raise();
    }
    ~LiftedView() override { delete child_.data(); }
    /// Takes the controls off the column at once (they are deleted on a later turn, as the change may come
    /// from one of them).
    void dropControls() {
        if (child_) {
            child_->hide();
            child_->setParent(nullptr);
            child_->deleteLater();
        }
    }
    QSize sizeHint() const override { return child_ ? child_->sizeHint() : QSize(); }

protected:
    void resizeEvent(QResizeEvent*) override { place(); }
    void moveEvent(QMoveEvent*) override { place(); }
    void showEvent(QShowEvent*) override { place(); }

private:
    void place() {
        if (!child_) {
            return;
        }
        const int childHeight = std::max(height(), child_->sizeHint().height());
        const QPoint bottomLeft = mapTo(column_, QPoint(0, height()));
        child_->setGeometry(bottomLeft.x(), bottomLeft.y() - kRecordingControlsLift - childHeight, width(),
                            childHeight);
        child_->show();
        child_->raise();
    }

    QWidget* column_;
    QPointer<QWidget> child_;
};

/// Runs `rebuild` at `deadline` unless the view has gone meanwhile.
Task<void> rebuildAt(Clock* clock, Clock::ContinuousTime deadline, WeakToken::Handle alive,
                     std::function<void()> rebuild) {
    co_await sleepUntil(*clock, deadline);
    if (alive) {
        rebuild();
    }
}

QPalette darkPalette() {
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(30, 30, 30));
    palette.setColor(QPalette::WindowText, QColor(235, 235, 235));
    palette.setColor(QPalette::Base, QColor(22, 22, 22));
    palette.setColor(QPalette::AlternateBase, QColor(40, 40, 40));
    palette.setColor(QPalette::Text, QColor(235, 235, 235));
    palette.setColor(QPalette::Button, QColor(50, 50, 50));
    palette.setColor(QPalette::ButtonText, QColor(235, 235, 235));
    palette.setColor(QPalette::Highlight, QColor(10, 132, 255));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
    return palette;
}

} // namespace

WidgetLayout WidgetLayout::forState(SessionState state, bool cameraBurnActive) {
    if (cameraBurnActive) {
        return {kBurnSide, kBurnSide, kBurnSide, false, false};
    }
    const bool take =
        state.kind == SessionState::Kind::recording || state.kind == SessionState::Kind::preparing;
    return {kWidth, kWidth, take ? kTakeHeight : kIdleHeight, true, true};
}

WidgetView::WidgetView(std::shared_ptr<WidgetViewModel> widgetViewModel, std::shared_ptr<WidgetViews> views,
                       Executor* mainExecutor, Clock* clock, QWidget* parent)
    : QWidget(parent), model_(std::move(widgetViewModel)), views_(std::move(views)),
      mainExecutor_(mainExecutor ? *mainExecutor : MainExecutor::get()),
      clock_(clock ? *clock : Clock::current()) {
    setObjectName("WidgetView");
    setPalette(darkPalette());
    setAutoFillBackground(true);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

    mainColumn_ = new QWidget(this);
    mainColumn_->setObjectName("WidgetMainColumn");
    columnLayout_ = new QVBoxLayout(mainColumn_);
    columnLayout_->setContentsMargins(0, 0, 0, 0);
    columnLayout_->setAlignment(Qt::AlignTop);
    cameraView_ = views_->makeCameraView(*model_, mainColumn_);
    columnLayout_->addWidget(cameraView_);
    outer->addWidget(mainColumn_, 0, Qt::AlignHCenter);

    toolbarFrame_ = new QWidget(this);
    toolbarFrame_->setObjectName("AnnotationToolbarFrame");
    QPalette toolbarPalette = toolbarFrame_->palette();
    toolbarPalette.setColor(QPalette::Window, QColor(0, 0, 0, 26));
    toolbarFrame_->setPalette(toolbarPalette);
    toolbarFrame_->setAutoFillBackground(true);
    auto* toolbarLayout = new QVBoxLayout(toolbarFrame_);
    toolbarLayout->setContentsMargins(0, 0, 0, 0);
    toolbarLayout->setAlignment(Qt::AlignTop);
    outer->addWidget(toolbarFrame_, 0, Qt::AlignHCenter);
    // The main column is drawn above the toolbar.
    mainColumn_->raise();

    observers_.push_back(model_->recordingState().observeSessionState(
        [this](const SessionState& state) { sessionStateChanged(state); }));
    observers_.push_back(model_->isCameraBurnActive.observe([this](const bool&) { applyLayout(); }));
    observers_.push_back(
        model_->annotationState().isAnnotating().observe([this](const bool&) { applyLayout(); }));
    applyLayout();
}

WidgetView::~WidgetView() {
    alive_.invalidate();
    observers_.clear();
    for (auto& rebuild : pendingRebuilds_) {
        rebuild.cancel();
    }
}

void WidgetView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Every appearance hands the window's dismiss action to the model, so it can close the widget itself.
    model_->dismissPanel.setAlways(environment<DismissPanelKey>(this));
}

void WidgetView::applyLayout() {
    const SessionState state = model_->recordingState().sessionState();
    const WidgetLayout layout = WidgetLayout::forState(state, model_->isCameraBurnActive.get());
    setFixedWidth(layout.width);
    mainColumn_->setFixedSize(layout.columnWidth, layout.columnHeight);
    if (layout.showsControls != (controlsStack_ != nullptr) || (controlsStack_ && shownKind_ != state.kind)) {
        rebuildControls();
    }
    toolbarFrame_->setVisible(layout.showsToolbar);
    toolbarFrame_->setFixedWidth(kWidth);
    const bool annotating = model_->annotationState().isAnnotating().get();
    if (annotating && toolbar_ == nullptr) {
        toolbar_ = views_->makeAnnotationToolbar(model_->annotationState(), toolbarFrame_);
        toolbarFrame_->layout()->addWidget(toolbar_);
        toolbar_->show(); // now, not at the layout's next turn: its height is wanted below
    }
    // The toolbar takes no room and shows nothing until drawing starts.
    const int toolbarHeight =
        layout.showsToolbar && annotating ? toolbarFrame_->layout()->sizeHint().height() : 0;
    toolbarFrame_->setFixedHeight(toolbarHeight);
    // The widget is exactly as large as its content, so the window around it follows every change.
    setFixedHeight(layout.columnHeight + toolbarHeight);
}

void WidgetView::rebuildControls() {
    if (controlsStack_) {
        if (auto* lifted =
                dynamic_cast<LiftedView*>(controlsStack_->findChild<QWidget*>("LiftedRecordingControls"))) {
            lifted->dropControls();
        }
        columnLayout_->removeWidget(controlsStack_);
        // Out of the view tree at once; deleted later, as the change may come from one of its own controls.
        controlsStack_->hide();
        controlsStack_->setParent(nullptr);
        controlsStack_->deleteLater();
        controlsStack_ = nullptr;
        shownKind_.reset();
    }
    if (model_->isCameraBurnActive.get()) {
        return;
    }
    const SessionState state = model_->recordingState().sessionState();
    controlsStack_ = new QWidget(mainColumn_);
    controlsStack_->setObjectName("WidgetControlsStack");
    auto* stack = new QStackedLayout(controlsStack_);
    stack->setStackingMode(QStackedLayout::StackAll);
    stack->setAlignment(Qt::AlignCenter);
    QWidget* content = nullptr;
    switch (state.kind) {
    case SessionState::Kind::idle:
        content = views_->makeIdleControls(*model_, controlsStack_);
        break;
    case SessionState::Kind::preparing: {
        content = new QWidget(controlsStack_);
        auto* padding = new QVBoxLayout(content);
        padding->setContentsMargins(0, kProgressPadding, 0, kProgressPadding);
        padding->addWidget(makeCircularProgress(content));
        break;
    }
    case SessionState::Kind::recording:
    case SessionState::Kind::paused:
        content =
            new LiftedView(views_->makeRecordingControls(*model_, nullptr), mainColumn_, controlsStack_);
        break;
    }
    stack->addWidget(content);
    content->show();
    shownKind_ = state.kind;
    columnLayout_->addWidget(controlsStack_, 1);
    controlsStack_->show();
}

void WidgetView::sessionStateChanged(SessionState state) {
    applyLayout();
    const EnvironmentValues actions = EnvironmentValues::of(this);
    const bool live = state.kind == SessionState::Kind::recording && state.elapsed == 0;
    if (state.kind == SessionState::Kind::preparing) {
        // Out of the way while the user picks a target and during the count-in.
        actions.hidePanel();
        return;
    }
    if (state.kind != SessionState::Kind::idle && !live) {
        return;
    }
    actions.showPanel();
    std::erase_if(pendingRebuilds_, [](const TaskHandle<void>& rebuild) { return rebuild.isDone(); });
    const WeakToken::Handle alive = alive_.weak();
    std::function<void()> rebuild = [this] {
        ++viewId_;
        rebuildControls();
    };
    // Timed from the change itself, not from when the main thread gets to the task.
    const Clock::ContinuousTime deadline = clock_.continuousNow() + kRebuildDelay;
    pendingRebuilds_.push_back(spawn(mainExecutor_, rebuildAt(&clock_, deadline, alive, std::move(rebuild))));
}

} // namespace qv
