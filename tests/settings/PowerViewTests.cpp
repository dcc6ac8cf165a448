#include "settings/PowerView.h"

#include "SettingsTestSupport.h"
#include "core/hotkeys/GlobalHotKeyManager.h"
#include "core/hotkeys/QuorviaShortcuts.h"
#include "coreui/CustomTabView.h"
#include "platform/async/MainExecutor.h"
#include "platform/desktop/KeyEventTap.h"
#include "platform/ui/ShortcutRecorder.h"
#include "settings/AdvancedView.h"
#include "settings/RecordingView.h"
#include "settings/SettingsPage.h"
#include "settings/ShortcutsView.h"
#include "support/XvfbSession.h"
#include "support/ui/ReferenceImage.h"

#include <QLabel>
#include <QPushButton>
#include <QWindow>

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace settings_test;

TEST(PowerViewTest, OpeningTheWindowWritesTheFirstRunDefaultsAndShowsRecording) {
    SettingsWorld world;
    {
        PowerView window(world.environment());
        settleEvents();
        world.main.runUntilIdle();
        EXPECT_EQ(window.tabs()->selection(), 0);
        EXPECT_EQ(window.tabs()->currentPage(), window.recordingPage());
    } // closed at once
    EXPECT_EQ(world.defaults->object("countIn"), DefaultsValue(3));
    EXPECT_EQ(world.defaults->object("shareToClipboard"), DefaultsValue(true));
    EXPECT_EQ(world.authorizations, 1) << "the Recording page asked once when it was built";

    // Closing on "Advanced" and opening again shows "Recording".
    auto first = std::make_unique<PowerView>(world.environment());
    click(first->tabs()->item(2));
    EXPECT_EQ(first->tabs()->selection(), 2);
    first.reset();
    PowerView again(world.environment());
    EXPECT_EQ(again.tabs()->selection(), 0);
}

TEST(PowerViewTest, TheThreeTabsMatchTheirReferences) {
    pinFonts();
    SettingsWorld world;
    SettingsEnvironment environment = world.environment();
    environment.isLoginItemEnabled = [] {
        return false;
    };
    PowerView window(environment);
    window.resize(700, 525);
    window.show();
    // The grabs show the window in the state it keeps: active with its focus placed, the pointer elsewhere
    // and the permission answer in. The window manager's activation and the pointer's crossing come as X
    // events at any time; a slow run grabbed before them, another after, and the focus and hover marks
    // differed.
    ASSERT_EQ(privateX().run({"xdotool", "mousemove", "1279", "799"}), 0);
    ASSERT_TRUE(
        runUntil([&] { return window.isActiveWindow() && !window.underMouse(); }, std::chrono::seconds(30)));
    world.main.runUntilIdle();
    settleEvents();
    const char* names[] = {"settings-recording", "settings-shortcuts", "settings-advanced"};
    for (int tab = 0; tab < 3; ++tab) {
        click(window.tabs()->item(tab));
        settleEvents();
        EXPECT_TRUE(matchesReference(window.grab().toImage(), "settings", names[tab])) << names[tab];
    }
    // The pointer goes back to the middle of the screen, where the next test expects it.
    EXPECT_EQ(privateX().run({"xdotool", "mousemove", "640", "400"}), 0);
}

TEST(PowerViewTest, EveryRowShowsItsSymbol) {
    SettingsWorld world;
    PowerView window(world.environment());
    // The cards are plain widgets to Qt's casts: pick them out by their C++ type.
    std::vector<const RowCard*> cards;
    for (const QWidget* widget : window.findChildren<QWidget*>()) {
        if (const auto* card = dynamic_cast<const RowCard*>(widget)) {
            cards.push_back(card);
        }
    }
    ASSERT_EQ(cards.size(), 12u + 13u + 9u);
    for (const RowCard* card : cards) {
        // The symbol's label carries the symbol's name; the texts are named "title" and "secondLine".
        const QLabel* symbol = nullptr;
        for (const QLabel* label : card->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
            if (label->objectName() != "title" && label->objectName() != "secondLine") {
                symbol = label;
            }
        }
        ASSERT_NE(symbol, nullptr);
        EXPECT_FALSE(symbol->pixmap().isNull()) << symbol->objectName().toStdString();
    }
}

TEST(PowerViewTest, AShortcutRecordedWithXTestKeysFiresGloballyAfterwards) {
    SettingsWorld world;
    PowerView window(world.environment());
    window.resize(700, 525);
    window.show();
    click(window.tabs()->item(1));
    ASSERT_TRUE(runUntil([&] { return window.isActiveWindow() || window.windowHandle()->isExposed(); }));
    // What a person (and the journey test) clicks lies where the window says.
    const auto centreIn = [&](QWidget* widget) {
        return widget->mapTo(&window, widget->rect().center());
    };
    EXPECT_EQ(centreIn(window.tabs()->item(1)), PowerView::kShortcutsTabCentre);
    settleEvents();
    EXPECT_EQ(centreIn(window.shortcutsPage()->recorder(1)->recordButton()),
              PowerView::kQuickRecordDisplayRecorderCentre);

    std::vector<KeyEvent> delivered;
    auto factory = XInputKeyEventTap::factory(privateX().display(), MainExecutor::get());
    ManualClock clock;
    GlobalHotKeyManager manager(MainExecutor::get(), clock, world.registry,
                                [&](KeyEventTap::Handler handler) {
                                    return factory([&, handler](const KeyEvent& event) {
                                        handler(event);
                                        delivered.push_back(event);
                                    });
                                });
    manager.start();
    ASSERT_TRUE(manager.hasEventTap());
    const int kKeyCodeA = 0;
    auto releasesOfA = [&] {
        return std::count_if(delivered.begin(), delivered.end(), [&](const KeyEvent& e) {
            return e.kind == KeyEvent::Kind::keyUp && e.keyCode == kKeyCodeA;
        });
    };

    ShortcutRecorder* area = window.shortcutsPage()->recorder(3);
    click(area->recordButton());
    ASSERT_TRUE(area->isRecording());
    ASSERT_EQ(privateX().run({"xdotool", "key", "ctrl+alt+a"}), 0);
    ASSERT_TRUE(runUntil([&] { return !area->isRecording(); }));
    const KeyCombination ctrlAltA{kKeyCodeA, kModifierControl | kModifierOption};
    EXPECT_EQ(world.registry.combination(QuorviaShortcuts::toggleRecordArea()), ctrlAltA);
    EXPECT_EQ(area->shownText(), "Ctrl+Alt+A");

    // Whatever the listener saw of the recorded keys has reached it once a later key has.
    const std::size_t seen = delivered.size();
    ASSERT_EQ(privateX().run({"xdotool", "key", "shift"}), 0);
    ASSERT_TRUE(runUntil([&] {
        return std::any_of(
            delivered.begin() + static_cast<std::ptrdiff_t>(seen), delivered.end(),
            [](const KeyEvent& e) { return e.kind == KeyEvent::Kind::flagsChanged && e.modifierFlags == 0; });
    }));
    const auto releasesBefore = releasesOfA();

    int fired = 0;
    manager.registerShortcut(QuorviaShortcuts::toggleRecordArea(), [&] { ++fired; });
    ASSERT_EQ(privateX().run({"xdotool", "key", "ctrl+alt+a"}), 0);
    ASSERT_TRUE(runUntil([&] { return releasesOfA() == releasesBefore + 1; }));
    EXPECT_EQ(fired, 1);
    manager.stop();
}

} // namespace
} // namespace qv
