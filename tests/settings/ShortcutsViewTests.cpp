/*
 * Records and clears shortcuts through the page's recorder widgets and checks the result in the
 * ShortcutRegistry, in the shown text and in the notices posted. Recorders are addressed by their
 * position in shortcutRows(), so an index here names the same row in both. The last test reads the
 * preferences file into a second registry to see what survives a relaunch.
 */
#include "settings/ShortcutsView.h"

#include "SettingsTestSupport.h"
#include "core/hotkeys/QuorviaShortcuts.h"
#include "platform/ui/ShortcutRecorder.h"

#include <QPushButton>

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace settings_test;

// Keys count only while recording, hence the click first; they go to the record button itself. The
// helper does not check that the keys were accepted, so it also serves for combinations the
// recorder refuses.
void record(ShortcutRecorder* recorder, Qt::Key key, Qt::KeyboardModifiers modifiers) {
    click(recorder->recordButton());
    ASSERT_TRUE(recorder->isRecording());
    typeKey(recorder->recordButton(), key, modifiers);
}

// The switch ties rows 10 to 12 to their defaults by position, so reordering the rows means
// changing these cases too.
TEST(ShortcutsViewTest, AFirstLaunchShowsOnlyTheTeleprompterDefaults) {
    SettingsWorld world;
    ShortcutsView view(&world.registry, &world.center);
    ASSERT_EQ(shortcutRows().size(), 13u);
    for (std::size_t i = 0; i < 13; ++i) {
        const std::string shown = view.recorder(i)->shownText().toStdString();
        switch (i) {
        case 10:
            EXPECT_EQ(shown, "Ctrl+Alt+Space");
            break;
        case 11:
            EXPECT_EQ(shown, "Ctrl+Alt+Right");
            break;
        case 12:
            EXPECT_EQ(shown, "Ctrl+Alt+Left");
            break;
        default:
            EXPECT_EQ(shown, ShortcutRecorder::kPlaceholder) << i;
        }
    }
    // This shortcut exists but must not be offered as a row on the page.
    for (const ShortcutRow& row : shortcutRows()) {
        EXPECT_FALSE(*row.name == QuorviaShortcuts::toggleRecordCamera());
    }
}

TEST(ShortcutsViewTest, OnlyTheStatusMenuRowsPostTheNoticeAfterTheRegistryHoldsTheChange) {
    SettingsWorld world;
    ShortcutsView view(&world.registry, &world.center);
    view.show();
    for (std::size_t i = 0; i < shortcutRows().size(); ++i) {
        const ShortcutRow& row = shortcutRows()[i];
        // Declared before the token, so it is still alive when the token is destroyed at the end
        // of the iteration.
        std::vector<std::optional<KeyCombination>> seenAtNotice;
        auto token =
            world.center.addObserver(kKeyboardShortcutChangedNotification, [&](const Notification& n) {
                EXPECT_EQ(n.object, nullptr);
                EXPECT_TRUE(n.userInfo.empty());
                // Reads the registry during the notice, not after it: a notice posted before the
                // change was stored would record the old combination here.
                seenAtNotice.push_back(world.registry.combination(*row.name));
            });
        record(view.recorder(i), Qt::Key_R, Qt::ControlModifier | Qt::AltModifier);
        const KeyCombination ctrlAltR{15, kModifierControl | kModifierOption};
        EXPECT_EQ(world.registry.combination(*row.name), ctrlAltR) << row.label;
        EXPECT_EQ(view.recorder(i)->shownText(), "Ctrl+Alt+R");
        click(view.recorder(i)->clearButton());
        EXPECT_EQ(world.registry.combination(*row.name), std::nullopt) << row.label;
        // A row that posts gives exactly two notices, one that sees Ctrl+Alt+R and one that sees
        // nothing after the clear. The other rows change the registry just the same but stay
        // silent.
        if (row.postsNotice) {
            EXPECT_EQ(seenAtNotice, (std::vector<std::optional<KeyCombination>>{ctrlAltR, std::nullopt}))
                << row.label;
        } else {
            EXPECT_TRUE(seenAtNotice.empty()) << row.label;
        }
    }
}

TEST(ShortcutsViewTest, TheRecorderRefusesPlainKeysAndKeepsAClearedDefaultEmptyAcrossARelaunch) {
    SettingsWorld world;
    {
        ShortcutsView view(&world.registry, &world.center);
        view.show();
        ShortcutRecorder* play = view.recorder(10);
        record(play, Qt::Key_P, Qt::NoModifier); // a plain letter would fire while typing
        EXPECT_TRUE(play->isRecording());
        // The refused letter left the recorder recording, so Escape is typed without another
        // click.
        typeKey(play->recordButton(), Qt::Key_Escape);
        EXPECT_FALSE(play->isRecording());
        EXPECT_EQ(play->shownText(), "Ctrl+Alt+Space") << "Escape leaves it as it was";
        // Backspace without modifiers clears the shortcut instead of being recorded as one.
        record(play, Qt::Key_Backspace, Qt::NoModifier);
        EXPECT_EQ(play->shownText(), ShortcutRecorder::kPlaceholder);

        // Two rows may share a combination.
        record(view.recorder(0), Qt::Key_F5, Qt::NoModifier);
        record(view.recorder(1), Qt::Key_F5, Qt::NoModifier);
        EXPECT_EQ(world.registry.combination(QuorviaShortcuts::toggleRecordDisplay()),
                  world.registry.combination(QuorviaShortcuts::toggleRecordInstant()));
    }
    // The next launch reads the same file into a new registry.
    world.defaults.reset();
    auto reread = UserDefaults::atPath(world.dir / "defaults.json");
    ShortcutRegistry relaunched(reread);
    // Empty rather than Ctrl+Alt+Space: a cleared default is remembered as cleared, which differs
    // from a shortcut that was never set.
    EXPECT_EQ(relaunched.combination(QuorviaShortcuts::teleprompterPlayPause()), std::nullopt);
    // F5 is kept with no modifiers at all, so the ban on plain keys covers letters such as P but
    // not function keys.
    EXPECT_EQ(relaunched.combination(QuorviaShortcuts::toggleRecordDisplay()), (KeyCombination{96, 0}));
}

} // namespace
} // namespace qv
