#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <QImage>

#include "core/foundation/QuorviaLogger.h"
#include "core/model/CaptureSpec.h"
#include "core/model/RecordingType.h"
#include "platform/async/Clock.h"
#include "platform/async/Continuation.h"
#include "platform/async/Executor.h"
#include "platform/async/Task.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/ObserverToken.h"
#include "platform/desktop/KeyEventTap.h"
#include "widget/targets/AreaDrawing.h"
#include "widget/targets/CaptureEnvironment.h"
#include "widget/targets/ClickInterception.h"
#include "widget/targets/DisplayManager.h"
#include "widget/targets/IconCache.h"
#include "widget/targets/PickerCursor.h"
#include "widget/targets/RecordingSelectViewModel.h"
#include "widget/targets/Screens.h"
#include "widget/targets/WindowListCache.h"

namespace qv {

class AudioLevelsProvider;

/// One window of a pick on screen: a select overlay, the highlight, or the area-drawing outline.
class PickerWindow {
public:
    virtual ~PickerWindow() = default;
    /// Global coordinates.
    virtual void setFrame(const Rect& frame) = 0;
    virtual void setLabel(const std::string& label) = 0;
    virtual void setLevel(int level) = 0;
    virtual void setIgnoresMouseEvents(bool ignores) = 0;
    virtual void setVisible(bool visible) = 0;
    /// Shows it above every other window.
    virtual void orderFront() = 0;
    /// Shows it above every other window and gives it the keyboard focus, which goes back to the window that
    /// had it when this window closes.
    virtual void makeKeyAndOrderFront() { orderFront(); }
    /// What Esc does while the window has the keys; empty: nothing of its own.
    virtual void setEscapeAction(std::function<void()> /*action*/) {}
    virtual void close() = 0;
    /// The action of the control at `global` (the area drawing's "usePreviousArea" offer), if any: the pick
    /// holds the pointer, so it asks the window what a click there means.
    virtual std::optional<std::string> actionAt(Point /*global*/) const { return std::nullopt; }
};

/// Makes the windows of a pick.
class PickerViews {
public:
    virtual ~PickerViews() = default;
    /// The overlay of one screen (title "QuorviaSelectionOverlay"), not yet shown. It reads `model`.
    virtual std::unique_ptr<PickerWindow>
    makeSelectOverlay(const ScreenDescription& screen, CaptureKind kind,
                      std::shared_ptr<RecordingSelectViewModel> model) = 0;
    /// The outline over the hovered display or window, or over the area being drawn; not yet shown. It reads
    /// `model`.
    virtual std::unique_ptr<PickerWindow> makeHighlight(CaptureKind kind,
                                                        std::shared_ptr<RecordingSelectViewModel> model) = 0;
    /// What keeps the cursor forced over the views, showing it through `stack`; null: no cursor is forced.
    virtual std::unique_ptr<PickerCursor> makeCursor(CursorStack /*stack*/, Clock& /*clock*/,
                                                     Executor& /*mainExecutor*/) {
        return nullptr;
    }
};

/// What the picker stands on. Every callable is called on the main executor.
struct WindowPickerServices {
    std::shared_ptr<const CaptureInventory> inventory;
    /// Display changes replay the hover; may be null.
    std::shared_ptr<DisplayManager> displayManager;
    ScreenList screens;
    /// The part of a screen left to windows (below the desktop's panels).
    std::function<Rect(const ScreenDescription&)> visibleFrame;
    /// Whether a window is shown in full screen; none when unknown.
    std::function<std::optional<bool>(std::uint32_t windowID)> isWindowFullScreen;
    ClickInterceptionBackend clickInterception;
    /// Calls back (on any thread) whenever the user switches workspace, until the token goes; may be empty.
    std::function<ObserverToken(std::function<void()>)> observeWorkspaceChanges;
    /// The session-wide key monitor for Esc and Space.
    KeyEventTapFactory keyMonitor;
    std::shared_ptr<PickerViews> views;
    /// The area last drawn on a display (its decimal id) by the signed-in user, and storing a newly drawn
    /// one; either may be empty.
    std::function<std::optional<Rect>(const std::string& displayId)> savedArea;
    std::function<void(const std::string& displayId, const Rect& area)> saveArea;
    /// Read by the overlays' offline warning; may be null.
    std::shared_ptr<NetworkMonitor> networkMonitor;
    IconCache* icons = nullptr;
    WindowListCache* windowList = nullptr;
    NotificationCenter* notifications = nullptr;
    /// The count-in of the take that follows the pick, 0 to 5 s.
    std::function<int()> countInSeconds;
    std::function<void()> playClickSound;
    /// Brings the application with `pid` to the front, through its window `windowID`.
    std::function<void(pid_t pid, std::uint32_t windowID)> activateApplication;
    Executor* mainExecutor = nullptr;
    Clock* clock = nullptr;
};

/// The interactive pick of a capture target: a whole display, one window, or an area drawn on one display.
///
/// While a pick runs, the pointer is held by the pick (a crosshair; clicks reach no application), the outline
/// follows the display or window under the pointer, and a left click returns that target; Space switches to
/// drawing an area, Esc cancels. After a pick with a count-in the overlays stay, passing the mouse through,
/// until the take dismisses them. Every operation runs on the main executor; made with create().
class WindowController : public std::enable_shared_from_this<WindowController> {
public:
    static std::shared_ptr<WindowController> create(WindowPickerServices services);
    ~WindowController();

    /// Runs one pick: returns the picked target, or throws CancellationError when the user cancels (or a
    /// newer pick or a clean-up replaces this one), or the enumeration's error before anything is shown.
    /// `audioLevelsProvider`, when given, announces its state to the pick's fresh model, whose overlays would
    /// otherwise show the microphone as silent until its next change.
    Task<CaptureSpec> selectTarget(CaptureKind kind, bool hasCamera, bool hasMicrophone,
                                   std::shared_ptr<AudioLevelsProvider> audioLevelsProvider = nullptr);
    /// Ends the count-in's hold: closes the highlight; the overlays stay (passing the mouse through) when
    /// `keepOverlays`.
    void dismissSelection(bool keepOverlays);
    void closeSelectOverlays();
    /// Full reset; a pick still running is cancelled.
    void cleanup();
    void removeEscMonitors();

    // State a take's code and tests read.
    bool isCountingIn() const { return isCountingIn_; }
    bool isPicking() const { return currentOperation_ != nullptr; }
    std::optional<CaptureKind> currentKind() const { return currentKind_; }
    const std::optional<CaptureTarget>& currentTarget() const { return currentTarget_; }
    bool hasHighlight() const { return highlight_ != nullptr; }
    /// Whether clicks are currently kept from the applications below (false in the fallback or when idle).
    bool isInterceptingClicks() const { return interception_ && interception_->swallowsClicks(); }
    /// The model of the pick under way, or of the last one while its count-in shows; null otherwise.
    std::shared_ptr<RecordingSelectViewModel> viewModel() const { return viewModel_; }

    /// The notification posted when Esc ends a count-in.
    static constexpr const char* kCancelCountInNotification = "cancelCountIn";
    static constexpr int kSelectOverlayLevel = 1000;
    static constexpr int kAreaTakeOverlayLevel = 25;
    static constexpr Clock::Duration kActivationDelay = std::chrono::milliseconds(500);
    static constexpr Clock::Duration kFreshEnvironmentMaxAge = std::chrono::seconds(10);
    static constexpr Clock::Duration kSpaceChangeReplayDelay = std::chrono::milliseconds(300);
    static constexpr Clock::Duration kDoubleClickInterval = std::chrono::milliseconds(500);

private:
    struct Operation {
        Continuation<CaptureSpec> continuation;
        CaptureEnvironment environment;
        std::uint64_t pick = 0;
    };

    explicit WindowController(WindowPickerServices services);

    void installEscMonitors();
    void handleKey(const KeyEvent& event);
    void startSelectOperation(Continuation<CaptureSpec> continuation, CaptureEnvironment environment,
                              CaptureKind kind, bool hasCamera, bool hasMicrophone,
                              AudioLevelsProvider* audioLevelsProvider, std::uint64_t pick);
    void showSelection(CaptureKind kind);
    void addSelectOverlays(CaptureKind kind);
    void confirmSelection();
    // Shows the count-in on the pick's model: the number and a click each second from the count-in's start.
    // The count-in itself (when the take goes live) is the recording controller's; this only shows it, and
    // stops when the take dismisses the selection.
    void startCountIn();
    void countInTick();
    void stopCountIn();
    void finishSelection(bool cancelled, bool keepOverlays);
    void switchToRegion();
    void completeRegion(const Rect& rect, const ScreenDescription& screen);
    void registerDisplayObserver(std::uint64_t pick);
    void removeDisplayObserver();
    void scheduleActivation(pid_t pid, std::uint32_t windowID);
    // Runs `action` on the main executor after `delay`, replacing what `timer` had scheduled.
    void afterDelay(std::optional<Clock::TimerId>& timer, Clock::Duration delay,
                    std::function<void()> action);
    void cancelTimer(std::optional<Clock::TimerId>& timer);
    void interceptedEvent(const PickPointerEvent& event);

    // Hover and click interception.
    void handlePointerEvent(const PickPointerEvent& event, CaptureKind kind);
    void handleRegionPointer(const PickPointerEvent& event);
    void snapToWindow(Point local, const ScreenDescription& screen);
    void replayHover();
    void handleSpaceChange();
    void displayHover(Point location);
    void windowHover(Point location);
    void updateDisplayHighlight(const Rect& rect, const Display& display, const ScreenDescription& screen);
    void updateWindowHighlight(const Rect& rect, const Rect& crop, const Display* fullScreenDisplay,
                               const Window& window, bool fullScreen, const ScreenDescription& screen);
    void setUpClickInterceptor(bool regionMode);
    void tearDownClickInterceptor();
    void stopPointerTracking();
    void fillWindowList();
    void closeHighlight();
    // The cursor forced over the views: `name`, or the grab's own when none.
    void forceCursor(const std::optional<std::string>& name);
    void showCursor(const std::string& name);
    // Esc while our drawing panel has the keys, or heard by the key monitor: cancels the pick (or the
    // count-in) once, whichever hears it first.
    void cancelFromEscape();

    WindowPickerServices services_;
    QuorviaLogger logger_{"WindowController"};

    // Main executor only.
    std::vector<std::unique_ptr<PickerWindow>> selectOverlays_;
    std::unique_ptr<PickerWindow> highlight_;
    bool isCountingIn_ = false;
    std::unique_ptr<ClickInterception> interception_;
    bool interceptionRegionMode_ = false;
    std::unique_ptr<PickerCursor> cursor_;
    std::optional<Rect> currentWindowRect_;
    std::optional<std::uint32_t> selectedWindowId_;
    std::optional<pid_t> selectedWindowPID_;
    std::unique_ptr<Operation> currentOperation_;
    std::optional<CaptureTarget> currentTarget_;
    std::unique_ptr<KeyEventTap> escMonitor_;
    std::optional<CaptureKind> currentKind_;
    std::optional<DisplayManager::ObserverId> displayObserverId_;
    std::optional<std::uint32_t> overSelectedWindowID_;
    std::optional<ScreenDescription> overlayScreenRef_;
    std::uint64_t pickCounter_ = 0;
    bool windowListRequested_ = false;
    ObserverToken workspaceObserver_;
    std::optional<Clock::TimerId> activationTimer_;
    std::optional<Clock::TimerId> replayTimer_;
    std::optional<Clock::TimerId> countInTimer_;
    std::shared_ptr<RecordingSelectViewModel> viewModel_;
    // The area being drawn on the drawing screen, and whether the left button is held for it.
    std::optional<AreaDrawing> drawing_;
    bool regionPressed_ = false;
    // When and where (screen coordinates) the last press of the area drawing went down: a second one close by
    // soon after is a double-click, which snaps the area to the window under it.
    std::optional<std::pair<Clock::ContinuousTime, Point>> lastRegionPress_;
};

} // namespace qv
