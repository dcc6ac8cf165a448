#pragma once

// The composition root: the single instance, the container with the real services, the delegate with the
// status menu and the widget window's binding, the scenes with the main window, the links and the quit paths.

#include "app/AppDelegate.h"
#include "app/DependencyContainer.h"
#include "app/Scenes.h"
#include "platform/base/ObserverToken.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QIcon;
class QWidget;

namespace qv {

class AppRecordingFeedback;
class AuthenticationDataSource;
class ComposedWidgetSession;
class DeepLinkRouter;
class DesktopPermissionProbe;
class DevelopmentCommands;
class NotificationPoster;
class PermissionDataSource;
class PowerEvents;
class ProductionPlatform;
class QtTeleprompterController;
class SingleInstance;
class StatusItem;
class StatusMenu;
class WidgetViewModel;
class WidgetWindowBinding;
struct InstanceRequest;
struct StatusMenuHost;

/// Everything the program is made of, built once with the GUI application running and kept for the life of
/// the process (never destroyed, like the container: a running upload or a late callback may still use any
/// part of it while the process ends). Main thread.
///
/// Quit paths: the status menu's and the widget menu's Quit and the updater take the quit rule
/// (AppDelegate::requestQuit); SIGTERM and SIGINT the power-off path; the settings' restart the relaunch
/// (a new copy of this executable with the same arguments); the settings reset a forced termination that
/// leaves the process at once. Every one ends in exec() returning, or in the process leaving without static
/// destructors.
class Application {
public:
    /// Before the GUI application exists: a relaunched copy waits until the copy that started it has gone,
    /// a closed pipe is an error rather than a signal, and SIGTERM and SIGINT are caught from here on (they
    /// wait in their pipe until the application reads them).
    static void prepareProcess();

    /// With the GUI application and the main executor in place: becomes the single instance, or hands
    /// `arguments` (the command line without the program) to the running one and leaves the process; then
    /// builds the container, the delegate, the window binding, the scenes and the link router, watches the
    /// termination signals, the session's power events and activation, and finishes launching on the first
    /// turn of the event loop.
    explicit Application(std::vector<std::string> arguments);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    /// Runs the event loop, then leaves the process with its status without static destructors, which
    /// could run under an upload or a late callback.
    [[noreturn]] static void exec();

    // ---- What the program was made of ----
    AppDelegate& delegate() const { return *delegate_; }
    DependencyContainer& container() const { return *container_; }
    Scenes& scenes() const { return *scenes_; }
    /// The status item and its menu; null until the launch has finished.
    const std::shared_ptr<StatusItem>& statusItem() const { return statusItem_; }
    StatusMenu* statusMenu() const { return statusMenu_.get(); }
    /// The real facilities under the widget; null until the widget's stack asked for them.
    ProductionPlatform* platform() const { return platform_.get(); }
    const std::shared_ptr<AuthenticationDataSource>& authentication() const { return authentication_; }
    const std::shared_ptr<PermissionDataSource>& permissions() const { return permissions_; }
    /// The session's notification service; null without a session bus.
    const std::shared_ptr<NotificationPoster>& notifications() const { return notifications_; }
    /// A link or a reopen, from this launch's arguments or from a later launch.
    void handle(const InstanceRequest& request);

private:
    // The wiring, in launch order.
    void becomeSingleInstance();
    AppDelegateDependencies delegateDependencies();
    DependencyContainer::Factories serviceFactories();
    std::function<std::shared_ptr<WidgetSession>(const WidgetServices&)> widgetFactory();
    void makeContainer();
    void makeBinding();
    void makeScenes();
    void addSceneContents(ScenesDependencies& d);
    void addSceneCommands(ScenesDependencies& d);
    QWidget* rootView(RootContent content);
    std::vector<Command> developmentCommandList();
    void makeRouter();
    void watchProcessEvents();
    void finishLaunching();
    /// The rest of the launch, once the first window has been drawn and the queue is open.
    void finishLaunchingWithQueue();
    /// Runs `step` once the first window has been drawn and the queue is open (at once after that): what the
    /// window does not need to be drawn waits for it.
    void afterLaunch(std::function<void()> step);
    void requeueSetAsideQueue();

    // Made on first use.
    ProductionPlatform& productionPlatform();
    QtTeleprompterController& teleprompterController();
    void createStatusItem();
    StatusMenuHost statusMenuHost();

    void showWidgetWindow();
    /// The picker is choosing a target over the screen.
    bool isPicking() const;
    bool inWidgetState() const;
    std::shared_ptr<ComposedWidgetSession> widgetSession() const;
    std::shared_ptr<WidgetViewModel> widgetViewModel() const;
    static QIcon statusIcon();

    const std::vector<std::string> arguments_;
    std::vector<std::string> schemes_;
    std::unique_ptr<DesktopPermissionProbe> permissionProbe_;
    std::shared_ptr<AuthenticationDataSource> authentication_;
    std::shared_ptr<PermissionDataSource> permissions_;
    std::shared_ptr<NotificationPoster> notifications_;
    std::shared_ptr<AppRecordingFeedback> feedback_;
    std::unique_ptr<ProductionPlatform> platform_;
    std::unique_ptr<SingleInstance> instance_;
    std::unique_ptr<AppDelegate> delegate_;
    DependencyContainer* container_ = nullptr;
    std::unique_ptr<DevelopmentCommands> developmentCommands_;
    std::shared_ptr<StatusItem> statusItem_;
    std::unique_ptr<StatusMenu> statusMenu_;
    std::unique_ptr<WidgetWindowBinding> binding_;
    std::unique_ptr<Scenes> scenes_;
    std::unique_ptr<DeepLinkRouter> router_;
    std::shared_ptr<QtTeleprompterController> teleprompter_;
    std::unique_ptr<PowerEvents> powerEvents_;
    ObserverToken openWidgetWindowObserver_;
    bool launched_ = false;
    std::vector<std::function<void()>> afterLaunch_;
};

} // namespace qv
