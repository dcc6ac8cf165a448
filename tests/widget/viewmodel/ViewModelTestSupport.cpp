/*
 * Builds view models on doubles, a test-driven clock and an executor that runs only when told to,
 * and takes their operations to the point a test wants to look at. baseDependencies() fills in
 * what both worlds share, and each world adds its own controllers before making the model. A test
 * then starts an operation, answers the picker or advances the clock, and runs the executor until
 * it is idle. On the way out, waiting work is let go before the model is dropped.
 */
#include "ViewModelTestSupport.h"

#include "platform/capture/ShareableTargets.h"
#include "support/doubles/MockRecordingController.h"
#include "widget/viewmodel/WidgetWindowSeams.h"

#include <algorithm>
#include <stdexcept>

namespace qv::viewmodel_test {

// The services are stored as plain pointers, so they must outlive the model made from the result.
WidgetViewModelDependencies baseDependencies(Executor& main, Clock& clock, UserDefaults& defaults,
                                             NotificationCenter& center, AlertPresenter& alerts,
                                             std::function<QWidget*()> findWidgetWindow) {
    WidgetViewModelDependencies d;
    d.mainExecutor = &main;
    d.clock = &clock;
    d.defaults = &defaults;
    d.notificationCenter = &center;
    d.alerts = &alerts;
    // Calling an empty std::function throws, so a finder that returns null stands in when none is
    // given.
    if (!findWidgetWindow) {
        findWidgetWindow = [] {
            return static_cast<QWidget*>(nullptr);
        };
    }
    d.widgetWindow = std::make_shared<FoundWidgetWindow>(std::move(findWidgetWindow));
    return d;
}

// ---- Target picker and displays ---------------------------------------------------------------------------

namespace {

// Every display made here has the same size and origin; only the id tells two picks apart.
Display makeDisplay(std::uint32_t displayID) {
    Display display;
    display.displayID = displayID;
    display.width = 1920;
    display.height = 1080;
    display.frame = Rect(0, 0, 1920, 1080);
    return display;
}

} // namespace

// Notes what was asked and then waits until pick() or cancelPick() answers, so a test can read
// lastKind while the choice is still open. There is room for one waiting selection: answer it
// before another begins.
Task<CaptureSpec>
ScriptedTargetPicker::selectTarget(CaptureKind kind, bool, bool,
                                   std::shared_ptr<AudioLevelsProvider> audioLevelsProvider) {
    calls.push_back("selectTarget");
    lastKind = kind;
    lastAudioLevelsProvider = std::move(audioLevelsProvider);
    auto wait = [this](Continuation<CaptureSpec> continuation) {
        pending_.emplace(std::move(continuation));
    };
    co_return co_await withContinuation<CaptureSpec>(wait, "pick");
}

// Needs a waiting selection, since pending_ is read without a check. The slot is emptied before
// resuming because the resumed code may ask for a new selection, which a later reset would throw
// away.
void ScriptedTargetPicker::pick(std::uint32_t displayID) {
    auto continuation = std::move(*pending_);
    pending_.reset();
    continuation.resume(
        CaptureSpec(CaptureTarget::display(std::make_shared<const ShareableDisplay>(makeDisplay(displayID))),
                    std::nullopt));
}

void ScriptedTargetPicker::cancelPick() {
    auto continuation = std::move(*pending_);
    pending_.reset();
    // The waiting selectTarget() ends by throwing CancellationError instead of returning a spec.
    continuation.resume(std::make_exception_ptr(CancellationError()));
}

void ScriptedTargetPicker::dismissSelection(bool keepOverlays) {
    calls.push_back(keepOverlays ? "dismissSelection keep" : "dismissSelection");
}

Task<void> FakeDisplayLocator::updateDisplayCache() {
    calls.push_back("updateDisplayCache");
    co_return;
}

Task<void> FakeDisplayLocator::reenumerateDisplays(Clock::ContinuousTime) {
    calls.push_back("reenumerateDisplays");
    // Hidden displays can be found only after this call. They are moved, not copied, so a second
    // call adds nothing.
    displays.insert(displays.end(), hidden.begin(), hidden.end());
    hidden.clear();
    co_return;
}

Task<std::optional<Display>> FakeDisplayLocator::display(Point point) {
    calls.push_back("display");
    for (const auto& display : displays) {
        const Rect& f = display.frame;
        // The left and top edges belong to the display, the right and bottom ones do not: with x
        // from 0 and a width of 1920, 1919 is inside and 1920 falls to a neighbour. Where frames
        // overlap, the first in the list wins.
        if (point.x >= f.origin.x && point.x < f.origin.x + f.size.width && point.y >= f.origin.y &&
            point.y < f.origin.y + f.size.height) {
            co_return display;
        }
    }
    co_return std::nullopt;
}

// ---- ViewModelWorld ---------------------------------------------------------------------------------------

void ViewModelWorld::SetUp() {
    // These tests set the devices' running state themselves.
    camera->activationStarts = false;
    microphone->activationStarts = false;
    makeModel();
}

void ViewModelWorld::makeModel() {
    // The window is looked up through this world at each call, so a test may set widgetWindow
    // after the model is made.
    WidgetViewModelDependencies d =
        baseDependencies(executor, clock, *defaults, notifications, alerts, [this] { return widgetWindow; });
    d.windowList = &windowList;
    d.recordingState = state;
    d.cameraController = camera;
    d.audioController = microphone;
    d.recordingController = controller;
    d.targetPicker = picker;
    d.displays = displays;
    d.annotationState = annotation;
    d.annotationOverlays = overlays;
    d.audioLevelsProvider = levels;
    d.dismissPanel = [this] {
        ++dismissals;
    };
    model = WidgetViewModel::make(std::move(d));
    transportToken_ = notifications.addObserver(
        WidgetNotification::recordingTransportChanged, [events = transportEvents_](const Notification& n) {
            events->push_back(n.userInfo.value("event", std::string("<none>")));
        });
    // The set-up has to run now; calls it made later would land in the lists after they are
    // cleared.
    executor.runUntilIdle();
    // What the creation itself asked (the first set-up) is not what the tests look at.
    controller->calls.clear();
    camera->calls.clear();
    microphone->calls.clear();
}

void ViewModelWorld::TearDown() {
    // Let every held operation finish so that no task is left waiting on the executor.
    controller->openGates();
    // cancelPick() needs a waiting selection, hence the check.
    if (picker->isPicking()) {
        picker->cancelPick();
    }
    executor.runUntilIdle();
    clock.advance(std::chrono::seconds(5), executor);
    executor.runUntilIdle();
    // Dropped only after the held operations have ended; the run that follows finishes what its
    // destruction leaves on the executor.
    model.reset();
    executor.runUntilIdle();
}

// Runs the operation up to its first real wait and hands back the handle. An exception stays in
// the handle until the caller asks for the result with get().
TaskHandle<void> ViewModelWorld::begin(Task<void> operation) {
    auto handle = spawn(executor, std::move(operation));
    executor.runUntilIdle();
    return handle;
}

// Drives an operation to its end in steps of 50 ms, at most 1200 of them, which makes one minute
// on the test clock. Running the executor after each step lets an operation that sleeps several
// times start its next sleep. One that waits for a gate or a pick is not helped by the clock and
// ends in the exception.
void ViewModelWorld::run(Task<void> operation) {
    auto handle = spawn(executor, std::move(operation));
    executor.runUntilIdle();
    Clock::Duration passed{0};
    while (!handle.isDone()) {
        if (passed >= std::chrono::minutes(1)) {
            throw std::runtime_error("operation did not finish");
        }
        clock.advance(std::chrono::milliseconds(50), executor);
        passed += std::chrono::milliseconds(50);
        executor.runUntilIdle();
    }
    // Throws on whatever the operation threw, so a failure reaches the test.
    handle.get();
}

void ViewModelWorld::advance(Clock::Duration duration) {
    clock.advance(duration, executor);
    executor.runUntilIdle();
}

// With a count-in of zero the take reaches recording(0) without the clock moving; only then is it
// aged. The ASSERT lines leave just this helper, so the calling test goes on after a failure here.
void ViewModelWorld::startTake(Clock::Duration age) {
    defaults->set("countIn", DefaultsValue(std::int64_t{0}));
    auto started = begin(model->beginCapture(CaptureKind::display));
    picker->pick();
    executor.runUntilIdle();
    ASSERT_TRUE(started.isDone());
    started.get();
    ASSERT_EQ(state->sessionState(), SessionState::recording(0));
    advance(age);
}

// ---- DoNothingModelWorld ----------------------------------------------------------------------------------

DoNothingModelWorld::DoNothingModelWorld() {
    WidgetViewModelDependencies deps = baseDependencies(executor, clock, *defaults, center, alerts);
    deps.cameraController = std::make_shared<MockCameraController>(executor);
    deps.audioController = std::make_shared<MockAudioController>(executor);
    deps.recordingController = std::make_shared<MockRecordingController>();
    deps.annotationState = drawing;
    deps.sqliteService = queue;
    model = WidgetViewModel::make(std::move(deps));
    executor.runUntilIdle();
}

void DoNothingModelWorld::close() {
    // The model is gone after the first call, so closing again does nothing.
    if (!model) {
        return;
    }
    // The model's set-up and watchers wait on the manual clock: let their pauses pass, then let the watchers
    // the model cancels as it goes finish, so nothing is left suspended holding the controllers.
    advance(1.0);
    model.reset();
    executor.runUntilIdle();
}

void DoNothingModelWorld::advance(double seconds) {
    clock.advance(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds)));
    executor.runUntilIdle();
}

} // namespace qv::viewmodel_test
