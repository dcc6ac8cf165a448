#pragma once

// The widget's whole stack as the composition root builds it, over the platform a test can run: a
// synthetic desktop with one display, the test-pattern camera, a tone microphone, the upload engine's world
// (a real queue file, the real engine, the fake backend and, when asked for, the local S3 server), every
// executor on the world's manual executor and clock. The front end (browser, alerts, the target picker, the
// drawing model) is a double that records what it is asked.

#include "UploadEngineTestSupport.h"
#include "ViewModelTestSupport.h"

#include "platform/async/Spawn.h"
#include "platform/capture/SyntheticDevices.h"
#include "platform/capture/SyntheticScreenCapture.h"
#include "support/XvfbSession.h"
#include "support/doubles/FakePowerAssertion.h"
#include "widget/capture/AudioController.h"
#include "widget/capture/CameraController.h"
#include "widget/capture/CaptureEngine.h"
#include "widget/session/KeyboardLogging.h"
#include "widget/session/MouseLogging.h"
#include "widget/session/RecordingController.h"
#include "widget/session/RecordingSampleSink.h"
#include "widget/targets/CaptureEnvironment.h"
#include "widget/targets/CaptureWindowLayer.h"
#include "widget/viewmodel/WidgetComposition.h"
#include "widget/viewmodel/WidgetWindowSeams.h"

#include <cstdlib>
#include <mutex>

namespace qv::stack_test {

inline const Display kDisplay{1, 640, 360, Rect(0, 0, 640, 360)};

class OneScreenLayer final : public CaptureWindowLayer {
public:
    std::vector<ScreenDescription> screens() override { return {{1u, kDisplay.frame, 1.0, "Screen 1"}}; }
    std::vector<OwnWindowDescription> ownWindows() override { return {}; }
    std::optional<std::uint32_t> burnedCameraWindowNumber() override { return std::nullopt; }
    Rect displayBounds(std::uint32_t) override { return kDisplay.frame; }
    bool isDisplayP3(std::uint32_t) override { return false; }
};

/// The browser, clipboard, notifications and sounds of the recording controller; alerts answer with the
/// first button. Thread-safe.
class RecordingFrontEnd final : public RecordingFeedback {
public:
    std::string websiteEndpoint() override { return "https://quorvia.test"; }
    std::optional<std::string> currentUserId() override { return "user-1"; }
    bool isTokenValid() override { return true; }
    bool openURL(const std::string& url) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(url);
        return true;
    }
    void copyToClipboard(const std::string& url) override {
        std::lock_guard lock(mutex_);
        clipboard_.push_back(url);
    }
    void notifyCompletion(std::string, std::string, std::string, std::optional<std::string>) override {}
    void playSound(std::string name, std::string type) override {
        std::lock_guard lock(mutex_);
        sounds_.push_back(name + "." + type);
    }
    Task<int> presentAlert(Alert alert) override {
        {
            std::lock_guard lock(mutex_);
            alerts_.push_back(alert.messageText);
        }
        co_return kAlertFirstButtonReturn;
    }
    std::string failureMessage(RecordingFailType) override { return "failed"; }
    std::string missingSourcesMessage(const std::vector<RecordingStartupSource>&) override {
        return "silent";
    }

    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    std::vector<std::string> clipboard() const {
        std::lock_guard lock(mutex_);
        return clipboard_;
    }
    std::vector<std::string> alerts() const {
        std::lock_guard lock(mutex_);
        return alerts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    std::vector<std::string> clipboard_;
    std::vector<std::string> sounds_;
    std::vector<std::string> alerts_;
};

class NoSelectionOverlays final : public RecordingSelectionOverlays {
public:
    std::optional<CaptureKind> selectedKind() const override { return std::nullopt; }
    void dismissSelection(bool) override {}
    void closeSelectOverlays() override {}
};

/// The user picks the one display at once.
class DisplayPicker final : public WidgetTargetPicker {
public:
    int picks = 0;
    Task<CaptureSpec> selectTarget(CaptureKind, bool, bool, std::shared_ptr<AudioLevelsProvider>) override {
        ++picks;
        co_return CaptureSpec(CaptureTarget::display(shareable(kDisplay)), std::nullopt);
    }
    void dismissSelection(bool) override {}
    void closeSelectOverlays() override {}
    void cleanup() override {}
};

class SignedIn final : public SignInStatus {
public:
    Observable<bool>& isAuthenticated() override { return authenticated_; }

private:
    Observable<bool> authenticated_{true};
};

/// One of three notification centres of the process (the stack's own, sleep and wake, capture devices).
inline NotificationCenter& processCenter(int which) {
    static NotificationCenter centers[3];
    return centers[which];
}

class WidgetStackTest : public upload_test::BackendLifecycleTest {
protected:
    WidgetStackTest() : BackendLifecycleTest(true) {
        ShareableContent content;
        content.displays = {kDisplay};
        screen.synthetic().setContent(content);
    }

    void SetUp() override {
        BackendLifecycleTest::SetUp();
        defaults->set("countIn", DefaultsValue(0));
        // A small camera keeps the encoders' share of the machine small, also under the sanitizers.
        cameras.plugIn(SyntheticCamera::make("camera-1", "Pattern Camera",
                                             {SyntheticCamera::format(640, 480)}, devices, *stackClock));
        microphones.plugIn(SyntheticMicrophone::make("mic-1", "Tone Microphone",
                                                     SyntheticMicrophone::Signal::tone(440), 48'000, 1,
                                                     devices, *stackClock));
        wire();
        stack = WidgetComposition::makeWidget(services(), platform());
        run(engine->start());
    }

    /// Adjusts the platform's pieces (microphones, preferences) before the stack is built.
    virtual void wire() {}

    void TearDown() override {
        // Follow-up work the recording controller left on its own strand (the completion's clipboard and
        // notification hand-overs) ends while the controller still exists.
        settle();
        advance(5.0);
        // The devices stop before the stack goes: a capture output still delivering into controllers being
        // destroyed reaches their freed queues.
        std::weak_ptr<AudioController> microphone;
        if (stack) {
            run(stack->cameraController()->stopCamera());
            run(stack->audioController()->stopAudio());
            settle();
            microphone = stack->audioController();
        }
        stack.reset();
        settle();
        advance(1.0); // a cancelled level tick asleep on the manual clock wakes at its deadline and ends
        // The microphone's level tick sleeps on the machine's clock and ends on the main executor once its
        // controller is gone.
        EXPECT_TRUE(pumpUntil([&] { return microphone.expired(); }));
        executor.runUntilIdle();
        BackendLifecycleTest::TearDown();
    }

    WidgetServices services() {
        WidgetServices services;
        services.apiService = api;
        services.sqliteService = queue;
        services.networkMonitor = network;
        services.projectService = engine;
        services.authenticationDataSource = signedIn;
        return services;
    }

    virtual WidgetPlatform platform() {
        WidgetPlatform p;
        p.mainExecutor = &executor;
        p.underlying = &executor;
        p.clock = stackClock;
        p.defaults = defaults.get();
        p.notificationCenter = &center;
        p.workspaceCenter = &workspace;
        p.deviceCenter = &devices;
        p.powerAssertion = &power;
        p.screenCapture = &screen;
        p.cameras = &cameras;
        p.microphones = microphoneProvider ? microphoneProvider : &microphones;
        p.inventory = std::make_shared<const CaptureInventory>(
            makeShareableContentCache(screen.synthetic(), executor, executor, *stackClock),
            "build.tarsel.quorvia", executor);
        p.windowLayer = std::make_shared<OneScreenLayer>();
        p.captureEngine.videoSampleBufferQueue = &executor;
        p.captureEngine.audioSampleBufferQueue = &executor;
        p.captureEngine.heartbeatQueue = &executor;
        p.captureEngine.taskExecutor = &executor;
        p.captureEngine.physicalMemory = 16ULL << 30;
        // The encoders' own time-outs run on the machine's time, as the encoders do.
        p.recorderOptions.clock = &Clock::system();
        p.recorderOptions.shared.clock = &Clock::system();
        p.feedback = frontEnd;
        p.selection = std::make_shared<NoSelectionOverlays>();
        // No input is watched here: the loggers listen to nothing.
        p.makeMouseLogging = [this] {
            MouseLogging::Environment environment;
            environment.executor = &executor;
            environment.listen = [](MouseLogging::Deliver) {
                return std::make_shared<int>(0);
            };
            environment.currentCursor = [] {
                return std::string("arrow");
            };
            return MouseLogging::make(environment);
        };
        p.makeKeyboardLogging = [this] {
            KeyboardLogging::Environment environment;
            environment.executor = &executor;
            environment.clock = stackClock;
            environment.listen = [](KeyboardLogging::Deliver) {
                return std::make_shared<int>(0);
            };
            return KeyboardLogging::make(environment);
        };
        p.viewModel.alerts = &alerts;
        p.viewModel.targetPicker = picker;
        p.viewModel.annotationState = drawing;
        p.viewModel.widgetWindow =
            std::make_shared<FoundWidgetWindow>([] { return static_cast<QWidget*>(nullptr); });
        p.viewModel.playSound = [](std::string, std::string, double) {
        };
        return p;
    }

    WidgetViewModel& model() { return *stack->viewModel(); }
    RecordingState& state() { return *stack->recordingState(); }

    /// A display take through the widget's model, live. The test keeps the take's recorders until the stack
    /// is gone: the controller's stop is bounded in time and may let them go while an encoder still finishes,
    /// which a slow machine (the sanitizers) makes likely.
    void startLiveDisplayTake() {
        auto start = spawn(executor, model().beginCapture(CaptureKind::display));
        ASSERT_TRUE(stepUntil([&] {
            return start.isDone() && stack->recordingController()->isRecordingNow() &&
                   state().sessionState().kind == SessionState::Kind::recording;
        })) << logs.dump();
        start.get();
        keptRecorders =
            stack->sampleSink()->withState([](RecordingSampleSink::State& sink) { return sink.snapshot; });
    }

    /// Runs the stack's work, moving its clock on no faster than real time (the encoders run on their own
    /// threads), until `done`.
    bool stepUntil(const std::function<bool()>& done, int steps = 600) {
        for (int i = 0; i < steps && !done(); ++i) {
            driveScreen();
            pumpUntil(done, std::chrono::milliseconds(50));
            advance(0.05);
        }
        return done();
    }

    /// A screen stream the engine started delivers frames on the stack's clock from then on.
    virtual void driveScreen() {
        auto stream = screen.lastStream();
        if (stream && stream->isRunning() && stream != drivenStream.lock()) {
            stream->runAutomatically(executor, clock);
            drivenStream = stream;
        }
    }
    std::weak_ptr<SyntheticCaptureStream> drivenStream;

    XvfbSession xvfb{{640, 360, true}};
    ScopedDisplay display{xvfb.display()};
    /// The clock the stack runs on: the world's manual clock, or the machine's for a take over real devices
    /// (set before SetUp; such a test then drives the screen stream itself).
    Clock* stackClock = &clock;
    /// The microphones the stack finds (null: the synthetic tone microphone).
    CaptureDeviceProvider* microphoneProvider = nullptr;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    // Centres live as long as the process, as the program's own do: capture sessions of a stack that is
    // going may still post on their queues.
    NotificationCenter& center = processCenter(0);
    NotificationCenter& workspace = processCenter(1);
    NotificationCenter& devices = processCenter(2);
    FakePowerAssertion power;
    SyntheticScreenCapture screen;
    SyntheticCaptureDeviceProvider cameras{MediaType::video, devices};
    SyntheticCaptureDeviceProvider microphones{MediaType::audio, devices};
    ScriptedAlertPresenter alerts;
    std::shared_ptr<RecordingFrontEnd> frontEnd = std::make_shared<RecordingFrontEnd>();
    std::shared_ptr<DisplayPicker> picker = std::make_shared<DisplayPicker>();
    std::shared_ptr<viewmodel_test::FakeAnnotationModel> drawing =
        std::make_shared<viewmodel_test::FakeAnnotationModel>();
    std::shared_ptr<SignedIn> signedIn = std::make_shared<SignedIn>();
    std::shared_ptr<WidgetComposition> stack;
    /// Recorders a test holds on to until the fixture goes, after the stack and its work have ended.
    RecordingSampleSnapshot keptRecorders;
};

} // namespace qv::stack_test
