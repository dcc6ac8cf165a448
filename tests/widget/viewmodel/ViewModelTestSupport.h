#pragma once

// The widget view model on manual time: a ManualExecutor that is also the main executor, a ManualClock, an
// in-memory preferences store, a private notification centre, a scripted alert presenter, the controller
// doubles and a target picker the test answers. Every test world builds its model from baseDependencies();
// views that only read the model's state take the DoNothingModelWorld.

#include "ControllerDoubles.h"

#include "core/queue/SQLiteService.h"
#include "platform/async/Clock.h"
#include "platform/async/Continuation.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/ManualExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/UserDefaults.h"
#include "platform/ui/AlertPresenter.h"
#include "support/LogCapture.h"
#include "widget/capture/AudioLevelsProvider.h"
#include "widget/targets/WindowListCache.h"
#include "widget/viewmodel/WidgetViewModel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::viewmodel_test {

/// What every test world gives its model: the executor it runs on, its clock, preferences, notification
/// centre and alerts, and the widget window `findWidgetWindow` finds (none when not given).
WidgetViewModelDependencies baseDependencies(Executor& main, Clock& clock, UserDefaults& defaults,
                                             NotificationCenter& center, AlertPresenter& alerts,
                                             std::function<QWidget*()> findWidgetWindow = {});

/// A target picker whose pick the test answers: it stays open until pick() or cancelPick().
class ScriptedTargetPicker final : public WidgetTargetPicker {
public:
    std::vector<std::string> calls;
    std::optional<CaptureKind> lastKind;
    /// The level model the last pick was given, to announce the microphone to its overlays.
    std::shared_ptr<AudioLevelsProvider> lastAudioLevelsProvider;

    /// Answers the open pick with a display target of `displayID`.
    void pick(std::uint32_t displayID = 1);
    /// The user pressed Esc.
    void cancelPick();
    bool isPicking() const { return pending_.has_value(); }

    Task<CaptureSpec> selectTarget(CaptureKind kind, bool hasCamera, bool hasMicrophone,
                                   std::shared_ptr<AudioLevelsProvider> audioLevelsProvider) override;
    void dismissSelection(bool keepOverlays) override;
    void closeSelectOverlays() override { calls.push_back("closeSelectOverlays"); }
    void cleanup() override { calls.push_back("cleanup"); }

private:
    std::optional<Continuation<CaptureSpec>> pending_;
};

/// Displays by frame; the pointer is where the test puts it. Displays added to `hidden` are found only after
/// a re-enumeration.
class FakeDisplayLocator final : public WidgetDisplayLocator {
public:
    Point pointer{100, 100};
    std::vector<Display> displays;
    std::vector<Display> hidden;
    std::vector<std::string> calls;

    Point pointerLocation() override { return pointer; }
    Task<void> updateDisplayCache() override;
    Task<void> reenumerateDisplays(Clock::ContinuousTime notBefore) override;
    Task<std::optional<Display>> display(Point point) override;
};

/// A drawing model with no canvas: the strokes, finished and in progress, are what the test puts there.
class FakeAnnotationModel final : public AnnotationModel {
public:
    Observable<bool> annotating{false};
    std::vector<AnnotationStroke> drawn;
    std::optional<AnnotationStroke> current;
    Observable<std::uint32_t> color{0xff3b30ff};
    Observable<double> pen{4.0};

    Observable<bool>& isAnnotating() override { return annotating; }
    std::vector<AnnotationStroke> strokes() const override { return drawn; }
    std::optional<AnnotationStroke> currentStroke() const override { return current; }
    Observable<std::uint32_t>& selectedColor() override { return color; }
    Observable<double>& penSize() override { return pen; }
    void clear() override {
        drawn.clear();
        current.reset();
    }
};

/// A desktop without screens to draw on: drawing turns on with no overlay panel.
class NoScreenOverlays final : public AnnotationOverlayFactory {
public:
    std::vector<ScreenDescription> screens() override { return {}; }
    std::shared_ptr<AnnotationOverlay> makeOverlay(AnnotationModel&, const ScreenDescription&) override {
        return nullptr;
    }
    std::shared_ptr<AnnotationOverlay> makeOverlay(AnnotationModel&, Rect, FrameProvider) override {
        return nullptr;
    }
};

/// One view model over the doubles, on the manual executor and clock.
class ViewModelWorld : public ::testing::Test {
protected:
    LogCapture logs;
    ManualExecutor executor;
    MainExecutor::Scope mainScope{executor};
    ManualClock clock;
    Clock::Scope clockScope{clock};
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    NotificationCenter notifications;
    ScriptedAlertPresenter alerts;
    WindowListCache windowList;
    std::shared_ptr<RecordingState> state = std::make_shared<RecordingState>();
    std::shared_ptr<ScriptedRecordingController> controller =
        std::make_shared<ScriptedRecordingController>(clock);
    std::shared_ptr<LoggedCameraController> camera = std::make_shared<LoggedCameraController>(executor);
    std::shared_ptr<LoggedAudioController> microphone = std::make_shared<LoggedAudioController>(executor);
    std::shared_ptr<ScriptedTargetPicker> picker = std::make_shared<ScriptedTargetPicker>();
    std::shared_ptr<FakeDisplayLocator> displays = std::make_shared<FakeDisplayLocator>();
    std::shared_ptr<FakeAnnotationModel> annotation = std::make_shared<FakeAnnotationModel>();
    std::shared_ptr<NoScreenOverlays> overlays = std::make_shared<NoScreenOverlays>();
    std::shared_ptr<AudioLevelsProvider> levels = std::make_shared<AudioLevelsProvider>(clock, notifications);
    QWidget* widgetWindow = nullptr;
    int dismissals = 0;
    std::shared_ptr<WidgetViewModel> model;

    void SetUp() override;
    void TearDown() override;

    /// Makes the model (SetUp does; a test that changes the doubles' set-up first may call it again).
    void makeModel();

    /// Starts `operation` on the executor and runs what is ready; the handle tells whether it finished.
    TaskHandle<void> begin(Task<void> operation);
    /// Runs `operation` to its end, moving time on by 50 ms whenever nothing is left to run (at most a
    /// minute of manual time); rethrows its failure.
    void run(Task<void> operation);
    /// Moves time on, running what becomes ready.
    void advance(Clock::Duration duration);
    /// Puts the model into a take that went live `age` ago (a display take, count-in over).
    void startTake(Clock::Duration age = std::chrono::seconds(10));
    /// The "event" values of every "recordingTransportChanged" posted since the model was made.
    std::vector<std::string> transportEvents() const { return *transportEvents_; }

private:
    std::shared_ptr<std::vector<std::string>> transportEvents_ = std::make_shared<std::vector<std::string>>();
    ObserverToken transportToken_;
};

/// A model over the do-nothing controllers and an in-memory upload queue, with no target picker, no overlays
/// and no widget window, on a manual executor and clock: for views that only show the model's state.
struct DoNothingModelWorld {
    ManualExecutor executor;
    ManualClock clock;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    NotificationCenter center;
    ScriptedAlertPresenter alerts;
    std::shared_ptr<FakeAnnotationModel> drawing = std::make_shared<FakeAnnotationModel>();
    std::shared_ptr<SQLiteService> queue = SQLiteService::create(true);
    std::shared_ptr<WidgetViewModel> model;

    DoNothingModelWorld();
    ~DoNothingModelWorld() { close(); }
    DoNothingModelWorld(const DoNothingModelWorld&) = delete;
    DoNothingModelWorld& operator=(const DoNothingModelWorld&) = delete;

    /// Lets the model's pauses pass and lets it go, for a test whose windows must outlive it; the destructor
    /// does it otherwise.
    void close();
    RecordingState& state() { return model->recordingState(); }
    /// Moves the clock on, running what falls due.
    void advance(double seconds);
};

} // namespace qv::viewmodel_test
