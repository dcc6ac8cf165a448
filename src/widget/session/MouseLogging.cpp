/*
 * Writes a take's clicks, moves, drags and cursor changes as CSV rows. On the listener thread each
 * raw event becomes a numeric code with the pointer's position and is posted to the strand. There
 * handleMouseEvent() drops points over own windows or outside the recorded region, converts the
 * others to video pixels and settles the cursor name. Button events are written in full, while
 * moves and drags are throttled. Rows gather in the log file, which appendRow() flushes in batches
 * and stop() flushes a last time.
 */
#include "widget/session/MouseLogging.h"

#include "core/recording/MasterClock.h"
#include "platform/async/Hop.h"
#include "platform/base/Error.h"
#include "platform/desktop/PointerProbe.h"
#include "widget/targets/OwnWindowRegistry.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace qv {

namespace {

// The desktop's raw button and motion events with the pointer's position.
std::shared_ptr<void> listenToDesktop(MouseLogging::Deliver deliver) {
    return listenToDesktopInput(
        RawInputListener::kButtons | RawInputListener::kMotion,
        [deliver = std::move(deliver)](const RawInputEvent& event, PointerProbe& probe) {
            // X numbers the left button 1 and the right one 3. Other buttons, such as the middle
            // one (2) or the wheel (4 and 5), leave the code at 0 and are dropped.
            int code = 0;
            switch (event.kind) {
            case RawInputEvent::Kind::buttonPress:
                code = event.detail == 1   ? MouseLogging::kLeftMouseDown
                       : event.detail == 3 ? MouseLogging::kRightMouseDown
                                           : 0;
                break;
            case RawInputEvent::Kind::buttonRelease:
                code = event.detail == 1   ? MouseLogging::kLeftMouseUp
                       : event.detail == 3 ? MouseLogging::kRightMouseUp
                                           : 0;
                break;
            case RawInputEvent::Kind::motion:
                code = MouseLogging::kMouseMoved;
                break;
            default:
                break;
            }
            if (code == 0) {
                return;
            }
            // Raw events carry no desktop position, so the probe is asked for it, and only once
            // the event is known to matter. Without an answer the event is dropped.
            const auto pointer = probe.pointer();
            if (!pointer) {
                return;
            }
            // A motion event does not say whether a button is held; the probe does. With both
            // buttons down the move counts as a left drag.
            if (code == MouseLogging::kMouseMoved && pointer->leftButtonDown) {
                code = MouseLogging::kLeftMouseDragged;
            } else if (code == MouseLogging::kMouseMoved && pointer->rightButtonDown) {
                code = MouseLogging::kRightMouseDragged;
            }
            deliver({code, pointer->location, event.time / 1000.0});
        });
}

// A std::function copies its target, so the probe sits behind a shared pointer to a pointer:
// copies of the function share the one probe opened. A failed open leaves it empty, gives the
// unknown cursor and is tried again at the next sample.
MouseLogging::CurrentCursor desktopCursor() {
    // Opened on first use and kept: sampling happens at most ten times a second during moves.
    auto probe = std::make_shared<std::shared_ptr<PointerProbe>>();
    return [probe]() -> std::string {
        if (!*probe) {
            try {
                *probe = PointerProbe::open("");
            } catch (const std::exception&) {
                return std::string(MouseLogging::kUnknownCursor);
            }
        }
        const auto name = (*probe)->cursorName();
        return MouseLogging::cursorType(name.value_or(""));
    };
}

} // namespace

// Gives an empty view for a code not listed. The range tests in handleMouseEvent() and
// appendEventRow() need the constants in order: the four button codes from kLeftMouseDown to
// kRightMouseUp, then the three move and drag codes from kMouseMoved to kRightMouseDragged.
std::string_view MouseLogging::eventName(int code) {
    switch (code) {
    case kLeftMouseDown:
        return "LeftMouseDown";
    case kLeftMouseUp:
        return "LeftMouseUp";
    case kRightMouseDown:
        return "RightMouseDown";
    case kRightMouseUp:
        return "RightMouseUp";
    case kMouseMoved:
        return "MouseMoved";
    case kLeftMouseDragged:
        return "LeftMouseDragged";
    case kRightMouseDragged:
        return "RightMouseDragged";
    default:
        return {};
    }
}

// Matches the whole name, case included: "xterm" and "text" both give "iBeam", while "XTerm" gives
// the unknown cursor. The array's size is written out, so a new entry needs it raised as well.
std::string MouseLogging::cursorType(std::string_view themeName) {
    // The names cursor themes give (X core cursor names and their CSS equivalents).
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 47> kNames{{
        {"left_ptr", "arrow"},
        {"default", "arrow"},
        {"arrow", "arrow"},
        {"top_left_arrow", "arrow"},
        {"xterm", "iBeam"},
        {"text", "iBeam"},
        {"ibeam", "iBeam"},
        {"hand2", "pointingHand"},
        {"hand1", "pointingHand"},
        {"hand", "pointingHand"},
        {"pointer", "pointingHand"},
        {"pointing_hand", "pointingHand"},
        {"grabbing", "closedHand"},
        {"closedhand", "closedHand"},
        {"grab", "openHand"},
        {"openhand", "openHand"},
        {"left_side", "resizeLeft"},
        {"w-resize", "resizeLeft"},
        {"right_side", "resizeRight"},
        {"e-resize", "resizeRight"},
        {"sb_h_double_arrow", "resizeLeftRight"},
        {"h_double_arrow", "resizeLeftRight"},
        {"ew-resize", "resizeLeftRight"},
        {"top_side", "resizeUp"},
        {"n-resize", "resizeUp"},
        {"bottom_side", "resizeDown"},
        {"s-resize", "resizeDown"},
        {"sb_v_double_arrow", "resizeUpDown"},
        {"v_double_arrow", "resizeUpDown"},
        {"ns-resize", "resizeUpDown"},
        {"crosshair", "crosshair"},
        {"cross", "crosshair"},
        {"tcross", "crosshair"},
        {"pirate", "disappearingItem"},
        {"vertical-text", "iBeamVertical"},
        {"not-allowed", "operationNotAllowed"},
        {"crossed_circle", "operationNotAllowed"},
        {"no-drop", "operationNotAllowed"},
        {"alias", "dragLink"},
        {"dnd-link", "dragLink"},
        {"copy", "dragCopy"},
        {"dnd-copy", "dragCopy"},
        {"context-menu", "contextualMenu"},
        {"zoom-in", "zoomIn"},
        {"zoom-out", "zoomOut"},
        {"col-resize", "columnResize"},
        {"row-resize", "rowResize"},
    }};
    for (const auto& [theme, name] : kNames) {
        if (theme == themeName) {
            return std::string(name);
        }
    }
    return std::string(kUnknownCursor);
}

std::shared_ptr<MouseLogging> MouseLogging::make() {
    return make(Environment{});
}

std::shared_ptr<MouseLogging> MouseLogging::make(Environment environment) {
    return std::shared_ptr<MouseLogging>(new MouseLogging(std::move(environment)));
}

MouseLogging::MouseLogging(Environment environment)
    : strand_(environment.executor, "MouseLogging"),
      listen_(environment.listen ? std::move(environment.listen) : Listen(listenToDesktop)),
      currentCursor_(environment.currentCursor ? std::move(environment.currentCursor) : desktopCursor()),
      registry_(environment.registry ? *environment.registry : OwnWindowRegistry::shared()) {}

MouseLogging::~MouseLogging() {
    // Released: stop listening (after a delivery in progress) and close the file, without writing the buffer.
    listening_.reset();
}

Task<void> MouseLogging::start(std::filesystem::path directory, std::shared_ptr<MasterClock> masterClock,
                               std::shared_ptr<const ActivityBounds> boundsHandler) {
    co_await hop(strand_.executor());
    const std::filesystem::path path = directory / kFileName;
    if (!file_.create(path)) {
        throw Error("MouseLogging", 1, "Could not create mouse_activity.csv at " + path.string());
    }
    const std::uint64_t generation = ++sessionGeneration_;
    file_.append(std::string(kHeader));
    boundsHandler_ = std::move(boundsHandler);
    masterClock_ = std::move(masterClock);
    // The baseline for cursor changes: a CursorChanged row appears only when a later sample
    // differs from it.
    lastCursorType_ = currentCursor_();
    // Zero means "not yet" for this time and the next: the session's first event samples the
    // cursor, and its first move is not throttled.
    lastCursorCheckTime_ = MediaTime::zero();
    lastMouseMoveTime_ = MediaTime::zero();
    // Counted in take time, not wall time, so early rows wait with the header until kFlushInterval
    // seconds into the take, unless the buffer fills sooner.
    lastFlushTime_ = 0;

    try {
        // A listener that cannot start does not fail start(): the header stays buffered and stop()
        // writes it.
        listening_ =
            listen_(strand_.deliverTo(weak_from_this(), generation, &MouseLogging::handleMouseEvent));
    } catch (const std::exception& error) {
        // The line keeps its known wording; the reason (no display, no XInput 2) follows on its own.
        logger_.error(
            "[MouseLogging] CGEvent.tapCreate failed — mouse activity will not be logged (Accessibility "
            "permission missing/revoked?)");
        logger_.error(fmt::format("[MouseLogging] {}", error.what()));
    }
}

void MouseLogging::handleMouseEvent(const PendingEvent& event, std::uint64_t generation) {
    strand_.check();
    // Events posted before stop() may still run after it; their old generation turns them away.
    if (generation != sessionGeneration_ || !boundsHandler_ || !masterClock_) {
        return;
    }
    // Tested with the global position, before the conversion to video pixels. Input over the own
    // windows is left out even where they cover the recorded region.
    if (registry_.isPointInOwnWindow(event.nsLocation)) {
        return;
    }
    const std::optional<Point> point = boundsHandler_->recordingPoint(event.nsLocation);
    if (!point) {
        return;
    }
    // The row's time is the take's clock when the event is handled; the event's own time is not
    // used.
    const MediaTime now = masterClock_->elapsed();
    const bool isMove = event.nsEventType >= kMouseMoved && event.nsEventType <= kRightMouseDragged;
    std::string cursor;
    // Button events sample the cursor afresh, while a move soon after a sample reuses the last
    // name. At ten samples a second, a move 0.04 s after the last sample reuses it and one 0.12 s
    // after asks again.
    if (isMove && lastCursorCheckTime_ != MediaTime::zero() &&
        (now - lastCursorCheckTime_).seconds() < kCursorCheckInterval) {
        cursor = lastCursorType_.value_or("arrow");
    } else {
        cursor = currentCursor_();
        lastCursorCheckTime_ = now;
    }
    // Written ahead of the event's own row, with the same time and point. It does not pass through
    // the move throttle, so a cursor change is recorded even when the move that revealed it is
    // dropped.
    if (!lastCursorType_ || cursor != *lastCursorType_) {
        appendRow("CursorChanged", *point, cursor, now);
        lastCursorType_ = cursor;
    }
    appendEventRow(event.nsEventType, now, *point, cursor);
}

void MouseLogging::appendEventRow(int code, MediaTime now, Point point, const std::string& cursor) {
    strand_.check();
    if (code >= kLeftMouseDown && code <= kRightMouseUp) {
        appendRow(eventName(code), point, cursor, now);
    } else if (code >= kMouseMoved && code <= kRightMouseDragged) {
        // Moves and both kinds of drag share one throttle.
        if (lastMouseMoveTime_ != MediaTime::zero() &&
            (now - lastMouseMoveTime_).seconds() < kMouseMoveThrottleInterval) {
            return;
        }
        appendRow(eventName(code), point, cursor, now);
        // Set only when a row is written, so the interval runs from the last logged move and a
        // dropped one does not push the next back.
        lastMouseMoveTime_ = now;
    }
}

// Makes rows such as "MouseMoved,120.5,64.0,arrow,3.250". Nothing is quoted, so a name or cursor
// with a comma in it would shift the columns.
void MouseLogging::appendRow(std::string_view name, Point point, const std::string& cursor, MediaTime now) {
    strand_.check();
    // fmt never uses the locale here: the file keeps its full stops whatever the user's decimal mark.
    file_.append(fmt::format("{},{:.1f},{:.1f},{},{:.3f}", name, point.x, point.y, cursor, now.seconds()));
    const double seconds = now.seconds();
    if (file_.bufferedLines() >= kBufferSize || seconds - lastFlushTime_ >= kFlushInterval) {
        file_.flush();
        lastFlushTime_ = seconds;
    }
}

Task<void> MouseLogging::stop() {
    co_await hop(strand_.executor());
    ++sessionGeneration_;
    // close() does not write the buffer, so the flush has to come first.
    file_.flush();
    file_.clearBuffer();
    // A delivery still in progress only posts to the strand and does not wait for the handler, so
    // the listener can be ended from the strand itself.
    listening_.reset();
    boundsHandler_.reset();
    masterClock_.reset();
    file_.close();
}

} // namespace qv
