#include "widget/selection/CursorManager.h"

#include <gtest/gtest.h>

#include "platform/async/Clock.h"
#include "platform/async/ManualExecutor.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(CursorManager, ReappliesTheForcedCursorUntilStopped) {
    ManualClock clock;
    ManualExecutor main;
    CursorManager manager(clock, main);
    int applied = 0;
    manager.forceCursor([&] { ++applied; });
    EXPECT_EQ(applied, 1);
    clock.advance(350ms, main);
    main.runUntilIdle();
    EXPECT_EQ(applied, 4);
    manager.stop();
    clock.advance(1s, main);
    main.runUntilIdle();
    EXPECT_EQ(applied, 4);
    EXPECT_FALSE(manager.isForcing());
}

TEST(CursorManager, TheDelayedEndOfAnEarlierForcingLeavesALaterOneAlone) {
    ManualClock clock;
    ManualExecutor main;
    CursorManager manager(clock, main);
    int first = 0;
    int second = 0;
    manager.forceCursor([&] { ++first; }, 500ms);
    clock.advance(500ms);                   // the end is due and on its way to the main executor, not yet run
    manager.forceCursor([&] { ++second; }); // no duration: forced until stopped
    main.runUntilIdle();
    EXPECT_TRUE(manager.isForcing());
    clock.advance(1s, main);
    EXPECT_TRUE(manager.isForcing());
    EXPECT_GE(second, 10);

    manager.forceCursor([&] { ++first; }, 300ms); // a forcing's own end still ends it
    clock.advance(300ms, main);
    main.runUntilIdle();
    EXPECT_FALSE(manager.isForcing());
}

} // namespace
} // namespace qv
