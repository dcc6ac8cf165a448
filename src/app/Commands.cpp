/*
 * Turns the callbacks in CommandHandlers into an ordered list of command groups, then that list
 * into Qt actions. The list copies the handlers and each action copies its function again, so
 * neither the handlers nor the groups need to outlive the actions.
 */
#include "app/Commands.h"

#include <QAction>
#include <QWidget>

namespace qv {

std::vector<CommandGroup> commandsModel(const CommandHandlers& handlers, bool developmentBuild) {
    CommandGroup first{CommandGroup::Placement::beforeSettings, {}};
    first.commands.push_back({"Check for Updates…", {}, handlers.checkForUpdates});
    first.commands.push_back({"Change log", {}, handlers.openChangeLog});
    if (developmentBuild) {
        first.commands.insert(first.commands.end(), handlers.developmentCommands.begin(),
                              handlers.developmentCommands.end());
    }
    CommandGroup services{
        CommandGroup::Placement::services,
        {{"Settings", QKeySequence(Qt::CTRL | Qt::Key_Comma), handlers.openSettings},
         {"Upload Management", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_U), handlers.openUploads},
         {"Help / Support", {}, handlers.openSupport}}};
    CommandGroup visibility{CommandGroup::Placement::visibility, {}};
    // An action takes a single shortcut here, so a second key for the same handler needs a second
    // entry: openSettings is reached by Ctrl+, above and by Ctrl+K here.
    CommandGroup windows{CommandGroup::Placement::windows,
                         {{"Settings", QKeySequence(Qt::CTRL | Qt::Key_K), handlers.openSettings},
                          {"Uploads", QKeySequence(Qt::CTRL | Qt::Key_U), handlers.openUploads}}};
    return {std::move(first), std::move(services), std::move(visibility), std::move(windows)};
}

std::vector<QAction*> installCommands(QWidget* host, const std::vector<CommandGroup>& groups) {
    std::vector<QAction*> actions;
    for (const auto& group : groups) {
        for (const auto& command : group.commands) {
            // The entry stays in the model but gets no action; calling an empty std::function
            // would throw.
            if (!command.action) {
                continue;
            }
            auto* action = new QAction(QString::fromStdString(command.title), host);
            action->setShortcut(command.shortcut);
            action->setShortcutContext(Qt::ApplicationShortcut);
            QObject::connect(action, &QAction::triggered, host, [run = command.action] { run(); });
            // Being the action's parent only settles ownership; the shortcut fires only once the
            // action is added to a widget.
            host->addAction(action);
            actions.push_back(action);
        }
    }
    return actions;
}

} // namespace qv
