#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QImage>

#include "core/model/RecordingType.h"
#include "platform/async/Executor.h"
#include "platform/async/WeakToken.h"
#include "platform/base/Geometry.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/Observable.h"
#include "platform/base/ObserverToken.h"

namespace qv {

class NetworkMonitor;

/// An image shared by reference: two values are equal only when they are the same image object, so a new
/// snapshot always notifies and re-storing the one shown never does.
using SharedImage = std::shared_ptr<const QImage>;

/// The observable model of one target pick, shared by the window controller (which writes what the pointer is
/// over and runs the count-in) and every overlay of the pick (which read it and report the drawn area). Each
/// property notifies its observers only when a write changes it (rectangles by value, images by identity, an
/// unset optional equal only to unset). Main thread only; the level notification it follows is written at
/// once when posted there, and handed there when posted from another thread.
class RecordingSelectViewModel {
public:
    /// Follows "audioLevelsStateChanged" on `notifications`, written on `mainExecutor` (which must outlive
    /// the model).
    RecordingSelectViewModel(std::shared_ptr<NetworkMonitor> networkMonitor,
                             NotificationCenter& notifications, Executor& mainExecutor);
    ~RecordingSelectViewModel();
    RecordingSelectViewModel(const RecordingSelectViewModel&) = delete;
    RecordingSelectViewModel& operator=(const RecordingSelectViewModel&) = delete;

    /// The display under the pointer draws at a backing scale above 1 (size texts get " @2x").
    Observable<bool> isRetina{false};
    /// The pointer is over an application's window rather than a whole display.
    Observable<bool> isApp{false};
    /// The icon of the application that owns the hovered window.
    Observable<SharedImage> appIcon;
    /// The hovered display's name, or the hovered window's application's.
    Observable<std::string> displayName;
    /// The size in points of the hovered display or window.
    Observable<Size> displaySize;
    /// The display the pick refers to, as decimal text; each screen's overlay compares it with its own.
    Observable<std::string> displayId;
    /// The pointer is inside a select view.
    Observable<bool> hasSelectedApp{false};
    /// The window controller has placed the highlight on a display.
    Observable<bool> hasSelectedDisplay{false};
    /// A count-in runs (the window controller's).
    Observable<bool> countingIn{false};
    /// Whole seconds left in the count-in.
    Observable<int> timeRemaining{3};
    Observable<bool> hasCamera{false};
    Observable<bool> hasMicrophone{false};
    /// The microphone currently delivers sound.
    Observable<bool> hasAudioLevels{false};
    /// A snapshot of the hovered window, drawn inside the select view.
    Observable<SharedImage> windowImage;
    /// What is being picked; unset before the overlays show.
    Observable<std::optional<CaptureKind>> selectionMode;
    /// The area drawn in region mode, in the drawing display's coordinates (points, top-left origin).
    Observable<std::optional<Rect>> customArea;
    /// The area stored for the drawing display by an earlier take, offered again.
    Observable<std::optional<Rect>> previousArea;

    /// Network reachability for the offline warning; none hides the warning.
    const std::shared_ptr<NetworkMonitor>& networkMonitor() const { return networkMonitor_; }

private:
    std::shared_ptr<NetworkMonitor> networkMonitor_;
    // Tells a delivery handed to the main executor whether the model is still there.
    WeakToken alive_;
    // Last: removed first when the model goes, so no delivery reaches a model being destroyed.
    ObserverToken audioLevelsObserver_;
};

} // namespace qv
