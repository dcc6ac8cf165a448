/*
 * Turns the name of a global shortcut into an action and hands that action to the registered view
 * model. A caller gets the action from actionForShortcut and passes it to route, which goes
 * through the two closures registerModel stored. Until registerModel has run, both closures are
 * empty and route drops the action.
 */
#include "widget/viewmodel/ShortcutRouter.h"

#include "core/hotkeys/QuorviaShortcuts.h"
#include "widget/viewmodel/WidgetViewModel.h"

#include <utility>

namespace qv {

ShortcutRouter& ShortcutRouter::shared() {
    static ShortcutRouter router;
    return router;
}

void ShortcutRouter::registerModel(std::shared_ptr<WidgetViewModel> model) {
    modelResolver_ = [model = std::move(model)] {
        return model;
    };
    dispatcher_ = [](Action action, WidgetViewModel& receiver) {
        receiver.handleShortcut(action);
    };
}

void ShortcutRouter::route(Action action) const {
    if (!modelResolver_ || !dispatcher_) {
        return;
    }
    // A null model can be registered: the closures are then set and pass the check above, so the
    // action is dropped here instead.
    if (auto model = modelResolver_()) {
        dispatcher_(action, *model);
    }
}

std::optional<ShortcutRouter::Action> ShortcutRouter::actionForShortcut(const ShortcutName& name) {
    namespace names = QuorviaShortcuts;
    const std::pair<const ShortcutName&, Action> bindings[] = {
        {names::toggleRecordDisplay(), Action::recordDisplay},
        {names::toggleRecordWindow(), Action::recordWindow},
        {names::toggleRecordArea(), Action::recordArea},
        {names::toggleRecordInstant(), Action::recordInstant},
        {names::togglePauseResumeRecording(), Action::pauseResumeRecording},
        {names::toggleRestartRecording(), Action::restartRecording},
        {names::toggleStopRecording(), Action::stopRecording},
        {names::toggleCancelRecording(), Action::cancelRecording},
        {names::toggleAnnotation(), Action::toggleAnnotation},
    };
    // A linear search by equality; a name equal to none of the bound ones falls through to
    // nullopt.
    for (const auto& [bound, action] : bindings) {
        if (bound == name) {
            return action;
        }
    }
    return std::nullopt;
}

} // namespace qv
