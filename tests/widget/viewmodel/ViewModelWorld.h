#pragma once

// A widget view model over recording doubles of everything around it, on the manual executor and clock: the
// camera, microphone and recording controllers, the target picker, the annotation overlays and the camera
// burn. Every double appends what it is asked to one call log, so a test reads the order of calls across
// them. The widget window is a real (offscreen) Qt window named "main-window".

#include "ViewModelTestSupport.h"

#include "platform/async/Clock.h"
#include "platform/async/ManualExecutor.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/UserDefaults.h"
#include "platform/ui/AlertPresenter.h"
#include "widget/viewmodel/WidgetViewModel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <QWidget>

namespace qv::test {

using viewmodel_test::CallLog;
using viewmodel_test::FakeAnnotationModel;
using viewmodel_test::Gate;
using viewmodel_test::LoggedAudioController;
using viewmodel_test::LoggedCameraController;
using viewmodel_test::ScriptedRecordingController;

/// A picker whose pick waits at `gate` (when set) and then fails when `cancels`, else picks the first screen.
class FakeTargetPicker final : public WidgetTargetPicker {
public:
    explicit FakeTargetPicker(CallLog& log) : log_(log) {}
    Gate* gate = nullptr;
    bool cancels = true;

    Task<CaptureSpec> selectTarget(CaptureKind kind, bool hasCamera, bool hasMicrophone,
                                   std::shared_ptr<AudioLevelsProvider> audioLevelsProvider) override;
    void dismissSelection(bool keepOverlays) override;
    void closeSelectOverlays() override;
    void cleanup() override;

private:
    CallLog& log_;
};

class FakeSignIn final : public SignInStatus {
public:
    explicit FakeSignIn(bool signedIn) : value_(signedIn) {}
    Observable<bool>& isAuthenticated() override { return value_; }

private:
    Observable<bool> value_;
};

class FakeOverlay final : public AnnotationOverlay {
public:
    /// Where it was made: the screen's display (screen overlays) or the frame it covers (tracking ones).
    std::optional<std::uint32_t> screenDisplayId;
    std::optional<Rect> frame;
    AnnotationOverlayFactory::FrameProvider follow;
    bool ignoresMouse = true;
    int keyAndFrontCount = 0;
    bool closed = false;

    QWidget* window() override { return nullptr; }
    void setIgnoresMouseEvents(bool ignores) override { ignoresMouse = ignores; }
    void makeKeyAndOrderFront() override { ++keyAndFrontCount; }
    void close() override { closed = true; }
};

class FakeOverlayFactory final : public AnnotationOverlayFactory {
public:
    std::vector<ScreenDescription> screenList;
    std::vector<std::shared_ptr<FakeOverlay>> made;

    std::vector<ScreenDescription> screens() override { return screenList; }
    std::shared_ptr<AnnotationOverlay> makeOverlay(AnnotationModel& model,
                                                   const ScreenDescription& screen) override;
    std::shared_ptr<AnnotationOverlay> makeOverlay(AnnotationModel& model, Rect frame,
                                                   FrameProvider trackingWindowFrame) override;
    /// The overlays not closed.
    std::vector<std::shared_ptr<FakeOverlay>> open() const;
};

class FakeBurnControls final : public CameraBurnControls {
public:
    std::vector<std::optional<Rect>> autoPositionTargets;
    bool closed = false;
    void setAutoPositionTarget(std::optional<Rect> target) override { autoPositionTargets.push_back(target); }
    void close() override { closed = true; }
};

class FakeBurnFactory final : public CameraBurnFactory {
public:
    std::vector<std::shared_ptr<FakeBurnControls>> made;
    std::vector<std::optional<std::uint32_t>> windowNumbers;
    std::shared_ptr<CameraBurnControls> makeControls(WidgetViewModel& model) override;
    void setBurnedCameraWindowNumber(std::optional<std::uint32_t> number) override {
        windowNumbers.push_back(number);
    }
};

/// Hands every alert to the scripted presenter and notes it in the call log ("alert <message> sheet|modal").
class LoggedAlerts final : public AlertPresenter {
public:
    LoggedAlerts(AlertPresenter& inner, CallLog& log) : inner_(inner), log_(log) {}
    std::uint64_t present(const Alert& alert, QWidget* sheetParent, Completion done) override {
        log_.add("alert " + alert.messageText + (sheetParent ? " sheet" : " modal"));
        return inner_.present(alert, sheetParent, std::move(done));
    }
    void dismiss(std::uint64_t id) override { inner_.dismiss(id); }

private:
    AlertPresenter& inner_;
    CallLog& log_;
};

/// The model and its doubles. make() builds the model and lets its start-up settle.
class ViewModelWorld {
public:
    ViewModelWorld();
    ~ViewModelWorld();

    /// Builds the model. The widget window exists unless `withWidgetWindow` is false.
    void make(bool withWidgetWindow = true);
    /// Runs the main executor until nothing is queued.
    void settle() { main.runUntilIdle(); }
    /// Runs the main executor until `done` holds, for work that crosses another thread (an HTTP fetch), then
    /// settles; false after 10 s.
    bool pumpUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            if (!main.runOne()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        settle();
        return true;
    }
    /// Moves the clock on, running what falls due.
    void advance(Clock::Duration delta);
    void setSession(SessionState state) { recordingState->setSessionState(state); }
    /// Starts `task` on the main executor and returns its handle.
    template <class T> TaskHandle<T> start(Task<T> task) { return spawn(main, std::move(task)); }
    /// Runs `task` to its end on the main executor (it must not wait for the clock).
    template <class T> T run(Task<T> task) {
        auto handle = start(std::move(task));
        settle();
        EXPECT_TRUE(handle.isDone()) << "the operation waits for something the test did not give";
        return handle.get();
    }
    /// The alerts shown, as "message|informative|button,button".
    std::vector<std::string> alertTexts() const;

    ManualExecutor main;
    ManualClock clock;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    NotificationCenter center;
    ScriptedAlertPresenter alerts;
    CallLog log;
    LoggedAlerts loggedAlerts{alerts, log};
    std::shared_ptr<RecordingState> recordingState = std::make_shared<RecordingState>();
    std::shared_ptr<LoggedCameraController> camera = std::make_shared<LoggedCameraController>(main);
    std::shared_ptr<LoggedAudioController> microphone = std::make_shared<LoggedAudioController>(main);
    std::shared_ptr<ScriptedRecordingController> recording =
        std::make_shared<ScriptedRecordingController>(clock);
    std::shared_ptr<FakeTargetPicker> picker = std::make_shared<FakeTargetPicker>(log);
    std::shared_ptr<FakeSignIn> signIn;
    std::shared_ptr<FakeAnnotationModel> annotation = std::make_shared<FakeAnnotationModel>();
    std::shared_ptr<FakeOverlayFactory> overlays = std::make_shared<FakeOverlayFactory>();
    /// The overlays the model uses when set (real windows); `overlays` otherwise.
    std::shared_ptr<AnnotationOverlayFactory> overlayFactory;
    std::shared_ptr<FakeBurnFactory> burn = std::make_shared<FakeBurnFactory>();
    std::shared_ptr<APIService> api;
    /// The displays of the instant take; none when not set.
    std::shared_ptr<WidgetDisplayLocator> displays;
    std::vector<std::tuple<std::string, std::string, double>> sounds;
    int undocks = 0;
    int prewarms = 0;
    bool screenCapturePermitted = true;
    std::unique_ptr<QWidget> widget;
    std::shared_ptr<WidgetViewModel> model;

private:
    std::vector<ObserverToken> tokens_;
};

} // namespace qv::test
