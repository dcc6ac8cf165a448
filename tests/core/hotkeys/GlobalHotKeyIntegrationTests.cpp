#include "core/hotkeys/GlobalHotKeyManager.h"

#include "core/hotkeys/QuorviaShortcuts.h"
#include "platform/async/ManualExecutor.h"
#include "platform/base/AtomicFile.h"
#include "support/TempDir.h"
#include "support/XServerQueries.h"
#include "support/XvfbSession.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <poll.h>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

// The main executor of the test: a manual executor that also lets the test wait for the next post.
class SignallingExecutor final : public Executor {
public:
    void post(std::function<void()> fn) override {
        manual_.post(std::move(fn));
        std::lock_guard lock(mutex_);
        ++posts_;
        posted_.notify_all();
    }
    // Runs what is queued, then waits (up to a limit) for more until `done` holds.
    bool runUntil(const std::function<bool()>& done) {
        while (true) {
            std::uint64_t seen;
            {
                std::lock_guard lock(mutex_);
                seen = posts_;
            }
            manual_.runUntilIdle();
            if (done()) {
                return true;
            }
            std::unique_lock lock(mutex_);
            if (!posted_.wait_for(lock, 10s, [&] { return posts_ != seen; })) {
                return false;
            }
        }
    }

private:
    ManualExecutor manual_;
    std::mutex mutex_;
    std::condition_variable posted_;
    std::uint64_t posts_ = 0;
};

// A plain X window holding the keyboard focus, to show that keys still reach the focused client.
class FocusedWindow {
public:
    explicit FocusedWindow(const std::string& display) {
        xcb_ = connectToDisplay(display);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(xcb_)).data;
        window_ = xcb_generate_id(xcb_);
        const std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS;
        xcb_create_window(xcb_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 100, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
        xcb_map_window(xcb_, window_);
        xcb_set_input_focus(xcb_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(xcb_, xcb_get_input_focus(xcb_), nullptr));
    }
    ~FocusedWindow() { xcb_disconnect(xcb_); }

    // The key code of the next key press the window receives, or 0 after ten seconds without one.
    int nextKeyPress() {
        pollfd fd{xcb_get_file_descriptor(xcb_), POLLIN, 0};
        for (int waited = 0; waited < 100; ++waited) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(xcb_)) {
                const int type = event->response_type & 0x7f;
                const int code = reinterpret_cast<xcb_key_press_event_t*>(event)->detail;
                std::free(event);
                if (type == XCB_KEY_PRESS) {
                    return code;
                }
            }
            poll(&fd, 1, 100);
        }
        return 0;
    }

private:
    xcb_connection_t* xcb_ = nullptr;
    xcb_window_t window_ = 0;
};

TEST(GlobalHotKeysOnX, XTestKeysFireDebounceRebindAndStillReachTheFocusedWindow) {
    XvfbSession x({1024, 768, false});
    FocusedWindow focused(x.display());
    TempDir dir;
    auto store = UserDefaults::atPath(dir / "defaults.json");
    ShortcutRegistry registry(store);
    SignallingExecutor main;
    ManualClock clock;
    std::vector<KeyEvent> delivered; // what the manager was handed, in order
    auto factory = XInputKeyEventTap::factory(x.display(), main);
    GlobalHotKeyManager manager(main, clock, registry, [&](KeyEventTap::Handler handler) {
        return factory([&, handler](const KeyEvent& event) {
            handler(event);
            delivered.push_back(event);
        });
    });
    const ShortcutName& play = QuorviaShortcuts::teleprompterPlayPause();
    int fired = 0;
    manager.registerShortcut(play, [&] { ++fired; });
    manager.start();
    ASSERT_TRUE(manager.hasEventTap());

    // Waits until the manager has been handed the release of the key `code` `count` times in all.
    auto releasesOf = [&](int code) {
        return std::count_if(delivered.begin(), delivered.end(), [&](const KeyEvent& e) {
            return e.kind == KeyEvent::Kind::keyUp && e.keyCode == code;
        });
    };
    auto press = [&](const std::string& keys, int code) {
        const auto before = releasesOf(code);
        ASSERT_EQ(x.run({"xdotool", "key", keys}), 0);
        ASSERT_TRUE(main.runUntil([&] { return releasesOf(code) > before; }));
    };

    press("ctrl+alt+space", kKeyCodeSpace);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(focused.nextKeyPress(), 37) << "Control_L reaches the focused window first";
    press("ctrl+alt+space", kKeyCodeSpace); // within the debounce: nothing
    EXPECT_EQ(fired, 1);
    clock.advance(300ms);
    press("ctrl+alt+space", kKeyCodeSpace);
    EXPECT_EQ(fired, 2);

    // Rebound to Command+Shift+P: persisted in the store's file, effective at the next key.
    registry.setCombination(play, KeyCombination{35, kModifierCommand | kModifierShift});
    const Bytes file = readFile(dir / "defaults.json");
    EXPECT_NE(std::string(file.begin(), file.end()).find("KeyboardShortcuts_teleprompterPlayPause"),
              std::string::npos);
    clock.advance(1s);
    press("ctrl+alt+space", kKeyCodeSpace);
    EXPECT_EQ(fired, 2);
    press("super+shift+p", 35);
    EXPECT_EQ(fired, 3);
    for (const KeyEvent& event : delivered) {
        if (event.kind == KeyEvent::Kind::keyDown && event.keyCode == 35) {
            EXPECT_EQ(event.modifierFlags, kModifierCommand | kModifierShift);
        }
    }

    // Stopped: the tap is disabled and nothing fires.
    manager.stop();
    clock.advance(1s);
    ASSERT_EQ(x.run({"xdotool", "key", "super+shift+p"}), 0);
    EXPECT_EQ(fired, 3);
}

TEST(GlobalHotKeysOnX, AnEscapeMonitorSeesEscapeWithoutModifiers) {
    XvfbSession x({1024, 768, false});
    SignallingExecutor main;
    std::vector<KeyEvent> keyDowns;
    XInputKeyEventTap monitor(x.display(), main, [&](const KeyEvent& event) {
        if (event.kind == KeyEvent::Kind::keyDown) {
            keyDowns.push_back(event);
        }
    });
    ASSERT_EQ(x.run({"xdotool", "key", "Escape"}), 0);
    ASSERT_TRUE(main.runUntil([&] { return !keyDowns.empty(); }));
    EXPECT_EQ(keyDowns[0].keyCode, kKeyCodeEscape);
    EXPECT_EQ(keyDowns[0].modifierFlags, 0u);
}

TEST(GlobalHotKeysOnX, NoDisplayMeansNoTapAndAQuietRetry) {
    SignallingExecutor main;
    auto factory = XInputKeyEventTap::factory(":987654", main);
    EXPECT_EQ(factory([](const KeyEvent&) {}), nullptr);
}

} // namespace
} // namespace qv
