#pragma once

// The real facilities under the widget's stack: the X11 screen with the sound server's system sound, the
// V4L2 cameras (and, in the development build, a test-pattern camera), the sound server's microphones, the Qt
// window layer, the desktop's power inhibition, and the target picker and display table over the X display,
// adapted to the seams the view model and the recording controller call.

#include "platform/desktop/PointerProbe.h"
#include "widget/viewmodel/ViewModelSeams.h"
#include "widget/viewmodel/WidgetComposition.h"

#include <memory>
#include <mutex>
#include <string>

namespace qv {

class CameraBurnControllerFactory;
class DisplayManager;
class DBusPowerAssertion;
class PulseMicrophoneProvider;
class QtCaptureWindowLayer;
class V4L2CameraProvider;
class WindowController;
class X11ScreenCapture;

/// The window picker as the view model picks a target with it and the recording controller closes its
/// overlays.
class PickerSeams final : public WidgetTargetPicker, public RecordingSelectionOverlays {
public:
    explicit PickerSeams(std::shared_ptr<WindowController> controller);

    Task<CaptureSpec> selectTarget(CaptureKind kind, bool hasCamera, bool hasMicrophone,
                                   std::shared_ptr<AudioLevelsProvider> audioLevelsProvider) override;
    void dismissSelection(bool keepOverlays) override;
    void closeSelectOverlays() override;
    void cleanup() override;
    std::optional<CaptureKind> selectedKind() const override;

private:
    std::shared_ptr<WindowController> controller_;
};

/// The display table and the X pointer as the instant take finds the display under the pointer.
class DisplayLocatorSeam final : public WidgetDisplayLocator {
public:
    /// The pointer is read on `display` (empty: $DISPLAY), connected to at the first reading; while the
    /// display cannot be reached the pointer counts as at the origin.
    DisplayLocatorSeam(std::shared_ptr<DisplayManager> displays, std::string display);

    Point pointerLocation() override;
    Task<void> updateDisplayCache() override;
    Task<void> reenumerateDisplays(Clock::ContinuousTime notBefore) override;
    Task<std::optional<Display>> display(Point point) override;

private:
    std::shared_ptr<DisplayManager> displays_;
    const std::string display_;
    std::mutex pointerMutex_;
    std::unique_ptr<PointerProbe> pointer_;
};

/// Where the production platform finds its facilities.
struct ProductionPlatformOptions {
    /// The X display (empty: $DISPLAY).
    std::string display;
    /// The sound server for microphones and system sound (empty: the user's).
    std::string soundServer;
    /// This program's bundle identifier, which marks its own windows in the capture lists.
    std::string bundleIdentifier;
    /// What the recording controller shows the user.
    std::shared_ptr<RecordingFeedback> feedback;
    /// The count-in before a take, in seconds (default: none).
    std::function<int()> countInSeconds;
};

class AnnotationOverlayWindows;
class AnnotationState;
class Bundle;

/// The development build's test-pattern camera, listed after the machine's cameras.
inline constexpr const char* kTestPatternCameraID = "build.tarsel.quorvia.test-pattern-camera";
inline constexpr const char* kTestPatternCameraName = "Test Pattern Camera";

/// The cameras the program offers: the machine's (`system`), and in the development build also the
/// test-pattern camera, so a take with a camera can be made where no camera is plugged in.
std::unique_ptr<CaptureDeviceProvider> makeCameraProvider(const Bundle& bundle,
                                                          std::unique_ptr<CaptureDeviceProvider> system);

/// Owns the real facilities for the life of the process and fills the widget's platform with them. Made on
/// the main thread with the GUI application running, and kept until the process ends: the enumerations and
/// display refreshes it starts in the background hold parts of it.
class ProductionPlatform {
public:
    explicit ProductionPlatform(ProductionPlatformOptions options);
    ~ProductionPlatform();
    ProductionPlatform(const ProductionPlatform&) = delete;
    ProductionPlatform& operator=(const ProductionPlatform&) = delete;

    /// The platform for makeWidget: every facility above; the executors, clock, defaults and centres are left
    /// to the composition's defaults.
    WidgetPlatform widgetPlatform();

    X11ScreenCapture& screenCapture() { return *screen_; }
    const std::shared_ptr<WindowController>& picker() const { return picker_; }
    const std::shared_ptr<DisplayManager>& displayManager() const { return displays_; }

private:
    ProductionPlatformOptions options_;
    std::unique_ptr<X11ScreenCapture> screen_;
    std::unique_ptr<CaptureDeviceProvider> cameras_;
    std::unique_ptr<PulseMicrophoneProvider> microphones_;
    std::unique_ptr<DBusPowerAssertion> power_;
    std::shared_ptr<QtCaptureWindowLayer> windowLayer_;
    std::shared_ptr<const CaptureInventory> inventory_;
    std::shared_ptr<DisplayManager> displays_;
    std::shared_ptr<WindowController> picker_;
    std::shared_ptr<PickerSeams> pickerSeams_;
    std::shared_ptr<DisplayLocatorSeam> displayLocator_;
    std::shared_ptr<AnnotationState> annotation_;
    std::shared_ptr<AnnotationOverlayWindows> annotationOverlays_;
    std::shared_ptr<CameraBurnControllerFactory> cameraBurn_;
};

} // namespace qv
