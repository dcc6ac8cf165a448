#pragma once

#include "core/hotkeys/GlobalHotKeyManager.h"

#include <functional>

class QWidget;

namespace qv {

/// Binds the global shortcut `name` to `action` for as long as the process runs: each time `view` is shown,
/// the pair is registered with `manager` (the shared listener when null), replacing what was registered for
/// the name before, by this view or another. Hiding the view removes nothing, so the view shown last wins.
void globalKeyboardShortcut(QWidget* view, const ShortcutName& name, std::function<void()> action,
                            GlobalHotKeyManager* manager = nullptr);

} // namespace qv
