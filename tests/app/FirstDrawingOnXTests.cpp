/*
 * Tests a helper that runs a callback once a window has first been exposed, or once a time limit
 * has passed without that. Windows are real ones on an X server and their events come through the
 * Qt loop, while the limit is measured on a manual clock that moves only when a test advances it.
 * A shared counter records the runs, so a count of one at the end proves that the exposure, the
 * limit and the window's destruction do not each fire it.
 */
#include "app/FirstDrawing.h"

#include "platform/async/MainExecutor.h"
#include "support/ui/QtTestApp.h"

#include <chrono>
#include <memory>

#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr Clock::Duration kLimit = 2s;

struct FirstDrawingOnX : ::testing::Test {
    // A window of the launch's kind: translucent and frameless, drawing nothing of its own.
    static std::unique_ptr<QWidget> makeWindow() {
        auto window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::FramelessWindowHint);
        window->setAttribute(Qt::WA_TranslucentBackground);
        window->resize(240, 160);
        return window;
    }
    void watch(QWidget* window) {
        // The callback captures the fixture and adds to its counter, so a second run would show as
        // 2 rather than pass unnoticed.
        afterFirstDrawing(window, clock, kLimit, MainExecutor::get(), [this] { ++runs; });
    }

    ManualClock clock;
    int runs = 0;
};

TEST_F(FirstDrawingOnX, RunsOnceTheFirstExposureHasBeenHandledAndOnlyOnce) {
    const auto window = makeWindow();
    window->show();
    watch(window.get());
    EXPECT_EQ(runs, 0); // the window manager has not mapped it yet
    ASSERT_TRUE(runUntil([&] { return runs == 1; }));
    EXPECT_TRUE(window->windowHandle()->isExposed());
    // Neither the limit nor a later hide runs it again.
    clock.advance(kLimit);
    window->hide();
    settleEvents();
    EXPECT_EQ(runs, 1);
}

TEST_F(FirstDrawingOnX, AWindowNeverExposedRunsItOnceTheLimitHasPassed) {
    const auto window = makeWindow();
    window->winId(); // a platform window, never shown
    watch(window.get());
    // At 1999 ms of the 2 s limit nothing may run; the next millisecond reaches the limit exactly
    // and is enough.
    clock.advance(kLimit - 1ms);
    settleEvents();
    EXPECT_EQ(runs, 0);
    clock.advance(1ms);
    ASSERT_TRUE(runUntil([&] { return runs == 1; }));
    // Exposure after the limit has fired must not count as a second trigger.
    window->show();
    ASSERT_TRUE(runUntil([&] { return window->windowHandle()->isExposed(); }));
    settleEvents();
    EXPECT_EQ(runs, 1);
}

TEST_F(FirstDrawingOnX, AWindowGoneBeforeItWasExposedRunsItOnTheNextTurn) {
    auto window = makeWindow();
    window->winId();
    watch(window.get());
    window.reset();
    EXPECT_EQ(runs, 0); // not inside the window's destruction
    ASSERT_TRUE(runUntil([&] { return runs == 1; }));
    clock.advance(kLimit);
    settleEvents();
    EXPECT_EQ(runs, 1);
}

TEST_F(FirstDrawingOnX, WithoutAPlatformWindowOrOnceExposedItRunsAtOnce) {
    watch(nullptr);
    EXPECT_EQ(runs, 1);
    // A widget that has been neither shown nor asked for its winId() has no platform window whose
    // exposure could be awaited, so the callback runs inside the call, as it does for null.
    const auto unshown = makeWindow();
    watch(unshown.get());
    EXPECT_EQ(runs, 2);
    const auto shown = makeWindow();
    shown->show();
    ASSERT_TRUE(runUntil([&] { return shown->windowHandle()->isExposed(); }));
    watch(shown.get());
    EXPECT_EQ(runs, 3);
}

} // namespace
} // namespace qv
