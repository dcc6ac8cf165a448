/*
 * Checks how DependencyContainer builds its services from a set of factories and works out the
 * application's flow state from them. Each test takes its factories from a ServiceWorld, wraps or
 * clears some of them where needed, and then constructs a container. The world records the
 * creation steps and keeps the objects it made, so a test can change their state or compare them
 * with what the container holds. The last test uses the process-wide container instead, whose
 * factories have to be installed before anything first asks for it.
 */
#include "AppTestSupport.h"

#include "app/DependencyContainer.h"
#include "core/api/APIService.h"
#include "core/upload/ProjectService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qv {
namespace {

using testing::ServiceWorld;

TEST(DependencyContainerTests, CreatesTheServicesInLaunchOrderAndHandsEachItsPredecessors) {
    ServiceWorld world;
    auto factories = world.factories();
    std::shared_ptr<APIService> apiGivenToSignIn;
    // Kept so that the replacement can note its argument and still create the service through the
    // world's factory, which leaves the recorded steps complete.
    auto makeSignIn = factories.authDataSource;
    factories.authDataSource = [&](std::shared_ptr<APIService> api) {
        apiGivenToSignIn = api;
        return makeSignIn(api);
    };
    DependencyContainer container(factories);

    // The whole sequence is compared, so a service created twice, left out or moved fails here.
    EXPECT_EQ(world.steps, (std::vector<std::string>{"apiService", "updateManager", "sqliteService",
                                                     "m3u8Service", "networkMonitor", "projectService",
                                                     "authDataSource", "permissionDataSource", "widget"}));
    EXPECT_EQ(apiGivenToSignIn, container.apiService);
    EXPECT_EQ(container.projectService->sqliteService(), container.sqliteService);
    ASSERT_TRUE(world.widget->services);
    const WidgetServices& given = *world.widget->services;
    EXPECT_EQ(given.apiService, container.apiService);
    EXPECT_EQ(given.sqliteService, container.sqliteService);
    EXPECT_EQ(given.networkMonitor, container.networkMonitor);
    EXPECT_EQ(given.projectService, container.projectService);
    EXPECT_EQ(given.authenticationDataSource, container.authDataSource);
    EXPECT_EQ(container.widget, world.widget);
    EXPECT_EQ(container.permissionDataSource, world.permissions);
}

// Changes one input at a time to show which one wins. Missing permissions give the permission
// screen, an active take then brings the widget despite them, and losing the sign-in overrides
// even the active take.
TEST(DependencyContainerTests, ComputesTheFlowStateFromItsThreeInputs) {
    ServiceWorld world;
    DependencyContainer container(world.factories());
    world.permissions->requiredPermissionsGranted().set(false);

    EXPECT_EQ(container.computeAppState(), AppState::requestingPermissions);
    world.widget->active = true;
    EXPECT_EQ(container.computeAppState(), AppState::widget);
    world.signIn->isAuthenticated().set(false);
    EXPECT_EQ(container.computeAppState(), AppState::requestingAuthentication);
}

TEST(DependencyContainerTests, WithoutTheModulesFactoriesTheirNullFormsServe) {
    ServiceWorld world;
    auto factories = world.factories();
    factories.updateManager = nullptr;
    factories.authDataSource = nullptr;
    factories.permissionDataSource = nullptr;
    factories.widget = nullptr;
    DependencyContainer container(factories);

    ASSERT_NE(container.updateManager, nullptr);
    EXPECT_TRUE(container.requiredPermissionsGranted());
    EXPECT_FALSE(container.isTakeActive());
    // Permissions count as granted and no take is active, so this state can only come from the
    // sign-in's null form, which is not authenticated.
    EXPECT_EQ(container.computeAppState(), AppState::requestingAuthentication);
}

TEST(DependencyContainerTests, TheSharedContainerIsCreatedOnceWhoeverAsksFirst) {
    ServiceWorld world;
    std::atomic<int> created{0};
    auto factories = world.factories();
    auto makeApi = factories.apiService;
    factories.apiService = [&] {
        // Counts container creations, since constructing one container calls this factory once.
        ++created;
        return makeApi();
    };
    ASSERT_TRUE(DependencyContainer::installFactories(factories));

    // One slot for each thread, so every thread's first view of the container can be compared
    // after the joins.
    std::atomic<DependencyContainer*> seen[4] = {};
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot] { slot = &DependencyContainer::shared(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(created.load(), 1);
    for (auto& slot : seen) {
        EXPECT_EQ(slot.load(), &DependencyContainer::shared());
    }
    // Too late to change how it is made.
    EXPECT_FALSE(DependencyContainer::installFactories(world.factories()));
    // The refused installation did not build a second container either.
    EXPECT_EQ(created.load(), 1);
}

} // namespace
} // namespace qv
