#pragma once

// The program's own implementations of the view model's window and key seams: the widget window found by its
// identifier among the Qt windows, and the Esc monitor over the X session's raw key events.

#include "platform/async/Executor.h"
#include "widget/viewmodel/ViewModelSeams.h"

#include <functional>

class QWidget;

namespace qv {

/// Tears down every camera preview in the view tree under `view` (depth first, parent first); null: nothing.
void stopCameraPreviews(QWidget* view);

/// The widget window as `find` reports it (by default the window "main-window" among the Qt windows).
class FoundWidgetWindow final : public WidgetWindow {
public:
    explicit FoundWidgetWindow(std::function<QWidget*()> find = {});
    QWidget* window() override;
    void stopCameraPreviews() override;

private:
    std::function<QWidget*()> find_;
};

/// Esc monitors over the X session's raw key events, calling back on `main` (none when no display can be
/// watched).
EscMonitorFactory xinputEscMonitors(Executor& main);

} // namespace qv
