/*
 * Turns key events into rows of start, end and duration. The listener thread pairs each event with
 * the pointer's position and posts it to the strand, where handleKeyEvent() opens or extends a
 * span and restarts the idle timer. That timer or stop() ends the span, which finishSpan() and
 * appendSpanRow() pass to the file. start() and stop() both raise the session generation, so
 * events and timers left from an earlier session can be told apart and ignored.
 */
#include "widget/session/KeyboardLogging.h"

#include "core/recording/MasterClock.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Hop.h"
#include "platform/async/Sleep.h"
#include "platform/base/Error.h"
#include "widget/targets/OwnWindowRegistry.h"

#include <fmt/format.h>

namespace qv {

namespace {

double wallSeconds(Clock& clock) {
    // Whole microseconds, as the rows' pacing never needs more.
    const auto since = clock.wallNow().time_since_epoch();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(since).count()) / 1e6;
}

// The desktop's raw key events with the pointer's position; the key itself is dropped right here.
std::shared_ptr<void> listenToDesktop(KeyboardLogging::Deliver deliver) {
    return listenToDesktopInput(
        RawInputListener::kKeys,
        [deliver = std::move(deliver)](const RawInputEvent& event, PointerProbe& probe) {
            const auto pointer = probe.pointer();
            if (!pointer) {
                return;
            }
            KeyboardLogging::KeyEventData data;
            data.type = event.kind == RawInputEvent::Kind::keyPress
                            ? KeyboardLogging::KeyEventData::Type::keyDown
                            : KeyboardLogging::KeyEventData::Type::keyUp;
            // Divided by 1000 to give seconds: 1500 becomes 1.5.
            data.timestamp = event.time / 1000.0;
            data.globalLocation = pointer->location;
            deliver(data);
        });
}

} // namespace

std::shared_ptr<KeyboardLogging> KeyboardLogging::make() {
    return make(Environment{});
}

std::shared_ptr<KeyboardLogging> KeyboardLogging::make(Environment environment) {
    return std::shared_ptr<KeyboardLogging>(new KeyboardLogging(std::move(environment)));
}

KeyboardLogging::KeyboardLogging(Environment environment)
    : strand_(environment.executor, "KeyboardLogging"),
      clock_(environment.clock ? *environment.clock : Clock::current()),
      listen_(environment.listen ? std::move(environment.listen) : Listen(listenToDesktop)),
      registry_(environment.registry ? *environment.registry : OwnWindowRegistry::shared()) {}

KeyboardLogging::~KeyboardLogging() {
    // Released: stop listening and close the file, without writing the buffer.
    listening_.reset();
    activityTask_.cancel();
}

std::string KeyboardLogging::formatSeconds(double seconds) {
    std::string text = fmt::format("{}", seconds);
    // fmt prints 3.0 as "3", which has none of these characters and becomes "3.0". The letters n
    // and i let "nan" and "inf" through unchanged.
    if (text.find_first_of(".eEni") == std::string::npos) {
        text += ".0";
    }
    return text;
}

Task<void> KeyboardLogging::start(std::filesystem::path directory, std::shared_ptr<MasterClock> masterClock,
                                  std::shared_ptr<const ActivityBounds> boundsHandler) {
    co_await hop(strand_.executor());
    const std::filesystem::path path = directory / kFileName;
    if (!file_.create(path)) {
        throw Error("KeyboardLogging", 1, "Could not create keyboard_activity.csv at " + path.string());
    }
    const std::uint64_t generation = ++sessionGeneration_;
    // Zero lies far behind an ordinary wall time, so the session's first row is flushed at once,
    // together with the header.
    lastFlushTime_ = 0;
    activityStartTime_.reset();
    lastActivityTime_ = MediaTime::zero();
    file_.append(std::string(kHeader));
    masterClock_ = std::move(masterClock);
    boundsHandler_ = std::move(boundsHandler);

    try {
        // The callback holds the logger weakly; a strong reference would form a cycle through
        // listening_ and keep the logger alive.
        listening_ =
            listen_(strand_.deliverTo(weak_from_this(), generation, &KeyboardLogging::handleKeyEvent));
    } catch (const std::exception& error) {
        logger_.error(
            fmt::format("[KeyboardLogging] Key events cannot be observed — keyboard activity will not be "
                        "logged ({})",
                        error.what()));
    }
}

void KeyboardLogging::handleKeyEvent(const KeyEventData& event, std::uint64_t generation) {
    strand_.check();
    if (registry_.teleprompterHasKeyFocus()) {
        return;
    }
    // An event posted before stop() can run after it, when its generation is out of date.
    if (generation != sessionGeneration_ || !boundsHandler_ || !masterClock_) {
        return;
    }
    // The pointer's place decides, not the focused window. Typing with the pointer outside does
    // not restart the timer, so an open span runs out.
    if (!boundsHandler_->contains(event.globalLocation)) {
        return;
    }
    const MediaTime now = masterClock_->elapsed();
    lastActivityTime_ = now;
    if (!activityStartTime_) {
        activityStartTime_ = now;
    }
    activityTask_.cancel();
    activityTask_ = spawn(strand_.executor(), idleTimer(weak_from_this(), generation, &clock_));
}

// Static, with a weak owner, so that a sleeping timer does not keep the logger alive. The clock is
// passed separately because it is needed before the owner is locked.
Task<void> KeyboardLogging::idleTimer(std::weak_ptr<KeyboardLogging> owner, std::uint64_t generation,
                                      Clock* clock) {
    try {
        co_await sleepFor(*clock, std::chrono::milliseconds(2000));
    } catch (const CancellationError&) {
        co_return; // a later key event restarted the timer
    }
    if (auto self = owner.lock()) {
        self->finishIdleSpan(generation);
    }
}

void KeyboardLogging::finishIdleSpan(std::uint64_t generation) {
    strand_.check();
    if (generation != sessionGeneration_ || !activityStartTime_) {
        return;
    }
    finishSpan();
}

void KeyboardLogging::finishSpan() {
    strand_.check();
    if (!activityStartTime_) {
        return;
    }
    const double start = activityStartTime_->seconds();
    // The span ends at the last key event, not when the timer fires: events at 10.0, 10.4 and 11.0
    // give the row 10.0,11.0,1.0, written at about 13.0.
    const double end = lastActivityTime_.seconds();
    const double duration = end - start;
    // A lone tap with press and release 0.1 s apart is dropped; a span of exactly 0.5 s is kept.
    if (duration >= kMinimumSpan) {
        appendSpanRow(start, end, duration);
    }
    activityStartTime_.reset();
    // Cancelled, not just dropped: a dropped timer still wakes two seconds later, on a strand that may be
    // gone with this logger by then.
    activityTask_.cancel();
    activityTask_ = {};
}

void KeyboardLogging::appendSpanRow(double start, double end, double duration) {
    strand_.check();
    file_.append(formatSeconds(start) + "," + formatSeconds(end) + "," + formatSeconds(duration));
    const double now = wallSeconds(clock_);
    if (file_.bufferedLines() >= kBufferSize || now - lastFlushTime_ >= kFlushInterval) {
        file_.flush();
        lastFlushTime_ = now;
    }
}

Task<void> KeyboardLogging::stop() {
    co_await hop(strand_.executor());
    ++sessionGeneration_;
    // Must come before the flush and the close, or the row of a span still open would be lost.
    finishSpan();
    activityTask_.cancel();
    activityTask_ = {};
    lastActivityTime_ = MediaTime::zero();
    file_.flush();
    // flush() keeps its lines when no file is open, so they are dropped here.
    file_.clearBuffer();
    tearDownListening();
    boundsHandler_.reset();
    masterClock_.reset();
    file_.close();
}

void KeyboardLogging::tearDownListening() {
    strand_.check();
    listening_.reset();
}

} // namespace qv
