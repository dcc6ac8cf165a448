/*
 * Builds the program's services in dependency order and answers the questions the flow state is
 * made from. shared() picks the installed or the production factories and passes them to
 * Built::make, whose result is moved into the container's const members. The installed factories
 * and the created flag share one mutex, so installFactories has an effect only before the first
 * shared().
 */
#include "app/DependencyContainer.h"

#include "core/api/APIService.h"
#include "core/foundation/NetworkMonitor.h"
#include "core/queue/SQLiteService.h"
#include "core/upload/M3U8Service.h"
#include "core/upload/ProjectService.h"
#include "coreui/UpdateState.h"
#include "widget/viewmodel/WidgetComposition.h"

#include <mutex>

namespace qv {

namespace {

/// Every permission granted: the flow state never stops at the permission screen.
class GrantedPermissions final : public RequiredPermissions {
public:
    Observable<bool>& requiredPermissionsGranted() override { return granted_; }
    void refreshStatuses() override {}

private:
    Observable<bool> granted_{true};
};

std::mutex& factoriesMutex() {
    static std::mutex mutex;
    return mutex;
}

// Heap objects that are never freed: the shared container must outlive every static destructor.
DependencyContainer::Factories*& installedFactories() {
    static DependencyContainer::Factories* factories = nullptr;
    return factories;
}

bool& sharedCreated() {
    static bool created = false;
    return created;
}

} // namespace

// Holding place that lets make() create the services in dependency order. The container's own
// members are initialised in declaration order, where updateManager precedes apiService, so
// calling the factories from its initialiser list would change the creation order.
struct DependencyContainer::Built {
    std::shared_ptr<UpdateState> updateManager;
    std::shared_ptr<APIService> apiService;
    std::shared_ptr<SQLiteService> sqliteService;
    std::shared_ptr<M3U8Service> m3u8Service;
    std::shared_ptr<NetworkMonitor> networkMonitor;
    std::shared_ptr<ProjectService> projectService;
    std::shared_ptr<SignInStatus> authDataSource;
    std::shared_ptr<RequiredPermissions> permissionDataSource;
    std::shared_ptr<WidgetSession> widget;

    static Built make(Factories& f) {
        Built b;
        // The API client, queue, playlist, network monitor and upload engine factories are
        // required: an empty one throws std::bad_function_call when called.
        b.apiService = f.apiService();
        b.updateManager = f.updateManager ? f.updateManager() : std::make_shared<NullUpdateState>();
        b.sqliteService = f.sqliteService();
        b.m3u8Service = f.m3u8Service();
        b.networkMonitor = f.networkMonitor();
        b.projectService = f.projectService(b.apiService, b.sqliteService, b.networkMonitor, b.m3u8Service);
        // Without a factory this stays null, which isAuthenticated() reads as signed out.
        b.authDataSource = f.authDataSource ? f.authDataSource(b.apiService) : nullptr;
        b.permissionDataSource =
            f.permissionDataSource ? f.permissionDataSource() : std::make_shared<GrantedPermissions>();
        if (f.widget) {
            WidgetServices services;
            services.apiService = b.apiService;
            services.sqliteService = b.sqliteService;
            services.networkMonitor = b.networkMonitor;
            services.projectService = b.projectService;
            services.authenticationDataSource = b.authDataSource;
            // The widget receives the gate made from the updater, not the updater itself, and null
            // when there is no gate factory.
            services.updateManager = f.recordingUpdateGate ? f.recordingUpdateGate(b.updateManager) : nullptr;
            // `services` is a local passed by reference, so a widget factory must copy what it
            // wants to keep.
            b.widget = f.widget(services);
        }
        return b;
    }
};

DependencyContainer::Factories DependencyContainer::Factories::production() {
    Factories f;
    f.apiService = [] {
        return std::make_shared<APIService>();
    };
    f.sqliteService = [] {
        return SQLiteService::create(false);
    };
    f.m3u8Service = [] {
        return std::make_shared<M3U8Service>();
    };
    f.networkMonitor = [] {
        return NetworkMonitor::create();
    };
    f.projectService = [](std::shared_ptr<APIService> api, std::shared_ptr<SQLiteService> queue,
                          std::shared_ptr<NetworkMonitor> network, std::shared_ptr<M3U8Service> m3u8) {
        return ProjectService::create(std::move(api), std::move(queue), std::move(network), std::move(m3u8));
    };
    return f;
}

DependencyContainer& DependencyContainer::shared() {
    static DependencyContainer* container = [] {
        Factories factories;
        {
            // Setting the flag and copying the factories under one lock means an install either
            // lands before the copy or is refused. The lock is released before the services are
            // built, so a factory calling installFactories gets false instead of deadlocking. A
            // factory must not call shared(), which would re-enter this initialisation.
            std::lock_guard lock(factoriesMutex());
            sharedCreated() = true;
            factories = installedFactories() ? *installedFactories() : Factories::production();
        }
        return new DependencyContainer(std::move(factories));
    }();
    return *container;
}

bool DependencyContainer::installFactories(Factories factories) {
    std::lock_guard lock(factoriesMutex());
    if (sharedCreated()) {
        return false;
    }
    // Before the first access the last install wins; deleting the initial null is harmless.
    delete installedFactories();
    installedFactories() = new Factories(std::move(factories));
    return true;
}

DependencyContainer::DependencyContainer(Factories factories) : DependencyContainer(Built::make(factories)) {}

DependencyContainer::DependencyContainer(Built built)
    : updateManager(std::move(built.updateManager)), apiService(std::move(built.apiService)),
      sqliteService(std::move(built.sqliteService)), m3u8Service(std::move(built.m3u8Service)),
      networkMonitor(std::move(built.networkMonitor)), projectService(std::move(built.projectService)),
      authDataSource(std::move(built.authDataSource)),
      permissionDataSource(std::move(built.permissionDataSource)), widget(std::move(built.widget)) {}

bool DependencyContainer::isAuthenticated() const {
    return authDataSource && authDataSource->isAuthenticated().get();
}

bool DependencyContainer::requiredPermissionsGranted() const {
    // No null check: make() supplies GrantedPermissions when the factory is empty, so a factory
    // that is given must not return null.
    return permissionDataSource->requiredPermissionsGranted().get();
}

bool DependencyContainer::isTakeActive() const {
    return widget && widget->isTakeActive();
}

AppState DependencyContainer::computeAppState() const {
    // Separate locals fix the order of the reads; as arguments of one call their order would be
    // unspecified, and joined with && a false one would skip the rest.
    const bool signedIn = isAuthenticated();
    const bool granted = requiredPermissionsGranted();
    const bool active = isTakeActive();
    return AppStateGate::resolve(signedIn, granted, active);
}

} // namespace qv
