/*
 * Watches the start of a take and sets an advisory text in the view state while the take's clock
 * still stands at zero. start() spawns run() on the main executor; run() waits for the list of
 * awaited sources or a deadline, then sets a title and, after a further delay, a longer text. The
 * task shares ownership of its data with the watch but only borrows the view state, so the watch
 * must be cancelled or destroyed before that state goes. Cancellation is therefore checked after
 * each sleep, before anything is written.
 */
#include "widget/views/SlowStartWatch.h"

#include "core/foundation/Preferences.h"
#include "core/foundation/QuorviaLogger.h"
#include "core/model/RecordingType.h"
#include "platform/async/Cancellation.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/Sleep.h"
#include "platform/base/Geometry.h"
#include "platform/base/UserDefaults.h"
#include "widget/viewmodel/RecordingState.h"
#include "widget/views/RecordingMessages.h"
#include "widget/views/WidgetCameraViewState.h"

#include <charconv>
#include <cmath>

namespace qv {

namespace {

/// A double as the platform prints it: the shortest text that reads back the same, with ".0" on a whole
/// number.
std::string printedDouble(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    std::string text(buffer, result.ptr);
    // Turns "5" into "5.0" but leaves "0.25" and "1e+30" as they are; the finite test keeps "inf"
    // and "nan" from gaining a ".0". The shortest text of a double is well under 64 characters, so
    // the conversion's error code is not read.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return text;
}

const char* printedFlag(bool flag) {
    return flag ? "true" : "false";
}

/// The take records and its clock has not counted a second.
bool clockStands(const SessionState& state) {
    return state.kind == SessionState::Kind::recording && state.elapsed == 0;
}

bool isRecording(const SessionState& state) {
    return state.kind == SessionState::Kind::recording;
}

/// Sleeps; false when the task was cancelled meanwhile. A sleep woken by its timer just before a cancellation
/// still returns normally, so the flag is read again afterwards.
Task<bool> pauseFor(Clock* clock, Clock::Duration duration) {
    try {
        co_await sleepFor(*clock, duration);
    } catch (const CancellationError&) {
        co_return false;
    }
    co_return !isCancelled();
}

} // namespace

// Gives "5.0 seconds" for five seconds and "0.25 seconds" for 250 milliseconds.
std::string printedSeconds(Clock::Duration duration) {
    return printedDouble(std::chrono::duration<double>(duration).count()) + " seconds";
}

// Gives ["screen", "camera"] for two names and [] for none. Quotes inside a name are not escaped,
// which suits log text only.
std::string printedNames(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "\"" : ", \"") + names[i] + "\"";
    }
    return text + "]";
}

std::string printedSize(const Size& size) {
    return "(" + printedDouble(size.width) + ", " + printedDouble(size.height) + ")";
}

// Owned jointly by the watch and its task, so a task that resumes after the watch is destroyed
// still finds these fields. The recording state is kept alive through here; the three raw pointers
// are borrowed.
struct SlowStartWatch::Shared {
    std::shared_ptr<RecordingState> recording;
    WidgetCameraViewState* state = nullptr;
    UserDefaults* defaults = nullptr;
    Clock* clock = nullptr;
};

SlowStartWatch::SlowStartWatch(SlowStartWatchEnvironment environment)
    : shared_(std::make_shared<Shared>(Shared{
          std::move(environment.recordingState),
          environment.state,
          environment.defaults,
          environment.clock ? environment.clock : &Clock::current(),
      })) {
    mainExecutor_ = environment.mainExecutor ? environment.mainExecutor : &MainExecutor::get();
}

SlowStartWatch::~SlowStartWatch() {
    cancel();
}

// Cancels the previous task first, so that a restart does not leave two runs writing to the same
// warning. The lambda passes the pointer to run() by value, which puts a copy in the coroutine's
// own frame; the references run() takes from it hold until it ends.
void SlowStartWatch::start() {
    cancel();
    task_ = spawn(*mainExecutor_, [shared = shared_]() -> Task<void> { return run(shared); });
}

// Only asks the task to stop: it ends at its next cancellation check, keeping its own share of the
// data until then.
void SlowStartWatch::cancel() {
    if (task_) {
        task_->cancel();
        task_.reset();
    }
}

bool SlowStartWatch::isRunning() const {
    return task_ && !task_->isDone();
}

Task<void> SlowStartWatch::run(std::shared_ptr<Shared> shared) {
    RecordingState& recording = *shared->recording;
    WidgetCameraViewState& state = *shared->state;
    Clock& clock = *shared->clock;
    auto sleep = [&clock](Clock::Duration duration) {
        return pauseFor(&clock, duration);
    };

    // Cancelled before its first turn: its host may be gone already.
    if (isCancelled()) {
        co_return;
    }
    // Started while no take records, the watch only clears all three warnings, so none stays up
    // from an earlier take.
    if (!isRecording(recording.sessionState())) {
        state.showSlowStartWarning.set(std::nullopt);
        state.showMicWarning.set(std::nullopt);
        state.showCameraEffectsWarning.set(std::nullopt);
        co_return;
    }

    const auto deadline = clock.continuousNow() + kSourceListWait;
    while (true) {
        if (isCancelled()) {
            co_return;
        }
        const SessionState session = recording.sessionState();
        // A published source list ends the wait, and so does a clock that already counts; in that
        // second case the clockStands() checks further down keep the texts from being set.
        if (!recording.startupWaitingOn.get().empty() || (isRecording(session) && session.elapsed > 0)) {
            break;
        }
        if (clock.continuousNow() < deadline) {
            if (!co_await sleep(kPollInterval)) {
                co_return;
            }
            continue;
        }
        QuorviaLogger::logMain("[SlowStart] startupWaitingOn never published within " +
                               printedSeconds(kSourceListWait) + " — advising without a source list");
        break;
    }

    // This delay starts when the wait above ends, not at start(), so time spent polling for the
    // list comes on top of it.
    if (isCancelled() || !co_await sleep(kTitleDelay)) {
        co_return;
    }
    if (clockStands(recording.sessionState())) {
        // Read after the sleep, since the list may have changed meanwhile; it can also still be
        // empty if the deadline passed.
        const auto names = recording.startupWaitingOn.get();
        const auto saved = savedRecordingType<RecordingDisplayType>(
            shared->defaults ? *shared->defaults : UserDefaults::standard());
        // With no saved type the comparison is false, so an empty source list gets the screen
        // title.
        const bool cameraOnly = saved == RecordingDisplayType::camera;
        QuorviaLogger::logMain("[SlowStart] " + printedSeconds(kTitleDelay) +
                               " past wait start with no frames — waitingOn=" + printedNames(names) +
                               " isCameraOnly=" + printedFlag(cameraOnly) + " recordingType=" +
                               (saved ? "Optional(" + std::string(rawValue(*saved)) + ")" : "nil") +
                               " screenSize=" + printedSize(recording.screenSize()) +
                               " isRecording=" + printedFlag(isRecording(recording.sessionState())));
        state.showSlowStartWarning.set(slowStartTitle(names, cameraOnly));
    }

    // Reached even when no title was set: the clock is tested anew after the sleep, and the names
    // are read again for the longer text.
    if (!co_await sleep(kDetailDelay)) {
        co_return;
    }
    if (clockStands(recording.sessionState())) {
        const auto names = recording.startupWaitingOn.get();
        QuorviaLogger::logMain(
            "[SlowStart] " + printedSeconds(kTitleDelay + kDetailDelay) +
            " past wait start with no frames — escalating — waitingOn=" + printedNames(names) +
            " isRecording=" + printedFlag(isRecording(recording.sessionState())) +
            " screenSize=" + printedSize(recording.screenSize()));
        state.showSlowStartWarning.set(slowStartDetail(names));
    }
}

} // namespace qv
