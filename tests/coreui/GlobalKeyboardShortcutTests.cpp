/*
 * Binds one shortcut from two widgets and checks whose handler runs on a key press. The manager
 * gets its event tap from a factory that returns a fake, and the test calls the handler stored
 * there as if a key had gone down. Clock and executor are manual, so the test decides when time
 * passes and when queued work runs.
 */
#include "coreui/GlobalKeyboardShortcut.h"

#include "core/hotkeys/QuorviaShortcuts.h"
#include "platform/async/ManualExecutor.h"
#include "support/ui/QtTestApp.h"

#include <QWidget>

#include <gtest/gtest.h>

namespace qv {
namespace {

struct FakeTap final : KeyEventTap {
    KeyEventTap::Handler handler;
    bool isEnabled() const override { return true; }
    void setEnabled(bool) override {}
};

TEST(GlobalKeyboardShortcutBinding, EveryShowRegistersAndTheViewShownLastWins) {
    ManualExecutor main;
    ManualClock clock;
    ShortcutRegistry registry(UserDefaults::inMemory());
    FakeTap* tap = nullptr;
    // The manager owns the tap; the raw pointer is a way in for the test. It is null until the
    // factory has run, so press() must not be called earlier.
    GlobalHotKeyManager manager(main, clock, registry, [&](KeyEventTap::Handler handler) {
        auto made = std::make_unique<FakeTap>();
        made->handler = std::move(handler);
        tap = made.get();
        return std::unique_ptr<KeyEventTap>(std::move(made));
    });
    const ShortcutName& stop = QuorviaShortcuts::toggleStopRecording();
    registry.setCombination(stop, KeyCombination{1, kModifierCommand});
    std::vector<std::string> fired;
    QWidget idle, recording;
    globalKeyboardShortcut(
        &idle, stop, [&] { fired.push_back("idle"); }, &manager);
    globalKeyboardShortcut(
        &recording, stop, [&] { fired.push_back("recording"); }, &manager);
    manager.start();
    auto press = [&] {
        // Moves time on by a second, so that successive presses do not share one timestamp.
        clock.advance(std::chrono::seconds(1));
        tap->handler(KeyEvent{KeyEvent::Kind::keyDown, 1, kModifierCommand});
        main.runUntilIdle();
    };
    press(); // bound but never shown: nothing registered yet
    recording.show();
    idle.show();
    press();
    idle.hide(); // hiding keeps the registration
    press();
    recording.hide();
    recording.show();
    press();
    // Four presses give three entries: the first finds nothing registered, the next two reach
    // idle, which was shown last, and the fourth reaches recording after it is shown again.
    EXPECT_EQ(fired, (std::vector<std::string>{"idle", "idle", "recording"}));
}

} // namespace
} // namespace qv
