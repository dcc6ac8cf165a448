#pragma once

#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/async/Spawn.h"
#include "platform/async/Task.h"
#include "platform/media/MediaTime.h"
#include "widget/session/ActivityLogFile.h"
#include "widget/session/ActivityStrand.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace qv {

class MasterClock;
class OwnWindowRegistry;

/// Writes "keyboard_activity.csv" into a take's package folder while the take runs with event logging on:
/// spans of typing, never keys. A span opens at the first key event while the pointer is over the recorded
/// region and closes after 2 s without one; spans shorter than 0.5 s are dropped. Times are seconds on the
/// take's master clock. Key events are observed through the X input of the desktop (listen only); what key
/// it was is dropped where the event arrives and never reaches the logger.
///
/// An actor: every state change runs on its own strand, in the order events arrived. Create it with make().
class KeyboardLogging : public std::enable_shared_from_this<KeyboardLogging> {
public:
    /// What the listener passes on of a key event: only where the pointer was decides anything.
    struct KeyEventData {
        enum class Type { keyDown, keyUp, flagsChanged };
        Type type = Type::keyDown;
        double timestamp = 0; // the event's own time, seconds
        Point globalLocation; // the pointer, in global coordinates, when the key moved
        bool isRepeat = false;
    };
    using Deliver = std::function<void(const KeyEventData&)>;
    /// Starts listening for key events and hands each to `deliver` (any thread); listening ends when the
    /// returned token goes. Throws when it cannot listen.
    using Listen = std::function<std::shared_ptr<void>(Deliver deliver)>;

    struct Environment {
        Executor* executor = nullptr;          // the strand (null: a serial executor of its own)
        Clock* clock = nullptr;                // the idle timer and the write pacing (null: Clock::current())
        Listen listen;                         // null: XInput 2 raw key events of $DISPLAY
        OwnWindowRegistry* registry = nullptr; // null: OwnWindowRegistry::shared()
    };

    static constexpr std::string_view kFileName = "keyboard_activity.csv";
    static constexpr std::string_view kHeader = "start_time,end_time,duration";
    static constexpr std::size_t kBufferSize = 100;
    static constexpr double kFlushInterval = 1.0;
    static constexpr double kActivityTimeoutInterval = 2.0;
    static constexpr double kMinimumSpan = 0.5;

    static std::shared_ptr<KeyboardLogging> make();
    static std::shared_ptr<KeyboardLogging> make(Environment environment);
    ~KeyboardLogging();

    /// Opens the file (replacing an earlier one) and starts listening. Throws qv::Error "KeyboardLogging" 1
    /// when the file cannot be created; a listener that cannot start is logged and leaves the file with its
    /// header only.
    Task<void> start(std::filesystem::path directory, std::shared_ptr<MasterClock> masterClock,
                     std::shared_ptr<const ActivityBounds> boundsHandler);
    /// Closes the open span, writes what is buffered and releases everything. Never throws.
    Task<void> stop();

    /// The number in the file's form: the shortest text that reads back as the same double, always with a
    /// decimal point or an exponent ("3.0", "12.25", "5e-05").
    static std::string formatSeconds(double seconds);

private:
    explicit KeyboardLogging(Environment environment);
    void handleKeyEvent(const KeyEventData& event, std::uint64_t generation);
    void finishIdleSpan(std::uint64_t generation);
    void finishSpan();
    void appendSpanRow(double start, double end, double duration);
    static Task<void> idleTimer(std::weak_ptr<KeyboardLogging> owner, std::uint64_t generation, Clock* clock);
    void tearDownListening();

    const QuorviaLogger logger_{"KeyboardLogging"};
    ActivityStrand strand_;
    Clock& clock_;
    Listen listen_;
    OwnWindowRegistry& registry_;
    // Below: touched only on the strand.
    ActivityLogFile file_{"KeyboardLogging"};
    std::shared_ptr<void> listening_;
    double lastFlushTime_ = 0; // wall seconds
    std::optional<MediaTime> activityStartTime_;
    MediaTime lastActivityTime_ = MediaTime::zero();
    TaskHandle<void> activityTask_;
    std::shared_ptr<MasterClock> masterClock_;
    std::shared_ptr<const ActivityBounds> boundsHandler_;
    std::uint64_t sessionGeneration_ = 0;
};

} // namespace qv
