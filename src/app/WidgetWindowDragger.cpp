/*
 * Lets the user drag the widget window by its background while its controls keep their clicks. The
 * application-wide filter picks out the window system's own mouse events on a platform window and
 * hands them to the handler, which ignores every window but the widget's. A press records its
 * place and whether a drag is permitted in the gate, later moves ask the gate what to do, and the
 * release ends the sequence, so the three depend on state left by the one before.
 */
#include "app/WidgetWindowDragger.h"

#include "coreui/WindowID.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QTabBar>
#include <QWidget>
#include <QWindow>

namespace qv {
namespace {

bool isWidgetWindow(const QWidget* widget) {
    return widget != nullptr && widget->objectName().toStdString() == rawValue(WindowID::main);
}

// A property that was never set reads as false, so a window its binding has not marked counts as
// not movable.
bool boolProperty(const QWidget* widget, const char* name) {
    const QVariant value = widget->property(name);
    return value.isValid() && value.toBool();
}

} // namespace

bool mouseDownCanMoveWindow(const QWidget* view) {
    if (view == nullptr) {
        return false;
    }
    const QVariant explicitAnswer = view->property("mouseDownCanMoveWindow");
    if (explicitAnswer.isValid()) {
        return explicitAnswer.toBool();
    }
    // The casts match subclasses too, so a QPushButton answers false as a QAbstractButton. Only
    // the view itself is tested here, not its parents.
    return !(qobject_cast<const QAbstractButton*>(view) || qobject_cast<const QAbstractSlider*>(view) ||
             qobject_cast<const QAbstractSpinBox*>(view) || qobject_cast<const QComboBox*>(view) ||
             qobject_cast<const QLineEdit*>(view) || qobject_cast<const QAbstractScrollArea*>(view) ||
             qobject_cast<const QTabBar*>(view) || qobject_cast<const QMenu*>(view));
}

WidgetWindowDragger& WidgetWindowDragger::shared() {
    static auto* dragger = new WidgetWindowDragger;
    return *dragger;
}

void WidgetWindowDragger::install() {
    // Before the application object exists the flag stays false, so a later call can still install
    // the filter.
    if (installed_ || qApp == nullptr) {
        return;
    }
    qApp->installEventFilter(this);
    installed_ = true;
}

bool WidgetWindowDragger::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
        break;
    default:
        return false;
    }
    // Each pointer event reaches the platform window first and its views after; taking it there sees it once,
    // before any view.
    auto* window = qobject_cast<QWindow*>(watched);
    // Events sent by the program are not spontaneous. The release that the handler sends itself
    // therefore passes through here to the views without reaching the gate.
    if (window == nullptr || !event->spontaneous()) {
        return false;
    }
    return handle(window, static_cast<QMouseEvent*>(event));
}

bool WidgetWindowDragger::handle(QWindow* window, QMouseEvent* event) {
    QWidget* widget = topLevelWidgetOf(window);
    if (!isWidgetWindow(widget)) {
        return false;
    }
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        if (event->button() != Qt::LeftButton) {
            return false;
        }
        // Null when the point lies over no child; the window itself is then asked.
        QWidget* hit = widget->childAt(event->position().toPoint());
        const bool viewAllowsMove = mouseDownCanMoveWindow(hit ? hit : widget);
        // Screen coordinates, because positions local to the window would shift as it moves.
        gate_.mouseDown(Point{event->globalPosition().x(), event->globalPosition().y()},
                        WidgetDragGate::canStartDrag(boolProperty(widget, kMovableProperty),
                                                     boolProperty(widget, kMovableByBackgroundProperty),
                                                     viewAllowsMove));
        pressWindow_ = window;
        pressModifiers_ = event->modifiers();
        return false;
    }
    case QEvent::MouseMove: {
        if (!(event->buttons() & Qt::LeftButton)) {
            return false;
        }
        switch (gate_.evaluate(Point{event->globalPosition().x(), event->globalPosition().y()})) {
        case WidgetDragGate::DragAction::pass:
            return false;
        case WidgetDragGate::DragAction::swallow:
            return true;
        case WidgetDragGate::DragAction::beginDrag:
            break;
        }
        // The pointer is null once the pressed window is destroyed; no move is started then, but
        // the event is still consumed.
        if (pressWindow_ == window) {
            // The view that took the press gets its release now, away from every view, so no click fires
            // when the move ends.
            const QPointF far(kFarAway, kFarAway);
            QMouseEvent release(QEvent::MouseButtonRelease, window->mapFromGlobal(far), far, Qt::LeftButton,
                                Qt::NoButton, pressModifiers_);
            QCoreApplication::sendEvent(window, &release);
            window->startSystemMove();
            ++movesStarted_;
        }
        return true;
    }
    case QEvent::MouseButtonRelease:
        if (event->button() != Qt::LeftButton) {
            return false;
        }
        // After a drag the view already had its release from the move step, so the gate decides
        // whether this one goes through.
        return gate_.mouseUp();
    default:
        return false;
    }
}

} // namespace qv
