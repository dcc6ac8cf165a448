/*
 * Builds the widget's real capture, sound, power, picker and annotation facilities once, in
 * ProductionPlatform's constructor, and hands them out through widgetPlatform. Two thin adapters
 * stand in front of shared objects: PickerSeams forwards to the window controller, and
 * DisplayLocatorSeam joins the display table with a pointer connection opened on first use.
 * Callbacks that reach from one facility into another hold weak pointers and give an empty answer
 * once their target is gone.
 */
#include "app/ProductionPlatform.h"

#include "platform/async/MainExecutor.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Bundle.h"
#include "platform/base/Error.h"
#include "platform/capture/CombinedDeviceProvider.h"
#include "platform/capture/PulseMicrophones.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/capture/SyntheticDevices.h"
#include "platform/capture/V4L2Cameras.h"
#include "platform/desktop/DBusPowerAssertion.h"
#include "platform/sound/SoundPlayer.h"
#include "widget/annotation/AnnotationOverlayWindows.h"
#include "widget/annotation/AnnotationState.h"
#include "widget/annotation/CameraBurnController.h"
#include "widget/annotation/WindowAnnotationCompositor.h"
#include "widget/selection/SelectionOverlays.h"
#include "widget/session/CountInGate.h"
#include "widget/targets/CaptureEnvironment.h"
#include "widget/targets/CaptureWindowLayer.h"
#include "widget/targets/DisplayManager.h"
#include "widget/targets/WindowPicker.h"
#include "widget/targets/WindowPickerViews.h"

namespace qv {

PickerSeams::PickerSeams(std::shared_ptr<WindowController> controller) : controller_(std::move(controller)) {}

Task<CaptureSpec> PickerSeams::selectTarget(CaptureKind kind, bool hasCamera, bool hasMicrophone,
                                            std::shared_ptr<AudioLevelsProvider> audioLevelsProvider) {
    return controller_->selectTarget(kind, hasCamera, hasMicrophone, std::move(audioLevelsProvider));
}

void PickerSeams::dismissSelection(bool keepOverlays) {
    controller_->dismissSelection(keepOverlays);
}

void PickerSeams::closeSelectOverlays() {
    controller_->closeSelectOverlays();
}

void PickerSeams::cleanup() {
    controller_->cleanup();
}

std::optional<CaptureKind> PickerSeams::selectedKind() const {
    return controller_->currentKind();
}

DisplayLocatorSeam::DisplayLocatorSeam(std::shared_ptr<DisplayManager> displays, std::string display)
    : displays_(std::move(displays)), display_(std::move(display)) {}

// Only an instant take reads the pointer: its connection to the display is not made at launch, where the
// round trips would hold up the first window.
Point DisplayLocatorSeam::pointerLocation() {
    // The lock covers both the opening and the reading, so callers on different threads share one
    // probe and never open two at once.
    std::lock_guard lock(pointerMutex_);
    if (!pointer_) {
        try {
            // A failed open leaves pointer_ empty, so the next call tries again; a successful one
            // is kept for this object's life.
            pointer_ = PointerProbe::open(display_);
        } catch (const Error&) {
            // No display to ask: the instant take falls back to the display at the origin.
        }
    }
    if (pointer_) {
        // A connected probe may still have no state to give, and then the origin is returned as
        // well.
        if (auto state = pointer_->pointer()) {
            return state->location;
        }
    }
    return Point{};
}

Task<void> DisplayLocatorSeam::updateDisplayCache() {
    return displays_->updateDisplayCache();
}

Task<void> DisplayLocatorSeam::reenumerateDisplays(Clock::ContinuousTime notBefore) {
    return displays_->reenumerateDisplays(notBefore);
}

Task<std::optional<Display>> DisplayLocatorSeam::display(Point point) {
    return displays_->display(point);
}

std::unique_ptr<CaptureDeviceProvider> makeCameraProvider(const Bundle& bundle,
                                                          std::unique_ptr<CaptureDeviceProvider> system) {
    if (!isDevelopmentBuild(bundle)) {
        return system;
    }
    // Taken before `system` is moved from. The synthetic camera and the combined provider both get
    // this centre, the same one the machine's cameras use.
    NotificationCenter& center = system->notificationCenter();
    std::vector<std::shared_ptr<CaptureDevice>> testPattern{SyntheticCamera::make(
        kTestPatternCameraID, kTestPatternCameraName, SyntheticCamera::standardFormats(), center)};
    return std::make_unique<CombinedDeviceProvider>(std::move(system), std::move(testPattern), center);
}

// The order of these steps matters: screen_ supplies the inventory and the display manager,
// cameraBurn_ must exist before a weak pointer to it is taken for the window layer, and the layer
// before one is taken for the screen list. A weak pointer taken too early would stay empty for
// good.
ProductionPlatform::ProductionPlatform(ProductionPlatformOptions options) : options_(std::move(options)) {
    Executor& main = MainExecutor::get();
    Executor& underlying = ThreadPool::shared();
    Clock& clock = Clock::system();
    screen_ = std::make_unique<X11ScreenCapture>(options_.display, options_.bundleIdentifier,
                                                 pulseSystemSound(options_.soundServer));
    cameras_ = makeCameraProvider(*Bundle::main(), std::make_unique<V4L2CameraProvider>());
    microphones_ = std::make_unique<PulseMicrophoneProvider>(options_.soundServer);
    power_ = std::make_unique<DBusPowerAssertion>();
    cameraBurn_ = std::make_shared<CameraBurnControllerFactory>([] {
        CameraBurnBarServices bar;
        bar.playClick = [] {
            playSound("click", "wav", 0, 0.5f);
        };
        bar.countInSeconds = [] {
            return countInSeconds(UserDefaults::standard());
        };
        return qtCameraBurnEnvironment(std::move(bar));
    });
    // cameraBurn_ is the last member declared, so this object lets go of it first when destroyed,
    // while the window layer may still be there. The weak pointer then yields no window number
    // instead of keeping the factory alive.
    std::weak_ptr<CameraBurnControllerFactory> burn = cameraBurn_;
    // The burned-in bubble stays in a display capture that leaves the program's other windows out.
    windowLayer_ = std::make_shared<QtCaptureWindowLayer>([burn]() -> std::optional<std::uint32_t> {
        const auto held = burn.lock();
        return held ? held->burnedCameraWindowNumber() : std::nullopt;
    });
    inventory_ = std::make_shared<const CaptureInventory>(
        makeShareableContentCache(screen_->shareableContent(), underlying, ThreadPool::io(), clock),
        options_.bundleIdentifier, underlying);
    // This callback goes to both the display manager and the annotation overlays. Holding the
    // layer weakly, it does not extend the layer's life and gives an empty list after it has gone.
    std::weak_ptr<QtCaptureWindowLayer> layer = windowLayer_;
    ScreenList screens = [layer] {
        auto held = layer.lock();
        return held ? held->screens() : std::vector<ScreenDescription>{};
    };
    displays_ =
        DisplayManager::create(inventory_, screen_->shareableContent(), screens, underlying, main, clock);

    WindowPickerServices picking = x11PickerPlatform(options_.display, main);
    picking.inventory = inventory_;
    picking.displayManager = displays_;
    picking.views = makeSelectionOverlays();
    // The picker is always given a count-in callback: when the options bring none, one that
    // returns 0 takes its place.
    picking.countInSeconds = options_.countInSeconds ? options_.countInSeconds : [] {
        return 0;
    };
    picking.playClickSound = [] {
        playSound("click", "wav");
    };
    picker_ = WindowController::create(std::move(picking));
    pickerSeams_ = std::make_shared<PickerSeams>(picker_);

    displayLocator_ = std::make_shared<DisplayLocatorSeam>(displays_, options_.display);
    annotation_ = std::make_shared<AnnotationState>(main, clock, UserDefaults::standard(),
                                                    NotificationCenter::defaultCenter());
    annotationOverlays_ = std::make_shared<AnnotationOverlayWindows>(screens, main, clock);
}

// Defined here because the header only forward-declares classes held by unique_ptr, and deleting
// them needs their full definitions.
ProductionPlatform::~ProductionPlatform() = default;

WidgetPlatform ProductionPlatform::widgetPlatform() {
    WidgetPlatform platform;
    // These four are plain pointers to objects this class owns, so they must not be used after it
    // is destroyed; the members filled from shared pointers share ownership instead.
    platform.powerAssertion = power_.get();
    platform.screenCapture = screen_.get();
    platform.cameras = cameras_.get();
    platform.microphones = microphones_.get();
    platform.inventory = inventory_;
    platform.windowLayer = windowLayer_;
    platform.feedback = options_.feedback;
    // One adapter serves both roles, so the overlays the recording controller closes belong to the
    // same picker the view model selects with.
    platform.selection = pickerSeams_;
    platform.viewModel.targetPicker = pickerSeams_;
    platform.viewModel.displays = displayLocator_;
    platform.viewModel.annotationState = annotation_;
    platform.viewModel.annotationOverlays = annotationOverlays_;
    platform.viewModel.cameraBurn = cameraBurn_;
    platform.windowAnnotationCompositors = windowAnnotationCompositorFactory();
    return platform;
}

} // namespace qv
