#pragma once

// The recording controls' world: a widget view model over the controller doubles on a manual executor (also
// the main executor, so the buttons' tasks run there) and a manual clock, a real microphone level provider,
// a global shortcut listener with a scripted key tap, and every seam of the controls written to one list of
// events in order.

#include "core/hotkeys/GlobalHotKeyManager.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/ManualExecutor.h"
#include "platform/async/Sleep.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/UserDefaults.h"
#include "platform/desktop/ShortcutRegistry.h"
#include "platform/ui/AlertPresenter.h"
#include "widget/capture/AudioLevelsProvider.h"
#include "widget/targets/WindowListCache.h"
#include "widget/viewmodel/WidgetViewModel.h"
#include "widget/views/WidgetRecordingControlsView.h"

#include "ControllerDoubles.h"
#include "ViewModelTestSupport.h"

#include <memory>
#include <string>
#include <vector>

namespace qv::test {

using viewmodel_test::CallLog;
using viewmodel_test::FakeAnnotationModel;
using viewmodel_test::LoggedAudioController;
using viewmodel_test::LoggedCameraController;
using viewmodel_test::NoScreenOverlays;
using viewmodel_test::ScriptedRecordingController;
using viewmodel_test::ScriptedTargetPicker;

/// Notes every alert in the shared log ("alert <title>") and leaves it open with the scripted presenter.
class NotedAlerts final : public AlertPresenter {
public:
    NotedAlerts(AlertPresenter& inner, CallLog& log) : inner_(inner), log_(log) {}
    std::uint64_t present(const Alert& alert, QWidget* sheetParent, Completion done) override {
        log_.add("alert " + alert.messageText);
        return inner_.present(alert, sheetParent, std::move(done));
    }
    void dismiss(std::uint64_t id) override { inner_.dismiss(id); }

private:
    AlertPresenter& inner_;
    CallLog& log_;
};

struct KeyTap final : KeyEventTap {
    KeyEventTap::Handler handler;
    bool isEnabled() const override { return true; }
    void setEnabled(bool) override {}
};

/// The scripted controller, except that a restart also waits `restartWait` on the clock once the scripted one
/// let it through, as the real restart waits out its count-in (a cancelled wait fails the restart), and that
/// a stop throws `stopFailure` when one is set.
class WaitingRestartController final : public RecordingControllerProtocol {
public:
    WaitingRestartController(std::shared_ptr<ScriptedRecordingController> inner, Clock& clock)
        : inner_(std::move(inner)), clock_(clock) {}
    Clock::Duration restartWait{0};
    std::exception_ptr stopFailure;

    Task<void> ensureCameraOutput() override { return inner_->ensureCameraOutput(); }
    Task<bool> ensureAudioOutput() override { return inner_->ensureAudioOutput(); }
    Task<bool> runPreflightChecks() override { return inner_->runPreflightChecks(); }
    Task<void> startRecording(CaptureSpec spec, std::optional<Clock::ContinuousTime> countIn) override {
        return inner_->startRecording(std::move(spec), countIn);
    }
    Task<void> startCameraRecording() override { return inner_->startCameraRecording(); }
    Task<bool> stopRecording() override {
        if (stopFailure) {
            std::rethrow_exception(stopFailure);
        }
        co_return co_await inner_->stopRecording();
    }
    Task<void> ensureStopped() override { return inner_->ensureStopped(); }
    Task<bool> cancelRecording() override { return inner_->cancelRecording(); }
    Task<void> pauseRecording() override { return inner_->pauseRecording(); }
    Task<void> resumeRecording() override { return inner_->resumeRecording(); }
    Task<void> restartRecording() override {
        co_await inner_->restartRecording();
        co_await sleepFor(clock_, restartWait);
    }
    Task<void> refreshContentFilter() override { return inner_->refreshContentFilter(); }
    Task<std::optional<Rect>> recordingBounds() override { return inner_->recordingBounds(); }
    Task<std::optional<std::uint32_t>> keyDisplayId() override { return inner_->keyDisplayId(); }
    void updateAnnotationStrokes(const std::vector<AnnotationStroke>& strokes) override {
        inner_->updateAnnotationStrokes(strokes);
    }
    Task<bool> reconnectAudio() override { return inner_->reconnectAudio(); }
    bool failedToDetectAudio() const override { return inner_->failedToDetectAudio(); }
    using RecordingControllerProtocol::startRecording;

private:
    std::shared_ptr<ScriptedRecordingController> inner_;
    Clock& clock_;
};

struct ControlsWorld {
    ManualExecutor main;
    MainExecutor::Scope mainScope{main};
    ManualClock clock;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    NotificationCenter center;
    ScriptedAlertPresenter alerts;
    CallLog log;
    NotedAlerts notedAlerts{alerts, log};
    WindowListCache windowList;
    std::shared_ptr<RecordingState> recording = std::make_shared<RecordingState>();
    std::shared_ptr<ScriptedRecordingController> controller =
        std::make_shared<ScriptedRecordingController>(clock);
    std::shared_ptr<WaitingRestartController> waiting =
        std::make_shared<WaitingRestartController>(controller, clock);
    std::shared_ptr<ScriptedTargetPicker> picker = std::make_shared<ScriptedTargetPicker>();
    std::shared_ptr<AudioLevelsProvider> levels = std::make_shared<AudioLevelsProvider>(clock, center);
    ShortcutRegistry shortcuts{UserDefaults::inMemory()};
    KeyTap* tap = nullptr;
    GlobalHotKeyManager hotKeys{main, clock, shortcuts, [this](KeyEventTap::Handler handler) {
                                    auto made = std::make_unique<KeyTap>();
                                    made->handler = std::move(handler);
                                    tap = made.get();
                                    return std::unique_ptr<KeyEventTap>(std::move(made));
                                }};
    std::vector<ShortcutRouter::Action> routed;
    int clicks = 0;
    std::shared_ptr<WidgetViewModel> model;

    ControlsWorld() {
        controller->alsoLogTo(log, "recording.");
        WidgetViewModelDependencies deps =
            viewmodel_test::baseDependencies(main, clock, *defaults, center, notedAlerts);
        deps.windowList = &windowList;
        deps.recordingState = recording;
        deps.cameraController = std::make_shared<LoggedCameraController>(main);
        deps.audioController = std::make_shared<LoggedAudioController>(main);
        deps.audioLevelsProvider = levels;
        deps.recordingController = waiting;
        deps.targetPicker = picker;
        deps.annotationState = std::make_shared<FakeAnnotationModel>();
        deps.annotationOverlays = std::make_shared<NoScreenOverlays>();
        model = WidgetViewModel::make(std::move(deps));
        main.runUntilIdle();
        observers.push_back(recording->observeSessionState([this](const SessionState& state) {
            if (state.kind == SessionState::Kind::idle) {
                log.add("session idle");
            }
        }));
    }
    ~ControlsWorld() {
        observers.clear();
        // The model's set-up and watchers wait on the clock: let them pass before the doubles go.
        clock.advance(std::chrono::seconds(1), main);
        model.reset();
        main.runUntilIdle();
    }
    ControlsWorld(const ControlsWorld&) = delete;
    ControlsWorld& operator=(const ControlsWorld&) = delete;

    /// The seams of the controls, noting focus requests and counting clicks.
    RecordingControlsEnvironment environment() {
        RecordingControlsEnvironment env;
        env.mainExecutor = &main;
        env.clock = &clock;
        env.defaults = defaults.get();
        env.alerts = &notedAlerts;
        env.focusWindow = [this](WindowID id) {
            log.add("focus " + std::string(rawValue(id)));
        };
        env.playClick = [this] {
            ++clicks;
        };
        env.route = [this](ShortcutRouter::Action action) {
            routed.push_back(action);
        };
        env.hotKeys = &hotKeys;
        return env;
    }
    /// A take that went live `elapsed` seconds ago with its pipeline running.
    void recordingFor(double elapsed) {
        recording->setSessionState(SessionState::recording(elapsed));
        recording->setPipelineActive(true);
        main.runUntilIdle();
    }
    void settle() { main.runUntilIdle(); }
    void advance(Clock::Duration step) {
        clock.advance(step, main);
        main.runUntilIdle();
    }

    std::vector<ObserverToken> observers;
};

} // namespace qv::test
