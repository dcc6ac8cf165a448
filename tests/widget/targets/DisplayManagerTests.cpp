/*
 * Drives a DisplayManager by hand, with synthetic displays, a manual clock and two manual
 * executors, so that debouncing, ageing and overlapping refreshes can be stepped through without
 * real waiting. The manager's own work runs on executor_ and its enumerations on blocking_, and
 * settle() alternates between the two. A test changes the synthetic content, announces the change
 * or moves the clock, then compares what observers heard, which display a point leads to and how
 * often the desktop was enumerated.
 */
#include "widget/targets/DisplayManager.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/async/ManualExecutor.h"
#include "platform/capture/SyntheticScreenCapture.h"
#include "support/LogCapture.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Counts the enumerations without desktop windows (the display manager's), not the window-list companions.
class CountingProvider : public ShareableContentProvider {
public:
    explicit CountingProvider(SyntheticShareableContent& inner) : inner_(inner) {}
    ShareableContent enumerate(bool excludingDesktopWindows, bool onScreenWindowsOnly) override {
        if (excludingDesktopWindows) {
            ++environmentEnumerations;
        }
        return inner_.enumerate(excludingDesktopWindows, onScreenWindowsOnly);
    }
    ShareableContentSubscription subscribe(std::function<void(ShareableContentChange)> onChange) override {
        return inner_.subscribe(std::move(onChange));
    }
    std::atomic<int> environmentEnumerations{0};

private:
    SyntheticShareableContent& inner_;
};

// Varies the pixel width alone: the frame stays 1920 wide, so two entries with the same identifier
// can be told apart by their width.
Display display(std::uint32_t id, double x, int pixels = 1920) {
    return Display{id, pixels, 1080, Rect(x, 0, 1920, 1080)};
}

std::vector<std::uint32_t> ids(const std::vector<Display>& displays) {
    std::vector<std::uint32_t> out;
    for (const Display& d : displays) {
        out.push_back(d.displayID);
    }
    return out;
}

class DisplayManagerTest : public ::testing::Test {
protected:
    DisplayManagerTest() {
        // The manager already exists when this body runs, since members are initialised first.
        // That works because the content is read at enumeration and screens_ through a lambda,
        // both at call time.
        setDisplays({display(1, 0), display(2, 1920)});
        screens_ = {{1, Rect(0, 0, 1920, 1080), 1, "Left"}, {2, Rect(1920, 0, 1920, 1080), 1, "Right"}};
    }
    void setDisplays(std::vector<Display> displays) {
        ShareableContent content;
        content.displays = std::move(displays);
        synthetic_.setContent(content);
    }
    template <class T> T run(Task<T> task) {
        auto handle = spawn(executor_, std::move(task));
        settle();
        return handle.get();
    }
    // Runs the actor and, unless held back, the enumerations, until nothing is left to do.
    void settle() {
        // The actor goes first because it queues the enumerations, and a finished enumeration can
        // give it more work, so the loop ends after a pass in which blocking_ ran nothing. While
        // enumerations are held, the short-circuit leaves them queued.
        do {
            executor_.runUntilIdle();
        } while (!holdEnumerations_ && blocking_.runUntilIdle() > 0);
    }
    void announceDisplayChange() {
        synthetic_.announce(ShareableContentChange::displays);
        settle();
    }
    void advance(Clock::Duration d) {
        clock_.advance(d, executor_);
        settle();
    }

    // Order matters from here on: the inventory and the manager are built from references to the
    // executors, the clock and the provider, so those come first and are destroyed last.
    ManualExecutor executor_;
    ManualExecutor blocking_;
    bool holdEnumerations_ = false;
    ManualClock clock_;
    SyntheticShareableContent synthetic_;
    CountingProvider provider_{synthetic_};
    std::vector<ScreenDescription> screens_;
    std::shared_ptr<const CaptureInventory> inventory_ =
        std::make_shared<CaptureInventory>(makeShareableContentCache(provider_, executor_, blocking_, clock_),
                                           "build.tarsel.quorvia", executor_);
    std::shared_ptr<DisplayManager> manager_ = DisplayManager::create(
        inventory_, provider_, [this] { return screens_; }, executor_, executor_, clock_);
    std::vector<std::vector<std::uint32_t>> heard_;
    LogCapture logs_;
};

TEST_F(DisplayManagerTest, ABurstOfChangesNotifiesAtOnceAndRefreshesOnceAfterItSettles) {
    run(manager_->updateDisplayCache());
    run(manager_->addObserver([this](const std::vector<Display>& d) { heard_.push_back(ids(d)); }));
    ASSERT_EQ(heard_, (std::vector<std::vector<std::uint32_t>>{{1, 2}}));
    int before = provider_.environmentEnumerations;

    setDisplays({display(1, 0), display(3, 1920)});
    for (int i = 0; i < 3; ++i) {
        announceDisplayChange();
        EXPECT_EQ(heard_.size(), 2u + i) << "told at once";
        EXPECT_EQ(heard_.back(), (std::vector<std::uint32_t>{1, 2})) << "with the table as it was";
        advance(300ms);
    }
    // The changes came at 0, 300 and 600 ms and the loop ended at 900 ms. Another 699 ms is 999 ms
    // after the last change, so the refresh is not due until the next millisecond.
    advance(699ms);
    EXPECT_EQ(provider_.environmentEnumerations, before);
    advance(1ms);
    EXPECT_EQ(provider_.environmentEnumerations, before + 1);
    EXPECT_EQ(heard_.back(), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(heard_.size(), 5u);
}

TEST_F(DisplayManagerTest, TheTableGoesStaleAfterThirtySecondsOfTheMonotonicClockOnly) {
    run(manager_->updateDisplayCache());
    int before = provider_.environmentEnumerations;
    clock_.setWallTime(ManualClock::kDefaultWallStart + std::chrono::hours(24 * 365));
    advance(29s);
    EXPECT_TRUE(run(manager_->display({10, 10})).has_value());
    EXPECT_EQ(provider_.environmentEnumerations, before) << "a wall-clock jump does not age the table";
    clock_.setWallTime(ManualClock::kDefaultWallStart - std::chrono::hours(24 * 365));
    // 29 s + 1 s reaches the limit exactly, and an age of 30 s already counts as stale.
    advance(1s);
    EXPECT_TRUE(run(manager_->display({10, 10})).has_value());
    EXPECT_EQ(provider_.environmentEnumerations, before + 1);
}

// A point is matched against the screens' frames first, then the screen's identifier against the
// table. A miss at either step gives no display.
TEST_F(DisplayManagerTest, LookupNeedsAScreenWithAnIdentifierTheTableHolds) {
    setDisplays({display(1, 0), display(7, 0, 3840), display(7, 0, 2560)});
    screens_.push_back({std::nullopt, Rect(0, 2000, 100, 100), 1, "Nameless"});
    screens_.push_back({9, Rect(0, 3000, 100, 100), 1, "Unlisted"});
    run(manager_->updateDisplayCache());
    EXPECT_EQ(run(manager_->display({0, 0})).value().displayID, 1u);
    EXPECT_FALSE(run(manager_->display({1920, 0})).has_value()) << "display 2 is not in the table";
    EXPECT_FALSE(run(manager_->display({50, 2050})).has_value());
    EXPECT_FALSE(run(manager_->display({50, 3050})).has_value());
    EXPECT_FALSE(run(manager_->display({-5, -5})).has_value());

    // The point lies outside the frame of both entries for 7, so it is the screen's frame that
    // decides. No refresh is needed after adding the screen.
    screens_.push_back({7, Rect(0, 4000, 100, 100), 1, "Twin"});
    EXPECT_EQ(run(manager_->display({1, 4001})).value().width, 2560)
        << "the later of two equal identifiers wins";
}

TEST_F(DisplayManagerTest, ARefreshOvertakenByANewerChangeDoesNotApply) {
    run(manager_->updateDisplayCache());
    run(manager_->addObserver([this](const std::vector<Display>& d) { heard_.push_back(ids(d)); }));
    announceDisplayChange();
    holdEnumerations_ = true;
    advance(1s); // the refresh for the first change starts its enumeration, held back here
    // The held enumeration will read this content once it runs. Were its result applied, the table
    // would hold 4 alone and the lookup of display 1 below would fail.
    setDisplays({display(4, 0)});
    announceDisplayChange(); // a second change before the first refresh ends
    std::size_t heardBefore = heard_.size();
    blocking_.runUntilIdle();
    executor_.runUntilIdle();
    EXPECT_EQ(heard_.size(), heardBefore) << "the overtaken refresh neither applies nor notifies";
    EXPECT_EQ(run(manager_->display({0, 0})).value().displayID, 1u);

    setDisplays({display(1, 0), display(2, 1920, 3840)});
    holdEnumerations_ = false;
    advance(1s);
    EXPECT_EQ(heard_.back(), (std::vector<std::uint32_t>{1, 2}));
    auto right = run(manager_->display({1921, 0}));
    ASSERT_TRUE(right.has_value());
    EXPECT_EQ(right->width, 3840) << "the refresh for the latest change applied";
}

TEST_F(DisplayManagerTest, FailedEnumerationsKeepTheTableAndAreLogged) {
    run(manager_->updateDisplayCache());
    synthetic_.setFailure(Error("X", 1, "display unreachable"));
    run(manager_->reenumerateDisplays(clock_.continuousNow()));
    EXPECT_TRUE(logs_.contains(LogLevel::error, "DisplayManager",
                               "[DisplayManager] Re-enumeration failed: display unreachable"))
        << logs_.dump();
    // The same failure now reaches the other path, the delayed refresh after a change, which logs
    // its own message.
    announceDisplayChange();
    advance(1s);
    EXPECT_TRUE(logs_.contains("[DisplayManager] Failed to update display cache: display unreachable"));
    EXPECT_EQ(run(manager_->display({0, 0})).value().displayID, 1u);
}

} // namespace
} // namespace qv
