// The process entry: the single instance, the container with the real services, the delegate with the
// status menu and the widget window's binding, the scenes with the main window, the links and the quit paths.

#include "app/AppDelegate.h"
#include "app/AppRecordingFeedback.h"
#include "app/BuildIdentity.h"
#include "app/ComposedWidgetSession.h"
#include "app/DependencyContainer.h"
#include "app/DevelopmentMenu.h"
#include "app/ProductionPlatform.h"
#include "app/QueueOpenAlerts.h"
#include "app/Relaunch.h"
#include "app/Scenes.h"
#include "app/StandInContents.h"
#include "app/StatusMenu.h"
#include "app/TerminationSignals.h"
#include "app/WidgetPanelChrome.h"
#include "app/WidgetWindowBinding.h"
#include "app/deeplinks/DeepLinks.h"
#include "authentication/AuthenticationDataSource.h"
#include "authentication/AuthenticationView.h"
#include "core/api/APIService.h"
#include "core/foundation/FileSystemService.h"
#include "core/foundation/ProcessSignals.h"
#include "core/hotkeys/GlobalHotKeyManager.h"
#include "core/queue/SQLiteService.h"
#include "core/upload/RecordingRequeue.h"
#include "coreui/UpdateState.h"
#include "coreui/WindowID.h"
#include "permissions/PermissionDataSource.h"
#include "permissions/PermissionProbe.h"
#include "permissions/PermissionRequestView.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Bundle.h"
#include "platform/base/NotificationCenter.h"
#include "platform/desktop/DBus.h"
#include "platform/desktop/NotificationPoster.h"
#include "platform/desktop/PowerEvents.h"
#include "platform/desktop/ShortcutRegistry.h"
#include "platform/desktop/SingleInstance.h"
#include "platform/desktop/SleepWakeMonitor.h"
#include "platform/desktop/URLOpener.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/QtMainExecutor.h"
#include "platform/ui/StatusItem.h"
#include "settings/PowerView.h"
#include "update/UpdateManager.h"
#include "update/UpdateProduction.h"
#include "update/UpdateViews.h"
#include "uploads/UploadsView.h"
#include "widget/menus/MainMenu.h"
#include "widget/menus/PanelMenu.h"
#include "widget/targets/WindowPicker.h"
#include "widget/teleprompter/panel/QtTeleprompterController.h"
#include "widget/viewmodel/WidgetComposition.h"
#include "widget/viewmodel/WidgetRootView.h"
#include "widget/viewmodel/WidgetViewModel.h"
#include "widget/views/RecordingWidgetViews.h"

#include <QApplication>
#include <QIcon>
#include <QLayout>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace qv {
namespace {

const QuorviaLogger& appLogger() {
    static const QuorviaLogger logger("QuorviaApp");
    return logger;
}

/// The permission statuses as the flow state reads them: one flag that follows the three required terms.
class RequiredPermissionStatuses final : public RequiredPermissions {
public:
    explicit RequiredPermissionStatuses(std::shared_ptr<PermissionDataSource> source)
        : source_(std::move(source)), granted_(source_->requiredPermissionsGranted()) {
        tokens_ = source_->observeRequiredPermissions(
            [this] { granted_.set(source_->requiredPermissionsGranted()); });
    }
    Observable<bool>& requiredPermissionsGranted() override { return granted_; }
    void refreshStatuses() override { source_->refreshStatuses(); }

private:
    std::shared_ptr<PermissionDataSource> source_;
    Observable<bool> granted_;
    std::vector<ObserverToken> tokens_;
};

/// Everything main() builds, kept for the life of the process (never destroyed, like the container).
struct Application {
    DesktopPermissionProbe permissionProbe;
    std::shared_ptr<AuthenticationDataSource> authentication;
    std::shared_ptr<PermissionDataSource> permissions;
    std::shared_ptr<NotificationPoster> notifications;
    std::shared_ptr<AppRecordingFeedback> feedback;
    std::unique_ptr<ProductionPlatform> platform;
    AppDelegate* delegate = nullptr;
    DependencyContainer* container = nullptr;
    std::shared_ptr<StatusItem> statusItem;
    std::unique_ptr<StatusMenu> statusMenu;
    std::unique_ptr<WidgetWindowBinding> binding;
    std::unique_ptr<Scenes> scenes;
    std::unique_ptr<DeepLinkRouter> router;
    DevelopmentCommands* developmentCommands = nullptr;
    std::unique_ptr<SingleInstance> instance;
    std::shared_ptr<QtTeleprompterController> teleprompter;
    ObserverToken openWidgetWindowObserver;

    /// The process's teleprompter, made on first use on the main thread.
    QtTeleprompterController& teleprompterController() {
        if (!teleprompter) {
            QtTeleprompterController::Environment environment;
            environment.mainExecutor = &MainExecutor::get();
            environment.clock = &Clock::system();
            environment.shortcuts = &ShortcutRegistry::shared();
            environment.registerShortcut = [](const ShortcutName& name, std::function<void()> action) {
                GlobalHotKeyManager::shared().registerShortcut(name, std::move(action));
            };
            environment.widgetWindow = [] {
                return findWindow(WindowID::main);
            };
            environment.isSelectionWindowOpen = [this] {
                return isSelectionWindowOpen() ||
                       (platform && platform->picker() && platform->picker()->isPicking());
            };
            environment.activateApplication = [] {
                QApplication::setActiveWindow(findWindow(WindowID::main));
            };
            teleprompter = std::make_shared<QtTeleprompterController>(std::move(environment));
            // The teleprompter asks for a closed widget window so it can dock it at its next show.
            openWidgetWindowObserver = NotificationCenter::defaultCenter().addObserver(
                WidgetNotification::openWidgetWindow, MainExecutor::get(),
                [this](const Notification&) { showWidgetWindow(); });
        }
        return *teleprompter;
    }

    /// The widget window in front: shown and activated when it is open, made anew (then bound, placed and
    /// shown like the first one) when it was closed, as the settings row and a sleep close it.
    void showWidgetWindow() {
        if (!binding || !scenes) {
            return;
        }
        // Through the binding in every case: it makes a closed window anew and sets the devices up again.
        if (!isSelectionWindowOpen()) {
            binding->toggleWindow();
        }
    }

    std::shared_ptr<WidgetViewModel> widgetViewModel() const {
        const auto session = widgetSession();
        return session ? session->viewModel() : nullptr;
    }

    bool inWidgetState() const { return delegate && delegate->appState() == AppState::widget; }

    std::shared_ptr<ComposedWidgetSession> widgetSession() const {
        return container ? std::dynamic_pointer_cast<ComposedWidgetSession>(container->widget) : nullptr;
    }

    /// The one production platform, made on first use on the main thread.
    ProductionPlatform& productionPlatform() {
        if (!platform) {
            try {
                notifications = std::make_shared<NotificationPoster>(DBusConnection::openSession());
            } catch (const std::exception& error) {
                appLogger().error(std::string("No session bus for notifications: ") + error.what());
            }
            AppRecordingFeedbackParts parts;
            parts.notifications = notifications;
            feedback = std::make_shared<AppRecordingFeedback>(std::move(parts));
            ProductionPlatformOptions options;
            options.bundleIdentifier = std::string(kCompiledBundleId);
            options.feedback = feedback;
            platform = std::make_unique<ProductionPlatform>(std::move(options));
        }
        return *platform;
    }

    DependencyContainer::Factories factories() {
        DependencyContainer::Factories f = DependencyContainer::Factories::production();
        // A queue that will not open is explained to the person, who may try again or quit.
        f.sqliteService = [] {
            SQLiteService::Options options;
            options.database.askToRetry = [](const DatabaseOpenFailure& failure) {
                return askToRetryOpeningQueue(failure, AlertPresenter::shared());
            };
            return SQLiteService::create(false, std::move(options));
        };
        // The updater of the bundle's feed; a build without one configured never checks.
        f.updateManager = [this]() -> std::shared_ptr<UpdateState> {
            return makeUpdateManager(
                [this] { delegate->requestQuit(); },
                [](const std::filesystem::path& program) { Relaunch::launch(program, {}); });
        };
        f.recordingUpdateGate = [](std::shared_ptr<UpdateState> updates) {
            return std::dynamic_pointer_cast<UpdateManager>(std::move(updates));
        };
        f.authDataSource = [this](std::shared_ptr<APIService> api) -> std::shared_ptr<SignInStatus> {
            AuthenticationDataSource::Dependencies dependencies;
            dependencies.api = std::move(api);
            authentication = AuthenticationDataSource::create(std::move(dependencies));
            return authentication;
        };
        f.permissionDataSource = [this]() -> std::shared_ptr<RequiredPermissions> {
            PermissionDataSource::Dependencies dependencies;
            dependencies.probe = &permissionProbe;
            permissions = PermissionDataSource::create(std::move(dependencies));
            return std::make_shared<RequiredPermissionStatuses>(permissions);
        };
        // Without a display to capture (a session with no X server) there is no widget stack: the program
        // still signs in, uploads what is queued and quits as usual.
        f.widget = [this, make = ComposedWidgetSession::factory([this] {
                              WidgetPlatform platform = productionPlatform().widgetPlatform();
                              // The widget lets go of the teleprompter panel before it burns the camera in.
                              platform.viewModel.undockWidget = [this] {
                                  teleprompterController().undockWidget();
                              };
                              // A closed widget window is made anew, as a reopen does.
                              platform.viewModel.reopenWidgetWindow = [this] {
                                  if (scenes && findWindow(WindowID::main) == nullptr) {
                                      scenes->windows().openWindow(WindowID::main);
                                  }
                              };
                              return platform;
                          })](const WidgetServices& services) -> std::shared_ptr<WidgetSession> {
            try {
                return make(services);
            } catch (const std::exception& error) {
                appLogger().error(std::string("No widget: the capture platform cannot start: ") +
                                  error.what());
                return nullptr;
            }
        };
        return f;
    }

    QIcon statusIcon() const {
        const auto bundle = Bundle::main();
        const std::filesystem::path folder =
            bundle ? bundle->bundlePath() / "bundle" / "icons" : std::filesystem::path();
        const char* name = kIsDevelopmentBuild ? "MenuBarIconDev.svg" : "MenuBarIcon.svg";
        return QIcon(QString::fromStdString((folder / name).string()));
    }

    void createStatusItem() {
        // Made whether or not a tray host runs now: the item goes into one that starts later.
        statusItem = std::make_shared<StatusItem>(statusIcon(), QStringLiteral("Quorvia"));
        StatusMenuHost host;
        host.inWidgetState = [this] {
            return inWidgetState();
        };
        auto updates = container->updateManager;
        host.isCriticalUpdate = [updates] {
            return updates->isCriticalUpdate().get();
        };
        host.isUpdateAvailable = [updates] {
            return updates->isUpdateAvailable().get();
        };
        host.isReadyToInstall = [updates] {
            return updates->isReadyToInstall().get();
        };
        host.lastUpdateCheckDate = [updates]() -> std::optional<std::chrono::system_clock::time_point> {
            const auto date = updates->lastUpdateCheckDate().get();
            if (!date) {
                return std::nullopt;
            }
            return date->toTimePoint();
        };
        host.installUpdate = [updates] {
            updates->installUpdate();
        };
        host.downloadAndInstall = [updates] {
            updates->downloadAndInstall();
        };
        host.selectedMicrophone = [this]() -> std::optional<Device> {
            const auto session = widgetSession();
            if (!session || !session->viewModel()) {
                return std::nullopt;
            }
            return session->viewModel()->selectedMicrophoneDevice();
        };
        host.toggleWindow = [this] {
            showWidgetWindow();
        };
        host.bringWidgetForward = [this] {
            binding->toggleWindow();
        };
        host.terminate = [this] {
            delegate->requestQuit();
        };
        host.teleprompterVisible = [this] {
            return teleprompterController().isVisible();
        };
        host.toggleTeleprompter = [this] {
            if (const auto model = widgetViewModel()) {
                teleprompterController().toggle(*model);
            }
        };
        host.setTeleprompterVisibilityChanged = [this](std::function<void()> changed) {
            teleprompterController().setOnVisibilityChanged([changed](bool) {
                if (changed) {
                    changed();
                }
            });
        };
        teleprompterController().installGlobalShortcuts([this] { return widgetViewModel(); });
        host.openURL = [](const std::string& url) {
            URLOpener::shared().open(url);
        };
        statusMenu =
            std::make_unique<StatusMenu>(std::move(host), statusItem, NotificationCenter::defaultCenter(),
                                         UserDefaults::standard(), ShortcutRegistry::shared(), delegate);
        statusItem->setVisible(true);
    }

    AppDelegateDependencies delegateHooks() {
        AppDelegateDependencies d;
        d.createStatusItem = [this] {
            createStatusItem();
        };
        d.rebuildStatusMenu = [this](bool isRecording) {
            if (statusMenu) {
                statusMenu->build(isRecording);
            }
        };
        d.removeStatusItem = [this] {
            if (statusItem) {
                statusItem->setVisible(false);
            }
        };
        d.ensureWindowSetup = [this] {
            binding->ensureWindowSetup(WidgetWindowBinding::kLaunchRetries);
        };
        d.scheduleWindowRecovery = [this] {
            binding->scheduleWindowRecovery();
        };
        d.isWidgetWindowBound = [this] {
            return binding->window() != nullptr;
        };
        d.isSelectionWindowOpen = [this] {
            return platform && platform->picker() && platform->picker()->isPicking();
        };
        d.showWidgetWindow = [this] {
            if (QWidget* window = binding->window()) {
                window->show();
                window->raise();
            }
        };
        d.toggleWidgetWindow = [this] {
            binding->toggleWindow();
        };
        return d;
    }

    void makeBinding() {
        WidgetWindowBindingHost host;
        host.inWidgetState = [this] {
            return inWidgetState();
        };
        host.startHotKeys = [] {
            GlobalHotKeyManager::shared().start();
        };
        host.cleanupWidget = [this] {
            if (const auto session = widgetSession()) {
                detach(MainExecutor::get(), WidgetComposition::runCleanupTask(session->viewModel()));
            }
        };
        host.activateApplication = [] {
            QApplication::setActiveWindow(findWindow(WindowID::main));
        };
        host.openWidgetWindow = [this]() -> QWidget* {
            return scenes ? scenes->windows().openWindow(WindowID::main) : nullptr;
        };
        binding = std::make_unique<WidgetWindowBinding>(std::move(host), MainExecutor::get(), Clock::system(),
                                                        NotificationCenter::defaultCenter(),
                                                        workspaceNotificationCenter(), delegate);
    }

    QWidget* rootView(RootContent content) {
        switch (content) {
        case RootContent::criticalUpdate:
            if (auto updates = std::dynamic_pointer_cast<UpdateManager>(container->updateManager)) {
                return new CriticalUpdateBlockingView(updates);
            }
            return makeCriticalUpdateContent();
        case RootContent::permissions:
            return new PermissionRequestView(permissions);
        case RootContent::authentication:
            return new AuthenticationView(AuthenticationView::actionsFor(authentication));
        case RootContent::widget:
            break;
        }
        const auto session = widgetSession();
        const auto model = session ? session->viewModel() : nullptr;
        if (!model) {
            return new WidgetPanelChrome(makeWidgetContent(), true, {});
        }
        WidgetViewsEnvironment environment;
        environment.mainMenu.model = model;
        teleprompterController();
        environment.mainMenu.teleprompter = teleprompter;
        environment.mainMenu.openWindow = [this](WindowID id) {
            scenes->windows().openWindow(id);
        };
        // The menu's Quit asks the program to quit as every other quit does, so pending uploads get their
        // question first.
        environment.mainMenu.terminate = [this] {
            delegate->requestQuit();
        };
        environment.mainMenu.dismissPanel = [model] {
            if (auto dismiss = model->dismissPanel.get()) {
                dismiss();
            }
        };
        auto views = std::make_shared<RecordingWidgetViews>(std::move(environment));
        return new WidgetPanelChrome(new WidgetView(model, std::move(views)), true,
                                     [model] { return model->isCameraBurnActive.get(); });
    }

    std::vector<Command> developmentCommandList() {
        std::vector<Command> list;
        std::function<void(const std::vector<DevelopmentMenuItem>&)> add =
            [&](const std::vector<DevelopmentMenuItem>& items) {
                for (const auto& item : items) {
                    if (item.kind == DevelopmentMenuItem::Kind::action) {
                        list.push_back({item.title, {}, [this, command = item.command] {
                                            developmentCommands->run(command);
                                        }});
                    } else if (item.kind == DevelopmentMenuItem::Kind::submenu) {
                        add(item.items);
                    }
                }
            };
        add(developmentMenu(kIsDevelopmentBuild, UserDefaults::standard()));
        return list;
    }

    void makeScenes() {
        ScenesDependencies d;
        d.services.updateManager = container->updateManager;
        d.services.apiService = container->apiService;
        d.services.sqliteService = container->sqliteService;
        d.services.m3u8Service = container->m3u8Service;
        d.services.networkMonitor = container->networkMonitor;
        d.services.projectService = container->projectService;
        d.computeAppState = [this] {
            return container->computeAppState();
        };
        d.observeAuthentication = [this](std::function<void()> changed) {
            return container->authDataSource->isAuthenticated().observe(
                [changed](const bool&) { changed(); });
        };
        d.observePermissions = [this](std::function<void()> changed) {
            return container->permissionDataSource->requiredPermissionsGranted().observe(
                [changed](const bool&) { changed(); });
        };
        d.observeTakeActivity = [this](std::function<void()> changed) -> ObserverToken {
            const auto session = widgetSession();
            if (!session) {
                return {};
            }
            // Both the session's state and the pause flag change whether a take counts as active.
            auto state =
                std::make_shared<ObserverToken>(session->composition()->recordingState()->observeSessionState(
                    [changed](const SessionState&) { changed(); }));
            auto paused = std::make_shared<ObserverToken>(
                session->viewModel()->isPaused.observe([changed](const bool&) { changed(); }));
            return ObserverToken([state, paused] {});
        };
        d.storeAppState = [this](AppState state) {
            delegate->setAppState(state);
        };
        d.requestNotificationAuthorization = [this]() -> Task<bool> {
            if (!notifications) {
                co_return false;
            }
            co_return co_await notifications->requestAuthorization();
        };
        d.placeTopRight = WidgetWindowBinding::placeWidgetTopRight;
        d.placeCentered = WidgetWindowBinding::placeWidgetCentered;
        d.makeRootView = [this](RootContent content) {
            return rootView(content);
        };
        d.makeSettingsView = [this, authorize = d.requestNotificationAuthorization]() -> QWidget* {
            SettingsEnvironment environment;
            environment.authorizeNotifications = authorize;
            environment.completeReset = [this](SettingsResetSteps& steps) {
                // The reset's quit is forced: no quit question, the termination work still runs.
                steps.terminate = [this] {
                    return delegate->terminate();
                };
                steps.exit = [](int status) {
                    std::fflush(nullptr);
                    ::_exit(status);
                };
            };
            return new PowerView(std::move(environment));
        };
        d.makeUploadsView = [] {
            return new UploadsView;
        };
        d.bindMainWindow = [this](QWidget* window) {
            // The frameless window takes the size of whichever content it shows.
            if (window->layout()) {
                window->layout()->setSizeConstraint(QLayout::SetFixedSize);
            }
            binding->bindWidgetWindow(window);
        };
        d.warmUpQueue = [queue = container->sqliteService] {
            return queue->warmUp();
        };
        d.cleanupWidget = [this]() -> Task<void> {
            const auto session = widgetSession();
            if (session) {
                co_await WidgetComposition::runCleanupTask(session->viewModel());
            }
        };
        d.restart = [this] {
            delegate->relaunch();
        };
        d.showWidgetWindow = [this] {
            showWidgetWindow();
        };
        d.commands.openChangeLog = [] {
            URLOpener::shared().open(std::string(kChangeLogURL));
        };
        d.commands.openSupport = [] {
            URLOpener::shared().open(std::string(kSupportURL));
        };
        d.commands.checkForUpdates = [updates = container->updateManager] {
            updates->downloadAndInstall();
        };
        if constexpr (kIsDevelopmentBuild) {
            d.commands.developmentCommands = developmentCommandList();
        }
        d.developmentBuild = kIsDevelopmentBuild;
        scenes = std::make_unique<Scenes>(std::move(d));
    }

    void makeRouter() {
        DeepLinkRouter::Dependencies d;
        d.authentication = authentication;
        d.api = container->apiService;
        d.isWidgetState = [this] {
            return container->computeAppState() == AppState::widget;
        };
        d.openUploadsWindow = [this] {
            scenes->windows().openAndFocus(WindowID::uploads, true);
        };
        // A link brings the widget back as an activation does: made anew when it was closed, its devices set
        // up again.
        d.bringWidgetForward = [this] {
            binding->toggleWindow();
        };
        router = std::make_unique<DeepLinkRouter>(std::move(d));
    }

    /// A link or a reopen, from this launch's arguments or from a later launch. Main thread.
    void handle(const InstanceRequest& request) {
        if (request.kind == InstanceRequest::Kind::reopen) {
            // The widget window closes after a take; the delegate's reopen makes it anew (through the
            // binding's toggleWindow), as the desktop reopens a program's closed main window.
            delegate->applicationShouldHandleReopen();
        } else if (router) {
            router->openURL(request.url);
        }
    }
};

int run(int argc, char** argv) {
    // A relaunched copy starts only once the copy that started it has gone.
    Relaunch::waitForPredecessor();
    ProcessSignals::ignoreSIGPIPE();
    TerminationSignals& terminationSignals = TerminationSignals::install();
    const std::vector<std::string> arguments(argv + 1, argv + argc);

    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    static QtMainExecutor mainExecutor(&application);
    MainExecutor::set(&mainExecutor);
    auto* app = new Application();

    // One instance per user: a later launch hands its link or reopen to this one and leaves.
    SingleInstance::Options instanceOptions;
    instanceOptions.name = std::string(kCompiledBundleId);
    const std::vector<std::string> schemes = instanceOptions.schemes;
    auto launch = SingleInstance::launch(instanceOptions, arguments, [app](InstanceRequest request) {
        MainExecutor::get().post([app, request = std::move(request)] { app->handle(request); });
    });
    if (launch.handOver) {
        std::fflush(nullptr);
        ::_exit(*launch.handOver == SingleInstance::HandOver::accepted ? 0 : 1);
    }
    app->instance = std::move(launch.primary);

    AppDelegateDependencies dependencies = app->delegateHooks();
    dependencies.quitEventLoop = [] {
        QCoreApplication::quit();
    };
    dependencies.exitNow = [](int status) {
        std::fflush(nullptr);
        ::_exit(status);
    };
    dependencies.launchNewInstance = [arguments] {
        Relaunch::launch(Relaunch::ownExecutable(), arguments);
    };
    app->delegate = new AppDelegate(std::move(dependencies));
    AppDelegate* delegate = app->delegate;

    // The application object's initialiser: the container (every service, in order), then the delegate.
    DependencyContainer::installFactories(app->factories());
    DependencyContainer& container = DependencyContainer::shared();
    app->container = &container;
    delegate->setContainer(&container);
    delegate->observeAuthentication();
    const AppState initial = container.computeAppState();
    delegate->setAppState(initial);

    DevelopmentCommands::Dependencies commandDependencies;
    commandDependencies.apiService = container.apiService;
    commandDependencies.authDataSource = container.authDataSource;
    app->developmentCommands = new DevelopmentCommands(std::move(commandDependencies));
    app->makeBinding();
    app->makeScenes();
    app->makeRouter();
    app->scenes->startObserving(initial);

    // SIGTERM and SIGINT take the power-off path: no question, the take kept, the database vacuumed.
    auto* signalNotifier =
        new QSocketNotifier(terminationSignals.readDescriptor(), QSocketNotifier::Read, &application);
    QObject::connect(signalNotifier, &QSocketNotifier::activated, &application,
                     [&terminationSignals, delegate] {
                         if (!terminationSignals.drain().empty()) {
                             delegate->powerOff();
                         }
                     });
    auto powerEvents = PowerEvents::forThisMachine(workspaceNotificationCenter());

    QObject::connect(&application, &QGuiApplication::applicationStateChanged, &application,
                     [delegate](Qt::ApplicationState state) {
                         if (state == Qt::ApplicationActive) {
                             delegate->applicationDidBecomeActive();
                         } else if (state == Qt::ApplicationInactive) {
                             delegate->applicationDidResignActive();
                         }
                     });
    QTimer::singleShot(0, &application, [app, delegate, arguments, schemes] {
        app->scenes->windows().openWindow(WindowID::main);
        delegate->applicationDidFinishLaunching();
        // A damaged queue was replaced at this launch: the takes on disk lost their rows with it, so their
        // files are queued again (the engine rebuilds each recording's row from its package, as for any part
        // without one); then the person is told what was done and where the old file is.
        if (const auto& setAside = app->container->sqliteService->db().setAside()) {
            detach(MainExecutor::get(),
                   [queue = app->container->sqliteService, setAside = *setAside]() -> Task<void> {
                       const std::string folder = FileSystemService::recordingsFolderPath();
                       const RequeuedRecordings requeued =
                           co_await requeueRecordingsOnDisk(queue, folder, ThreadPool::io());
                       const Alert alert = queueSetAsideAlert(setAside, folder, requeued);
                       appLogger().warning(alert.messageText + ": " + alert.informativeText);
                       AlertPresenter::shared().present(alert, nullptr, [](int) {});
                   });
        }
        // This launch's own link, if it came with one.
        if (const auto request = SingleInstance::parse(arguments, schemes);
            request && request->kind == InstanceRequest::Kind::open) {
            app->handle(*request);
        }
    });
    const int status = QApplication::exec();
    // The container and the threads of its services are never torn down: leave without static destructors,
    // which could run under an upload or a late callback.
    std::fflush(nullptr);
    ::_exit(status);
}

} // namespace
} // namespace qv

int main(int argc, char** argv) {
    return qv::run(argc, argv);
}
