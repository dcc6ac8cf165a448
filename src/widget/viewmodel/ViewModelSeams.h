#pragma once

// What the widget's view model needs of the parts around it that are not its own: the target picker with its
// selection overlays, the display under the pointer, the sign-in state, the widget window with its camera
// previews, the Esc key, the on-screen annotation and the burned-in camera bubble. Each is the least the view
// model calls, behind an interface the owning subsystem implements, so that the view model runs on the manual
// executor with doubles. Every member is called on the main executor.

#include "core/model/CaptureSpec.h"
#include "core/model/RecordingType.h"
#include "platform/async/Clock.h"
#include "platform/async/Task.h"
#include "platform/base/Geometry.h"
#include "platform/base/Observable.h"
#include "platform/capture/ShareableContent.h"
#include "widget/targets/Screens.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace qv {

class AudioLevelsProvider;
class WidgetViewModel;

/// The interactive pick of a capture target and the overlays it leaves on screen (the window picker).
class WidgetTargetPicker {
public:
    virtual ~WidgetTargetPicker() = default;

    /// Shows the selection overlay for `kind` and returns the picked target; throws when the user cancels
    /// or the screen content cannot be enumerated. `audioLevelsProvider` (may be null) announces whether the
    /// microphone delivers to the pick's overlays from their first drawing.
    virtual Task<CaptureSpec> selectTarget(CaptureKind kind, bool hasCamera, bool hasMicrophone,
                                           std::shared_ptr<AudioLevelsProvider> audioLevelsProvider) = 0;
    /// Ends the count-in display; false also closes every selection overlay.
    virtual void dismissSelection(bool keepOverlays) = 0;
    /// Closes every selection overlay; harmless when none is open.
    virtual void closeSelectOverlays() = 0;
    /// The picker's full reset (timers, snapshots, overlays, monitors, selection).
    virtual void cleanup() = 0;
};

/// The displays as the instant take finds the one under the pointer (the display manager).
class WidgetDisplayLocator {
public:
    virtual ~WidgetDisplayLocator() = default;

    /// The pointer's position in global screen coordinates (top-left origin, points).
    virtual Point pointerLocation() = 0;
    /// Brings the display table up to date (a recent enumeration is good enough).
    virtual Task<void> updateDisplayCache() = 0;
    /// Enumerates afresh, no earlier than `notBefore`.
    virtual Task<void> reenumerateDisplays(Clock::ContinuousTime notBefore) = 0;
    /// The cached display whose frame contains `point`, if any.
    virtual Task<std::optional<Display>> display(Point point) = 0;
};

/// Whether a user is signed in; observers hear of every change.
class SignInStatus {
public:
    virtual ~SignInStatus() = default;
    virtual Observable<bool>& isAuthenticated() = 0;
};

/// The widget window ("main-window") as the view model stacks, places and clears it. Looked up afresh at
/// each call, so it follows the window being closed and opened again.
class WidgetWindow {
public:
    virtual ~WidgetWindow() = default;
    /// The open window, for its level and placement and as the parent of the widget's sheets; null while it
    /// is closed.
    virtual QWidget* window() = 0;
    /// Tears down every camera preview the window shows (nothing while it is closed).
    virtual void stopCameraPreviews() = 0;
};

/// A session-wide key monitor: calls back on the main executor when Esc goes down, until the handle goes.
using EscMonitorFactory = std::function<std::shared_ptr<void>(std::function<void()> onEscape)>;

/// A view that shows a camera session's preview; the widget's clean-up stops every such view in the widget
/// window's view tree.
class CameraPreviewView {
public:
    virtual ~CameraPreviewView() = default;
    /// Disables the preview connection, detaches the preview layer and lets the session go.
    virtual void tearDownPreview() = 0;
};

/// One drawn stroke of the on-screen annotation, handed unchanged to the recording controller. Points are in
/// the coordinates of the canvas that drew them: origin at its top-left corner, y downwards, in points.
struct AnnotationStroke {
    /// A UUID made when the stroke begins; it never changes.
    std::string id;
    std::vector<Point> points;
    /// 0xRRGGBBAA, the colour selected when the stroke began.
    std::uint32_t rgba = 0xff3b30ff;
    /// The pen size when the stroke began, in points.
    double lineWidth = 4;
    /// Replaces the colour's alpha when the stroke is drawn.
    double opacity = 1.0;
    Clock::WallTime createdAt{};
    friend bool operator==(const AnnotationStroke&, const AnnotationStroke&) = default;
};

/// The drawing model of the on-screen annotation, owned by the view model.
class AnnotationModel {
public:
    virtual ~AnnotationModel() = default;
    /// True while the user draws; notifies only on change.
    virtual Observable<bool>& isAnnotating() = 0;
    virtual std::vector<AnnotationStroke> strokes() const = 0;
    /// The stroke being drawn, if any.
    virtual std::optional<AnnotationStroke> currentStroke() const = 0;
    /// The pen colour (0xRRGGBBAA) and size new strokes take; each notifies only on change.
    virtual Observable<std::uint32_t>& selectedColor() = 0;
    virtual Observable<double>& penSize() = 0;
    /// Drops every stroke and the current one.
    virtual void clear() = 0;
};

/// One transparent overlay panel on which the user draws.
class AnnotationOverlay {
public:
    virtual ~AnnotationOverlay() = default;
    /// The overlay's window, for stacking and focus.
    virtual QWidget* window() = 0;
    virtual void setIgnoresMouseEvents(bool ignores) = 0;
    /// Makes the overlay the key window and brings it to the front.
    virtual void makeKeyAndOrderFront() = 0;
    virtual void close() = 0;
};

/// Makes the overlays of the annotation and lists the screens they may cover.
class AnnotationOverlayFactory {
public:
    /// Polled by a tracking overlay for the recorded window's current frame (global, top-left).
    using FrameProvider = std::function<Task<std::optional<Rect>>()>;

    virtual ~AnnotationOverlayFactory() = default;
    virtual std::vector<ScreenDescription> screens() = 0;
    /// A click-through panel covering `screen`, at level 25, not yet taking the mouse.
    virtual std::shared_ptr<AnnotationOverlay> makeOverlay(AnnotationModel& model,
                                                           const ScreenDescription& screen) = 0;
    /// The same panel over `frame`, following the window `trackingWindowFrame` reports.
    virtual std::shared_ptr<AnnotationOverlay> makeOverlay(AnnotationModel& model, Rect frame,
                                                           FrameProvider trackingWindowFrame) = 0;
};

/// The controls around the camera bubble while the camera is burned into the screen video.
class CameraBurnControls {
public:
    virtual ~CameraBurnControls() = default;
    /// The rectangle (bottom-left screen coordinates) beside which the bubble stays; none: free.
    virtual void setAutoPositionTarget(std::optional<Rect> target) = 0;
    /// Stops the controls' timers and observers and closes their panels.
    virtual void close() = 0;
};

/// Makes the camera-burn controls for the view model and keeps the process-wide number of the burned camera
/// window, which the screen capture composites into the picture.
class CameraBurnFactory {
public:
    virtual ~CameraBurnFactory() = default;
    virtual std::shared_ptr<CameraBurnControls> makeControls(WidgetViewModel& model) = 0;
    virtual void setBurnedCameraWindowNumber(std::optional<std::uint32_t> windowNumber) = 0;
};

} // namespace qv
