// The pointer grab on a private X server: the cursor it shows, every click reaching the grab's handler even
// when it comes right after a cursor change, and a pause letting another client have the pointer.

#include "platform/desktop/PointerGrab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/XServerQueries.h"
#include "support/XvfbSession.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class PointerGrabOnX : public ::testing::Test {
protected:
    // The buttons the grab saw go down and up, in order.
    std::vector<GrabbedPointerEvent::Kind> clicks() {
        std::lock_guard lock(mutex_);
        return clicks_;
    }
    bool waitForClicks(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return clicks_.size() >= count; });
    }
    // The button of each of those.
    std::vector<std::uint32_t> buttons() {
        std::lock_guard lock(mutex_);
        return buttons_;
    }
    bool waitForButton(std::uint32_t button, std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] {
            return std::size_t(std::count(buttons_.begin(), buttons_.end(), button)) >= count;
        });
    }
    std::unique_ptr<PointerGrab> grab() {
        return PointerGrab::acquire(xvfb_.display(), [this](const GrabbedPointerEvent& event) {
            if (event.kind == GrabbedPointerEvent::Kind::motion) {
                return;
            }
            std::lock_guard lock(mutex_);
            clicks_.push_back(event.kind);
            buttons_.push_back(event.button);
            changed_.notify_all();
        });
    }

    XvfbSession xvfb_{XvfbOptions{640, 480, false}};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<GrabbedPointerEvent::Kind> clicks_;
    std::vector<std::uint32_t> buttons_;
};

TEST_F(PointerGrabOnX, ShowsTheCursorItIsGivenUntilItLetsGo) {
    auto held = grab();
    EXPECT_EQ(shownCursorName(xvfb_.display()), "crosshair");
    for (const char* name : {"bottom_right_corner", "sb_h_double_arrow", "fleur", "left_ptr", "crosshair"}) {
        ASSERT_TRUE(held->setCursor(name));
        EXPECT_EQ(shownCursorName(xvfb_.display()), name);
        EXPECT_EQ(held->cursor(), name);
    }
    // A name the cursor font lacks changes nothing.
    EXPECT_FALSE(held->setCursor("no-such-cursor"));
    EXPECT_EQ(shownCursorName(xvfb_.display()), "crosshair");
    EXPECT_FALSE(pointerIsFree(xvfb_.display()));
    held.reset();
    EXPECT_TRUE(pointerIsFree(xvfb_.display()));
    EXPECT_NE(shownCursorName(xvfb_.display()), "crosshair");
}

TEST_F(PointerGrabOnX, AClickRightAfterACursorChangeReachesTheGrabWhole) {
    // Waiting for the change's reply can read the click into xcb's queue behind the reader's back: the
    // reader must still hand over both halves at once, not when some later event wakes it.
    auto held = grab();
    const char* names[] = {"top_left_corner", "bottom_right_corner"};
    for (std::size_t i = 0; i < 40; ++i) {
        ASSERT_TRUE(held->setCursor(names[i % 2]));
        fakeClick(xvfb_.display(), 1);
        ASSERT_TRUE(held->setCursor(names[(i + 1) % 2]));
        ASSERT_TRUE(waitForClicks(2 * (i + 1)))
            << "click " << i << " came in " << clicks().size() % 2 << " halves";
    }
    const std::vector<GrabbedPointerEvent::Kind> seen = clicks();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], i % 2 == 0 ? GrabbedPointerEvent::Kind::buttonPress
                                      : GrabbedPointerEvent::Kind::buttonRelease);
    }
}

TEST_F(PointerGrabOnX, APauseLetsAnotherClientTakeThePointerAndTheGrabTakesItBackAfter) {
    auto held = grab();
    ASSERT_FALSE(pointerIsFree(xvfb_.display()));
    {
        PointerGrab::Pause pause;
        // Another X client grabs the pointer (and lets go): the window shown over the grab gets its clicks.
        EXPECT_TRUE(pointerIsFree(xvfb_.display()));
        {
            // A pause inside a pause: the grab waits for the last one to end.
            PointerGrab::Pause inner;
        }
        EXPECT_TRUE(pointerIsFree(xvfb_.display()));
        fakeClick(xvfb_.display(), 3);
    }
    // The grab holds the pointer again: no one else gets it, and the next click reaches the handler while
    // the one made during the pause (with another button) never did.
    EXPECT_FALSE(pointerIsFree(xvfb_.display()));
    EXPECT_EQ(shownCursorName(xvfb_.display()), "crosshair");
    fakeClick(xvfb_.display(), 1);
    ASSERT_TRUE(waitForButton(1, 2));
    EXPECT_EQ(buttons(), (std::vector<std::uint32_t>{1, 1}));
    // A grab made during a pause takes the pointer only when the pause ends.
    held.reset();
    std::unique_ptr<PointerGrab> later;
    {
        PointerGrab::Pause pause;
        later = grab();
        EXPECT_TRUE(pointerIsFree(xvfb_.display()));
    }
    EXPECT_FALSE(pointerIsFree(xvfb_.display()));
    later.reset();
    EXPECT_TRUE(pointerIsFree(xvfb_.display()));
}

} // namespace
} // namespace qv
