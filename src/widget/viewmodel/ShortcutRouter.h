#pragma once

#include "platform/desktop/ShortcutRegistry.h"

#include <functional>
#include <memory>
#include <optional>

namespace qv {

class WidgetViewModel;

/// The seam between the process-wide global-shortcut listener, which knows nothing of the widget, and the
/// widget's view model: the app shell registers the view model once while launching finishes, and every
/// routed action is handed to WidgetViewModel::handleShortcut, which decides what it means right now.
///
/// Main executor only; no lock. Nothing is queued or remembered: an action routed before registration is
/// dropped.
class ShortcutRouter {
public:
    enum class Action {
        recordDisplay,
        recordWindow,
        recordArea,
        recordInstant,
        pauseResumeRecording,
        restartRecording,
        stopRecording,
        cancelRecording,
        toggleAnnotation,
    };

    /// The one router of the process.
    static ShortcutRouter& shared();

    /// Keeps `model` (strongly, for the life of the router) as the receiver of every later action; replaces
    /// and releases an earlier one.
    void registerModel(std::shared_ptr<WidgetViewModel> model);
    /// Hands `action` to the registered view model; does nothing before registration. Returns at once.
    void route(Action action) const;

    /// The action a global shortcut name is bound to; none for the names the widget does not bind (the
    /// teleprompter's and the camera take's).
    static std::optional<Action> actionForShortcut(const ShortcutName& name);

private:
    std::function<std::shared_ptr<WidgetViewModel>()> modelResolver_;
    std::function<void(Action, WidgetViewModel&)> dispatcher_;
};

} // namespace qv
