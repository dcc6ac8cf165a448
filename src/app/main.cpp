// The process entry: the application object, the container, the delegate and the quit paths.
//
// Wiring points still open (each module fills in its own):
// - the sign-in state, the permission statuses and the widget's stack: the container's factories in
//   appFactories() (ComposedWidgetSession::factory over the production WidgetPlatform for the widget);
// - the main window with its scenes, the settings and uploads windows and the menu-bar commands:
// makeMainWindow()
//   shows a stand-in until then; the flow-state reaction belongs there too;
// - the status item and its menu: the delegate's createStatusItem / rebuildStatusMenu / removeStatusItem;
// - the single-instance hand-over and deep links: before the container is created.

#include "app/AppDelegate.h"
#include "app/BuildIdentity.h"
#include "app/DependencyContainer.h"
#include "app/DevelopmentMenu.h"
#include "app/Relaunch.h"
#include "app/TerminationSignals.h"
#include "core/foundation/ProcessSignals.h"
#include "core/queue/SQLiteService.h"
#include "platform/async/MainExecutor.h"
#include "platform/desktop/PowerEvents.h"
#include "platform/desktop/SleepWakeMonitor.h"
#include "platform/ui/QtMainExecutor.h"
#include "widget/viewmodel/ViewModelSeams.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace qv {
namespace {

DependencyContainer::Factories appFactories() {
    DependencyContainer::Factories factories = DependencyContainer::Factories::production();
    // Wiring point: factories.authDataSource, factories.permissionDataSource, factories.widget.
    return factories;
}

/// Stand-in for the main window until the scenes are wired: the flow state and the commands of this module.
QMainWindow* makeMainWindow(AppDelegate& delegate, DevelopmentCommands& commands) {
    auto* window = new QMainWindow();
    window->setObjectName("main-window");
    window->setWindowTitle("Widget");
    auto* label = new QLabel(window);
    label->setMargin(24);
    window->setCentralWidget(label);
    const auto state = delegate.appState();
    label->setText(QString("Quorvia: %1").arg(state ? QString::fromUtf8(appStateName(*state).data()) : "-"));

    QMenu* appMenu = window->menuBar()->addMenu("Quorvia");
    auto* quit = appMenu->addAction("Quit Quorvia");
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutContext(Qt::ApplicationShortcut);
    QObject::connect(quit, &QAction::triggered, quit, [&delegate] { delegate.requestQuit(); });
    auto* restart = appMenu->addAction("Restart");
    QObject::connect(restart, &QAction::triggered, restart, [&delegate] { delegate.relaunch(); });
    if constexpr (kIsDevelopmentBuild) {
        QObject::connect(appMenu, &QMenu::aboutToShow, appMenu, [appMenu, quit, restart, &commands] {
            appMenu->clear();
            appMenu->addAction(quit);
            appMenu->addAction(restart);
            populateDevelopmentMenu(*appMenu, developmentMenu(true, UserDefaults::standard()),
                                    [&commands](const std::string& command) { commands.run(command); });
        });
    }
    window->resize(360, 120);
    return window;
}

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

    AppDelegateDependencies dependencies;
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
    // Never destroyed, like the container it points at.
    auto* delegate = new AppDelegate(std::move(dependencies));

    // The application object's initialiser: the container (every service, in order), then the delegate.
    DependencyContainer::installFactories(appFactories());
    DependencyContainer& container = DependencyContainer::shared();
    delegate->setContainer(&container);
    delegate->observeAuthentication();
    delegate->setAppState(container.computeAppState());

    DevelopmentCommands::Dependencies commandDependencies;
    commandDependencies.apiService = container.apiService;
    commandDependencies.authDataSource = container.authDataSource;
    auto* commands = new DevelopmentCommands(std::move(commandDependencies));
    QMainWindow* window = makeMainWindow(*delegate, *commands);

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
    QTimer::singleShot(0, &application, [delegate, window] {
        window->show();
        delegate->applicationDidFinishLaunching();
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
