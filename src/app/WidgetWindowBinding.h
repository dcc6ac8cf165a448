#pragma once

// Finding the widget window that the scenes make, binding it once, and turning it into the floating panel:
// style, level and place for the flow state, the global hot keys, closing it when the machine goes to sleep,
// and showing it again on request.

#include "core/foundation/QuorviaLogger.h"
#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/async/WeakToken.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/ObserverToken.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QMetaObject>
#include <QPointer>
#include <QWidget>

namespace qv {

/// What the binding reads and drives of the rest of the program. Empty members read as false or do nothing.
struct WidgetWindowBindingHost {
    /// The flow state is `widget` (false when there is none yet).
    std::function<bool()> inWidgetState;
    /// Starts the global hot-key listener.
    std::function<void()> startHotKeys;
    /// Releases the widget's devices (the view model's clean-up) when the widget window closes.
    std::function<void()> cleanupWidget;
    /// Brings this application forward.
    std::function<void()> activateApplication;
    /// The status item's own window, never taken for the widget window (null when it has none).
    std::function<QWidget*()> statusItemWindow;
    /// Makes the widget window anew (a closed one is destroyed) and returns it; null when it cannot.
    std::function<QWidget*()> openWidgetWindow;
};

/// The widget window's binding (the application delegate's part). Main thread.
class WidgetWindowBinding {
public:
    static constexpr int kLaunchRetries = 20;
    static constexpr Clock::Duration kRetryInterval = std::chrono::milliseconds(100);
    static constexpr Clock::Duration kRecoveryDelay = std::chrono::seconds(10);
    static constexpr int kTopRightMargin = 65;

    struct Options {
        /// The dragger moves the window (on this desktop always); without it the window moves by its own
        /// background dragging.
        bool useDragger = true;
    };

    /// `main` runs the scheduled steps, `clock` times them; `center` carries "appActivated" (with `sender`
    /// as object), `workspaceCenter` the will-sleep notice.
    WidgetWindowBinding(WidgetWindowBindingHost host, Executor& main, Clock& clock,
                        NotificationCenter& center, NotificationCenter& workspaceCenter, const void* sender,
                        Options options);
    WidgetWindowBinding(WidgetWindowBindingHost host, Executor& main, Clock& clock,
                        NotificationCenter& center, NotificationCenter& workspaceCenter, const void* sender)
        : WidgetWindowBinding(std::move(host), main, clock, center, workspaceCenter, sender, Options{}) {}
    ~WidgetWindowBinding();
    WidgetWindowBinding(const WidgetWindowBinding&) = delete;
    WidgetWindowBinding& operator=(const WidgetWindowBinding&) = delete;

    /// The bound widget window; null until bound (and once the window is destroyed).
    QWidget* window() const { return window_; }

    /// Binds the first window "main-window"; without one, tries again `retries` more times 0.1 s apart, then
    /// runs the identifier-independent recovery search.
    void ensureWindowSetup(int retries);
    /// One recovery search 10 s from now, unless a window is bound by then.
    void scheduleWindowRecovery();
    /// Binds `window` once: the sleep observer, the marker, the style, level and place, the dragger; from
    /// then on a change of its size never leaves it past its screen's work area. Once the bound window is
    /// gone (closed windows are destroyed), the next one is bound the same way.
    void bindWidgetWindow(QWidget* window);
    /// Names `window` "main-window" when it has no identifier, then binds it.
    void bindRecoveredWidgetWindow(QWidget* window);
    /// The single visible window that may be the widget window among `windows`: no identifier or
    /// "main-window", not the status item's window, not a tray window, not a dialog or alert. Null with none
    /// or more than one.
    static QWidget* findRecoverableWidgetWindow(const std::vector<QWidget*>& windows,
                                                const QWidget* statusItemWindow);
    /// Styles `window` and sets its level, place and the hot keys for the flow state, then shows it: at once
    /// for a window not yet made on the window system, on the next turn for one already there.
    void configureWidgetWindow(QWidget* window);
    /// Frameless, translucent, never taking the focus when shown, movable by its background. A shown window
    /// is left hidden when the change needs a new platform window: the placing that follows shows it.
    void styleWidgetWindow(QWidget* window) const;
    /// 65 px from the right and top edges of its screen's work area, then shown and made key.
    static void placeWidgetTopRight(QWidget* window);
    /// Centred in its screen's work area, then shown and made key.
    static void placeWidgetCentered(QWidget* window);
    /// Shows, raises and activates the widget window and posts "appActivated", which makes the widget set its
    /// devices up again. A widget window that was closed (after a take, for the settings window, for sleep)
    /// is made anew first: every way back to the widget comes through here.
    void toggleWindow();
    /// A window became the key window: it is bound when it is "main-window".
    void handleWindowDidBecomeKey(QWidget* window);

    /// Whether `window` carries the widget-window marker.
    static bool isMarked(const QWidget* window);
    /// One line per window for the log: {title=..., class=..., id=..., visible=..., onscreen=...}.
    static std::string windowSummary(const QWidget* window);

private:
    class CloseWatcher;
    class OnScreenKeeper;

    std::vector<QWidget*> windows() const;
    QWidget* statusItemWindow() const;
    void styleAndPlace(QWidget* window);
    /// Runs `step` on the main executor after `delay`, unless this binding is gone by then.
    void after(Clock::Duration delay, std::function<void()> step);

    WidgetWindowBindingHost host_;
    Executor& main_;
    Clock& clock_;
    NotificationCenter& center_;
    NotificationCenter& workspaceCenter_;
    const void* sender_;
    Options options_;
    QuorviaLogger logger_{"AppDelegate"};
    QPointer<QWidget> window_;
    bool bound_ = false;
    ObserverToken sleepObserver_;
    QMetaObject::Connection focusConnection_;
    std::vector<Clock::TimerId> timers_;
    WeakToken alive_;
};

} // namespace qv
