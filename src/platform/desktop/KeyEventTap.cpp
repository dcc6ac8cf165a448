/*
 * Turns raw key events into KeyEvents and hands them to the tap's handler on an executor. The
 * listener's callback runs onRaw, which updates the held modifiers, builds the event and posts it;
 * the posted task calls the handler. Both threads share one State, whose two atomic flags decide
 * whether an event is still delivered.
 */
#include "platform/desktop/KeyEventTap.h"

#include "platform/desktop/KeyCodes.h"
#include "platform/desktop/RawInputListener.h"

#include <atomic>
#include <map>

namespace qv {

// Held by shared_ptr because a posted task may run after the tap is gone; each task keeps the
// State alive through its `self`.
struct XInputKeyEventTap::State {
    Executor* executor = nullptr;
    Handler handler;
    std::atomic<bool> enabled{true};
    std::atomic<bool> alive{true};
    // Listener thread only: the modifier flag of every modifier key held down, by X key code.
    std::map<std::uint32_t, std::uint64_t> heldModifiers;

    std::uint64_t flags() const {
        std::uint64_t result = 0;
        for (const auto& [code, flag] : heldModifiers) {
            result |= flag;
        }
        return result;
    }

    void onRaw(const std::shared_ptr<State>& self, const RawInputEvent& raw) {
        const bool press = raw.kind == RawInputEvent::Kind::keyPress;
        KeyEvent event;
        event.keyCode = virtualKeyCodeForKeysym(raw.keysym);
        if (const std::uint64_t flag = modifierFlagForKeysym(raw.keysym)) {
            if (press) {
                // Keyed by physical key, so with both Shift keys down, releasing one leaves the
                // other's entry and the Shift flag stays set.
                heldModifiers[raw.detail] = flag;
            } else {
                heldModifiers.erase(raw.detail);
            }
            event.kind = KeyEvent::Kind::flagsChanged;
        } else {
            event.kind = press ? KeyEvent::Kind::keyDown : KeyEvent::Kind::keyUp;
        }
        event.modifierFlags = flags();
        // Checked only after heldModifiers is updated, so a modifier pressed or released while the
        // tap is disabled is still counted correctly once it is enabled again.
        if (!enabled.load(std::memory_order_acquire)) {
            return;
        }
        executor->post([self, event] {
            // Checked again here because the tap may have been disabled or destroyed while the
            // task waited in the queue.
            if (self->alive.load(std::memory_order_acquire) &&
                self->enabled.load(std::memory_order_acquire)) {
                self->handler(event);
            }
        });
    }
};

XInputKeyEventTap::XInputKeyEventTap(const std::string& display, Executor& executor, Handler handler)
    : state_(std::make_shared<State>()) {
    state_->executor = &executor;
    state_->handler = std::move(handler);
    // The executor and handler are set before the listener opens, as events can arrive from then
    // on. The weak pointer keeps the listener's callback from owning the State.
    std::weak_ptr<State> weak = state_;
    listener_ = RawInputListener::open(display, RawInputListener::kKeys, [weak](const RawInputEvent& raw) {
        if (auto state = weak.lock()) {
            state->onRaw(state, raw);
        }
    });
}

XInputKeyEventTap::~XInputKeyEventTap() {
    state_->alive.store(false, std::memory_order_release);
    listener_.reset();
}

bool XInputKeyEventTap::isEnabled() const {
    return state_->enabled.load(std::memory_order_acquire);
}

void XInputKeyEventTap::setEnabled(bool enabled) {
    state_->enabled.store(enabled, std::memory_order_release);
}

KeyEventTapFactory XInputKeyEventTap::factory(std::string display, Executor& executor) {
    return [display = std::move(display), &executor](Handler handler) -> std::unique_ptr<KeyEventTap> {
        try {
            return std::make_unique<XInputKeyEventTap>(display, executor, std::move(handler));
        } catch (const std::exception&) {
            return nullptr;
        }
    };
}

} // namespace qv
