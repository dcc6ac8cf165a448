/*
 * Turns X11 pointer input into pick events and delivers them on the main executor, in one of two
 * ways: by grabbing the pointer, or by listening to raw input while clicks still reach other
 * programs. In both, a callback drops buttons other than the left, builds a PickPointerEvent and
 * posts it through a Relay shared with the interception. Destruction first marks the relay
 * inactive and then closes the input source, so what is still queued finds the flag cleared. The
 * factory at the end binds both ways, and a pointer position query, to one display.
 */
#include "widget/targets/ClickInterception.h"

#include <atomic>

#include "platform/capture/X11Desktop.h"
#include "platform/desktop/PointerGrab.h"
#include "platform/desktop/RawInputListener.h"

namespace qv {
namespace {

// What the window system's thread posts through. Once the interception is gone, events still queued on the
// main executor find it inactive and are dropped.
struct Relay {
    Relay(ClickInterceptionBackend::Handler h, Executor& e) : handler(std::move(h)), executor(e) {}
    ClickInterceptionBackend::Handler handler;
    // Held by reference, so the executor has to outlive the relay, including copies still held by
    // queued closures.
    Executor& executor;
    std::atomic<bool> active{true};

    // The queued closure owns a reference to the relay, so the handler and the flag still exist
    // when it runs after the interception has been destroyed.
    void post(PickPointerEvent event, std::shared_ptr<Relay> self) {
        executor.post([self = std::move(self), event] {
            // Checked when the closure runs, not when it is posted. A press posted just before the
            // pick ends would pass a check at posting time and still reach the handler afterwards.
            if (self->active.load(std::memory_order_acquire)) {
                self->handler(event);
            }
        });
    }
};

class GrabInterception : public ClickInterception {
public:
    GrabInterception(const std::string& display, ClickInterceptionBackend::Handler handler,
                     Executor& executor)
        : relay_(std::make_shared<Relay>(std::move(handler), executor)) {
        // The callback captures the relay and not this object, so it depends on no member of an
        // interception that is being built or torn down. The relay must exist before the grab is
        // acquired, because the capture copies it.
        grab_ = PointerGrab::acquire(display, [relay = relay_](const GrabbedPointerEvent& grabbed) {
            PickPointerEvent event;
            event.location = grabbed.location;
            switch (grabbed.kind) {
            case GrabbedPointerEvent::Kind::buttonPress:
            case GrabbedPointerEvent::Kind::buttonRelease:
                if (grabbed.button != 1) {
                    return; // only the left button picks or draws
                }
                event.type = grabbed.kind == GrabbedPointerEvent::Kind::buttonPress
                                 ? PickPointerEvent::Type::leftMouseDown
                                 : PickPointerEvent::Type::leftMouseUp;
                break;
            case GrabbedPointerEvent::Kind::motion:
                event.type = grabbed.leftButtonDown ? PickPointerEvent::Type::leftMouseDragged
                                                    : PickPointerEvent::Type::mouseMoved;
                break;
            }
            relay->post(event, relay);
        });
    }
    ~GrabInterception() override {
        // The flag goes down before the grab is released: an event that arrives between the two
        // steps is still posted, but its closure then does nothing.
        relay_->active.store(false, std::memory_order_release);
        grab_.reset(); // releases the pointer before the owner goes on
    }
    bool swallowsClicks() const override { return true; }
    void setCursor(const std::string& name) override { grab_->setCursor(name); }

private:
    std::shared_ptr<Relay> relay_;
    std::unique_ptr<PointerGrab> grab_;
};

// Raw events carry no position: the pointer's position is read when the event is handled, as close as the
// fallback gets.
class MonitorInterception : public ClickInterception {
public:
    MonitorInterception(const std::string& display, ClickInterceptionBackend::Handler handler,
                        Executor& executor, std::shared_ptr<X11Desktop::PointerLocator> query)
        : relay_(std::make_shared<Relay>(std::move(handler), executor)) {
        // Raw motion is not asked for button state, so the callback remembers it from presses and
        // releases. Press, motion, release, motion becomes leftMouseDown, leftMouseDragged,
        // leftMouseUp, mouseMoved. It sits behind a shared pointer because std::function needs a
        // copyable callable, and the copies must see the same flag.
        auto buttonHeld = std::make_shared<std::atomic<bool>>(false);
        listener_ = RawInputListener::open(display, RawInputListener::kButtons | RawInputListener::kMotion,
                                           [relay = relay_, query, buttonHeld](const RawInputEvent& raw) {
                                               // Other buttons leave before the switch, so
                                               // releasing the right button during a left drag does
                                               // not clear buttonHeld and turn the drag into plain
                                               // moves.
                                               if ((raw.kind == RawInputEvent::Kind::buttonPress ||
                                                    raw.kind == RawInputEvent::Kind::buttonRelease) &&
                                                   raw.detail != 1) {
                                                   return;
                                               }
                                               PickPointerEvent event;
                                               switch (raw.kind) {
                                               case RawInputEvent::Kind::buttonPress:
                                                   buttonHeld->store(true);
                                                   event.type = PickPointerEvent::Type::leftMouseDown;
                                                   break;
                                               case RawInputEvent::Kind::buttonRelease:
                                                   buttonHeld->store(false);
                                                   event.type = PickPointerEvent::Type::leftMouseUp;
                                                   break;
                                               case RawInputEvent::Kind::motion:
                                                   event.type = buttonHeld->load()
                                                                    ? PickPointerEvent::Type::leftMouseDragged
                                                                    : PickPointerEvent::Type::mouseMoved;
                                                   break;
                                               default:
                                                   return;
                                               }
                                               // Read here and not in the posted closure: by the
                                               // time the main executor runs that, the pointer may
                                               // have moved further.
                                               event.location = query->location().value_or(Point{});
                                               relay->post(event, relay);
                                           });
    }
    ~MonitorInterception() override {
        relay_->active.store(false, std::memory_order_release);
        listener_.reset();
    }
    bool swallowsClicks() const override { return false; }

private:
    std::shared_ptr<Relay> relay_;
    std::unique_ptr<RawInputListener> listener_;
};

} // namespace

ClickInterceptionBackend x11ClickInterception(std::string display, Executor& mainExecutor) {
    // One locator serves both the monitor and pointerLocation. The closures share its ownership
    // and copy the display name, so the backend stays usable after this function returns; only the
    // executor is held by reference.
    auto query = std::make_shared<X11Desktop::PointerLocator>(display);
    ClickInterceptionBackend backend;
    backend.intercept = [display, &mainExecutor](ClickInterceptionBackend::Handler handler) {
        return std::unique_ptr<ClickInterception>(
            std::make_unique<GrabInterception>(display, std::move(handler), mainExecutor));
    };
    backend.monitor = [display, &mainExecutor, query](ClickInterceptionBackend::Handler handler) {
        return std::unique_ptr<ClickInterception>(
            std::make_unique<MonitorInterception>(display, std::move(handler), mainExecutor, query));
    };
    backend.pointerLocation = [query] {
        return query->location();
    };
    return backend;
}

} // namespace qv
