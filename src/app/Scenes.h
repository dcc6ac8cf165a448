#pragma once

// The program's three windows and how the main window follows the flow state: which root view it shows,
// the services and window actions its views find in their environment, and the level, placement and global
// shortcuts that go with each flow state.

#include "app/AppState.h"
#include "app/Commands.h"
#include "app/WindowRegistry.h"
#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/async/Task.h"
#include "platform/async/WeakToken.h"
#include "platform/base/ObserverToken.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QPointer>
#include <QSize>
#include <QWidget>

namespace qv {

class APIService;
class M3U8Service;
class NetworkMonitor;
class NotificationCenter;
class ProjectService;
class SQLiteService;
class UpdateState;

/// The settings and uploads windows' content size; neither can be resized.
inline constexpr QSize kAuxiliaryWindowSize{700, 525};
/// How long after a change of the flow state the main window shows again.
inline constexpr Clock::Duration kReshowDelay = std::chrono::milliseconds(100);

/// What the main window shows.
enum class RootContent { criticalUpdate, permissions, authentication, widget };

/// A pending critical update hides everything else; otherwise the flow state decides.
RootContent rootContent(bool isCriticalUpdate, AppState state);

/// Subscribes `onChange` to one input of the flow state; the token ends the subscription.
using ChangeSubscription = std::function<ObserverToken(std::function<void()> onChange)>;

/// The services the views of every window read from their environment.
struct SceneServices {
    std::shared_ptr<UpdateState> updateManager;
    std::shared_ptr<APIService> apiService;
    std::shared_ptr<SQLiteService> sqliteService;
    std::shared_ptr<M3U8Service> m3u8Service;
    std::shared_ptr<NetworkMonitor> networkMonitor;
    std::shared_ptr<ProjectService> projectService;
};

/// What the scenes need of the program around them. Every callable runs on the main thread.
struct ScenesDependencies {
    Executor* mainExecutor = nullptr;                 // MainExecutor::get()
    Clock* clock = nullptr;                           // Clock::system()
    NotificationCenter* notificationCenter = nullptr; // NotificationCenter::defaultCenter()

    SceneServices services;

    /// The flow state now, from its three inputs.
    std::function<AppState()> computeAppState;
    /// Changes of the signed-in flag, of the required permissions, and of the take's activity.
    ChangeSubscription observeAuthentication;
    ChangeSubscription observePermissions;
    ChangeSubscription observeTakeActivity;

    /// Hands the new flow state to the application delegate (which rebuilds the status menu).
    std::function<void(AppState)> storeAppState;
    /// The global shortcuts (default: GlobalHotKeyManager::shared()).
    std::function<void()> startHotKeys;
    std::function<void()> stopHotKeys;
    /// Asks the desktop whether notifications can be shown (optional).
    std::function<Task<bool>()> requestNotificationAuthorization;

    /// The main window (default: the window "main-window" of this process).
    std::function<QWidget*()> findMainWindow;
    /// Re-placement after a change of the flow state (defaults: the widget window binding's
    /// placeWidgetTopRight and placeWidgetCentered).
    std::function<void(QWidget*)> placeTopRight;
    std::function<void(QWidget*)> placeCentered;

    /// Makes the view of each root content.
    std::function<QWidget*(RootContent)> makeRootView;
    /// The content of the settings and the uploads windows.
    std::function<QWidget*()> makeSettingsView;
    std::function<QWidget*()> makeUploadsView;
    /// Receives each main window just made, with its content, before it is first shown.
    std::function<void(QWidget* window)> bindMainWindow;
    /// The upload queue's warm-up, run when the content is shown while the widget is the flow state.
    std::function<Task<void>()> warmUpQueue;
    /// The widget's clean-up, run after dismissPanel closed the main window.
    std::function<Task<void>()> cleanupWidget;
    /// Relaunches the program (the settings' restart action).
    std::function<void()> restart;
    /// Brings the widget window back when a settings or uploads window closes while it is closed or hidden
    /// (default: the main window made anew when it was closed, else showPanel).
    std::function<void()> showWidgetWindow;

    /// The menu commands, installed with the main window's content; empty window commands open and focus
    /// their window.
    CommandHandlers commands;
    bool developmentBuild = false;
};

/// The scenes of the program: registers the three windows, follows the flow state and reacts to its
/// changes. One per process, on the main thread.
class Scenes {
public:
    explicit Scenes(ScenesDependencies dependencies);
    ~Scenes();
    Scenes(const Scenes&) = delete;
    Scenes& operator=(const Scenes&) = delete;

    WindowRegistry& windows() { return windows_; }

    /// Starts following the inputs of the flow state from `initial` (the value the application object stored
    /// first); a later change of the flow state runs handleAppStateChange.
    void startObserving(AppState initial);

    /// The main window's reaction to a change of the flow state from `previous` to `next`: nothing when they
    /// are equal; otherwise the new state is handed to the delegate and the global shortcuts start (widget)
    /// or stop (any other state), and, when the main window exists, its level becomes 25 or 0 and 0.1 s later
    /// it shows again at the top right (widget) or centred. Entering the widget also asks for notification
    /// permission.
    void handleAppStateChange(AppState previous, AppState next);

    /// The flow state the scenes last reacted to.
    std::optional<AppState> lastAppState() const { return lastAppState_; }

    /// The main window's content: the root view, the environment, the window binding and the subscribers
    /// that open the settings and uploads windows. Its window takes ownership.
    QWidget* makeMainWindowContent();

    /// The commands model with the window commands filled in.
    std::vector<CommandGroup> commands();

    /// The environment's window actions on the main window.
    void dismissPanel();
    void hidePanel();
    void hidePanelFull();
    void showPanel();

private:
    class MainContent;

    QWidget* mainWindow() const;
    void inputChanged(bool hidesWindow);
    void afterReshowDelay(QWidget* window, std::function<void(QWidget*)> place);
    /// A settings or uploads window has gone: the widget comes back when nothing of it shows, so that the
    /// program is never left without a window to reach it by.
    void auxiliaryWindowClosed();
    void requestNotificationPermission();

    ScenesDependencies deps_;
    WindowRegistry windows_;
    std::optional<AppState> lastAppState_;
    std::vector<ObserverToken> inputs_;
    /// The main-window contents made so far that still exist.
    std::vector<QPointer<QWidget>> contents_;
    WeakToken alive_;
};

} // namespace qv
