#pragma once

// Moving the widget window by its background without stealing clicks from its controls: a press arms a drag
// where the widget under it permits, and only a move of 3 px or more turns it into a window move.

#include "core/foundation/WidgetDragGate.h"

#include <QObject>
#include <QPointer>

class QMouseEvent;
class QWidget;
class QWindow;

namespace qv {

/// Whether a press on `view` may move its window: a view's "mouseDownCanMoveWindow" property when set;
/// otherwise false for controls (buttons, sliders, spin boxes, combo boxes, text fields, scroll areas, tab
/// bars, menus) and true for every other view (backgrounds, labels, containers).
bool mouseDownCanMoveWindow(const QWidget* view);

/// The window properties the dragger reads: set on the widget window by its binding.
inline constexpr const char* kMovableProperty = "qvMovable";
inline constexpr const char* kMovableByBackgroundProperty = "qvMovableByBackground";

/// Watches the left-button events of the widget window ("main-window") through an application event filter,
/// before any of its views sees them. Events of other windows pass unchanged. Main thread; one per process.
class WidgetWindowDragger final : public QObject {
public:
    /// The process's dragger, made on first use and never released.
    static WidgetWindowDragger& shared();

    /// Installs the event filter on the application, once.
    void install();
    bool isInstalled() const { return installed_; }

    /// The answer for one event of `window`: true when it is consumed. Press: arms the gate and passes.
    /// Move with the button held: passes under 3 px; at 3 px sends the content a release far outside the
    /// window, starts the window manager's move and consumes; consumes every later move. Release: consumes
    /// it when it ended a drag, else passes; resets the gate.
    bool handle(QWindow* window, QMouseEvent* event);

    const WidgetDragGate& gate() const { return gate_; }
    /// How many window moves were started (for diagnostics and tests).
    int movesStarted() const { return movesStarted_; }

    /// Where the synthetic release is delivered, in screen coordinates.
    static constexpr double kFarAway = -100000.0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    WidgetWindowDragger() = default;

    WidgetDragGate gate_;
    bool installed_ = false;
    int movesStarted_ = 0;
    QPointer<QWindow> pressWindow_;
    Qt::KeyboardModifiers pressModifiers_;
};

} // namespace qv
