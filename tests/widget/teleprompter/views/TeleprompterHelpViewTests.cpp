// The help sheet over a shortcut registry on the model's defaults file: the four shortcut rows with the
// combinations the registry holds now, and its "Done" button.

#include "core/hotkeys/QuorviaShortcuts.h"
#include "platform/desktop/ShortcutRegistry.h"
#include "support/ui/QtTestApp.h"
#include "widget/teleprompter/TeleprompterTestWorld.h"
#include "widget/teleprompter/views/TeleprompterHelpView.h"
#include "widget/teleprompter/views/TeleprompterLook.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

namespace qv::test {
namespace {

using Rows = std::vector<std::pair<QString, QString>>;

TEST(TeleprompterHelpView, ListsEachShortcutWithTheCombinationTheRegistryHoldsNow) {
    TeleprompterWorld w;
    ShortcutRegistry registry(w.defaults);
    TeleprompterHelpView sheet(*w.model, registry);
    sheet.show();
    // The defaults: Control+Option with Space, Right and Left; nothing to show or hide the teleprompter.
    EXPECT_EQ(sheet.shownRows(), (Rows{{"Play / pause", "Ctrl+Alt+Space"},
                                       {"Next section (starts reading)", "Ctrl+Alt+Right"},
                                       {"Previous section", "Ctrl+Alt+Left"},
                                       {"Show / hide teleprompter", "not set"}}));
    const auto rows = sheet.rows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].id, QStringLiteral("play"));
    EXPECT_EQ(rows[3].id, QStringLiteral("toggle"));
    EXPECT_EQ(rows[3].keys, std::nullopt);

    // Cleared in the settings, a combination reads "not set" the next time the sheet shows; a new one shows.
    registry.setCombination(QuorviaShortcuts::teleprompterPlayPause(), std::nullopt);
    registry.setCombination(QuorviaShortcuts::toggleTeleprompter(),
                            KeyCombination{35, kModifierCommand | kModifierShift});
    sheet.hide();
    sheet.show();
    const Rows shown = sheet.shownRows();
    EXPECT_EQ(shown[0].second, QStringLiteral("not set"));
    EXPECT_EQ(shown[3].second, QStringLiteral("Shift+Super+P"));

    // "not set" is fainter than a combination.
    const auto keyLabels = sheet.findChildren<QLabel*>();
    double notSet = -1, combination = -1;
    for (QLabel* label : keyLabels) {
        if (label->text() == QStringLiteral("not set")) {
            notSet = label->palette().color(QPalette::WindowText).alphaF();
        } else if (label->text() == QStringLiteral("Ctrl+Alt+Right")) {
            combination = label->palette().color(QPalette::WindowText).alphaF();
        }
    }
    EXPECT_GT(notSet, 0);
    EXPECT_LT(notSet, combination);
}

TEST(TeleprompterHelpView, DoneClosesTheSheetOnceAndLeavesPlaybackPaused) {
    TeleprompterWorld w;
    ShortcutRegistry registry(w.defaults);
    TeleprompterModel& m = *w.model;
    m.play();
    m.pause();
    m.isShowingHelp.set(true);
    TeleprompterHelpView sheet(m, registry);
    sheet.show();
    int changes = 0;
    ObserverToken token = m.isShowingHelp.observe([&](bool) { ++changes; });
    sheet.doneButton()->click();
    EXPECT_FALSE(m.isShowingHelp.get());
    EXPECT_FALSE(m.isPlaying.get());
    sheet.doneButton()->click();
    EXPECT_EQ(changes, 1) << "a second Done while closed changes nothing";
}

} // namespace
} // namespace qv::test
