#pragma once

// What the idle controls' children share: the hover flags, the selected recording type with its pending
// preview and fall-back tasks, and the collaborators they reach (each replaceable for tests).

#include "core/model/RecordingType.h"
#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/async/Spawn.h"
#include "platform/base/Observable.h"

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace qv {

class GlobalHotKeyManager;
class PanelMenuManager;
class ShortcutRegistry;
class UserDefaults;

/// The recording-type button under the pointer; `none` when the pointer is over none of them.
enum class HoverState { none, display, window, area, camera };

/// The hover state of the type button of `type`.
HoverState hoverStateFor(RecordingDisplayType type);

/// The view state of one WidgetIdleControlsView: it starts from these values each time the view is made.
/// Main thread only.
struct IdleControlsState {
    Observable<HoverState> hoverState{HoverState::none};
    Observable<bool> hoverRecordState{false};
    Observable<bool> isCameraHovering{false};
    Observable<bool> isMicHovering{false};
    Observable<RecordingDisplayType> selectedRecordingType{RecordingDisplayType::display};
    /// The pending fall-back to the saved type, and the pending preview of a hovered type.
    std::optional<TaskHandle<void>> hoverTask;
    std::optional<TaskHandle<void>> hoverEnterTask;
    /// Whether the record button's title shows; false for a moment while the title changes.
    Observable<bool> showText{true};
};

/// The collaborators of the idle controls. Null members take the program's own: the main executor,
/// Clock::current(), UserDefaults::standard(), the shared panel-menu manager, the shared shortcut registry,
/// the shared hot-key listener; `isSelectionWindowOpen` the window test of that name, `activateApplication`
/// the activation of this program's window, `orderFront` raising the window.
struct IdleControlsEnvironment {
    Executor* mainExecutor = nullptr;
    Clock* clock = nullptr;
    UserDefaults* defaults = nullptr;
    PanelMenuManager* menuManager = nullptr;
    ShortcutRegistry* shortcuts = nullptr;
    GlobalHotKeyManager* hotKeys = nullptr;
    std::function<bool()> isSelectionWindowOpen;
    std::function<void(QWidget* window)> activateApplication;
    std::function<void(QWidget* window)> orderFront;

    /// Every member set: the given ones, the program's own for the rest.
    IdleControlsEnvironment resolved() const;
};

} // namespace qv
