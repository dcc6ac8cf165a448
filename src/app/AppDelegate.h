#pragma once

#include "app/AppState.h"
#include "core/foundation/QuorviaLogger.h"
#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/async/Task.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/ObserverToken.h"
#include "platform/base/UserDefaults.h"
#include "platform/ui/AlertPresenter.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class DependencyContainer;
class ReportService;

/// What the delegate runs on and reaches out to. Pointers left null take the program's default where one is
/// named; the functions are optional unless said otherwise.
struct AppDelegateDependencies {
    Executor* mainExecutor = nullptr;                 // MainExecutor::get()
    Clock* clock = nullptr;                           // Clock::current()
    UserDefaults* defaults = nullptr;                 // UserDefaults::standard()
    NotificationCenter* notificationCenter = nullptr; // NotificationCenter::defaultCenter()
    NotificationCenter* workspaceCenter = nullptr;    // workspaceNotificationCenter()
    AlertPresenter* alerts = nullptr;                 // AlertPresenter::shared()
    std::shared_ptr<ReportService> reports;           // ReportService::shared()

    /// Ends the event loop so that main() returns (required).
    std::function<void()> quitEventLoop;
    /// Leaves the process at once with the status, without running static destructors; used when the
    /// vacuum is still running at the bound (required).
    std::function<void(int status)> exitNow;
    /// Starts a new copy of the program; throws when it cannot be started (relaunch).
    std::function<void()> launchNewInstance;
    /// The user id the report service is told of (APIService::currentUserId by default).
    std::function<std::optional<std::string>()> currentUserId;

    /// The status item, once it exists: rebuild its menu in the given recording form, and take it away at
    /// termination.
    std::function<void(bool isRecording)> rebuildStatusMenu;
    std::function<void()> removeStatusItem;
    /// The launch's window and status-item steps, in launch order.
    std::function<void()> ensureWindowSetup;
    std::function<void()> scheduleWindowRecovery;
    std::function<void()> createStatusItem;
    /// Shows or hides the program's taskbar entry ("hideDock").
    std::function<void(bool hidden)> setTaskbarHidden;
    /// The widget window as activation and reopen see it: whether one is bound, whether a selection window is
    /// open over the screen, making it visible, and showing or hiding it for a reopen.
    std::function<bool()> isWidgetWindowBound;
    std::function<bool()> isSelectionWindowOpen;
    std::function<void()> showWidgetWindow;
    std::function<void()> toggleWidgetWindow;
    /// Restores what the window binding changed, at termination.
    std::function<void()> undoWindowChanges;

    /// The longest wait for the database vacuum at termination.
    Clock::Duration vacuumBound = std::chrono::seconds(5);
    /// The longest wait for a take still recording to stop and queue its segments at termination.
    Clock::Duration takeStopBound = std::chrono::seconds(20);
};

/// How the bounded vacuum ended.
enum class VacuumOutcome { completed, failed, timedOut };

/// The application's delegate: launch, quit confirmation, power-off, relaunch and the termination work.
/// Main executor, except where said.
///
/// Quit paths: the menu and Ctrl+Q call requestQuit(), which takes the quit rule (it may ask); SIGTERM,
/// SIGINT and the session's power-off notice call powerOff(), which never asks; the settings reset calls
/// forceTerminate(). Termination, once begun, runs once: a take still recording is stopped and its segments
/// queued (bounded), the updater installs on quit, the queue database is vacuumed with a bounded wait, the
/// window and status-item changes are undone, and the event loop ends. A vacuum still running at the bound
/// is left to itself and the process leaves at once (exitNow), so nothing it uses is destroyed under it.
class AppDelegate {
public:
    static constexpr char kPreferredStatusItemPositionKey[] =
        "NSStatusItem Preferred Position QuorviaMenuBar";
    static constexpr char kHideDockKey[] = "hideDock";
    /// Posted on the default centre at activation, with the delegate as object.
    static constexpr char kAppActivatedNotification[] = "appActivated";

    explicit AppDelegate(AppDelegateDependencies dependencies);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // ---- Set by the application object ----
    /// The container (never destroyed, so a plain pointer).
    void setContainer(DependencyContainer* container) { container_ = container; }
    DependencyContainer* container() const { return container_; }
    /// Tells the report service the signed-in user now and on every change of the signed-in flag.
    void observeAuthentication();
    /// The last flow state handed over; absent until the first store.
    std::optional<AppState> appState() const { return appState_; }
    /// Stores the flow state. A first value, or one that differs, is a change: it rebuilds the status menu
    /// (not recording) once the status item exists. Returns whether it was a change.
    bool setAppState(AppState state);

    // ---- Launch ----
    void applicationDidFinishLaunching();
    /// Activation: refreshes the permission statuses; then shows the bound widget window and posts
    /// "appActivated" unless a selection window is open, or, with no window bound, looks for it again.
    void applicationDidBecomeActive();
    /// A second launch without a link (the reopen): false while a selection window is open, else the widget
    /// window is shown or hidden and the answer is true.
    bool applicationShouldHandleReopen();
    void applicationDidResignActive();

    // ---- Quit paths ----
    /// A relaunch or a power-off is under way: the quit rule does not ask.
    bool isRebooting() const { return isRebooting_; }
    void handlePowerOff() { isRebooting_ = true; }
    /// The quit rule: true to terminate now. Asks the user only in the widget state with uploads pending
    /// and no relaunch or power-off under way.
    Task<bool> shouldTerminate();
    /// Menu and Ctrl+Q: the quit rule, then termination when it agrees. Returns at once.
    void requestQuit();
    /// SIGTERM, SIGINT, the session's power-off: termination without a question. Returns at once.
    void powerOff();
    /// Starts a new copy of the program and quits this one without a question; a copy that cannot be
    /// started is logged and the program still quits.
    void relaunch();
    /// Termination without the quit rule (the settings reset). Returns at once.
    void forceTerminate();
    /// The termination work; runs once however often it is asked for.
    Task<void> terminate();
    bool isTerminating() const { return terminating_; }

    /// Runs `vacuum` on a thread of its own and waits for it at most `bound` of `clock`'s continuous time,
    /// logging the outcome. The waiting thread blocks; a vacuum still running at the bound is abandoned (it
    /// keeps running, and must only use what outlives it).
    static VacuumOutcome runBoundedVacuum(std::function<void()> vacuum, Clock& clock, Clock::Duration bound,
                                          const QuorviaLogger& logger);

private:
    void tellReportServiceUser();
    void startTermination();

    AppDelegateDependencies deps_;
    Executor& mainExecutor_;
    Clock& clock_;
    UserDefaults& defaults_;
    NotificationCenter& notificationCenter_;
    NotificationCenter& workspaceCenter_;
    AlertPresenter& alerts_;
    std::shared_ptr<ReportService> reports_;
    const QuorviaLogger logger_{"AppDelegate"};

    DependencyContainer* container_ = nullptr;
    std::optional<AppState> appState_;
    bool isRebooting_ = false;
    bool statusItemExists_ = false;
    bool terminating_ = false;
    // From a quit request until its question is answered.
    bool quitRequested_ = false;
    ObserverToken authenticationObserver_;
    std::vector<ObserverToken> observers_;
};

} // namespace qv
