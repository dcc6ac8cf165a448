/*
 * Builds the test worlds declared in the header. The service factories put real services on one
 * manual executor and one manual clock, so queued work advances when a test runs the executor, and
 * each factory notes its name in the order of creation. The delegate world puts a container over
 * them, leaves out the upload engine, and replaces quitting and exiting by noted events.
 */
#include "AppTestSupport.h"

#include <algorithm>

#include "core/api/APIService.h"
#include "core/foundation/NetworkMonitor.h"
#include "core/queue/SQLiteService.h"
#include "core/upload/M3U8Service.h"
#include "core/upload/ProjectService.h"
#include "platform/base/ReportService.h"
#include "support/doubles/FakeNetworkPathMonitor.h"

namespace qv::testing {

ServiceWorld::ServiceWorld() : folders(makePrivateUserFolders(home.path())) {}

// Runs what is still queued while the members it may refer to exist; they are destroyed after this
// body.
ServiceWorld::~ServiceWorld() {
    executor.runUntilIdle();
}

// The factories capture this world by pointer, so it has to outlive a container that may still
// call them.
DependencyContainer::Factories ServiceWorld::factories(bool queueOnDisk) {
    DependencyContainer::Factories f;
    f.apiService = [this] {
        steps.push_back("apiService");
        APIService::Dependencies deps;
        deps.clock = &clock;
        deps.defaults = defaults.get();
        deps.executor = &executor;
        deps.blockingExecutor = &executor;
        deps.machineInfo = MachineInfo{};
        return std::make_shared<APIService>(nullptr, deps);
    };
    f.updateManager = [this] {
        steps.push_back("updateManager");
        return updates;
    };
    f.sqliteService = [this, queueOnDisk] {
        steps.push_back("sqliteService");
        SQLiteService::Options options;
        options.clock = &clock;
        options.backgroundExecutor = &executor;
        // An in-memory queue does its database work on the manual executor and so runs in step
        // with the test. On disk the option keeps its default.
        if (!queueOnDisk) {
            options.database.blockingExecutor = &executor;
        }
        return SQLiteService::create(!queueOnDisk, options);
    };
    f.m3u8Service = [this] {
        steps.push_back("m3u8Service");
        return std::make_shared<M3U8Service>();
    };
    f.networkMonitor = [this] {
        steps.push_back("networkMonitor");
        // The executor is a member of this world, so the shared pointer gets an empty deleter and
        // must not be kept beyond the world.
        return NetworkMonitor::create(std::make_unique<FakeNetworkPathMonitor>(),
                                      std::shared_ptr<Executor>(&executor, [](Executor*) {}));
    };
    f.projectService = [this](std::shared_ptr<APIService> api, std::shared_ptr<SQLiteService> queue,
                              std::shared_ptr<NetworkMonitor> network, std::shared_ptr<M3U8Service> m3u8) {
        steps.push_back("projectService");
        ProjectServiceOptions options;
        options.clock = &clock;
        options.actorExecutor = &executor;
        options.taskExecutor = &executor;
        options.ioExecutor = &executor;
        options.scratchDirectory = home.path() / "cache";
        return ProjectService::create(std::move(api), std::move(queue), std::move(network), std::move(m3u8),
                                      options);
    };
    f.authDataSource = [this](std::shared_ptr<APIService>) {
        steps.push_back("authDataSource");
        return signIn;
    };
    f.permissionDataSource = [this] {
        steps.push_back("permissionDataSource");
        return permissions;
    };
    f.widget = [this](const WidgetServices& services) {
        steps.push_back("widget");
        // Kept so that a test can look at what the container passed to the widget.
        widget->services = services;
        return widget;
    };
    return f;
}

namespace {

// The delegate's tests need no upload engine: one started at launch would stay suspended on the manual clock.
DependencyContainer::Factories withoutEngine(DependencyContainer::Factories factories) {
    // Replacing the whole factory also drops its note, so "projectService" does not appear among
    // the steps of a DelegateWorld, and the container receives a null service.
    factories.projectService = [](auto, auto, auto, auto) {
        return std::shared_ptr<ProjectService>();
    };
    return factories;
}

} // namespace

// The world is declared before the container and is therefore complete when its factories are
// asked for here.
DelegateWorld::DelegateWorld(bool queueOnDisk) : container(withoutEngine(world.factories(queueOnDisk))) {
    deps.mainExecutor = &world.executor;
    deps.clock = &world.clock;
    deps.defaults = world.defaults.get();
    deps.notificationCenter = &center;
    deps.workspaceCenter = &workspace;
    deps.alerts = &alerts;
    deps.reports = reports;
    deps.currentUserId = [this] {
        return userId;
    };
    // Quitting and exiting are only noted, so the test process lives on and the delegate's code
    // continues after the call.
    deps.quitEventLoop = [this] {
        note("quitEventLoop");
    };
    deps.exitNow = [this](int) {
        note("exitNow");
    };
}

AppDelegate& DelegateWorld::delegate() {
    // The delegate receives deps at this point, and later calls return the same object. The
    // container is attached before anyone gets hold of it.
    if (!delegate_) {
        delegate_ = std::make_unique<AppDelegate>(deps);
        delegate_->setContainer(&container);
    }
    return *delegate_;
}

void DelegateWorld::note(std::string event) {
    std::lock_guard lock(eventsMutex_);
    events_.push_back(std::move(event));
}

std::vector<std::string> DelegateWorld::events() const {
    std::lock_guard lock(eventsMutex_);
    return events_;
}

std::size_t DelegateWorld::count(const std::string& event) const {
    // Counts on a copy, so the lock is taken just once, inside events(), and is free again while
    // counting.
    const auto all = events();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), event));
}

} // namespace qv::testing
