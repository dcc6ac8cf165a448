#include "settings/PowerView.h"

#include "SettingsTestSupport.h"
#include "core/hotkeys/GlobalHotKeyManager.h"
#include "core/hotkeys/QuorviaShortcuts.h"
#include "coreui/CustomTabView.h"
#include "platform/desktop/KeyEventTap.h"
#include "platform/ui/ShortcutRecorder.h"
#include "settings/AdvancedView.h"
#include "settings/RecordingView.h"
#include "settings/ShortcutsView.h"
#include "support/XvfbSession.h"
#include "support/ui/ReferenceImage.h"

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
    settleEvents();
    const char* names[] = {"settings-recording", "settings-shortcuts", "settings-advanced"};
    for (int tab = 0; tab < 3; ++tab) {
        click(window.tabs()->item(tab));
        settleEvents();
        EXPECT_TRUE(matchesReference(window.grab().toImage(), "settings", names[tab])) << names[tab];
    }
}

TEST(PowerViewTest, AShortcutRecordedWithXTestKeysFiresGloballyAfterwards) {
    SettingsWorld world;
    PowerView window(world.environment());
    window.resize(700, 525);
    window.show();
    click(window.tabs()->item(1));
    ASSERT_TRUE(runUntil([&] { return window.isActiveWindow() || window.windowHandle()->isExposed(); }));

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
