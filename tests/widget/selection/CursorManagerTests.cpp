/*
 * Checks CursorManager against a recorded cursor stack and a clock moved by hand. Forcing pushes a
 * cursor, a repeating timer then replaces the top entry to keep it in force, and ending the
 * forcing pops it once. Timer work reaches the manager through the main executor: advance(d, main)
 * runs it, while advance(d) alone leaves it queued. The tests use that gap to stop or replace a
 * forcing while its end is still on the way.
 */
#include "widget/selection/CursorManager.h"

#include <gtest/gtest.h>

#include "platform/async/Clock.h"
#include "platform/async/ManualExecutor.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A cursor stack as the window system keeps one: what shows, and what each pop uncovers.
struct ShownCursors {
    // The arrow is the program's cursor beneath any forced one. A stack of just "arrow" at the end
    // means that pushes and pops balanced.
    std::vector<std::string> stack{"arrow"};
    int pushes = 0;
    int pops = 0;
    int replaced = 0;

    // The callbacks hold `this`, so the tests declare the stack before the manager that calls
    // them.
    CursorStack target() {
        return {[this](const std::string& name) {
                    ++pushes;
                    stack.push_back(name);
                },
                [this](const std::string& name) {
                    ++replaced;
                    // Replacing keeps the depth, so however often the cursor is reapplied, one pop
                    // still uncovers the arrow.
                    stack.back() = name;
                },
                [this] {
                    ++pops;
                    stack.pop_back();
                }};
    }
    const std::string& shown() const { return stack.back(); }
};

TEST(CursorManager, ReappliesTheForcedCursorUntilStopped) {
    ManualClock clock;
    ManualExecutor main;
    ShownCursors shown;
    CursorManager manager(clock, main, shown.target());
    manager.forceCursor("hand2");
    EXPECT_EQ(shown.shown(), "hand2");
    // Three replacements in 350 ms fit a period of 100 ms: at 100, 200 and 300.
    clock.advance(350ms, main);
    main.runUntilIdle();
    EXPECT_EQ(shown.replaced, 3);
    manager.stop();
    clock.advance(1s, main);
    main.runUntilIdle();
    EXPECT_EQ(shown.replaced, 3);
    EXPECT_FALSE(manager.isForcing());
    EXPECT_EQ(shown.stack, std::vector<std::string>{"arrow"});
}

TEST(CursorManager, TheDelayedEndOfAnEarlierForcingLeavesALaterOneAlone) {
    ManualClock clock;
    ManualExecutor main;
    ShownCursors shown;
    CursorManager manager(clock, main, shown.target());
    manager.forceCursor("hand2", 500ms);
    clock.advance(500ms);         // the end is due and on its way to the main executor, not yet run
    manager.forceCursor("fleur"); // no duration: forced until stopped
    // The queued end of "hand2" runs only now, while "fleur" is forced, and must recognise that
    // its own forcing is over.
    main.runUntilIdle();
    EXPECT_TRUE(manager.isForcing());
    clock.advance(1s, main);
    EXPECT_TRUE(manager.isForcing());
    EXPECT_EQ(shown.shown(), "fleur");

    manager.forceCursor("crosshair", 300ms); // a forcing's own end still ends it
    clock.advance(300ms, main);
    main.runUntilIdle();
    EXPECT_FALSE(manager.isForcing());
    EXPECT_EQ(shown.stack, std::vector<std::string>{"arrow"});
}

TEST(CursorManager, AForcedCursorIsPoppedExactlyOnceHoweverTheForcingEnds) {
    struct Case {
        const char* name;
        // Ends the forcing in its own way; each case starts with "hand2" forced for 1 s.
        std::function<void(CursorManager&, ManualClock&, ManualExecutor&)> end;
    };
    const Case cases[] = {
        {"stopped twice",
         [](CursorManager& m, ManualClock&, ManualExecutor&) {
             m.stop();
             m.stop();
         }},
        {"stopped, then its end comes",
         [](CursorManager& m, ManualClock& clock, ManualExecutor& main) {
             m.stop();
             clock.advance(1s, main);
         }},
        {"its end comes, then stopped",
         [](CursorManager& m, ManualClock& clock, ManualExecutor& main) {
             clock.advance(1s, main);
             m.stop();
         }},
        {"its end on its way when stopped",
         [](CursorManager& m, ManualClock& clock, ManualExecutor& main) {
             clock.advance(1s);
             m.stop();
             main.runUntilIdle();
         }},
        {"replaced, then stopped before both ends",
         [](CursorManager& m, ManualClock& clock, ManualExecutor& main) {
             // Forcing again while already forcing adds no second push, which is why one pop is
             // enough here too.
             m.forceCursor("fleur", 2s);
             m.stop();
             clock.advance(3s, main);
         }},
        {"the manager goes",
         [](CursorManager&, ManualClock&, ManualExecutor&) {
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        ManualExecutor main;
        ShownCursors shown;
        {
            // The inner scope destroys the manager while the clock and the executor live on. The 5
            // s advanced afterwards would bring out a late timer that popped a second time.
            CursorManager manager(clock, main, shown.target());
            manager.forceCursor("hand2", 1s);
            c.end(manager, clock, main);
            main.runUntilIdle();
        }
        clock.advance(5s, main);
        main.runUntilIdle();
        EXPECT_EQ(shown.pushes, 1);
        EXPECT_EQ(shown.pops, 1);
        EXPECT_EQ(shown.stack, std::vector<std::string>{"arrow"});
    }
}

// At the program's end the main executor goes while a picker kept for the program's life still forces its
// cursor: the reapply timer goes on firing and must not reach the executor that is gone.
TEST(CursorManager, AForcingThatOutlivesItsExecutorPostsNothingToIt) {
    ManualClock clock;
    // Held by pointer so that the test can destroy the executor while the manager still exists.
    auto main = std::make_unique<ManualExecutor>();
    ShownCursors shown;
    CursorManager manager(clock, *main, shown.target());
    manager.forceCursor("hand2", 2s);
    clock.advance(150ms, *main);
    EXPECT_EQ(shown.replaced, 1);
    main.reset();
    // Time reaches 3.15 s, past the forcing's 2 s end. With no executor left, neither a
    // reapplication nor that end can run, so the count stays at 1 and the manager still reports
    // forcing.
    clock.advance(3s);
    EXPECT_EQ(shown.replaced, 1);
    EXPECT_TRUE(manager.isForcing());
}

} // namespace
} // namespace qv
