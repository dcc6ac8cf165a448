/*
 * Drives AsyncButton through presses, a failure, an external trigger and its own destruction.
 * Three of the four tests give it an action that parks on a gate, so the loading state lasts until
 * the test lets the action return or throw. The tests then wait with runUntil for the state they
 * expect instead of assuming that it follows at once. Alerts go to a scripted presenter, which
 * records them and is answered by the test.
 */
#include "coreui/AsyncButton.h"

#include "platform/async/Continuation.h"
#include "platform/async/Sleep.h"
#include "platform/ui/AlertPresenter.h"
#include "support/ui/QtTestApp.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace qv {
namespace {

// An action that waits until the test opens its gate, then returns or throws.
class GatedAction {
public:
    int runs = 0;
    bool cancelled = false;
    std::optional<Continuation<void>> gate;

    // The returned closure holds this, so the GatedAction must outlive any button that may still
    // run it. The fixture sees to that: gated is a member, while the buttons are locals of the
    // test body.
    AsyncButton::Action action() {
        return [this]() -> Task<void> {
            ++runs;
            auto start = [this](Continuation<void> continuation) {
                // The gate is filled when the action suspends, which may be after the click
                // returns. Tests therefore wait for gate.has_value() before open() or fail(), as
                // both dereference it unchecked.
                gate.emplace(std::move(continuation));
            };
            co_await withContinuation<void>(start, "gate");
        };
    }
    void open() {
        auto continuation = std::move(*gate);
        // Cleared before resuming, so that a gate seen later belongs to a new run. The trigger
        // test relies on this when it waits for its second run.
        gate.reset();
        continuation.resume();
    }
    void fail(const std::string& message) {
        auto continuation = std::move(*gate);
        gate.reset();
        continuation.resumeThrowing(std::runtime_error(message));
    }
};

class AsyncButtons : public ::testing::Test {
protected:
    // Runs after the test's button is gone but before alerts and gated are destroyed, so queued
    // events that still refer to them find them alive.
    void TearDown() override { settleEvents(); }

    double labelOpacity(AsyncButton& button) {
        // The cast is unchecked: the label must carry an opacity effect from construction on, even
        // while it is fully drawn.
        return static_cast<QGraphicsOpacityEffect*>(button.label()->graphicsEffect())->opacity();
    }

    ScriptedAlertPresenter alerts;
    GatedAction gated;
};

TEST_F(AsyncButtons, LoadingHidesTheLabelIgnoresPressesAndKeepsItsSize) {
    AsyncButton button("Grant access", gated.action(), nullptr, &alerts);
    button.show();
    settleEvents();
    EXPECT_EQ(labelOpacity(button), 1.0) << "the label is fully drawn before the first press too";
    // Taken after the events have settled, so the later comparison is with the final idle layout.
    const QSize idleSize = button.button()->size();
    button.button()->click();
    EXPECT_EQ(button.state(), AsyncButton::State::loading);
    ASSERT_TRUE(runUntil([&] { return gated.gate.has_value(); }));
    EXPECT_EQ(labelOpacity(button), 0.0);
    EXPECT_TRUE(button.spinner()->isVisible());
    EXPECT_FALSE(button.button()->isEnabled());
    EXPECT_EQ(button.button()->size(), idleSize);
    button.button()->click(); // disabled: nothing
    settleEvents();
    EXPECT_EQ(gated.runs, 1);

    gated.open();
    ASSERT_TRUE(runUntil([&] { return button.state() == AsyncButton::State::idle; }));
    EXPECT_EQ(labelOpacity(button), 1.0);
    EXPECT_FALSE(button.spinner()->isVisible());
    EXPECT_TRUE(button.button()->isEnabled());
    EXPECT_TRUE(alerts.shown().empty());
}

TEST_F(AsyncButtons, AFailureShowsTheAlertAndDisablesTheButtonUntilDismissed) {
    AsyncButton button("Sign in", gated.action(), nullptr, &alerts);
    button.button()->click();
    ASSERT_TRUE(runUntil([&] { return gated.gate.has_value(); }));
    // A plain runtime_error offers no user-facing description, so its text must not reach the
    // alert, which shows the general message instead.
    gated.fail("unused");
    ASSERT_TRUE(runUntil([&] { return button.state() == AsyncButton::State::idle; }));
    ASSERT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(alerts.shown()[0].alert.messageText, "Error");
    EXPECT_EQ(alerts.shown()[0].alert.informativeText, "Something went wrong");
    EXPECT_EQ(labelOpacity(button), 1.0);
    // The state is idle again, yet the button stays disabled: the pending error blocks it until
    // the alert is answered.
    EXPECT_FALSE(button.button()->isEnabled());
    alerts.answer("OK");
    EXPECT_FALSE(button.errorState()->hasError());
    EXPECT_TRUE(button.button()->isEnabled());
}

TEST_F(AsyncButtons, ExternalTriggerStartsOnceResetsAndWorksWhileAnErrorIsShown) {
    BoolBinding trigger;
    AsyncButton button(gated.action(), new QLabel("Start"), &trigger, nullptr, &alerts);
    trigger.setValue(true);
    // Waits for both effects of the trigger: the action has started, and the button has set the
    // binding back to false so that it can fire again.
    ASSERT_TRUE(runUntil([&] { return gated.gate.has_value() && !trigger.value(); }));
    trigger.setValue(true); // already loading: nothing new
    // A trigger during loading is reset as well, although it starts no run.
    ASSERT_TRUE(runUntil([&] { return !trigger.value(); }));
    trigger.setValue(false);
    settleEvents();
    EXPECT_EQ(gated.runs, 1);

    gated.fail("camera failed");
    ASSERT_TRUE(runUntil([&] { return alerts.openCount() == 1; }));
    EXPECT_FALSE(button.button()->isEnabled());
    trigger.setValue(true); // honoured although the button is disabled
    ASSERT_TRUE(runUntil([&] { return gated.gate.has_value(); }));
    EXPECT_EQ(gated.runs, 2);
    gated.open();
    ASSERT_TRUE(runUntil([&] { return button.state() == AsyncButton::State::idle; }));
    alerts.answer("OK");
}

TEST_F(AsyncButtons, RemovingTheButtonCancelsItsAction) {
    bool cancelled = false;
    bool finished = false;
    auto action = [&]() -> Task<void> {
        try {
            // Far longer than the test waits, so nothing but cancellation can end this sleep in
            // time.
            co_await sleepFor(std::chrono::hours(1));
            finished = true;
        } catch (const CancellationError&) {
            cancelled = true;
            throw;
        }
    };
    auto button = std::make_unique<AsyncButton>("Wait", action, nullptr, &alerts);
    button->button()->click();
    // Lets the action get going before the button is destroyed, so that there is a running task to
    // cancel.
    settleEvents();
    button.reset();
    ASSERT_TRUE(runUntil([&] { return cancelled; }));
    EXPECT_FALSE(finished);
    // Cancellation is not an error to the user: the rethrown CancellationError must raise no
    // alert.
    EXPECT_TRUE(alerts.shown().empty());
}

} // namespace
} // namespace qv
