/*
 * Checks the application's commands from model to Qt actions, and the choice of what the root
 * window shows. commandsModel turns a set of handlers and a development flag into ordered groups,
 * which the first test flattens to titles and shortcuts for comparison. installCommands then turns
 * a model into actions on a host widget, and triggering them shows which handlers they reach. The
 * last test goes through rootContent by table.
 */
#include "app/Commands.h"
#include "app/Scenes.h"

#include <QAction>
#include <QWidget>

#include <gtest/gtest.h>

namespace qv {
namespace {

struct Row {
    std::string title;
    std::string shortcut;
};

// An empty group stays as an empty list, so the comparison also checks each group's position.
// PortableText spells shortcuts the same on every platform, and a command without one gives an
// empty string.
std::vector<std::vector<Row>> rows(const std::vector<CommandGroup>& groups) {
    std::vector<std::vector<Row>> result;
    for (const auto& group : groups) {
        std::vector<Row> list;
        for (const auto& command : group.commands) {
            list.push_back(
                {command.title, command.shortcut.toString(QKeySequence::PortableText).toStdString()});
        }
        result.push_back(list);
    }
    return result;
}

bool operator==(const Row& a, const Row& b) {
    return a.title == b.title && a.shortcut == b.shortcut;
}

// GoogleTest finds this by argument-dependent lookup and prints a row as "Settings [Ctrl+K]" in a
// failure message.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.title << " [" << row.shortcut << "]";
}

TEST(CommandsModelTest, GroupsTitlesAndShortcutsInBothBuilds) {
    CommandHandlers handlers;
    // Given to both models below, so its absence from the release rows comes from the flag and not
    // from a missing handler.
    handlers.developmentCommands = {{"Throw to Auth Screen", {}, [] {
                                     }}};
    const std::vector<Row> services = {
        {"Settings", "Ctrl+,"}, {"Upload Management", "Ctrl+Shift+U"}, {"Help / Support", ""}};

    const std::vector<Row> windows = {{"Settings", "Ctrl+K"}, {"Uploads", "Ctrl+U"}};

    const auto release = commandsModel(handlers, false);
    // Stops the test here on a wrong size, since the next lines index up to the fourth group.
    ASSERT_EQ(release.size(), 4u);
    EXPECT_EQ(release[0].placement, CommandGroup::Placement::beforeSettings);
    EXPECT_EQ(release[3].placement, CommandGroup::Placement::windows);
    EXPECT_EQ(rows(release), (std::vector<std::vector<Row>>{
                                 {{"Check for Updates…", ""}, {"Change log", ""}}, services, {}, windows}));

    const auto development = commandsModel(handlers, true);
    EXPECT_EQ(rows(development),
              (std::vector<std::vector<Row>>{
                  {{"Check for Updates…", ""}, {"Change log", ""}, {"Throw to Auth Screen", ""}},
                  services,
                  {},
                  windows}));
}

TEST(CommandsModelTest, InstalledActionsRunTheirHandlersAndSkipCommandsWithout) {
    std::vector<std::string> ran;
    CommandHandlers handlers;
    handlers.openSettings = [&] {
        ran.push_back("settings");
    };
    handlers.openUploads = [&] {
        ran.push_back("uploads");
    };
    handlers.openSupport = [&] {
        ran.push_back("support");
    };
    QWidget host;
    const auto actions = installCommands(&host, commandsModel(handlers, false));
    // The release model has seven commands. "Check for Updates…" and "Change log" have no handler
    // here and get no action, which leaves three services and two windows.
    ASSERT_EQ(actions.size(), 5u);
    for (QAction* action : actions) {
        EXPECT_EQ(action->shortcutContext(), Qt::ApplicationShortcut);
        action->trigger();
    }
    // Settings and uploads run twice because each appears in both the services group and the
    // windows group, and both rows share one handler.
    EXPECT_EQ(ran, (std::vector<std::string>{"settings", "uploads", "support", "settings", "uploads"}));
    EXPECT_EQ(host.actions().size(), 5);
}

// The table holds both values of the flag with each of the three states: without a critical update
// the state picks its own content, with one the state no longer matters.
TEST(RootContentTest, ACriticalUpdateHidesEveryFlowState) {
    const std::vector<std::tuple<bool, AppState, RootContent>> cases = {
        {false, AppState::requestingPermissions, RootContent::permissions},
        {false, AppState::requestingAuthentication, RootContent::authentication},
        {false, AppState::widget, RootContent::widget},
        {true, AppState::requestingPermissions, RootContent::criticalUpdate},
        {true, AppState::requestingAuthentication, RootContent::criticalUpdate},
        {true, AppState::widget, RootContent::criticalUpdate},
    };
    for (const auto& [critical, state, expected] : cases) {
        EXPECT_EQ(rootContent(critical, state), expected) << critical << " " << static_cast<int>(state);
    }
}

} // namespace
} // namespace qv
