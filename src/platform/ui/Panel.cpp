#include "platform/ui/Panel.h"

#include <QKeyEvent>

#include "platform/ui/WindowLayer.h"

namespace qv {

Panel::Panel(Qt::WindowFlags extraFlags) : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | extraFlags) {
    setAttribute(Qt::WA_DeleteOnClose, false);
    makeNonActivatingPanel(this);
}

void Panel::cancelOperation() {
    if (escapeKeyAction_) {
        // A copy: the action may replace itself or close the panel.
        auto action = escapeKeyAction_;
        action();
    }
}

void Panel::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && !event->isAutoRepeat()) {
        cancelOperation();
    }
    QWidget::keyPressEvent(event);
}

} // namespace qv
