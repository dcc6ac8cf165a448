#pragma once

// The camera bubble's watch over a take whose clock has not started: a take that records but has counted no
// second yet is waiting for a source's first frame. After a short wait the bubble names the late source in
// one line, later in a longer text, and each step is logged.

#include "platform/async/Clock.h"
#include "platform/async/Spawn.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class Executor;
class RecordingState;
class UserDefaults;
struct Size;
struct WidgetCameraViewState;

/// What the watch reads and writes. The state must outlive the watch.
struct SlowStartWatchEnvironment {
    /// The session state, the sources still awaited and the screen size.
    std::shared_ptr<RecordingState> recordingState;
    /// Where the texts go: the slow-start text, and the two warnings cleared with it when a take ends.
    WidgetCameraViewState* state = nullptr;
    /// Holds the signed-in user's saved recording type (the standard store when null).
    UserDefaults* defaults = nullptr;
    Executor* mainExecutor = nullptr; // the main executor when null
    Clock* clock = nullptr;           // Clock::current() when null
};

/// One watch per camera bubble. Its host starts it when the bubble comes on screen and again each time the
/// take starts or stops recording (start() ends the watch before it), and cancels it when the bubble goes.
///
/// A started watch runs on the main executor, measured on the clock's continuous time:
/// - not recording: clears the slow-start, microphone and camera-effects texts and ends;
/// - else it waits, polling every 0.1 s for up to 15 s, for the list of awaited sources or a running clock
///   (logging on the main logger when the list never came);
/// - 8 s later, while the take's clock still stands at 0, logs and shows slowStartTitle of the awaited
///   names;
/// - 20 s after that, on the same condition, logs and shows slowStartDetail.
/// A cancelled watch ends at once, logging and changing nothing. Main thread only.
class SlowStartWatch {
public:
    static constexpr Clock::Duration kPollInterval = std::chrono::milliseconds(100);
    static constexpr Clock::Duration kSourceListWait = std::chrono::seconds(15);
    static constexpr Clock::Duration kTitleDelay = std::chrono::seconds(8);
    static constexpr Clock::Duration kDetailDelay = std::chrono::seconds(20);

    explicit SlowStartWatch(SlowStartWatchEnvironment environment);
    /// Cancels a running watch.
    ~SlowStartWatch();
    SlowStartWatch(const SlowStartWatch&) = delete;
    SlowStartWatch& operator=(const SlowStartWatch&) = delete;

    /// Cancels the running watch, if any, and starts a new one (on a later turn of the main executor).
    void start();
    /// Ends the running watch, if any, without a log or a change.
    void cancel();
    /// A watch was started and has not ended.
    bool isRunning() const;

private:
    struct Shared;
    static Task<void> run(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
    Executor* mainExecutor_ = nullptr;
    std::optional<TaskHandle<void>> task_;
};

/// The printed forms the slow-start log lines use: "15.0 seconds", ["camera", "microphone"], (1920.0,
/// 1080.0).
std::string printedSeconds(Clock::Duration duration);
std::string printedNames(const std::vector<std::string>& names);
std::string printedSize(const Size& size);

} // namespace qv
