/*
 * Builds the widget's recording stack from the bottom up and connects its parts. makeWidget
 * settles the platform defaults, creates the session state and the device controllers, lets
 * makeRecordingController add the capture engine, sample sink, loggers and recording controller,
 * and finally makes the view model from all of them. At run time the engine's samples go through
 * EngineDelegate to the sink and its errors to the recording controller. The loggers ask back
 * through weak references for the master clock and the recorded region, which is computed from a
 * locked list of screens refreshed on session changes.
 */
#include "widget/viewmodel/WidgetComposition.h"
#include "widget/viewmodel/WidgetWindowSeams.h"

#include "platform/async/Hop.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/ThreadPool.h"
#include "platform/desktop/SleepWakeMonitor.h"
#include "platform/sound/SoundPlayer.h"
#include "widget/capture/AudioController.h"
#include "widget/capture/AudioLevelsProvider.h"
#include "widget/capture/CameraController.h"
#include "widget/capture/CaptureEngine.h"
#include "widget/session/AVFoundationWrapper.h"
#include "widget/session/ActivityLoggerSeam.h"
#include "widget/session/KeyboardLogging.h"
#include "widget/session/MouseLogging.h"
#include "widget/session/RecordingController.h"
#include "widget/session/RecordingControllerScreenCapture.h"
#include "widget/session/RecordingSampleSink.h"
#include "widget/session/RecordingSampleWiring.h"
#include "widget/targets/CaptureWindowLayer.h"
#include "widget/targets/ScreenController.h"

#include <algorithm>
#include <stdexcept>

namespace qv {

// The capture engine's delegate: the recording controller, reached weakly. The engine hands the capture's
// buffers to the sample sink and a dead stream's error to the controller.
namespace {

/// The capture engine's heartbeat watches the system sound the sink passes on.
class EngineAudioTime final : public SystemAudioTimeObserver {
public:
    explicit EngineAudioTime(CaptureEngine& engine) : engine_(engine) {}
    void updateLastSystemAudioTime(MediaTime time) override { engine_.updateLastSystemAudioTime(time); }

private:
    CaptureEngine& engine_;
};

} // namespace

// Holds the sink strongly and the controller weakly: samples still have a place to go when the
// controller is gone, while an error arriving then is dropped. It is its own sample sink, so the
// engine needs just one object for both roles.
class WidgetComposition::EngineDelegate final : public CaptureEngineDelegate, public CaptureEngineSampleSink {
public:
    EngineDelegate(std::weak_ptr<RecordingController> controller, std::shared_ptr<RecordingSampleSink> sink)
        : controller_(std::move(controller)), sink_(std::move(sink)) {}

    CaptureEngineSampleSink* sampleSink() override { return this; }

    void handleScreenSample(const SampleBuffer& sample, StreamOutputType kind,
                            CaptureEngine& captureEngine) override {
        // Made on the stack for this one sample, because the engine is known here only as the
        // caller's reference. The pointer given to the sink is valid until the call returns and
        // must not be kept.
        EngineAudioTime audioTime(captureEngine);
        sink_->handleScreenSample(sample, kind, &audioTime);
    }

    Task<void> handleCaptureEngineError(CaptureEngineError error) override {
        // The locked pointer lives in the coroutine's frame, so the controller stays alive across
        // the co_await below even if its other owners let go meanwhile.
        auto controller = controller_.lock();
        if (!controller) {
            co_return;
        }
        // Read before the error is moved into the exception pointer. Inside the call's argument
        // list the order of evaluation would be unspecified, and the kind might be read from a
        // moved-from error.
        const bool permissionLost = error.kind() == CaptureEngineError::Kind::screenPermissionLost;
        co_await controller->handleCaptureEngineError(std::make_exception_ptr(std::move(error)),
                                                      permissionLost);
    }

private:
    std::weak_ptr<RecordingController> controller_;
    std::shared_ptr<RecordingSampleSink> sink_;
};

ScreenActivityBounds::ScreenActivityBounds(RecordingBoundsHandler handler,
                                           std::vector<ScreenDescription> screens)
    : handler_(std::move(handler)), screens_(std::move(screens)) {}

// Works in two steps: the global point is turned into a point local to the handler's display, then
// tested against that display's description. A point without a local position, or a display id
// missing from the stored screens, counts as outside.
bool ScreenActivityBounds::contains(Point global) const {
    const std::optional<Point> local = displayLocalPoint(global, handler_, screens_);
    if (!local) {
        return false;
    }
    const auto display = std::find_if(screens_.begin(), screens_.end(), [&](const ScreenDescription& screen) {
        return screen.displayID == handler_.displayId;
    });
    // The end test must come first, as it guards the dereference of the iterator.
    return display != screens_.end() && handler_.containsDisplayLocalPoint(*local, *display);
}

// Maps against the screens stored at construction, so a change of the display layout during a take
// does not shift the mapping of later events.
std::optional<Point> ScreenActivityBounds::recordingPoint(Point global) const {
    return handler_.recordingPoint(global, screens_);
}

namespace {

// Turns a pointer that has no default into a reference, or throws std::invalid_argument naming the
// part: a null `cameras` gives "WidgetComposition: a camera provider is required".
template <class T> T& required(T* given, const char* what) {
    if (!given) {
        throw std::invalid_argument(std::string("WidgetComposition: ") + what + " is required");
    }
    return *given;
}

} // namespace

// The order of construction matters, since each part is given the ones made before it. A missing
// required part throws, and the shared pointer then releases whatever was already built.
std::shared_ptr<WidgetComposition> WidgetComposition::makeWidget(WidgetServices services,
                                                                 WidgetPlatform platform) {
    Executor& main = platform.mainExecutor ? *platform.mainExecutor : MainExecutor::get();
    Executor& underlying = platform.underlying ? *platform.underlying : ThreadPool::shared();
    Clock& clock = platform.clock ? *platform.clock : Clock::current();
    UserDefaults& defaults = platform.defaults ? *platform.defaults : UserDefaults::standard();
    NotificationCenter& center =
        platform.notificationCenter ? *platform.notificationCenter : NotificationCenter::defaultCenter();
    // Falls back to `center`, which is already resolved: with both pointers null, device notices
    // use the default centre.
    NotificationCenter& devices = platform.deviceCenter ? *platform.deviceCenter : center;
    NotificationCenter& workspace =
        platform.workspaceCenter ? *platform.workspaceCenter : workspaceNotificationCenter();
    // The resolved defaults are written back because makeRecordingController reads these pointers
    // from `platform` and passes them on without testing them for null.
    platform.mainExecutor = &main;
    platform.underlying = &underlying;
    platform.clock = &clock;
    platform.defaults = &defaults;
    platform.notificationCenter = &center;
    platform.workspaceCenter = &workspace;

    // The constructor is private, so std::make_shared cannot reach it. The object must be owned by
    // a shared pointer before makeRecordingController runs, or weak_from_this there would give an
    // empty reference and the loggers would get no bounds.
    auto stack = std::shared_ptr<WidgetComposition>(new WidgetComposition());
    stack->windowLayer_ = platform.windowLayer;
    stack->recordingState_ = std::make_shared<RecordingState>();
    stack->audioLevelsProvider_ = std::make_shared<AudioLevelsProvider>(clock, center);
    stack->cameraController_ = CameraController::make(
        CameraControllerEnvironment{required(platform.cameras, "a camera provider"), underlying, main, clock,
                                    defaults, devices, workspace},
        stack->recordingState_);
    stack->audioController_ = AudioController::make(
        AudioControllerEnvironment{required(platform.microphones, "a microphone provider"), underlying, main,
                                   clock, defaults, devices, workspace},
        stack->recordingState_, stack->audioLevelsProvider_);
    // Has to follow the state, camera and audio controllers, which it copies into the controller's
    // dependencies, and to precede the view model, which takes the finished recording controller.
    stack->makeRecordingController(services, platform);

    // Starts from the caller's seams and overwrites the members the stack owns, so values set
    // there for the state, controllers or services are replaced. The Esc monitor and the sound
    // player are filled in just when they are empty.
    WidgetViewModelDependencies model = std::move(platform.viewModel);
    model.mainExecutor = &main;
    model.clock = &clock;
    model.defaults = &defaults;
    model.notificationCenter = &center;
    model.recordingState = stack->recordingState_;
    model.cameraController = stack->cameraController_;
    model.audioController = stack->audioController_;
    model.audioLevelsProvider = stack->audioLevelsProvider_;
    model.recordingController = stack->recordingController_;
    model.apiService = services.apiService;
    model.authenticationDataSource = services.authenticationDataSource;
    model.sqliteService = services.sqliteService;
    model.networkMonitor = services.networkMonitor;
    if (!model.escMonitors) {
        model.escMonitors = xinputEscMonitors(main);
    }
    if (!model.playSound) {
        model.playSound = [](std::string name, std::string type, double volume) {
            playSound(name, type, 0, static_cast<float>(volume));
        };
    }
    // The widget root view hands its dismiss action over when it first appears.
    model.dismissPanel = nullptr;
    stack->viewModel_ = WidgetViewModel::make(std::move(model));
    return stack;
}

// Expects the executors, clock, defaults and notification centres in `platform` to be filled in
// already, and the state, camera and audio controllers to exist.
void WidgetComposition::makeRecordingController(const WidgetServices& services, WidgetPlatform& platform) {
    ScreenCapture& screenCapture = required(platform.screenCapture, "a screen capture");
    // Checked before anything is created here. The three share one message, so it does not tell
    // which of them is missing.
    if (!platform.inventory || !platform.windowLayer || !platform.feedback) {
        throw std::invalid_argument(
            "WidgetComposition: the capture inventory, the window layer and the feedback are required");
    }

    // Works on a copy and fills in just the gaps: defaults or a clock set in the engine's own
    // options win over the platform's.
    CaptureEngine::Options engineOptions = platform.captureEngine;
    if (!engineOptions.defaults) {
        engineOptions.defaults = platform.defaults;
    }
    if (!engineOptions.clock) {
        engineOptions.clock = platform.clock;
    }
    captureEngine_ = CaptureEngine::create(screenCapture, engineOptions);
    ScreenController::Services screenServices;
    screenServices.inventory = platform.inventory;
    screenServices.windowLayer = platform.windowLayer;
    screenServices.screenCapture = &screenCapture;
    screenServices.defaults = platform.defaults;
    screenServices.executor = platform.underlying;
    screenServices.clock = platform.clock;
    screenController_ = ScreenController::create(recordingState_, captureEngine_, std::move(screenServices));

    sampleSink_ = std::make_shared<RecordingSampleSink>(nullptr, platform.defaults);
    frameBridge_ = AVFoundationWrapper::make(platform.underlying);
    routeFrameBridgeToSink(*frameBridge_, sampleSink_);

    // The loggers time their events against the controller's master clock; the controller is set below.
    auto controllerSlot = std::make_shared<std::weak_ptr<RecordingController>>();
    // The sources end up in the loggers of the recording controller, which this object owns. A
    // strong reference to the stack would close a cycle and keep both alive.
    std::weak_ptr<WidgetComposition> weakStack = weak_from_this();
    // Both closures look up their target when called, not now. With the slot still empty or the
    // controller gone the clock is null, and with the stack gone the bounds are null.
    ActivityLoggingSources sources{[controllerSlot]() -> std::shared_ptr<MasterClock> {
                                       auto controller = controllerSlot->lock();
                                       return controller ? controller->masterClock() : nullptr;
                                   },
                                   [weakStack](Size screenSize) -> std::shared_ptr<const ActivityBounds> {
                                       auto stack = weakStack.lock();
                                       return stack ? stack->activityBounds(screenSize) : nullptr;
                                   }};
    auto mouse = platform.makeMouseLogging ? platform.makeMouseLogging() : MouseLogging::make();
    auto keyboard = platform.makeKeyboardLogging ? platform.makeKeyboardLogging() : KeyboardLogging::make();

    RecordingControllerDependencies deps;
    deps.underlying = platform.underlying;
    deps.mainExecutor = platform.mainExecutor;
    deps.clock = platform.clock;
    deps.defaults = platform.defaults;
    deps.notificationCenter = platform.notificationCenter;
    deps.workspaceCenter = platform.workspaceCenter;
    // Linux tells no thermal state: the controller reads it as nominal and nothing posts a change.
    deps.powerAssertion = &required(platform.powerAssertion, "a power assertion service");
    deps.recorderOptions = platform.recorderOptions;
    deps.apiService = services.apiService;
    deps.recordingState = recordingState_;
    deps.cameraController = cameraController_;
    deps.audioController = audioController_;
    deps.networkMonitor = services.networkMonitor;
    deps.projectService = services.projectService;
    deps.updateManager = services.updateManager;
    deps.screenCapture = std::make_shared<ScreenControllerCapture>(screenController_);
    deps.sampleSink = sampleSink_;
    deps.frameBridge = frameBridge_;
    deps.mouseLogging = std::make_shared<ActivityLoggerSeam<MouseLogging>>(std::move(mouse), sources, true);
    deps.keyboardLogging =
        std::make_shared<ActivityLoggerSeam<KeyboardLogging>>(std::move(keyboard), sources, false);
    deps.selection = platform.selection;
    deps.feedback = platform.feedback;
    deps.windowAnnotationCompositorFactory = platform.windowAnnotationCompositors;
    // make() installs the sink's callbacks over a weak reference and starts the start-up task (the project
    // state's delegate, the elapsed-time consumer, the sleep and thermal observers).
    recordingController_ = RecordingController::make(std::move(deps));
    *controllerSlot = recordingController_;

    // The engine holds its delegate weakly; sharing the controller's ownership makes that reference empty,
    // not dangling, once the controller is gone.
    engineDelegate_ = std::make_shared<EngineDelegate>(recordingController_, sampleSink_);
    // Shares ownership with the controller but points at the delegate object, which
    // engineDelegate_ keeps alive. Its validity therefore depends on this composition as well as
    // on the controller.
    captureEngine_->setDelegate(
        std::shared_ptr<CaptureEngineDelegate>(recordingController_, engineDelegate_.get()));

    // The loggers start on the controller's strand; the screens are read here, on the main thread, whenever
    // the session changes (a take is prepared or goes live before its loggers start).
    screens_ = std::make_shared<Locked<std::vector<ScreenDescription>>>(platform.windowLayer->screens());
    // The callback holds the list and the layer weakly, so the registered observer does not
    // prolong the life of either.
    std::weak_ptr<Locked<std::vector<ScreenDescription>>> weakScreens = screens_;
    std::weak_ptr<CaptureWindowLayer> weakLayer = platform.windowLayer;
    screensRefresh_ = recordingState_->observeSessionState([weakScreens, weakLayer](const SessionState&) {
        auto screens = weakScreens.lock();
        auto layer = weakLayer.lock();
        // Once either one is gone the refresh is skipped and the last list stays as it was.
        if (screens && layer) {
            screens->set(layer->screens());
        }
    });
}

// Gathers the screen controller's present facts about its target and turns them into fixed bounds.
// Needs screenController_ and screens_, which makeRecordingController sets before it returns.
std::shared_ptr<const ActivityBounds> WidgetComposition::activityBounds(Size screenSize) const {
    ScreenTargetFacts facts;
    facts.scaleFactor = screenController_->scaleFactor();
    facts.displayName = screenController_->displayName();
    facts.keyDisplayId = screenController_->keyDisplayId();
    facts.supportsP3 = screenController_->supportsP3();
    facts.displaySpec = screenController_->displaySpec();
    facts.areaSpec = screenController_->areaSpec();
    facts.windowSpec = screenController_->windowSpec();
    // One copy is taken under the lock and used both for building the handler and for the bounds
    // object, so the two agree even if the list is refreshed in between.
    const auto screens = screens_->get();
    std::optional<double> width;
    std::optional<double> height;
    // The size counts only as a pair: 1920 by 1080 passes both values on, while 0 by 1080 passes
    // neither and leaves the handler to be made without a given size.
    if (screenSize.width > 0 && screenSize.height > 0) {
        width = screenSize.width;
        height = screenSize.height;
    }
    auto handler = makeRecordingBoundsHandler(facts, screens, width, height);
    // No handler could be made from these facts, so the caller gets null instead of bounds.
    if (!handler) {
        return nullptr;
    }
    return std::make_shared<ScreenActivityBounds>(std::move(*handler), screens);
}

WidgetComposition::~WidgetComposition() {
    // The delegate set above can outlive its target: if someone else still holds the controller,
    // the engine's weak reference would stay lockable while engineDelegate_ is destroyed with this
    // object. Clearing it here, before the members go, prevents that. The engine is null when
    // construction threw before creating it.
    if (captureEngine_) {
        captureEngine_->setDelegate({});
    }
}

// Takes the pointer by value so that the coroutine's frame owns a share of the view model until
// its clean-up has finished. A reference parameter could dangle once the caller has moved on.
Task<void> WidgetComposition::runCleanupTask(std::shared_ptr<WidgetViewModel> viewModel) {
    co_await viewModel->cleanup();
}

} // namespace qv
