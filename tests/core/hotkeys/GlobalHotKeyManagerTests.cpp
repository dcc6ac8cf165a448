/*
 * Drives GlobalHotKeyManager with a hand-fed event tap, a manual clock and a manual executor, so
 * no real keyboard session or waiting is needed. An event enters the tap's handler, the manager
 * compares it with the combinations in the registry, and a match queues an action that appends the
 * shortcut's raw name to a list the tests compare. A test has to start the manager while a tap is
 * on offer before it sends keys, and advance the clock between presses that should both fire. The
 * last tests cover the shortcut names, the registry's stored entries and the preview check.
 */
#include "core/hotkeys/GlobalHotKeyManager.h"

#include "core/hotkeys/QuorviaShortcuts.h"
#include "platform/async/ManualExecutor.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

// A tap the test feeds by hand; the fixture decides whether the session offers one.
struct FakeTap final : KeyEventTap {
    // Receives the callback the manager hands to the tap factory; calling it stands in for the
    // system delivering an event.
    KeyEventTap::Handler handler;
    bool enabled = true;
    bool isEnabled() const override { return enabled; }
    void setEnabled(bool value) override { enabled = value; }
};

constexpr std::uint64_t kCtrlOpt = kModifierControl | kModifierOption;

KeyEvent keyDown(int code, std::uint64_t flags) {
    return {KeyEvent::Kind::keyDown, code, flags};
}
// The key code is fixed to Fn, so the flags alone decide whether such an event matches. That lets
// a test send Shift without Fn and know that the missing flag is the reason nothing fires.
KeyEvent flagsChanged(std::uint64_t flags) {
    return {KeyEvent::Kind::flagsChanged, kKeyCodeFunction, flags};
}

const ShortcutName kPlay = QuorviaShortcuts::teleprompterPlayPause();
const ShortcutName kNext = QuorviaShortcuts::teleprompterNextSection();

class HotKeys : public ::testing::Test {
protected:
    // Members are built in declaration order and destroyed in reverse. The manager takes the
    // executor, clock and registry, and its factory writes the fields below them, so all of these
    // must stay declared above it.
    ManualExecutor main;
    ManualClock clock;
    ShortcutRegistry registry{UserDefaults::inMemory()};
    bool sessionOffersTap = true;
    int tapsMade = 0;
    // Non-owning view of the newest tap, which the manager owns. It is null until the factory has
    // made one, so press() may be called only after a start() that got a tap.
    FakeTap* tap = nullptr;
    GlobalHotKeyManager manager{main, clock, registry, [this](KeyEventTap::Handler handler) {
                                    if (!sessionOffersTap) {
                                        // Both returns name the base pointer type because a lambda
                                        // without a declared return type needs the same type from
                                        // each return. The empty pointer plays a session that
                                        // refuses the tap, and it is not counted in tapsMade.
                                        return std::unique_ptr<KeyEventTap>();
                                    }
                                    ++tapsMade;
                                    auto made = std::make_unique<FakeTap>();
                                    made->handler = std::move(handler);
                                    tap = made.get();
                                    return std::unique_ptr<KeyEventTap>(std::move(made));
                                }};
    std::vector<std::string> fired;

    void bind(const ShortcutName& name) {
        // The raw name is copied into the action, so the action does not depend on the
        // ShortcutName argument staying alive.
        manager.registerShortcut(name, [this, raw = name.rawValue] { fired.push_back(raw); });
    }
    // Delivers the event and then drains the executor, so the result is visible in fired when this
    // returns. Tests that care about the moment between the two call the handler directly.
    void press(const KeyEvent& event) {
        tap->handler(event);
        main.runUntilIdle();
    }
};

TEST_F(HotKeys, DefaultCombinationFiresLaterOnTheMainExecutor) {
    bind(kPlay);
    manager.start();
    tap->handler(keyDown(kKeyCodeSpace, kCtrlOpt));
    EXPECT_TRUE(fired.empty()) << "the action never runs inside the tap's delivery";
    main.runUntilIdle();
    EXPECT_EQ(fired, std::vector<std::string>{"teleprompterPlayPause"});
    // Caps Lock and Fn do not belong to the combination; a missing or extra modifier does.
    press(keyDown(kKeyCodeSpace, kCtrlOpt | kModifierCapsLock));
    // The clock has not moved since the first firing, so the press above falls inside the debounce
    // window and adds nothing. The press after this step is the one that brings the count to 2.
    clock.advance(1s);
    press(keyDown(kKeyCodeSpace, kCtrlOpt | kModifierCapsLock | kModifierFunction));
    clock.advance(1s);
    press(keyDown(kKeyCodeSpace, kModifierControl));
    press(keyDown(kKeyCodeSpace, kCtrlOpt | kModifierShift));
    press({KeyEvent::Kind::keyUp, kKeyCodeSpace, kCtrlOpt});
    // An event without a key code must be passed over even though its modifiers match.
    press({KeyEvent::Kind::keyDown, std::nullopt, kCtrlOpt});
    EXPECT_EQ(fired.size(), 2u);
}

TEST_F(HotKeys, KeyDownDebounceIsSharedAndFiresAtExactlyTheInterval) {
    bind(kPlay);
    bind(kNext);
    manager.start();
    press(keyDown(kKeyCodeSpace, kCtrlOpt));
    clock.advance(299ms);
    press(keyDown(kKeyCodeRightArrow, kCtrlOpt)); // another shortcut, same clock
    // 299 ms + 1 ms = 300 ms since the first firing, and the key-down path accepts equality. The
    // rejected press at 299 ms did not restart the window, or this one would be rejected too.
    clock.advance(1ms);
    press(keyDown(kKeyCodeRightArrow, kCtrlOpt)); // exactly 0.3 s after the first firing
    clock.advance(299ms);
    press(keyDown(kKeyCodeSpace, kCtrlOpt)); // an auto-repeat inside the window
    EXPECT_EQ(fired, (std::vector<std::string>{"teleprompterPlayPause", "teleprompterNextSection"}));
}

TEST_F(HotKeys, FnPathHasItsOwnClockAndNeedsMoreThanTheInterval) {
    const ShortcutName fn{"fnOnly", std::nullopt};
    const ShortcutName fnShift{"fnShift", std::nullopt};
    // Neither Fn shortcut has a default, so each gets its combination through the registry. The Fn
    // modifier is not part of the stored value; the function key code alone marks the entry as an
    // Fn shortcut.
    registry.setCombination(fn, KeyCombination{kKeyCodeFunction, 0});
    registry.setCombination(fnShift, KeyCombination{kKeyCodeFunction, kModifierShift});
    bind(fn);
    bind(fnShift);
    bind(kPlay);
    manager.start();
    press(flagsChanged(kModifierFunction));
    press(keyDown(kKeyCodeSpace, kCtrlOpt)); // the key-down clock is untouched by the Fn firing
    clock.advance(300ms);
    press(flagsChanged(kModifierFunction | kModifierShift)); // exactly 0.3 s: nothing
    clock.advance(1ms);
    // Now 301 ms after the first Fn firing, which is past the strict limit. Only fnShift fires,
    // because the extra Shift rules out the plain Fn entry.
    press(flagsChanged(kModifierFunction | kModifierShift));
    clock.advance(1s);
    press(flagsChanged(kModifierShift)); // Fn not held
    EXPECT_EQ(fired, (std::vector<std::string>{"fnOnly", "teleprompterPlayPause", "fnShift"}));
}

TEST_F(HotKeys, AWallClockStepBackDoesNotSilenceTheShortcuts) {
    bind(kPlay);
    manager.start();
    press(keyDown(kKeyCodeSpace, kCtrlOpt));
    // Measured by wall time, the next press would come almost three hours before the previous
    // firing and look as if it were still inside the window. The debounce must therefore use time
    // that wall clock changes do not affect.
    clock.setWallTime(clock.wallNow() - std::chrono::hours(3));
    clock.advance(400ms);
    press(keyDown(kKeyCodeSpace, kCtrlOpt));
    EXPECT_EQ(fired.size(), 2u);
}

TEST_F(HotKeys, RegistrationsReplaceFirstMatchWinsAndChangesApplyAtTheNextKey) {
    bind(kPlay);
    int oldRuns = 0;
    manager.registerShortcut(kNext, [&] { ++oldRuns; });
    bind(kNext); // replaces the action above
    manager.start();
    press(keyDown(kKeyCodeRightArrow, kCtrlOpt));
    EXPECT_EQ(oldRuns, 0);

    // Two names with one combination: only the first in the map's order fires.
    registry.setCombination(kPlay, KeyCombination{kKeyCodeRightArrow, kCtrlOpt});
    // The expected list shows the next-section action winning the shared combination although play
    // was bound first, so registration order does not decide.
    clock.advance(1s);
    press(keyDown(kKeyCodeRightArrow, kCtrlOpt));
    // Rebinding takes effect at the next key, without registering again; a cleared name never fires.
    registry.setCombination(kNext, KeyCombination{3, kModifierCommand});
    registry.setCombination(kPlay, std::nullopt);
    clock.advance(1s);
    press(keyDown(kKeyCodeSpace, kCtrlOpt));
    press(keyDown(kKeyCodeRightArrow, kCtrlOpt));
    // Fires without another clock step, because the two unmatched presses before it did not open a
    // debounce window.
    press(keyDown(3, kModifierCommand));
    EXPECT_EQ(fired, (std::vector<std::string>{"teleprompterNextSection", "teleprompterNextSection",
                                               "teleprompterNextSection"}));
}

TEST_F(HotKeys, StartIsIdempotentAndStopDisablesTheTap) {
    manager.stop(); // while stopped: nothing
    manager.start();
    manager.start();
    EXPECT_EQ(tapsMade, 1);
    EXPECT_EQ(clock.pendingTimers(), 1u) << "one health timer";
    manager.stop();
    EXPECT_FALSE(manager.hasStarted());
    // Reading the fake after stop() relies on the manager still owning the stopped tap. The next
    // start() asks the factory for a new one, which also moves this pointer.
    EXPECT_FALSE(tap->isEnabled());
    EXPECT_EQ(clock.pendingTimers(), 0u);
    manager.start();
    EXPECT_EQ(tapsMade, 2);
    EXPECT_TRUE(tap->isEnabled());
}

TEST_F(HotKeys, HealthTickReenablesTheTapAndRetriesAMissingOne) {
    LogCapture logs;
    sessionOffersTap = false;
    bind(kPlay);
    manager.start();
    // Started and having a tap are separate states: without a tap the manager still counts as
    // started, and its health timer keeps trying.
    EXPECT_TRUE(manager.hasStarted());
    EXPECT_FALSE(manager.hasEventTap());
    EXPECT_TRUE(
        logs.contains(LogLevel::error, "GlobalHotKeyManager",
                      "[GlobalHotKey] Failed to create event tap (likely Accessibility permissions)"));

    clock.advance(20s, main); // still none: retried quietly
    EXPECT_EQ(logs.count("[GlobalHotKey] Failed to create event tap (likely Accessibility permissions)"), 1u);
    sessionOffersTap = true;
    clock.advance(19s, main);
    // Only 39 s have passed since start, and ticks come every 20 s. The tap being available again
    // is not noticed before the tick at 40 s.
    EXPECT_FALSE(manager.hasEventTap());
    clock.advance(1s, main);
    ASSERT_TRUE(manager.hasEventTap());
    press(keyDown(kKeyCodeSpace, kCtrlOpt));
    EXPECT_EQ(fired.size(), 1u);

    tap->setEnabled(false); // the session disabled it
    clock.advance(20s, main);
    EXPECT_TRUE(tap->isEnabled());
    // A disabled tap is switched on again in place; a second tap would have raised the count to 2.
    EXPECT_EQ(tapsMade, 1);
}

TEST(QuorviaShortcutNames, FourteenNamesOnlyTeleprompterDefaults) {
    const auto& all = QuorviaShortcuts::all();
    ASSERT_EQ(all.size(), 14u);
    int withDefault = 0;
    for (const auto& name : all) {
        // Adds 1 for a name that has a default and 0 for one that has none.
        withDefault += name.defaultCombination.has_value();
    }
    EXPECT_EQ(withDefault, 3);
    EXPECT_EQ(QuorviaShortcuts::teleprompterPreviousSection().defaultCombination,
              (KeyCombination{kKeyCodeLeftArrow, 0xC0000}));
    EXPECT_EQ(QuorviaShortcuts::toggleRecordCamera().rawValue, "toggleRecordCamera");
    EXPECT_FALSE(QuorviaShortcuts::toggleRecordCamera().defaultCombination);
}

TEST(ShortcutRegistryStore, DefaultUntilSetOrClearedAndClearedStaysCleared) {
    auto store = UserDefaults::inMemory();
    ShortcutRegistry registry(store);
    const auto& play = QuorviaShortcuts::teleprompterPlayPause();
    EXPECT_EQ(registry.combination(play), (KeyCombination{kKeyCodeSpace, kCtrlOpt}));
    EXPECT_FALSE(registry.combination(QuorviaShortcuts::toggleStopRecording()));
    registry.setCombination(play, std::nullopt);
    // A fresh registry over the same store also sees no combination, so clearing leaves a stored
    // mark instead of just removing the entry. Calling reset() is what brings the default back.
    EXPECT_FALSE(ShortcutRegistry(store).combination(play)) << "the default does not come back";
    registry.setCombination(play, KeyCombination{0, kModifierCommand | kModifierFunction});
    EXPECT_EQ(registry.combination(play), (KeyCombination{0, kModifierCommand}))
        << "only four modifiers kept";
    registry.reset(play);
    EXPECT_EQ(registry.combination(play), play.defaultCombination);
    // The entry is there but its key code is text. The registry reports no combination and does
    // not fall back to the default.
    store->set(ShortcutRegistry::storageKey(play), DefaultsValue::Dictionary{{"keyCode", "x"}});
    EXPECT_FALSE(registry.combination(play)) << "an unreadable entry is no combination";
}

TEST(RunningForPreviews, OnlyTheExactTextOne) {
    const char* kVar = "XCODE_RUNNING_FOR_PREVIEWS";
    for (const auto& [value, expected] : std::vector<std::pair<const char*, bool>>{
             {"1", true}, {"true", false}, {" 1", false}, {"1 ", false}, {"", false}}) {
        setenv(kVar, value, 1);
        EXPECT_EQ(isRunningForPreviews(), expected) << '"' << value << '"';
    }
    // The environment belongs to the whole process, so the variable is removed to keep it from
    // reaching later tests; this also covers the unset case.
    unsetenv(kVar);
    EXPECT_FALSE(isRunningForPreviews());
}

} // namespace
} // namespace qv
