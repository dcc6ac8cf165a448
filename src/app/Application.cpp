#include "app/Application.h"

#include "app/AppDelegate.h"
#include "app/AppRecordingFeedback.h"
#include "app/BuildIdentity.h"
#include "app/ComposedWidgetSession.h"
#include "app/DependencyContainer.h"
#include "app/DevelopmentMenu.h"
#include "app/FirstDrawing.h"
#include "app/ProductionPlatform.h"
#include "app/QueueOpenAlerts.h"
#include "app/Relaunch.h"
#include "app/RequiredPermissionStatuses.h"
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
#include "core/api/KeychainJWTStore.h"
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
#include "platform/base/SharedLibraries.h"
#include "platform/capture/Libpulse.h"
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
#include <QDBusConnection>
#include <QFontDatabase>
#include <QIcon>
#include <QLayout>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QTimer>

#include <cstdio>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace qv {
namespace {

const QuorviaLogger& appLogger() {
    static const QuorviaLogger logger("QuorviaApp");
    return logger;
}

/// The longest the launch waits for its first window to be drawn before it goes on (the window hidden, or on
/// another desktop): the loading of libraries opened on first use is held back as long.
constexpr std::chrono::milliseconds kFirstWindowLoadHold{2000};

/// Leaves the process with `status` at once, its output flushed, without static destructors.
[[noreturn]] void exitNow(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

} // namespace

// ---- the process ----

void Application::prepareProcess() {
    // A relaunched copy starts only once the copy that started it has gone.
    Relaunch::waitForPredecessor();
    ProcessSignals::ignoreSIGPIPE();
    TerminationSignals::install();
    // The session token decides what the first window shows; the secret service answers while the GUI
    // starts.
    TokenCache::readSharedTokenAhead();
}

Application::Application(std::vector<std::string> arguments)
    : arguments_(std::move(arguments)), permissionProbe_(std::make_unique<DesktopPermissionProbe>()) {
    QApplication::setQuitOnLastWindowClosed(false);
    // Qt converts and scales large images on its own pool; at launch that starts threads that would then wait
    // for half a minute. Let them go as soon as our own pools' idle workers do.
    QThreadPool::globalInstance()->setExpiryTimeout(5000);
    becomeSingleInstance();
    // Libraries a first use opens on another thread (libcurl, for the first request) wait until the first
    // window is drawn.
    LaunchLoadHold::hold(kFirstWindowLoadHold);
    // The microphone list and its permission need the sound server's client library: it loads as soon as the
    // first window has been drawn.
    openLibpulseAhead();
    permissionProbe_->probeAhead();
    // The first text laid out has Qt read the system's font list, which takes milliseconds, and the toolkit's
    // accessibility bridge, started by the first label, waits for the session bus: both are made ready on a
    // thread of their own while the services below are built, and the first window finds them so.
    std::thread([] {
        pthread_setname_np(pthread_self(), "qv.fonts");
        (void)QDBusConnection::sessionBus();
        QFontDatabase::families();
    }).detach();
    delegate_ = std::make_unique<AppDelegate>(delegateDependencies());
    makeContainer();
    const AppState initial = container_->computeAppState();
    delegate_->setAppState(initial);

    DevelopmentCommands::Dependencies commandDependencies;
    commandDependencies.apiService = container_->apiService;
    commandDependencies.authDataSource = container_->authDataSource;
    developmentCommands_ = std::make_unique<DevelopmentCommands>(std::move(commandDependencies));
    makeBinding();
    makeScenes();
    makeRouter();
    scenes_->startObserving(initial);
    watchProcessEvents();
    QTimer::singleShot(0, qApp, [this] { finishLaunching(); });
}

Application::~Application() = default;

void Application::exec() {
    exitNow(QApplication::exec());
}

void Application::becomeSingleInstance() {
    // One instance per user: a later launch hands its link or reopen to this one and leaves.
    SingleInstance::Options options;
    options.name = std::string(kCompiledBundleId);
    schemes_ = options.schemes;
    auto launch = SingleInstance::launch(options, arguments_, [this](InstanceRequest request) {
        MainExecutor::get().post([this, request = std::move(request)] { handle(request); });
    });
    if (launch.handOver) {
        exitNow(*launch.handOver == SingleInstance::HandOver::accepted ? 0 : 1);
    }
    instance_ = std::move(launch.primary);
}

/// The delegate's reach: the process's end, the status item and the widget window.
AppDelegateDependencies Application::delegateDependencies() {
    AppDelegateDependencies d;
    d.quitEventLoop = [] {
        QCoreApplication::quit();
    };
    d.exitNow = [](int status) {
        exitNow(status);
    };
    d.launchNewInstance = [arguments = arguments_] {
        Relaunch::launch(Relaunch::ownExecutable(), arguments);
    };
    d.createStatusItem = [this] {
        createStatusItem();
    };
    d.rebuildStatusMenu = [this](bool isRecording) {
        if (statusMenu_) {
            statusMenu_->build(isRecording);
        }
    };
    d.removeStatusItem = [this] {
        if (statusItem_) {
            statusItem_->setVisible(false);
        }
    };
    d.ensureWindowSetup = [this] {
        binding_->ensureWindowSetup(WidgetWindowBinding::kLaunchRetries);
    };
    d.scheduleWindowRecovery = [this] {
        binding_->scheduleWindowRecovery();
    };
    d.isWidgetWindowBound = [this] {
        return binding_->window() != nullptr;
    };
    d.isSelectionWindowOpen = [this] {
        return isPicking();
    };
    d.showWidgetWindow = [this] {
        if (QWidget* window = binding_->window()) {
            window->show();
            window->raise();
        }
    };
    d.toggleWidgetWindow = [this] {
        binding_->toggleWindow();
    };
    return d;
}

// ---- the services ----

/// The application object's initialiser: the container (every service, in order), then the delegate's part.
void Application::makeContainer() {
    DependencyContainer::installFactories(serviceFactories());
    container_ = &DependencyContainer::shared();
    delegate_->setContainer(container_);
    delegate_->observeAuthentication();
}

DependencyContainer::Factories Application::serviceFactories() {
    DependencyContainer::Factories f = DependencyContainer::Factories::production();
    // A queue that will not open is explained to the person, who may try again or quit.
    f.sqliteService = [] {
        SQLiteService::Options options;
        options.database.askToRetry = [](DatabaseOpenFailure failure) {
            const Alert alert = queueUnavailableAlert(failure);
            appLogger().error(alert.messageText + ": " + alert.informativeText);
            return askToRetryOpeningQueue(std::move(failure), AlertPresenter::shared());
        };
        // The first window needs no queue: opening, migrating and vacuuming it waits until the window is
        // drawn (finishLaunching). The main thread is never held meanwhile: what needs the queue before then
        // waits for it, and a failure is put to the person.
        options.database.openLater = true;
        return SQLiteService::create(false, std::move(options));
    };
    // The updater of the bundle's feed; a build without one configured never checks.
    f.updateManager = [this]() -> std::shared_ptr<UpdateState> {
        return makeUpdateManager([this] { delegate_->requestQuit(); },
                                 [](const std::filesystem::path& program) { Relaunch::launch(program, {}); });
    };
    f.recordingUpdateGate = [](std::shared_ptr<UpdateState> updates) {
        return std::dynamic_pointer_cast<UpdateManager>(std::move(updates));
    };
    f.authDataSource = [this](std::shared_ptr<APIService> api) -> std::shared_ptr<SignInStatus> {
        AuthenticationDataSource::Dependencies dependencies;
        dependencies.api = std::move(api);
        authentication_ = AuthenticationDataSource::create(std::move(dependencies));
        return authentication_;
    };
    f.permissionDataSource = [this]() -> std::shared_ptr<RequiredPermissions> {
        PermissionDataSource::Dependencies dependencies;
        dependencies.probe = permissionProbe_.get();
        permissions_ = PermissionDataSource::create(std::move(dependencies));
        return std::make_shared<RequiredPermissionStatuses>(
            permissions_, [this](std::function<void()> step) { afterLaunch(std::move(step)); });
    };
    f.widget = widgetFactory();
    return f;
}

/// The widget's real stack over the production platform. Without a display to capture (a session with no X
/// server) there is no widget stack: the program still signs in, uploads what is queued and quits as usual.
std::function<std::shared_ptr<WidgetSession>(const WidgetServices&)> Application::widgetFactory() {
    auto make = ComposedWidgetSession::factory([this] {
        WidgetPlatform platform = productionPlatform().widgetPlatform();
        // The widget lets go of the teleprompter panel before it burns the camera in.
        platform.viewModel.undockWidget = [this] {
            teleprompterController().undockWidget();
        };
        // A closed widget window is made anew, as a reopen does.
        platform.viewModel.reopenWidgetWindow = [this] {
            if (scenes_ && findWindow(WindowID::main) == nullptr) {
                scenes_->windows().openWindow(WindowID::main);
            }
        };
        return platform;
    });
    return [make = std::move(make)](const WidgetServices& services) -> std::shared_ptr<WidgetSession> {
        try {
            return make(services);
        } catch (const std::exception& error) {
            appLogger().error(std::string("No widget: the capture platform cannot start: ") + error.what());
            return nullptr;
        }
    };
}

/// The one production platform, made on first use on the main thread.
ProductionPlatform& Application::productionPlatform() {
    if (!platform_) {
        try {
            notifications_ = std::make_shared<NotificationPoster>(DBusConnection::openSession());
        } catch (const std::exception& error) {
            appLogger().error(std::string("No session bus for notifications: ") + error.what());
        }
        AppRecordingFeedbackParts parts;
        parts.notifications = notifications_;
        feedback_ = std::make_shared<AppRecordingFeedback>(std::move(parts));
        ProductionPlatformOptions options;
        options.bundleIdentifier = std::string(kCompiledBundleId);
        options.feedback = feedback_;
        platform_ = std::make_unique<ProductionPlatform>(std::move(options));
    }
    return *platform_;
}

/// The process's teleprompter, made on first use on the main thread.
QtTeleprompterController& Application::teleprompterController() {
    if (!teleprompter_) {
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
            return isSelectionWindowOpen() || isPicking();
        };
        environment.activateApplication = [] {
            QApplication::setActiveWindow(findWindow(WindowID::main));
        };
        teleprompter_ = std::make_shared<QtTeleprompterController>(std::move(environment));
        // The teleprompter asks for a closed widget window so it can dock it at its next show.
        openWidgetWindowObserver_ = NotificationCenter::defaultCenter().addObserver(
            WidgetNotification::openWidgetWindow, MainExecutor::get(),
            [this](const Notification&) { showWidgetWindow(); });
    }
    return *teleprompter_;
}

// ---- the status item ----

QIcon Application::statusIcon() {
    const auto bundle = Bundle::main();
    const std::filesystem::path folder =
        bundle ? bundle->bundlePath() / "bundle" / "icons" : std::filesystem::path();
    const char* name = kIsDevelopmentBuild ? "MenuBarIconDev.svg" : "MenuBarIcon.svg";
    return QIcon(QString::fromStdString((folder / name).string()));
}

void Application::createStatusItem() {
    // Made whether or not a tray host runs now: the item goes into one that starts later.
    statusItem_ = std::make_shared<StatusItem>(statusIcon(), QStringLiteral("Quorvia"));
    StatusMenuHost host = statusMenuHost();
    teleprompterController().installGlobalShortcuts([this] { return widgetViewModel(); });
    statusMenu_ =
        std::make_unique<StatusMenu>(std::move(host), statusItem_, NotificationCenter::defaultCenter(),
                                     UserDefaults::standard(), ShortcutRegistry::shared(), delegate_.get());
    statusItem_->setVisible(true);
}

/// What the status menu reads and drives: the flow state, the updater, the widget and its teleprompter, and
/// the quit rule.
StatusMenuHost Application::statusMenuHost() {
    StatusMenuHost host;
    host.inWidgetState = [this] {
        return inWidgetState();
    };
    auto updates = container_->updateManager;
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
        binding_->toggleWindow();
    };
    host.terminate = [this] {
        delegate_->requestQuit();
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
    host.openURL = [](const std::string& url) {
        URLOpener::shared().open(url);
    };
    return host;
}

// ---- the widget window ----

void Application::makeBinding() {
    WidgetWindowBindingHost host;
    host.inWidgetState = [this] {
        return inWidgetState();
    };
    host.startHotKeys = [this] {
        // Opening the key tap's display connection waits on the X server: not before the first window.
        afterLaunch([] { GlobalHotKeyManager::shared().start(); });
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
        return scenes_ ? scenes_->windows().openWindow(WindowID::main) : nullptr;
    };
    binding_ = std::make_unique<WidgetWindowBinding>(std::move(host), MainExecutor::get(), Clock::system(),
                                                     NotificationCenter::defaultCenter(),
                                                     workspaceNotificationCenter(), delegate_.get());
}

/// The widget window in front: shown and activated when it is open, made anew (then bound, placed and shown
/// like the first one) when it was closed, as the settings row and a sleep close it.
void Application::showWidgetWindow() {
    if (!binding_ || !scenes_) {
        return;
    }
    // Through the binding in every case: it makes a closed window anew and sets the devices up again.
    if (!isSelectionWindowOpen()) {
        binding_->toggleWindow();
    }
}

bool Application::isPicking() const {
    return platform_ && platform_->picker() && platform_->picker()->isPicking();
}

bool Application::inWidgetState() const {
    return delegate_ && delegate_->appState() == AppState::widget;
}

std::shared_ptr<ComposedWidgetSession> Application::widgetSession() const {
    return container_ ? std::dynamic_pointer_cast<ComposedWidgetSession>(container_->widget) : nullptr;
}

std::shared_ptr<WidgetViewModel> Application::widgetViewModel() const {
    const auto session = widgetSession();
    return session ? session->viewModel() : nullptr;
}

// ---- the scenes ----

/// The scenes over the container's services and the flow state's inputs.
void Application::makeScenes() {
    ScenesDependencies d;
    d.services.updateManager = container_->updateManager;
    d.services.apiService = container_->apiService;
    d.services.sqliteService = container_->sqliteService;
    d.services.m3u8Service = container_->m3u8Service;
    d.services.networkMonitor = container_->networkMonitor;
    d.services.projectService = container_->projectService;
    d.computeAppState = [this] {
        return container_->computeAppState();
    };
    d.observeAuthentication = [this](std::function<void()> changed) {
        return container_->authDataSource->isAuthenticated().observe([changed](const bool&) { changed(); });
    };
    d.observePermissions = [this](std::function<void()> changed) {
        return container_->permissionDataSource->requiredPermissionsGranted().observe(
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
        delegate_->setAppState(state);
    };
    d.warmUpQueue = [this]() -> Task<void> {
        // The queue is opened once the first window is drawn: its warm-up follows.
        afterLaunch([queue = container_->sqliteService] { detach(MainExecutor::get(), queue->warmUp()); });
        co_return;
    };
    d.cleanupWidget = [this]() -> Task<void> {
        const auto session = widgetSession();
        if (session) {
            co_await WidgetComposition::runCleanupTask(session->viewModel());
        }
    };
    d.restart = [this] {
        delegate_->relaunch();
    };
    d.showWidgetWindow = [this] {
        showWidgetWindow();
    };
    addSceneContents(d);
    addSceneCommands(d);
    scenes_ = std::make_unique<Scenes>(std::move(d));
}

/// What the scenes' windows show: the root content, the settings and the uploads, and the main window's
/// binding.
void Application::addSceneContents(ScenesDependencies& d) {
    d.requestNotificationAuthorization = [this]() -> Task<bool> {
        if (!notifications_) {
            co_return false;
        }
        co_return co_await notifications_->requestAuthorization();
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
                return delegate_->terminate();
            };
            steps.exit = [](int status) {
                exitNow(status);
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
        binding_->bindWidgetWindow(window);
    };
}

/// The application menu's commands.
void Application::addSceneCommands(ScenesDependencies& d) {
    d.commands.openChangeLog = [] {
        URLOpener::shared().open(std::string(kChangeLogURL));
    };
    d.commands.openSupport = [] {
        URLOpener::shared().open(std::string(kSupportURL));
    };
    d.commands.checkForUpdates = [updates = container_->updateManager] {
        updates->downloadAndInstall();
    };
    if constexpr (kIsDevelopmentBuild) {
        d.commands.developmentCommands = developmentCommandList();
    }
    d.developmentBuild = kIsDevelopmentBuild;
}

QWidget* Application::rootView(RootContent content) {
    switch (content) {
    case RootContent::criticalUpdate:
        if (auto updates = std::dynamic_pointer_cast<UpdateManager>(container_->updateManager)) {
            return new CriticalUpdateBlockingView(updates);
        }
        return makeCriticalUpdateContent();
    case RootContent::permissions:
        return new PermissionRequestView(permissions_);
    case RootContent::authentication:
        return new AuthenticationView(AuthenticationView::actionsFor(authentication_));
    case RootContent::widget:
        break;
    }
    const auto model = widgetViewModel();
    if (!model) {
        return new WidgetPanelChrome(makeWidgetContent(), true, {});
    }
    WidgetViewsEnvironment environment;
    environment.mainMenu.model = model;
    teleprompterController();
    environment.mainMenu.teleprompter = teleprompter_;
    environment.mainMenu.openWindow = [this](WindowID id) {
        scenes_->windows().openWindow(id);
    };
    // The menu's Quit asks the program to quit as every other quit does, so pending uploads get their
    // question first.
    environment.mainMenu.terminate = [this] {
        delegate_->requestQuit();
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

std::vector<Command> Application::developmentCommandList() {
    std::vector<Command> list;
    std::function<void(const std::vector<DevelopmentMenuItem>&)> add =
        [&](const std::vector<DevelopmentMenuItem>& items) {
            for (const auto& item : items) {
                if (item.kind == DevelopmentMenuItem::Kind::action) {
                    list.push_back({item.title, {}, [this, command = item.command] {
                                        developmentCommands_->run(command);
                                    }});
                } else if (item.kind == DevelopmentMenuItem::Kind::submenu) {
                    add(item.items);
                }
            }
        };
    add(developmentMenu(kIsDevelopmentBuild, UserDefaults::standard()));
    return list;
}

// ---- links ----

void Application::makeRouter() {
    DeepLinkRouter::Dependencies d;
    d.authentication = authentication_;
    d.api = container_->apiService;
    d.isWidgetState = [this] {
        return container_->computeAppState() == AppState::widget;
    };
    d.openUploadsWindow = [this] {
        scenes_->windows().openAndFocus(WindowID::uploads, true);
    };
    // A link brings the widget back as an activation does: made anew when it was closed, its devices set up
    // again.
    d.bringWidgetForward = [this] {
        binding_->toggleWindow();
    };
    router_ = std::make_unique<DeepLinkRouter>(std::move(d));
}

void Application::handle(const InstanceRequest& request) {
    if (request.kind == InstanceRequest::Kind::reopen) {
        // The widget window closes after a take; the delegate's reopen makes it anew (through the binding's
        // toggleWindow), as the desktop reopens a program's closed main window.
        delegate_->applicationShouldHandleReopen();
    } else if (router_) {
        router_->openURL(request.url);
    }
}

// ---- the launch ----

/// The termination signals, the session's power events and the application's activation.
void Application::watchProcessEvents() {
    // SIGTERM and SIGINT take the power-off path: no question, the take kept, the database vacuumed.
    TerminationSignals& terminationSignals = TerminationSignals::install();
    auto* signalNotifier =
        new QSocketNotifier(terminationSignals.readDescriptor(), QSocketNotifier::Read, qApp);
    QObject::connect(signalNotifier, &QSocketNotifier::activated, qApp, [this, &terminationSignals] {
        if (!terminationSignals.drain().empty()) {
            delegate_->powerOff();
        }
    });
    powerEvents_ = PowerEvents::forThisMachine(workspaceNotificationCenter());

    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, qApp,
                     [this](Qt::ApplicationState state) {
                         if (state == Qt::ApplicationActive) {
                             delegate_->applicationDidBecomeActive();
                         } else if (state == Qt::ApplicationInactive) {
                             delegate_->applicationDidResignActive();
                         }
                     });
}

void Application::finishLaunching() {
    QWidget* window = scenes_->windows().openWindow(WindowID::main);
    // The rest waits until the first window has been drawn: a person waits for the widget, and none of it
    // (the queue's database, the status item, the upload engine, this launch's link) is needed to draw it.
    afterFirstDrawing(window, Clock::system(), kFirstWindowLoadHold, MainExecutor::get(), [this] {
        LaunchLoadHold::release();
        detach(MainExecutor::get(), [this]() -> Task<void> {
            // A held or unreadable queue is put to the person meanwhile; the program goes on once it is open.
            co_await container_->sqliteService->db().open();
            finishLaunchingWithQueue();
        });
    });
}

void Application::finishLaunchingWithQueue() {
    launched_ = true;
    for (auto& step : std::exchange(afterLaunch_, {})) {
        step();
    }
    delegate_->applicationDidFinishLaunching();
    requeueSetAsideQueue();
    // This launch's own link, if it came with one.
    if (const auto request = SingleInstance::parse(arguments_, schemes_);
        request && request->kind == InstanceRequest::Kind::open) {
        handle(*request);
    }
}

void Application::afterLaunch(std::function<void()> step) {
    if (launched_) {
        step();
    } else {
        afterLaunch_.push_back(std::move(step));
    }
}

/// A damaged queue was replaced at this launch: the takes on disk lost their rows with it, so their files are
/// queued again (the engine rebuilds each recording's row from its package, as for any part without one);
/// then the person is told what was done and where the old file is.
void Application::requeueSetAsideQueue() {
    const auto& setAside = container_->sqliteService->db().setAside();
    if (!setAside) {
        return;
    }
    detach(MainExecutor::get(), [queue = container_->sqliteService, setAside = *setAside]() -> Task<void> {
        const std::string folder = FileSystemService::recordingsFolderPath();
        const RequeuedRecordings requeued = co_await requeueRecordingsOnDisk(queue, folder, ThreadPool::io());
        const Alert alert = queueSetAsideAlert(setAside, folder, requeued);
        appLogger().warning(alert.messageText + ": " + alert.informativeText);
        AlertPresenter::shared().present(alert, nullptr, [](int) {});
    });
}

} // namespace qv
