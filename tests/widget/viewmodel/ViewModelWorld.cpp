/*
 * Builds a widget view model over doubles that record what they are asked, and holds the bodies of
 * those doubles. The constructor routes the three controllers and the alerts into one shared call
 * log, so a test can check order across them. A test sets its options on the world first, then
 * calls make(), which fills the dependencies, builds the model and runs its start-up work. From
 * then on time moves only through advance(), and the destructor winds the model down while its
 * executor and clock still exist.
 */
#include "ViewModelWorld.h"

#include "coreui/WindowID.h"
#include "platform/capture/ShareableTargets.h"
#include "widget/viewmodel/WidgetWindowSeams.h"

#include <algorithm>

namespace qv::test {
namespace {

Task<void> nothing() {
    co_return;
}

std::string flag(bool value) {
    return value ? "true" : "false";
}

} // namespace

// ---- picker ----

Task<CaptureSpec> FakeTargetPicker::selectTarget(CaptureKind kind, bool, bool,
                                                 std::shared_ptr<AudioLevelsProvider>) {
    // Indexed by the enumerator's integer value, so the order here must follow CaptureKind.
    const char* names[] = {"display", "window", "region"};
    log_.add(std::string("picker.selectTarget ") + names[static_cast<int>(kind)]);
    // The call is logged before the wait, so a test can see that a pick is open while the gate
    // holds it. `cancels` is read only afterwards and can still be changed during the wait.
    if (gate) {
        co_await gate->pass();
    }
    if (cancels) {
        throw CancellationError("the pick was cancelled");
    }
    Display display;
    display.displayID = 1;
    display.width = 1920;
    display.height = 1080;
    display.frame = Rect(0, 0, 1920, 1080);
    co_return CaptureSpec(CaptureTarget::display(shareable(display)), std::nullopt);
}
void FakeTargetPicker::dismissSelection(bool keepOverlays) {
    log_.add("picker.dismissSelection " + flag(keepOverlays));
}
void FakeTargetPicker::closeSelectOverlays() {
    log_.add("picker.closeSelectOverlays");
}
void FakeTargetPicker::cleanup() {
    log_.add("picker.cleanup");
}

// ---- annotation and burn ----

std::shared_ptr<AnnotationOverlay> FakeOverlayFactory::makeOverlay(AnnotationModel&,
                                                                   const ScreenDescription& screen) {
    auto overlay = std::make_shared<FakeOverlay>();
    overlay->screenDisplayId = screen.displayID;
    // Shared ownership keeps the overlay inspectable after the model has closed and released it.
    made.push_back(overlay);
    return overlay;
}

std::shared_ptr<AnnotationOverlay> FakeOverlayFactory::makeOverlay(AnnotationModel&, Rect frame,
                                                                   FrameProvider trackingWindowFrame) {
    auto overlay = std::make_shared<FakeOverlay>();
    overlay->frame = frame;
    overlay->follow = std::move(trackingWindowFrame);
    made.push_back(overlay);
    return overlay;
}

std::vector<std::shared_ptr<FakeOverlay>> FakeOverlayFactory::open() const {
    std::vector<std::shared_ptr<FakeOverlay>> result;
    for (const auto& overlay : made) {
        if (!overlay->closed) {
            result.push_back(overlay);
        }
    }
    return result;
}

std::shared_ptr<CameraBurnControls> FakeBurnFactory::makeControls(WidgetViewModel&) {
    auto controls = std::make_shared<FakeBurnControls>();
    made.push_back(controls);
    return controls;
}

// ---- the world ----

ViewModelWorld::ViewModelWorld() {
    camera->alsoLogTo(log, "camera.");
    microphone->alsoLogTo(log, "microphone.");
    recording->alsoLogTo(log, "recording.");
    // The shared presenter is a raw pointer to a member of this world, so the destructor has to
    // clear it before the member goes.
    AlertPresenter::setShared(&loggedAlerts);
}

ViewModelWorld::~ViewModelWorld() {
    // The model's teardown cancels its watchers; let them end before the executor and the clock go.
    model.reset();
    settle();
    // Tasks asleep on the manual clock wake only when time moves; the settle before this runs what
    // was already ready, the one after what the wake-ups queued.
    clock.advance(std::chrono::seconds(1), main);
    settle();
    AlertPresenter::setShared(nullptr);
}

void ViewModelWorld::make(bool withWidgetWindow) {
    // The widget window as the program opens it: a new window named "main-window", shown.
    const auto openWidgetWindow = [this] {
        // On a reopen the assignment destroys the previous window before the new one gets its
        // identifier, so a lookup by name can't find the old one.
        widget = std::make_unique<QWidget>();
        setWindowIdentifier(widget.get(), WindowID::main);
        widget->resize(240, 383);
        widget->show();
    };
    if (withWidgetWindow) {
        openWidgetWindow();
    }
    WidgetViewModelDependencies deps = viewmodel_test::baseDependencies(
        main, clock, *defaults, center, loggedAlerts, [] { return findWindow(WindowID::main); });
    // `api`, `signIn` and `displays` stay null unless the test sets them before make().
    deps.recordingState = recordingState;
    deps.cameraController = camera;
    deps.audioController = microphone;
    deps.recordingController = recording;
    deps.apiService = api;
    deps.authenticationDataSource = signIn;
    deps.targetPicker = picker;
    deps.displays = displays;
    deps.annotationState = annotation;
    deps.annotationOverlays =
        overlayFactory ? overlayFactory : std::shared_ptr<AnnotationOverlayFactory>(overlays);
    deps.cameraBurn = burn;
    deps.escMonitors = xinputEscMonitors(main);
    deps.playSound = [this](std::string name, std::string type, double volume) {
        // The log line is built before the strings are moved from; the volume goes only into
        // `sounds`.
        log.add("sound " + name + "." + type);
        sounds.emplace_back(std::move(name), std::move(type), volume);
    };
    deps.undockWidget = [this] {
        ++undocks;
    };
    // Copies the opener, a local of make(), because the model calls this after make() has
    // returned.
    deps.reopenWidgetWindow = [this, openWidgetWindow] {
        log.add("widget window reopened");
        openWidgetWindow();
    };
    deps.screenCapturePreflight = [this] {
        return screenCapturePermitted;
    };
    deps.prewarmEnvironment = [this] {
        ++prewarms;
        return nothing();
    };
    model = WidgetViewModel::make(std::move(deps));
    settle();
}

void ViewModelWorld::advance(Clock::Duration delta) {
    clock.advance(delta, main);
    settle();
}

std::vector<std::string> ViewModelWorld::alertTexts() const {
    std::vector<std::string> texts;
    for (const auto& shown : alerts.shown()) {
        std::string buttons;
        for (const auto& button : shown.alert.buttons) {
            // The comma goes in only once something precedes it: "OK" then "Cancel" gives
            // "OK,Cancel". An alert without buttons ends in a bare "|".
            buttons += (buttons.empty() ? "" : ",") + button;
        }
        texts.push_back(shown.alert.messageText + "|" + shown.alert.informativeText + "|" + buttons);
    }
    return texts;
}

} // namespace qv::test
