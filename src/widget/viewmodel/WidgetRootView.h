#pragma once

// The root view of the floating widget: the camera view, the controls that fit the session state and the
// annotation toolbar, laid out at the widget's fixed sizes, and the panel shown or hidden as a take is
// prepared, goes live and ends.

#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/async/Spawn.h"
#include "platform/async/WeakToken.h"
#include "platform/base/ObserverToken.h"
#include "widget/session/RecordingControllerSeams.h"

#include <memory>
#include <optional>
#include <vector>

#include <QWidget>

class QStackedLayout;
class QVBoxLayout;

namespace qv {

class AnnotationModel;
class WidgetViewModel;

/// The widget's views that the root view places: the camera view, the idle and recording controls and the
/// annotation toolbar. The recording widget's own views implement it; each call makes a new view.
class WidgetViews {
public:
    virtual ~WidgetViews() = default;
    virtual QWidget* makeCameraView(WidgetViewModel& model, QWidget* parent) = 0;
    virtual QWidget* makeIdleControls(WidgetViewModel& model, QWidget* parent) = 0;
    virtual QWidget* makeRecordingControls(WidgetViewModel& model, QWidget* parent) = 0;
    virtual QWidget* makeAnnotationToolbar(AnnotationModel& annotationState, QWidget* parent) = 0;
};

/// The widget's layout for one state: the outer width, the main column's frame, and what shows.
struct WidgetLayout {
    int width = 240;
    int columnWidth = 240;
    int columnHeight = 383;
    bool showsControls = true;
    bool showsToolbar = true;

    static WidgetLayout forState(SessionState state, bool cameraBurnActive);
    friend bool operator==(const WidgetLayout&, const WidgetLayout&) = default;
};

/// The root view, shown by the application in the widget window "main-window". It reads the dismiss-panel,
/// show-panel and hide-panel actions from its environment (set on it or a parent by the application). Main
/// thread only.
class WidgetView final : public QWidget {
public:
    /// The controls are rebuilt this long after the panel was shown again (back to idle, or live).
    static constexpr Clock::Duration kRebuildDelay = std::chrono::milliseconds(500);

    /// `views` makes the views it places (required). `mainExecutor` and `clock` time the delayed rebuild
    /// (null: the main executor and Clock::current()).
    WidgetView(std::shared_ptr<WidgetViewModel> widgetViewModel, std::shared_ptr<WidgetViews> views,
               Executor* mainExecutor = nullptr, Clock* clock = nullptr, QWidget* parent = nullptr);
    ~WidgetView() override;

    WidgetViewModel& widgetViewModel() const { return *model_; }
    /// The identity of the controls stack: it grows by one at each rebuild.
    int viewId() const { return viewId_; }
    /// The controls stack (null while the camera is burned in), the main column and the toolbar's frame.
    QWidget* controlsStack() const { return controlsStack_; }
    QWidget* mainColumn() const { return mainColumn_; }
    QWidget* toolbarFrame() const { return toolbarFrame_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void applyLayout();
    /// Replaces the controls stack with a new one for the current state (new view-local state).
    void rebuildControls();
    void sessionStateChanged(SessionState state);

    std::shared_ptr<WidgetViewModel> model_;
    std::shared_ptr<WidgetViews> views_;
    Executor& mainExecutor_;
    Clock& clock_;
    int viewId_ = 0;
    std::optional<SessionState::Kind> shownKind_;
    QVBoxLayout* columnLayout_ = nullptr;
    QWidget* mainColumn_ = nullptr;
    QWidget* cameraView_ = nullptr;
    QWidget* controlsStack_ = nullptr;
    QWidget* toolbarFrame_ = nullptr;
    // Made when drawing first starts: most sessions never draw, and its icons cost the launch.
    QWidget* toolbar_ = nullptr;
    std::vector<ObserverToken> observers_;
    std::vector<TaskHandle<void>> pendingRebuilds_;
    WeakToken alive_;
};

} // namespace qv
