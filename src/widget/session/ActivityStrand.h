#pragma once

// What the keyboard and mouse loggers share besides their file: the strand their state lives on and the way
// desktop input reaches it.

#include "platform/async/Executor.h"
#include "platform/async/SequenceChecker.h"
#include "platform/async/SerialExecutor.h"
#include "platform/desktop/PointerProbe.h"
#include "platform/desktop/RawInputListener.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>

namespace qv {

/// The strand of an activity logger: the executor it was given, or a serial executor of its own.
class ActivityStrand {
public:
    ActivityStrand(Executor* given, const std::string& label);

    Executor& executor() const { return executor_; }
    /// Debug builds stop, naming the caller, when the logger's state is touched off the strand.
    void check(std::source_location caller = std::source_location::current()) const noexcept {
        onStrand_.check(caller);
    }

    /// What the logger hands its listener: each event is posted onto the strand, in arrival order, and there
    /// given to `handle` of `logger` with the session's `generation`, while the logger lives. Callable from
    /// any thread, also once the strand is gone.
    template <class Logger, class Event>
    std::function<void(const Event&)> deliverTo(std::weak_ptr<Logger> logger, std::uint64_t generation,
                                                void (Logger::*handle)(const Event&, std::uint64_t)) const {
        return [executor = executor_.ref(), logger, generation, handle](const Event& event) {
            executor.post([logger, generation, handle, event] {
                if (auto self = logger.lock()) {
                    (self.get()->*handle)(event, generation);
                }
            });
        };
    }

private:
    std::unique_ptr<SerialExecutor> own_;
    Executor& executor_;
    SequenceChecker onStrand_{executor_};
};

/// Listens to the raw input of `kinds` (RawInputListener bits) on $DISPLAY and hands each event, with a probe
/// of the pointer, to `handle` on the listener's thread; listening ends when the returned token goes. The
/// probe lives in a context owned by the listener's handler, so it stays valid for a delivery still running
/// while a logger stops: the listener joins its thread before the context goes. Throws when it cannot listen.
std::shared_ptr<void> listenToDesktopInput(unsigned kinds,
                                           std::function<void(const RawInputEvent&, PointerProbe&)> handle);

} // namespace qv
