/*
 * Provides the floating, frameless window of the teleprompter, which normally stays out of the way
 * of the active window's keyboard focus. Presses are seen first by an event filter on the native
 * window, which may make the panel key; those no child view takes then arrive at the panel and
 * drag it. Keys that reach the panel become Escape handling or editing commands for the focused
 * child. Moves, resizes and activation changes go out through optional callbacks set by the owner.
 */
#include "widget/teleprompter/panel/TeleprompterPanel.h"

#include "platform/ui/WindowLayer.h"
#include "widget/targets/CaptureEnvironment.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWindow>

namespace qv {

TeleprompterPanel::TeleprompterPanel(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(QString::fromLatin1(kTeleprompterTitle));
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    setFocusPolicy(Qt::ClickFocus);
    makeNonActivatingPanel(this);
    setOnAllWorkspaces(this, true);
    // The panel moves itself when its background is dragged (below), so the program sees the press end.
    setProperty("qvMovableByBackground", true);
    // Forces the native window into being now; before that windowHandle() is null and there would
    // be nothing to filter.
    create();
    // Every click reaches the window before any view: the first click acts even when the panel is not key.
    windowHandle()->installEventFilter(this);
}

bool TeleprompterPanel::becomesKeyOnlyIfNeeded() const {
    // The callback can only make the panel readier to take the keys: when it is unset or returns
    // false, the stored setting decides.
    if (wantsKeyOnClick && wantsKeyOnClick()) {
        return false;
    }
    return storedBecomesKeyOnlyIfNeeded_;
}

std::optional<const char*> TeleprompterPanel::keyEquivalentAction(int key, Qt::KeyboardModifiers modifiers) {
    // Shift is judged apart and keypad flags are ignored. Ctrl+Z gives "undo" and Ctrl+Shift+Z
    // "redo", while Ctrl+Shift+C and Ctrl+Alt+C give nothing.
    const Qt::KeyboardModifiers held = modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (held != Qt::ControlModifier) {
        return std::nullopt;
    }
    const bool shift = modifiers & Qt::ShiftModifier;
    if (shift) {
        return key == Qt::Key_Z ? std::optional<const char*>("redo") : std::nullopt;
    }
    switch (key) {
    case Qt::Key_A:
        return "selectAll";
    case Qt::Key_C:
        return "copy";
    case Qt::Key_V:
        return "paste";
    case Qt::Key_X:
        return "cut";
    case Qt::Key_Z:
        return "undo";
    default:
        return std::nullopt;
    }
}

bool TeleprompterPanel::performKeyEquivalent(QKeyEvent* event) {
    const auto action = keyEquivalentAction(event->key(), event->modifiers());
    if (!action) {
        return false;
    }
    QWidget* responder = focusWidget() ? focusWidget() : this;
    // Calls the slot by name, so any focused widget that has it will do. False means there is no
    // such slot, and the key goes on to the default handling.
    return QMetaObject::invokeMethod(responder, *action);
}

void TeleprompterPanel::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        if (escapeAction) {
            escapeAction();
        }
        // Accepted even without an action, so Escape doesn't travel further.
        event->accept();
        return;
    }
    if (performKeyEquivalent(event)) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool TeleprompterPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == windowHandle() && event->type() == QEvent::MouseButtonPress && !becomesKeyOnlyIfNeeded() &&
        !isActiveWindow()) {
        // A click on a stopped prompter gives it the keys, so the user can edit the script.
        makeKeyWindow(this);
    }
    // The press isn't swallowed here, so the same click that gives the panel the keys also reaches
    // the button or text under it.
    return QWidget::eventFilter(watched, event);
}

void TeleprompterPanel::moveEvent(QMoveEvent* event) {
    // The base class goes first, so the callback runs after Qt's own handling.
    QWidget::moveEvent(event);
    if (onFrameChanged) {
        onFrameChanged();
    }
}

void TeleprompterPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (onFrameChanged) {
        onFrameChanged();
    }
}

void TeleprompterPanel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && onKeyChanged) {
        onKeyChanged();
    }
}

} // namespace qv

namespace qv {

void TeleprompterPanel::mousePressEvent(QMouseEvent* event) {
    // Only presses no view of the panel took reach here: the background.
    if (event->button() == Qt::LeftButton) {
        // Keeps the grip point. Pressed at (500, 300) with the panel at (410, 12), the offset is
        // (90, 288); a pointer at (520, 310) then puts the panel at (430, 22).
        dragOffset_ = event->globalPosition().toPoint() - pos();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void TeleprompterPanel::mouseMoveEvent(QMouseEvent* event) {
    // The offset exists only after a left press on the background, so other movements leave the
    // panel in place.
    if (dragOffset_ && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPosition().toPoint() - *dragOffset_);
        event->accept();
        return;
    }
    QWidget::mouseMoveEvent(event);
}

void TeleprompterPanel::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && dragOffset_) {
        dragOffset_.reset();
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

} // namespace qv
