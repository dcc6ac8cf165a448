// The recording controls under Qt's offscreen platform over the view model's doubles, on the manual clock:
// the restart count-down, the guards of the three buttons, the level bar, the shortcuts, the limit alert's
// owner, and the look of each state against references.

#include "ControlsWorld.h"

#include "core/hotkeys/QuorviaShortcuts.h"
#include "coreui/AsyncButton.h"
#include "coreui/Palette.h"
#include "platform/base/Error.h"
#include "support/ui/QtTestApp.h"
#include "support/ui/ReferenceImage.h"
#include "widget/views/RecordingLimitAlert.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEnterEvent>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using Action = ShortcutRouter::Action;
using Calls = std::vector<std::string>;

/// The controls in a 240-point column over a stand-in for the widget's backdrop.
class RecordingControlsTest : public testing::Test {
protected:
    // Runs before each test body, so the widgets built later by make() are laid out with the
    // pinned fonts. The reference images and the shortened microphone name both depend on text
    // metrics.
    void SetUp() override { pinFonts(); }
    // Deleting the host takes the layout and the view with it, and the settling after it runs
    // while the world is still alive. A test that has deleted the host itself must leave the
    // pointer null, which delete accepts.
    void TearDown() override {
        delete host;
        settle();
    }

    // Builds a new host on each call and overwrites the fixture's pointers without freeing the old
    // ones, so a test that calls it twice deletes the first host before. The returned reference is
    // good for as long as that host lives.
    WidgetRecordingControlsView& make() {
        host = new QWidget;
        host->setFixedSize(240, 150);
        host->setAutoFillBackground(true);
        QPalette palette = host->palette();
        // The backdrop's red channel, 0x5a or 90, is the value the hover test blends the
        // translucent plates against; changing it here means changing the sums there and the
        // reference images.
        palette.setColor(QPalette::Window, QColor(0x5a, 0x6e, 0x82));
        host->setPalette(palette);
        auto* layout = new QVBoxLayout(host);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new WidgetRecordingControlsView(*world.model, host, world.environment());
        layout->addWidget(view);
        host->show();
        settle();
        return *view;
    }
    // Qt's events and the world's executor can each hand work to the other, so one pass of both
    // could leave the last hand-over waiting. Three rounds are a fixed bound, not a wait for a
    // condition, and the manual clock is moved by advance() instead.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            settleEvents();
            world.settle();
        }
    }
    // QPushButton::click() emits its signal before it returns and does nothing on a disabled
    // button, so a press that is seen to act also proves that the button was enabled. The settling
    // then runs whatever the click started.
    void press(AsyncButton* button) {
        button->button()->click();
        settle();
    }
    // Takes a step relative to the present, not a point in time. Settling afterwards lets the
    // timers that came due update the view before a test reads it.
    void advance(Clock::Duration step) {
        world.advance(step);
        settle();
    }
    // Keeps the entries with the controller's prefix in their logged order, so focus and session
    // entries do not disturb the comparison.
    Calls controllerCalls() const { return world.log.startingWith("recording."); }

    ControlsWorld world;
    QWidget* host = nullptr;
    // A child of the host, not owned by the fixture: it dies with the host.
    WidgetRecordingControlsView* view = nullptr;
};

TEST_F(RecordingControlsTest, TheRestartCountDownFollowsTheCountInOneClickASecond) {
    // One point on a case's time line. The time is counted from the press, not from the step
    // before, and the clicks are the total since that press.
    struct Step {
        Clock::Duration at;
        QString text;
        int clicks;
        bool timerRunning;
    };
    // An absent count-in means that the key is removed from the defaults, which is a different
    // case from a stored 0.
    struct Case {
        std::optional<std::int64_t> countIn;
        std::vector<Step> steps;
    };
    // Zero and negative counts show no number and make no click, an absent one counts from 3, and
    // 9 is held to 5. The timer outlives the last number by one tick: with 3, the text turns to
    // "Get ready" at 3 s without a click and the timer is cancelled at 4 s.
    const std::vector<Case> cases = {
        {0, {{0s, "Get ready", 0, false}, {5s, "Get ready", 0, false}}},
        {-1, {{0s, "Get ready", 0, false}, {5s, "Get ready", 0, false}}},
        {1, {{0s, "1", 1, true}, {1s, "Get ready", 1, true}, {2s, "Get ready", 1, false}}},
        {std::nullopt,
         {{0s, "3", 1, true},
          {999ms, "3", 1, true},
          {1s, "2", 2, true},
          {2s, "1", 3, true},
          {3s, "Get ready", 3, true},
          {4s, "Get ready", 3, false},
          {9s, "Get ready", 3, false}}},
        {3, {{0s, "3", 1, true}, {3s, "Get ready", 3, true}, {4s, "Get ready", 3, false}}},
        {9,
         {{0s, "5", 1, true},
          {1s, "4", 2, true},
          {4s, "1", 5, true},
          {5s, "Get ready", 5, true},
          {6s, "Get ready", 5, false}}},
    };
    auto& controls = make();
    // Twelve seconds of elapsed time give the "0:12" that each case must return to once its
    // restart ends.
    world.recordingFor(12);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.countIn ? std::to_string(*c.countIn) : "absent");
        if (c.countIn) {
            world.defaults->set("countIn", DefaultsValue(*c.countIn));
        } else {
            // The cases share one defaults store, so the value left by the case before has to be
            // removed for the fallback to be seen.
            world.defaults->remove("countIn");
        }
        world.clicks = 0;
        // The closed gate holds the restart open while the count-down runs to its end and beyond.
        // It has to be closed before the press, or the settling inside press() could already
        // finish the restart.
        world.controller->restartGate.close();
        press(controls.restartButton());
        ASSERT_TRUE(world.model->isRestarting.get());
        const auto begin = world.clock.continuousNow();
        for (const auto& step : c.steps) {
            SCOPED_TRACE(std::chrono::duration<double>(step.at).count());
            // Turns the offset from the press into the distance still to go: after the 999 ms
            // step, the 1 s step moves the clock by 1 ms, just enough to cross the tick.
            advance(begin + step.at - world.clock.continuousNow());
            EXPECT_EQ(controls.stopCellText(), step.text);
            EXPECT_EQ(world.clicks, step.clicks);
            // Read afresh at each step because the slot may be empty, as well as hold a timer that
            // has been cancelled; both count as not running.
            const auto& timer = world.model->restartTimer();
            EXPECT_EQ(timer && !timer->isCancelled(), step.timerRunning);
        }
        // The restart ends: the count-down goes at once and the slot is emptied.
        world.controller->restartGate.open();
        settle();
        EXPECT_FALSE(world.model->isRestarting.get());
        EXPECT_EQ(world.model->restartTimer(), nullptr);
        EXPECT_EQ(controls.stopCellText(), "0:12");
    }
}

TEST_F(RecordingControlsTest, ARestartEndingMidCountStopsTheClicksAndTheText) {
    auto& controls = make();
    world.recordingFor(40);
    world.controller->restartGate.close();
    press(controls.restartButton());
    advance(1s);
    ASSERT_EQ(controls.stopCellText(), "2");
    // A copy of the pointer is taken before the gate opens, because the model empties its slot
    // when the restart ends and the old timer could not be asked about its cancellation
    // afterwards.
    auto timer = world.model->restartTimer();
    world.controller->restartGate.open();
    settle();
    EXPECT_TRUE(timer->isCancelled());
    EXPECT_EQ(world.model->restartTimer(), nullptr);
    advance(5s);
    // One click came with "3" at the press and one with "2" a second later. The five seconds since
    // would have added the click for "1" had the timer survived.
    EXPECT_EQ(world.clicks, 2);
    EXPECT_EQ(controls.countdown(), 2) << "it keeps its last value until the next restart";
    EXPECT_EQ(controls.stopCellText(), "0:40");
}

TEST_F(RecordingControlsTest, APressDuringARestartOrAStopDoesNothing) {
    struct Case {
        bool restarting;
        bool stopping;
        bool paused;
        Calls pause, stop, restart;
    };
    // With neither guard raised, stop and restart bring the main window forward before they call
    // the controller, while pause and resume leave the focus alone. Either guard by itself
    // silences all three buttons.
    const std::vector<Case> cases = {
        {false,
         false,
         false,
         {"recording.pauseRecording"},
         {"focus main-window", "recording.stopRecording"},
         {"focus main-window", "recording.restartRecording"}},
        {false,
         false,
         true,
         {"recording.resumeRecording"},
         {"focus main-window", "recording.stopRecording"},
         {"focus main-window", "recording.restartRecording"}},
        {true, false, false, {}, {}, {}},
        {false, true, false, {}, {}, {}},
        {true, true, true, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "restarting " << c.restarting << " stopping " << c.stopping
                                        << " paused " << c.paused);
        // Pairs each button's getter with the calls expected of it, so that one body serves all
        // three. The expectations are pointers into the current case and are used only within its
        // turn of the loop.
        const std::pair<AsyncButton* (WidgetRecordingControlsView::*)() const, const Calls*> buttons[] = {
            {&WidgetRecordingControlsView::pauseButton, &c.pause},
            {&WidgetRecordingControlsView::stopButton, &c.stop},
            {&WidgetRecordingControlsView::restartButton, &c.restart},
        };
        for (const auto& [button, expected] : buttons) {
            // Each button gets a new view and a new take, since a stop or a restart that goes
            // through changes the session for whatever is pressed next.
            auto& controls = make();
            world.recordingFor(30);
            world.advance(10s); // past a take's first seconds, when a stop cancels instead
            // The flags are set straight on the model, so that the presses meet the guards alone
            // and not the flows that would otherwise raise them.
            world.model->isPaused.set(c.paused);
            world.model->isRestarting.set(c.restarting);
            world.model->isStopping.set(c.stopping);
            // Cleared after the set-up and before the press, so what remains in the log comes from
            // the press.
            world.log.clear();
            press((controls.*button)());
            Calls calls;
            for (const auto& call : world.log.calls) {
                // Other entries, such as a change of session, may be logged along the way. They
                // are dropped so that the comparison covers the focus and the four transport
                // calls, including their order.
                if (call.starts_with("focus") || call == "recording.pauseRecording" ||
                    call == "recording.resumeRecording" || call == "recording.stopRecording" ||
                    call == "recording.restartRecording") {
                    calls.push_back(call);
                }
            }
            EXPECT_EQ(calls, *expected);
            // The world is shared by all the turns of the loop, so the guards are lowered again
            // before the next view is built over the same model.
            world.model->isRestarting.set(false);
            world.model->isStopping.set(false);
            delete host;
            host = nullptr;
            settle();
        }
    }
}

TEST_F(RecordingControlsTest, PauseShowsResumeAndKeepsTheElapsedTime) {
    auto& controls = make();
    world.recordingFor(7);
    world.recording->setSelectedMicrophoneDevice(Device{"usb-1", "Desk Microphone"});
    world.levels->audioLevels.set(AudioLevels{0.4f, 0.6f});
    // Fifty milliseconds let the level bar finish its move, to 0.4 of 300 or 120 wide, so that the
    // picture is taken at rest and not part way.
    advance(50ms);
    EXPECT_EQ(controls.pauseSymbol(), "pause.circle.fill");
    EXPECT_EQ(controls.pauseCaption(), "Pause");
    EXPECT_EQ(controls.stopCellText(), "0:07");
    EXPECT_TRUE(matchesReference(host->grab().toImage(), "widget/views/recording", "recording"));

    press(controls.pauseButton());
    ASSERT_TRUE(world.model->isPaused.get());
    EXPECT_EQ(controls.pauseSymbol(), "record.circle.fill");
    EXPECT_EQ(controls.pauseCaption(), "Resume");
    EXPECT_EQ(controls.stopCellText(), "0:07");
    EXPECT_TRUE(matchesReference(host->grab().toImage(), "widget/views/recording", "paused"));

    press(controls.pauseButton());
    EXPECT_FALSE(world.model->isPaused.get());
    EXPECT_EQ(controllerCalls(), (Calls{"recording.pauseRecording", "recording.resumeRecording"}));
    // 754 seconds are 12 minutes and 34 seconds; the minutes have no leading zero below ten, as
    // "0:07" shows, but the seconds keep theirs.
    world.recordingFor(754);
    EXPECT_EQ(controls.stopCellText(), "12:34");
}

TEST_F(RecordingControlsTest, TheStopCellShowsFinalisingWhileStoppingAndTheCountDownWhileRestarting) {
    auto& controls = make();
    world.recordingFor(65);
    EXPECT_EQ(controls.stopCellText(), "1:05");
    // A restart asked by its shortcut: the count-down shows, the buttons stay as they are.
    world.model->isRestarting.set(true);
    settle();
    // No count-in is stored in this test, so the count starts from the fallback of 3.
    EXPECT_EQ(controls.stopCellText(), "3");
    EXPECT_TRUE(matchesReference(host->grab().toImage(), "widget/views/recording", "count-in"));
    // Lowered before the stop flag goes up, so that each reference image shows one state and not a
    // mixture of the two.
    world.model->isRestarting.set(false);
    settle();

    world.model->isStopping.set(true);
    settle();
    EXPECT_EQ(controls.stopCellText(), "Finalising");
    EXPECT_TRUE(matchesReference(host->grab().toImage(), "widget/views/recording", "finalising"));
    world.model->isStopping.set(false);
}

TEST_F(RecordingControlsTest, TheStopButtonSpinsUntilThePipelineIsActiveAndStillStops) {
    auto& controls = make();
    // The session is put into recording with an elapsed time of 0, the state in which the take is
    // under way but its clock has not moved. That is what makes the button spin.
    world.recording->setSessionState(SessionState::recording(0));
    settle();
    EXPECT_TRUE(controls.stopShowsProgress());
    world.log.clear();
    press(controls.stopButton());
    // The press goes through the real push button, so this call also shows that the spinner does
    // not disable it.
    EXPECT_EQ(controllerCalls(), (Calls{"recording.stopRecording"}));
    EXPECT_EQ(world.recording->sessionState().kind, SessionState::Kind::idle);
}

TEST_F(RecordingControlsTest, ARestartFinishesEvenWhenTheControlsAreRebuiltWhileItRuns) {
    auto& controls = make();
    world.recordingFor(30);
    world.advance(10s);
    // The restart now has to wait 2 s on the manual clock, which leaves a stretch in which the
    // controls can be destroyed while it is still running.
    world.waiting->restartWait = 2s;
    std::vector<std::string> events;
    ObserverToken transport = world.center.addObserver(
        WidgetNotification::recordingTransportChanged,
        [&](const Notification& note) { events.push_back(note.userInfo.at("event").get<std::string>()); });
    // A QPointer becomes null when its widget is destroyed, so the test can confirm that the view
    // is gone without touching the dangling reference.
    QPointer<WidgetRecordingControlsView> gone(&controls);
    press(controls.restartButton());
    // The widget renews its controls as the restarted take goes live, while the restart waits out its
    // count-in.
    delete host;
    // Cleared so that TearDown() does not delete the host a second time.
    host = nullptr;
    EXPECT_TRUE(gone.isNull());
    // The wait ends here, when no view exists any more. The "live" event and the lowered flag can
    // therefore only come from work that does not depend on the controls.
    advance(2s);
    EXPECT_EQ(events, (std::vector<std::string>{"restarting", "live"})) << "the restart was cut short";
    EXPECT_FALSE(world.model->isRestarting.get());
}

TEST_F(RecordingControlsTest, HoverBrightensThePlatesEasingInAndSpringsTheStopButtonLarger) {
    auto& controls = make();
    world.recordingFor(5);
    auto hover = [&](AsyncButton* button, bool enter) {
        // The hover belongs to the plate around the button, its parent widget, so the enter and
        // leave events are sent there and not to the button.
        QWidget* backdrop = button->parentWidget();
        if (enter) {
            QEnterEvent event(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
            QApplication::sendEvent(backdrop, &event);
        } else {
            QEvent event(QEvent::Leave);
            QApplication::sendEvent(backdrop, &event);
        }
        settle();
    };
    // The red channel of a point of a button's plate, clear of its symbol, over the host's backdrop.
    auto plateRed = [&](AsyncButton* button, QPoint point) {
        // The whole host is grabbed and the point mapped into it, because the plate is
        // translucent: its colour is right only when it is painted over the backdrop.
        const QPoint inHost = button->mapTo(host, point);
        return host->grab().toImage().pixelColor(inHost).red();
    };
    const QPoint pauseSide(4, 16);
    const QPoint beyondStop(1, 27);
    // At rest the plate is white at 0.7 opacity: 0.7 * 255 + 0.3 * 90 is 205.5, and the tolerance
    // of 2 takes up the rounding.
    EXPECT_NEAR(plateRed(controls.pauseButton(), pauseSide), 0.7 * 255 + 0.3 * 0x5a, 2);
    const int unhoveredStop = plateRed(controls.stopButton(), beyondStop);
    EXPECT_EQ(unhoveredStop, 0x5a) << "the plate stops short of the face's edge";

    hover(controls.pauseButton(), true);
    EXPECT_TRUE(controls.pauseHovered());
    advance(100ms); // half way: the ease-in has covered under a third
    // The opacity goes from 0.7 to 1 in 200 ms. At 100 ms the curve has covered 0.3155 of the way,
    // giving about 0.795 and a red of about 221; a linear move would give 0.85 and about 230.
    const double half = 0.7 + 0.3 * 0.3155;
    EXPECT_NEAR(plateRed(controls.pauseButton(), pauseSide), half * 255 + (1 - half) * 0x5a, 2);
    advance(100ms);
    EXPECT_NEAR(plateRed(controls.pauseButton(), pauseSide), 255, 1);
    hover(controls.pauseButton(), false);
    EXPECT_FALSE(controls.pauseHovered());
    advance(200ms);
    EXPECT_NEAR(plateRed(controls.pauseButton(), pauseSide), 0.7 * 255 + 0.3 * 0x5a, 2);

    hover(controls.restartButton(), true);
    EXPECT_TRUE(controls.discardHovered());
    hover(controls.stopButton(), true);
    EXPECT_TRUE(controls.stopHovered());
    // Long enough for the spring to come to rest, so the pixel is read on the final size and not
    // during an overshoot.
    advance(500ms);
    // The point lies outside the plate at its normal size, where it shows the backdrop's 90. It
    // takes on the plate's red only because the plate has grown over it.
    EXPECT_EQ(plateRed(controls.stopButton(), beyondStop), Palette::customRed().red()) << "grown by a tenth";
    hover(controls.stopButton(), false);
    advance(500ms);
    EXPECT_EQ(plateRed(controls.stopButton(), beyondStop), unhoveredStop);
}

TEST_F(RecordingControlsTest, AFailedOperationShowsInItsButtonsAlertAndTheStopsHasNoTitle) {
    auto& controls = make();
    world.recordingFor(30);
    world.advance(10s);
    world.controller->restartFailure =
        std::make_exception_ptr(Error("restart", 1, "The take could not begin again."));
    press(controls.restartButton());
    world.waiting->stopFailure = std::make_exception_ptr(Error("stop", 1, "The take could not be stopped."));
    // This press also shows that the failed restart has lowered its guard, since a stop during a
    // restart would be ignored and bring no second alert.
    press(controls.stopButton());
    std::vector<std::pair<std::string, std::string>> shown;
    for (const auto& alert : world.alerts.shown()) {
        shown.emplace_back(alert.alert.messageText, alert.alert.informativeText);
    }
    // Both alerts are compared in the order they were shown, titles included: the restart's says
    // "Error", the stop's is empty and leaves the message alone.
    EXPECT_EQ(shown,
              (std::vector<std::pair<std::string, std::string>>{{"Error", "The take could not begin again."},
                                                                {"", "The take could not be stopped."}}));
}

TEST_F(RecordingControlsTest, TheMicrophoneRowNamesTheDeviceOrSaysItIsDisabled) {
    auto& controls = make();
    world.recordingFor(3);
    EXPECT_EQ(controls.microphoneSymbol(), "mic.slash.fill");
    EXPECT_EQ(controls.microphoneText(), "Microphone Disabled");
    world.recording->setSelectedMicrophoneDevice(Device{"usb-1", "Desk Microphone"});
    settle();
    EXPECT_EQ(controls.microphoneSymbol(), "mic.fill");
    EXPECT_EQ(controls.microphoneText(), "Desk Microphone");
    world.recording->setSelectedMicrophoneDevice(
        Device{"usb-2", "A microphone whose name is far too long for the widget's narrow column"});
    settle();
    // 0x2026 is the ellipsis character: a name too wide for the column is cut and ends in it,
    // where the short name before came back whole.
    EXPECT_TRUE(controls.microphoneText().endsWith(QChar(0x2026))) << controls.microphoneText().toStdString();
}

TEST_F(RecordingControlsTest, ALevelThatIsNotANumberOrBelowZeroDrawsNothingAndALoudOneOverflows) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The width is the level times 300, before any clipping by the widget: 0.5 gives 150, and 2.0
    // gives 600, far beyond the 240-wide host.
    struct Case {
        double level;
        double width;
    };
    // A good level of 0.5 comes just before both NaN and -1, so a bar that merely kept its last
    // width would be caught. Infinity draws nothing either, although it is above zero.
    const std::vector<Case> cases = {{0.5, 150}, {nan, 0},   {0.5, 150}, {-1, 0},   {inf, 0},
                                     {-inf, 0},  {2.0, 600}, {0, 0},     {1.0, 300}};
    auto& controls = make();
    world.recordingFor(3);
    auto* bar = controls.findChild<QWidget*>("RecordingLevelBar");
    ASSERT_NE(bar, nullptr);
    const QColor red = Palette::customRed();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        world.levels->audioLevels.set(AudioLevels{static_cast<float>(c.level), 0});
        // The bar moves to a new level over 50 ms, so the width is read once that move is
        // complete.
        advance(50ms);
        EXPECT_EQ(controls.levelBarWidth(), c.width);
        const QImage image = bar->grab().toImage();
        const int y = image.height() / 2;
        const auto isRed = [&](int x) {
            return image.pixelColor(x, y) == red;
        };
        EXPECT_EQ(isRed(image.width() / 2), c.width > 0);
        // The left edge turns red only when the bar is at least as wide as the widget. A width of
        // 150 covers the middle but not the edge; one of 300 covers both.
        EXPECT_EQ(isRed(0), c.width >= image.width()) << "the bar grows from the middle";
    }
}

TEST_F(RecordingControlsTest, TheLevelMovesLinearlyOverAFiftiethOfASecond) {
    auto& controls = make();
    world.levels->audioLevels.set(AudioLevels{0.4f, 0});
    // Lets the view take up the new level first, so the move starts at the present time and the
    // next 20 ms all count towards it.
    settle();
    advance(20ms);
    // The full move is to 0.4 * 300, or 120, in 50 ms; after 20 ms a linear move has covered two
    // fifths of it, 48.
    EXPECT_NEAR(controls.levelBarWidth(), 0.4 * 300 * 20 / 50, 1e-3);
    advance(30ms);
    EXPECT_NEAR(controls.levelBarWidth(), 0.4f * 300, 1e-3);
}

TEST_F(RecordingControlsTest, EachShowBindsTheSevenRecordingShortcuts) {
    // The area shortcut has no action here: it gets a key combination like the others, but showing
    // the controls must not bind it.
    const std::vector<std::pair<ShortcutName, std::optional<Action>>> bindings = {
        {QuorviaShortcuts::togglePauseResumeRecording(), Action::pauseResumeRecording},
        {QuorviaShortcuts::toggleRestartRecording(), Action::restartRecording},
        {QuorviaShortcuts::toggleStopRecording(), Action::stopRecording},
        {QuorviaShortcuts::toggleRecordDisplay(), Action::recordDisplay},
        {QuorviaShortcuts::toggleRecordWindow(), Action::recordWindow},
        {QuorviaShortcuts::toggleRecordInstant(), Action::recordInstant},
        {QuorviaShortcuts::toggleCancelRecording(), Action::cancelRecording},
        {QuorviaShortcuts::toggleRecordArea(), std::nullopt},
    };
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        // The key codes run from 1 upwards, one for each shortcut, so a key press matches a single
        // combination and the routed action can be traced to its name.
        world.shortcuts.setCombination(bindings[i].first,
                                       KeyCombination{static_cast<int>(i) + 1, kModifierCommand});
    }
    world.hotKeys.start();
    make();
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        SCOPED_TRACE(bindings[i].first.rawValue);
        world.routed.clear();
        world.advance(1s); // past the listener's debounce
        // The key press is handed straight to the tap's handler, so the path from the listener to
        // the router is exercised without a real keyboard.
        world.tap->handler(KeyEvent{KeyEvent::Kind::keyDown, static_cast<int>(i) + 1, kModifierCommand});
        settle();
        EXPECT_EQ(world.routed,
                  bindings[i].second ? std::vector<Action>{*bindings[i].second} : std::vector<Action>{});
    }
}

/// The limit alert's owner over the same world, with the controls shown or gone.
class RecordingLimitTest : public RecordingControlsTest {
protected:
    // The alert is built on the model, not on the view, so it can act with no controls on screen.
    // Its focus action and its alerts are logged by the world, which lets their order be compared.
    std::unique_ptr<RecordingLimitAlert> makeLimitAlert() {
        RecordingLimitAlertEnvironment env;
        env.mainExecutor = &world.main;
        env.alerts = &world.notedAlerts;
        env.focusWindow = world.environment().focusWindow;
        return std::make_unique<RecordingLimitAlert>(world.model, env);
    }
    // Picks the focus, the session's reset and the alerts out of the one shared log, which keeps
    // their order relative to each other.
    Calls limitEvents() const {
        Calls events;
        for (const auto& call : world.log.calls) {
            if (call.starts_with("focus") || call == "session idle" || call.starts_with("alert")) {
                events.push_back(call);
            }
        }
        return events;
    }
};

TEST_F(RecordingLimitTest, AFlagRaisedAfterTheControlsWentStillFocusesResetsAndAlertsInThatOrder) {
    auto limit = makeLimitAlert();
    make();
    world.recordingFor(3599);
    // Set by hand so that the reset has something to undo; otherwise the later check for false
    // would pass without it.
    world.model->isPaused.set(true);
    delete host; // the face is being rebuilt
    host = nullptr;
    settle();
    world.log.clear();

    world.recording->setRecordingLimitReached(true);
    settle();
    EXPECT_EQ(limitEvents(), (Calls{"focus main-window", "session idle", "alert Recording Limit Reached"}));
    EXPECT_FALSE(world.model->isPaused.get());
    ASSERT_EQ(world.alerts.shown().size(), 1u);
    const Alert alert = world.alerts.shown()[0].alert;
    EXPECT_EQ(alert.informativeText, "Currently we have a 60 minute limit on recordings!");
    EXPECT_EQ(alert.style, Alert::Style::critical);
    EXPECT_EQ(alert.buttons, (Calls{"OK"}));
    // No parent for a sheet: the alert stands alone, as the controls' window is gone by then.
    EXPECT_EQ(world.alerts.shown()[0].sheetParent, nullptr);

    // Cleared when the next take starts; raised again, it acts again.
    world.recording->setRecordingLimitReached(false);
    world.recordingFor(3599);
    world.recording->setRecordingLimitReached(true);
    settle();
    // The count includes the first alert, so 2 means that the second rise of the flag brought
    // exactly one more.
    EXPECT_EQ(world.alerts.shown().size(), 2u);
}

TEST_F(RecordingLimitTest, AFlagAlreadyRaisedBringsNothingAndTheControlsNeverAlertThemselves) {
    make();
    world.recordingFor(3599);
    world.recording->setRecordingLimitReached(true);
    settle();
    EXPECT_TRUE(world.alerts.shown().empty()) << "the controls leave the limit to its owner";
    // The session is still recording: with no alert owner present, the raised flag does not end
    // the take either.
    EXPECT_EQ(world.recording->sessionState().kind, SessionState::Kind::recording);

    // Created after the flag went up. The alert answers a change to raised, not the value it finds
    // when it is built.
    auto limit = makeLimitAlert();
    settle();
    EXPECT_TRUE(world.alerts.shown().empty());
    EXPECT_TRUE(limitEvents().empty());
}

} // namespace
} // namespace qv::test
