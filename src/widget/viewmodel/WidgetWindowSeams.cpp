#include "widget/viewmodel/WidgetWindowSeams.h"

#include "coreui/WindowID.h"
#include "platform/desktop/KeyEvent.h"
#include "platform/desktop/KeyEventTap.h"

#include <QWidget>

namespace qv {

void stopCameraPreviews(QWidget* view) {
    if (view == nullptr) {
        return;
    }
    if (auto* preview = dynamic_cast<CameraPreviewView*>(view)) {
        preview->tearDownPreview();
    }
    for (QWidget* child : view->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        stopCameraPreviews(child);
    }
}

FoundWidgetWindow::FoundWidgetWindow(std::function<QWidget*()> find)
    : find_(find ? std::move(find) : std::function<QWidget*()>([] { return findWindow(WindowID::main); })) {}

QWidget* FoundWidgetWindow::window() {
    return find_();
}

void FoundWidgetWindow::stopCameraPreviews() {
    qv::stopCameraPreviews(find_());
}

EscMonitorFactory xinputEscMonitors(Executor& main) {
    KeyEventTapFactory taps = XInputKeyEventTap::factory({}, main);
    return [taps](std::function<void()> onEscape) -> std::shared_ptr<void> {
        auto handler = [onEscape](const KeyEvent& event) {
            if (event.kind == KeyEvent::Kind::keyDown && event.keyCode == kKeyCodeEscape) {
                onEscape();
            }
        };
        return std::shared_ptr<KeyEventTap>(taps(handler));
    };
}

} // namespace qv
