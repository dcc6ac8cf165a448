/*
 * Checks when the upload indicator shows, lingers and hides, driven by the queue's published
 * pending count and percentage. Tests publish figures, build the indicator with make() and read
 * the visible flag and the high-water mark from the shared view state. The five-second linger runs
 * on the manual clock. A resync reads the real queue file again when the widget window comes into
 * view, corrects the published count and logs the correction, so tests set file and published
 * count apart on purpose.
 */
#include "CameraViewWorld.h"
#include "coreui/WindowID.h"
#include "support/LogCapture.h"
#include "widget/views/UploadIndicator.h"

#include <gtest/gtest.h>

#include <QWidget>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Only the start of the line: waiting for this part catches any correction, after which a test can
// compare the whole line with its old and new values.
constexpr char kResyncLine[] = "[UploadIndicator] Resync on widget show corrected pendingCount ";

class UploadIndicatorTest : public ::testing::Test {
protected:
    CameraViewWorld world;
    std::unique_ptr<UploadIndicator> indicator;

    void TearDown() override {
        // A cancelled linger ends on the main loop: let it, while the clock it slept on lives.
        indicator.reset();
        settleEvents();
    }
    // With watchWindows off, tests report window changes by hand through windowVisibilityChanged.
    // On a second call the new indicator is constructed before the assignment destroys the old
    // one, and appear() follows that.
    void make(bool watchWindows = false) {
        UploadIndicator::Dependencies d;
        d.state = &world.state;
        d.sqliteService = world.queue;
        // Evaluated when the indicator asks, so a take begun after make() is noticed.
        d.isTakeInProgress = [this] {
            return world.takeInProgress();
        };
        d.clock = &world.clock;
        d.watchWindows = watchWindows;
        indicator = std::make_unique<UploadIndicator>(std::move(d));
        indicator->appear();
    }
    // The queue's published counters, as the upload engine's progress would move them.
    void publish(std::int64_t count, double percentage = 0) {
        // The percentage goes first, so that whatever reacts to the new count already finds the
        // share that belongs to it.
        world.queue->pendingPercentage().set(percentage);
        world.queue->pendingCount().set(count);
        settleEvents(); // a linger starts on the next turn of the main loop
    }
    bool visible() const { return world.state.uploadIndicatorVisible.get(); }
    double highWater() const { return world.state.uploadIndicatorHighWater.get(); }
};

// The first linger is cut off at 4999 ms by a new part, and ten more seconds don't hide the
// indicator. The second has to last its full 5000 ms from the second draining, as 4999 and 1 show;
// time spent in the first isn't counted.
TEST_F(UploadIndicatorTest, DrainingWhileIdleLingersFiveSecondsAndANewPartKeepsItUpWithoutAGap) {
    publish(2, 30);
    make();
    ASSERT_TRUE(visible()) << "pending on appearing";
    EXPECT_EQ(highWater(), 30);

    publish(0);
    world.advance(4999ms);
    EXPECT_TRUE(visible()) << "still lingering";
    publish(1, 50);
    EXPECT_TRUE(visible());
    EXPECT_FALSE(indicator->hasHideTask()) << "the new part cancelled the linger";
    world.advance(10s);
    EXPECT_TRUE(visible());
    EXPECT_EQ(highWater(), 50);

    publish(0);
    world.advance(4999ms);
    EXPECT_TRUE(visible());
    world.advance(1ms);
    EXPECT_FALSE(visible());
    EXPECT_EQ(highWater(), 0) << "the mark starts again from nothing";
    EXPECT_FALSE(visible());
}

TEST_F(UploadIndicatorTest, DrainingDuringATakeHidesAtOnce) {
    struct Case {
        const char* take;
        SessionState session;
        bool paused;
    };
    for (const Case& c : {Case{"recording", SessionState::recording(12), false},
                          Case{"preparing", SessionState::preparing(), false},
                          Case{"paused", SessionState::recording(40), true}}) {
        // Back to idle first, as the previous case left its take running. Its indicator is still
        // there while the 3 is published, and make() then replaces it.
        world.recording->setSessionState(SessionState::idle());
        world.isPaused.set(false);
        publish(3, 70);
        make();
        ASSERT_TRUE(visible()) << c.take;
        // The take begins only once the indicator is up, so the hiding comes from draining during
        // a take and not from starting one.
        world.recording->setSessionState(c.session);
        world.isPaused.set(c.paused);
        publish(0);
        // The clock hasn't moved, so no linger can have run out.
        EXPECT_FALSE(visible()) << c.take;
        EXPECT_EQ(highWater(), 0) << c.take;
        EXPECT_FALSE(indicator->hasHideTask()) << c.take;
    }
}

// The mark follows the percentage upwards only: 40, then 35 leaves it at 40, 60 raises it, and 10
// leaves it at 60.
TEST_F(UploadIndicatorTest, TheShownPercentageNeverGoesBackWhileUp) {
    publish(1, 40);
    make();
    publish(3, 35); // more parts queued: the completed share drops
    EXPECT_EQ(highWater(), 40);
    // Set directly, without turning the loop: the mark has to follow within the call.
    world.queue->pendingPercentage().set(60);
    EXPECT_EQ(highWater(), 60);
    world.queue->pendingPercentage().set(10);
    EXPECT_EQ(highWater(), 60);
}

TEST_F(UploadIndicatorTest, UncoveringTheWidgetReReadsAStaleCountAndLogsTheCorrection) {
    // The queue's file holds nothing; the published count still says 3.
    publish(3, 20);
    make();
    ASSERT_TRUE(visible());
    // Starts after make(), so that it holds only what the uncovering logs.
    LogCapture logs;
    QWidget window;
    setWindowIdentifier(&window, WindowID::main);
    indicator->windowVisibilityChanged(&window, true);
    ASSERT_TRUE(runUntil([&] { return logs.containsSubstring(kResyncLine); }));
    // The published 3 becomes the file's 0, and the indicator goes from shown to hidden; the
    // escapes are arrows.
    EXPECT_TRUE(logs.contains(std::string(kResyncLine) + "3 \u2192 0, indicatorVisible true \u2192 false"));
    EXPECT_FALSE(visible()) << "hidden at once, no linger";
    EXPECT_FALSE(indicator->hasHideTask());
    EXPECT_EQ(highWater(), 0);

    // Nothing changed since: the next uncovering logs nothing.
    logs.clear();
    // A line that isn't logged can't be waited for, so the resync is spawned here directly and its
    // end awaited before the log is checked.
    auto again = spawn(MainExecutor::get(), indicator->resync());
    ASSERT_TRUE(runUntil([&] { return again.isDone(); }));
    EXPECT_FALSE(logs.containsSubstring(kResyncLine));
    EXPECT_FALSE(visible());
}

TEST_F(UploadIndicatorTest, UncoveringFindsPartsQueuedMeanwhile) {
    // A part lands in the file while the published count still says 0 (the window was covered).
    auto added = spawn(MainExecutor::get(),
                       world.queue->addUploadPart("/tmp/qv-views/screen-0.mp4", "rec-1", 2.0, 0, "screen"));
    ASSERT_TRUE(runUntil([&] { return added.isDone(); }));
    // Lets whatever the adding left on the loop run first, so that it can't overwrite the 0
    // published next.
    settleEvents();
    world.queue->pendingCount().set(0); // what the covered widget still believes
    make();
    ASSERT_FALSE(visible());
    LogCapture logs;
    QWidget window; // no identifier: it counts as the widget window
    indicator->windowVisibilityChanged(&window, true);
    ASSERT_TRUE(runUntil([&] { return logs.containsSubstring(kResyncLine); }));
    EXPECT_TRUE(logs.contains(std::string(kResyncLine) + "0 \u2192 1, indicatorVisible false \u2192 true"))
        << ::testing::PrintToString(logs.texts());
    EXPECT_TRUE(visible());
}

// Two conditions have to hold together: the window is the main one or has no identifier, and it is
// coming into view. The main window being covered starts nothing.
TEST_F(UploadIndicatorTest, OnlyTheWidgetWindowOrOneWithoutIdentifierComingIntoViewResyncs) {
    make();
    struct Case {
        const char* name;
        std::optional<WindowID> id;
        bool visible;
        bool resyncs;
    };
    for (const Case& c :
         {Case{"uploads", WindowID::uploads, true, false}, Case{"settings", WindowID::settings, true, false},
          Case{"main-window", WindowID::main, true, true},
          Case{"main-window covered", WindowID::main, false, false},
          Case{"no identifier", std::nullopt, true, true}}) {
        // New for each case, so no identifier carries over from the one before.
        QWidget window;
        if (c.id) {
            setWindowIdentifier(&window, *c.id);
        }
        // One indicator serves all the cases and its counter keeps growing, so each case compares
        // the difference. It is read straight after the call, without turning the loop.
        const std::size_t before = indicator->resyncsStarted();
        indicator->windowVisibilityChanged(&window, c.visible);
        EXPECT_EQ(indicator->resyncsStarted() - before, c.resyncs ? 1u : 0u) << c.name;
    }
    // Gives the resyncs started above a turn of the loop before the fixture is taken down.
    settleEvents();
}

TEST_F(UploadIndicatorTest, TheWidgetWindowComingIntoViewOnScreenResyncs) {
    publish(3, 20);
    // Here the indicator watches real windows: showing the window has to start the resync without
    // a call from the test.
    make(true);
    LogCapture logs;
    QWidget window;
    window.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    window.resize(50, 50);
    // Set before show(), so the window already carries its identifier when it comes into view.
    setWindowIdentifier(&window, WindowID::main);
    window.show();
    ASSERT_TRUE(runUntil([&] { return logs.containsSubstring(kResyncLine); }));
    EXPECT_EQ(world.queue->pendingCount().get(), 0);
    // Exactly one: a single appearance on screen mustn't start several reads.
    EXPECT_EQ(indicator->resyncsStarted(), 1u);

    window.hide();
    settleEvents();
    EXPECT_EQ(indicator->resyncsStarted(), 1u) << "leaving the screen reads nothing";
    window.show();
    // Waits, because the window's return to the screen is reported through the event loop and not
    // within show().
    ASSERT_TRUE(runUntil([&] { return indicator->resyncsStarted() == 2; })) << "back in view";
    settleEvents();
}

} // namespace
} // namespace qv::test
