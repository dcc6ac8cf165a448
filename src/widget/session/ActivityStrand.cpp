/*
 * Chooses the executor a logger's state runs on and ties a raw input listener and its pointer
 * probe to one token.
 */
#include "widget/session/ActivityStrand.h"

namespace qv {

// Relies on own_ being declared before executor_: the reference binds to the executor just made.
ActivityStrand::ActivityStrand(Executor* given, const std::string& label)
    : own_(given ? nullptr : std::make_unique<SerialExecutor>(label)), executor_(given ? *given : *own_) {}

std::shared_ptr<void> listenToDesktopInput(unsigned kinds,
                                           std::function<void(const RawInputEvent&, PointerProbe&)> handle) {
    struct Listening {
        std::shared_ptr<PointerProbe> probe;
        std::unique_ptr<RawInputListener> listener;
    };
    // Members go in reverse order, so the listener ends before this reference to the probe.
    auto listening = std::make_shared<Listening>();
    listening->probe = PointerProbe::open("");
    listening->listener = RawInputListener::open(
        "", kinds, [probe = listening->probe, handle = std::move(handle)](const RawInputEvent& event) {
            handle(event, *probe);
        });
    return listening;
}

} // namespace qv
