#pragma once

#include "app/AppServices.h"
#include "app/AppState.h"

#include <functional>
#include <memory>

namespace qv {

class APIService;
class M3U8Service;
class NetworkMonitor;
class ProjectService;
class SQLiteService;
class RecordingUpdateGate;
class SignInStatus;
class UpdateState;
struct WidgetServices;

/// The process's long-lived services, created once in a fixed order and never destroyed: a running upload,
/// a vacuum abandoned at quit or a late callback may still use any of them while the process ends.
///
/// Creation order (each service is stored as soon as it exists): the API client, the updater, the upload
/// queue (its database opened and migrated on the spot), the playlist service, the network monitor, the
/// upload engine (API client, queue, network monitor, playlist service), the sign-in state (API client), the
/// permission statuses, and last the widget's stack, which is given every service above except the
/// permissions. Everything runs on the main thread during launch.
class DependencyContainer {
public:
    /// How each service is made. The production set makes the real services; a test hands in doubles. An
    /// empty update, permission or widget factory leaves that service in its null form (no update, every
    /// permission granted, no widget stack).
    struct Factories {
        std::function<std::shared_ptr<APIService>()> apiService;
        std::function<std::shared_ptr<UpdateState>()> updateManager;
        /// What the recording controller asks of the updater (optional: none pauses it for a take).
        std::function<std::shared_ptr<RecordingUpdateGate>(std::shared_ptr<UpdateState>)> recordingUpdateGate;
        std::function<std::shared_ptr<SQLiteService>()> sqliteService;
        std::function<std::shared_ptr<M3U8Service>()> m3u8Service;
        std::function<std::shared_ptr<NetworkMonitor>()> networkMonitor;
        std::function<std::shared_ptr<ProjectService>(
            std::shared_ptr<APIService>, std::shared_ptr<SQLiteService>, std::shared_ptr<NetworkMonitor>,
            std::shared_ptr<M3U8Service>)>
            projectService;
        std::function<std::shared_ptr<SignInStatus>(std::shared_ptr<APIService>)> authDataSource;
        std::function<std::shared_ptr<RequiredPermissions>()> permissionDataSource;
        std::function<std::shared_ptr<WidgetSession>(const WidgetServices&)> widget;

        /// The real API client, updater (none yet), on-disk queue, playlist service, network monitor and
        /// upload engine. The sign-in state, the permissions and the widget's stack are the modules' own:
        /// whoever starts the program fills those three in.
        static Factories production();
    };

    /// The one container, created with the installed factories on first access (exactly once, whichever
    /// thread asks first; later callers wait for it).
    static DependencyContainer& shared();
    /// The factories of the shared container; only before its first access (later calls are ignored and
    /// return false). Without it the shared container uses Factories::production().
    static bool installFactories(Factories factories);

    /// A container of its own (tests). Never destroy one that a running task may still use.
    explicit DependencyContainer(Factories factories);
    DependencyContainer(const DependencyContainer&) = delete;
    DependencyContainer& operator=(const DependencyContainer&) = delete;

    // Declaration order is not creation order (see above).
    const std::shared_ptr<UpdateState> updateManager;
    const std::shared_ptr<APIService> apiService;
    const std::shared_ptr<SQLiteService> sqliteService;
    const std::shared_ptr<M3U8Service> m3u8Service;
    const std::shared_ptr<NetworkMonitor> networkMonitor;
    const std::shared_ptr<ProjectService> projectService;
    const std::shared_ptr<SignInStatus> authDataSource;
    const std::shared_ptr<RequiredPermissions> permissionDataSource;
    /// Null when no widget factory was given.
    const std::shared_ptr<WidgetSession> widget;

    /// The three inputs of the flow state, read in this order, always all three.
    bool isAuthenticated() const;
    bool requiredPermissionsGranted() const;
    bool isTakeActive() const;
    /// AppStateGate::resolve of the three.
    AppState computeAppState() const;

private:
    struct Built;
    explicit DependencyContainer(Built built);
};

} // namespace qv
