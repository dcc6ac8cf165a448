// The flag the flow state reads over the permission statuses, and when a refresh of them is asked.

#include "app/RequiredPermissionStatuses.h"

#include "platform/async/MainExecutor.h"
#include "platform/async/ManualExecutor.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace qv::test {
namespace {

// Two refreshes requested before the first window is drawn are folded into a single deferred step,
// and one requested afterwards runs directly.
TEST(RequiredPermissionStatusesTest, ARefreshWaitsUntilTheFirstWindowIsDrawnAndThoseAskedBeforeMakeOne) {
    TempDir folder{"qv-required-permissions"};
    ManualExecutor main;
    MainExecutor::Scope mainScope{main};
    ManualExecutor probes;
    FakePermissionProbe probe;
    auto defaults = UserDefaults::atPath(folder.path() / "build.tarsel.quorvia.dev.json");
    PermissionDataSource::Dependencies dependencies;
    dependencies.probe = &probe;
    dependencies.defaults = defaults.get();
    dependencies.probeExecutor = &probes;
    dependencies.openURL = [](const std::string&) {
    };
    auto source = PermissionDataSource::create(std::move(dependencies), {});
    source->setPermissionScreenWasShownToUser(true);
    // Work can pass from one executor to the other, so both are drained until a pass runs nothing
    // on either. The + evaluates both calls in every pass, where || would skip the probes whenever
    // main had work.
    auto settle = [&] {
        while (main.runUntilIdle() + probes.runUntilIdle() > 0) {
        }
    };
    settle();

    bool drawn = false;
    std::vector<std::function<void()>> waiting;
    // Stands for the "after the first drawing" hook. It reads drawn by reference at each call, so
    // flipping the flag later changes how the next step is treated.
    RequiredPermissionStatuses statuses(source, [&](std::function<void()> step) {
        if (drawn) {
            step();
        } else {
            waiting.push_back(std::move(step));
        }
    });
    EXPECT_FALSE(statuses.requiredPermissionsGranted().get());

    // Granted meanwhile; the program becomes active twice before its window is drawn.
    probe.setScreen(true);
    probe.setAccessibility(true);
    // Taken after the setup has settled, so the differences below count only the queries made by
    // the refreshes under test.
    const int before = probe.queries();
    statuses.refreshStatuses();
    statuses.refreshStatuses();
    settle();
    EXPECT_EQ(probe.queries(), before) << "nothing is asked before the first window is drawn";
    EXPECT_FALSE(statuses.requiredPermissionsGranted().get());
    ASSERT_EQ(waiting.size(), 1u);

    drawn = true;
    // The exchange empties the list before the steps run, so the loop walks a vector that nothing
    // can add to.
    for (auto& step : std::exchange(waiting, {})) {
        step();
    }
    settle();
    // Four queries are one pass over the four permissions; two separate refreshes would have made
    // eight.
    EXPECT_EQ(probe.queries() - before, 4) << "one refresh: screen, camera, microphone, accessibility";
    EXPECT_TRUE(statuses.requiredPermissionsGranted().get());

    // Once it is drawn, a refresh happens at once.
    probe.setAccessibility(false);
    statuses.refreshStatuses();
    settle();
    EXPECT_FALSE(statuses.requiredPermissionsGranted().get());
}

} // namespace
} // namespace qv::test
