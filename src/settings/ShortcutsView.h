#pragma once

#include "platform/desktop/ShortcutRegistry.h"
#include "settings/SettingsPage.h"

#include <string>
#include <vector>

namespace qv {

class NotificationCenter;
class ShortcutRecorder;

/// Posted (no object, no user info) after a change of a shortcut the status menu shows.
inline constexpr const char* kKeyboardShortcutChangedNotification = "keyboardShortcutChanged";

/// One row of the "Shortcuts" page.
struct ShortcutRow {
    enum class Group { beforeRecording, duringRecording };
    Group group;
    std::string symbol;
    std::string label;
    const ShortcutName* name;
    bool postsNotice; // the status menu shows this shortcut
};

/// The thirteen rows, in display order.
const std::vector<ShortcutRow>& shortcutRows();

/// The "Shortcuts" page: one recorder control per row, bound to the row's shortcut name in the registry.
/// The page keeps no state: the controls read and store the registry. Main thread.
class ShortcutsView final : public SettingsPage {
public:
    /// `registry` and `center` must outlive the page (the shared registry and the default centre when null).
    explicit ShortcutsView(ShortcutRegistry* registry = nullptr, NotificationCenter* center = nullptr,
                           QWidget* parent = nullptr);

    /// The control of row `index` (0-based, display order).
    ShortcutRecorder* recorder(std::size_t index) const { return recorders_.at(index); }

private:
    std::vector<ShortcutRecorder*> recorders_;
};

} // namespace qv
