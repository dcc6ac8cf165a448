#pragma once

// The program's menu commands: a model that lists them (what a test reads) and the application-wide
// actions made from it (what a person presses).

#include <functional>
#include <string>
#include <vector>

#include <QKeySequence>

class QAction;
class QWidget;

namespace qv {

/// One command: its title, its keyboard shortcut (empty: none) and what it does.
struct Command {
    std::string title;
    QKeySequence shortcut;
    std::function<void()> action;
};

/// The commands in their groups, in menu order.
struct CommandGroup {
    /// `windows`: the keyboard shortcuts of the settings and uploads windows themselves, beside the menu's.
    enum class Placement { beforeSettings, services, visibility, windows };
    Placement placement;
    std::vector<Command> commands;
};

/// What the commands do.
struct CommandHandlers {
    std::function<void()> checkForUpdates;
    std::function<void()> openChangeLog;
    std::function<void()> openSettings;
    std::function<void()> openUploads;
    std::function<void()> openSupport;
    /// The development commands; shown in the development build only.
    std::vector<Command> developmentCommands;
};

/// The three groups: the update check, "Change log" and (development build) the development commands; then
/// "Settings" (Ctrl+,), "Upload Management" (Ctrl+Shift+U) and "Help / Support"; then an empty group in
/// place of the hide and show-all items; then the windows' own shortcuts, "Settings" (Ctrl+K) and "Uploads"
/// (Ctrl+U).
std::vector<CommandGroup> commandsModel(const CommandHandlers& handlers, bool developmentBuild);

/// Makes one application-wide action per command that has an action, owned by `host`; a command's
/// shortcut works in every window of the program.
std::vector<QAction*> installCommands(QWidget* host, const std::vector<CommandGroup>& groups);

} // namespace qv
