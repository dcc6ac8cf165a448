#pragma once

#include "platform/async/Executor.h"
#include "platform/desktop/KeyEvent.h"

#include <functional>
#include <memory>
#include <string>

namespace qv {

/// A listen-only tap on the keyboard events of the whole login session. It never swallows or alters an
/// event: the focused application receives every keystroke as if the tap were not there.
class KeyEventTap {
public:
    using Handler = std::function<void(const KeyEvent&)>;
    virtual ~KeyEventTap() = default;
    /// A disabled tap delivers nothing until enabled again.
    virtual bool isEnabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;
};

/// Makes a tap that delivers to the handler, or returns null when the session offers none.
using KeyEventTapFactory = std::function<std::unique_ptr<KeyEventTap>(KeyEventTap::Handler)>;

/// The tap of an X session, over XInput 2 raw key events (RawInputListener).
///
/// Translates at its edge: the key's unshifted key symbol becomes a virtual key code (KeyCodes.h), and the
/// modifier keys held down become the modifier flags. A modifier key going down or up gives a flags-changed
/// event; any other key gives key-down and key-up events. The handler runs on `executor`, in event order;
/// after destruction it is never called again. Created enabled.
class XInputKeyEventTap : public KeyEventTap {
public:
    /// Throws qv::Error when the display cannot be watched (see RawInputListener::open).
    XInputKeyEventTap(const std::string& display, Executor& executor, Handler handler);
    ~XInputKeyEventTap() override;

    bool isEnabled() const override;
    void setEnabled(bool enabled) override;

    /// A factory of taps on `display` (empty: $DISPLAY) delivering on `executor`; it gives null when the
    /// display cannot be watched.
    static KeyEventTapFactory factory(std::string display, Executor& executor);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<class RawInputListener> listener_;
};

} // namespace qv
