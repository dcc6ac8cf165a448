#pragma once

#include "platform/async/Executor.h"
#include "platform/async/Task.h"
#include "platform/media/MediaTime.h"
#include "widget/session/ActivityLogFile.h"
#include "widget/session/ActivityStrand.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class MasterClock;
class OwnWindowRegistry;

/// Writes "mouse_activity.csv" into a take's package folder while a screen take runs with event logging on:
/// a row per click, per move or drag (at most one every 1/120 s) and whenever the cursor's shape changes.
/// Positions are in the pixels of the recorded video, times in seconds on the take's master clock. Events
/// over the program's own floating windows, on another display, or outside the recorded window or area are
/// left out. Mouse events are observed through the X input of the desktop (listen only); cursor names come
/// from XFixes.
///
/// An actor: every state change runs on its own strand, in the order events arrived. Create it with make().
class MouseLogging : public std::enable_shared_from_this<MouseLogging> {
public:
    /// Event type codes, as in the file's names table.
    enum EventCode : int {
        kLeftMouseDown = 1,
        kLeftMouseUp = 2,
        kRightMouseDown = 3,
        kRightMouseUp = 4,
        kMouseMoved = 5,
        kLeftMouseDragged = 6,
        kRightMouseDragged = 7,
    };
    /// What the listener passes on: the event's code, where the pointer was (global coordinates) and the
    /// event's own time in seconds. The row uses the master clock at handling, not this time.
    struct PendingEvent {
        int nsEventType = kMouseMoved;
        Point nsLocation;
        double timestamp = 0;
    };
    using Deliver = std::function<void(const PendingEvent&)>;
    /// Starts listening and hands each event to `deliver` (any thread); listening ends when the returned
    /// token goes, after a delivery in progress has returned. Throws when it cannot listen.
    using Listen = std::function<std::shared_ptr<void>(Deliver deliver)>;
    /// The current cursor's name in the file's terms ("arrow", "iBeam", ..., "custom_or_unknown").
    using CurrentCursor = std::function<std::string()>;

    struct Environment {
        Executor* executor = nullptr; // the strand (null: a serial executor of its own)
        Listen listen;                // null: XInput 2 raw button and motion events of $DISPLAY
        CurrentCursor currentCursor;  // null: the XFixes cursor name of $DISPLAY
        OwnWindowRegistry* registry = nullptr;
    };

    static constexpr std::string_view kFileName = "mouse_activity.csv";
    static constexpr std::string_view kHeader = "event_type,x,y,cursor_type,timestamp";
    static constexpr std::size_t kBufferSize = 100;
    static constexpr double kFlushInterval = 1.0;
    static constexpr double kMouseMoveThrottleInterval = 1.0 / 120.0;
    static constexpr double kCursorCheckInterval = 0.1;
    static constexpr std::string_view kUnknownCursor = "custom_or_unknown";

    static std::shared_ptr<MouseLogging> make();
    static std::shared_ptr<MouseLogging> make(Environment environment);
    ~MouseLogging();

    /// Opens the file (replacing an earlier one) and starts listening. Throws qv::Error "MouseLogging" 1 when
    /// the file cannot be created; a listener that cannot start is logged and leaves the file with its header
    /// only.
    Task<void> start(std::filesystem::path directory, std::shared_ptr<MasterClock> masterClock,
                     std::shared_ptr<const ActivityBounds> boundsHandler);
    /// Writes what is buffered and releases the listener and the file. Never throws.
    Task<void> stop();

    /// The file's name of an event code; empty for any other code.
    static std::string_view eventName(int code);
    /// The file's cursor name of a cursor-theme name ("left_ptr" -> "arrow", "xterm" -> "iBeam", ...);
    /// "custom_or_unknown" for a name it does not know, or none.
    static std::string cursorType(std::string_view themeName);

private:
    explicit MouseLogging(Environment environment);
    void handleMouseEvent(const PendingEvent& event, std::uint64_t generation);
    void appendEventRow(int code, MediaTime now, Point point, const std::string& cursor);
    void appendRow(std::string_view name, Point point, const std::string& cursor, MediaTime now);

    const QuorviaLogger logger_{"MouseLogging"};
    ActivityStrand strand_;
    Listen listen_;
    CurrentCursor currentCursor_;
    OwnWindowRegistry& registry_;
    // Below: touched only on the strand.
    ActivityLogFile file_{"MouseLogging"};
    std::shared_ptr<void> listening_;
    double lastFlushTime_ = 0; // master-clock seconds
    MediaTime lastMouseMoveTime_ = MediaTime::zero();
    std::optional<std::string> lastCursorType_ = std::string("arrow");
    MediaTime lastCursorCheckTime_ = MediaTime::zero();
    std::shared_ptr<MasterClock> masterClock_;
    std::shared_ptr<const ActivityBounds> boundsHandler_;
    std::uint64_t sessionGeneration_ = 0;
};

} // namespace qv
