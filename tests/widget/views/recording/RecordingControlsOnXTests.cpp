// The recording controls on a real X server with a window manager: while another window has the focus, single
// clicks by XTest on pause, resume and stop act at once through the view model.

#include "ControlsWorld.h"

#include "coreui/AsyncButton.h"
#include "platform/ui/WindowLayer.h"
#include "support/ui/QtTestApp.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QVBoxLayout>
#include <QWindow>

namespace qv::test {
namespace {

using Calls = std::vector<std::string>;

TEST(RecordingControlsOnX, ClicksOnPauseResumeAndStopActWhileAnotherWindowIsActive) {
    ControlsWorld world;
    QWidget active;
    active.resize(300, 200);
    active.move(600, 400);
    // The widget's floating panel: shown without taking the focus.
    QWidget panel;
    panel.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    panel.setAttribute(Qt::WA_ShowWithoutActivating);
    panel.setFixedSize(240, 150);
    panel.move(100, 100);
    auto* layout = new QVBoxLayout(&panel);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* controls = new WidgetRecordingControlsView(*world.model, &panel, world.environment());
    layout->addWidget(controls);
    world.recordingFor(20);

    active.show();
    active.activateWindow();
    ASSERT_TRUE(runUntil([&] { return active.isActiveWindow(); }));
    setWindowLevel(&panel, WindowLevel::status);
    orderFront(&panel);
    ASSERT_TRUE(runUntil([&] { return panel.windowHandle() && panel.windowHandle()->isExposed(); }));
    settleEvents();
    ASSERT_FALSE(panel.isActiveWindow());

    // The model's work runs on the world's executor, the clicks arrive through Qt's loop: turn both.
    auto until = [&](const std::function<bool()>& done) {
        return runUntil([&] {
            world.settle();
            return done();
        });
    };
    auto click = [&](AsyncButton* button) {
        QPushButton* push = button->button();
        ASSERT_TRUE(clickOnPrivateX(*push, push->rect().center()));
    };

    click(controls->pauseButton());
    ASSERT_TRUE(until([&] { return world.model->isPaused.get(); })) << "the first click paused the take";
    EXPECT_EQ(controls->pauseCaption(), "Resume");
    ASSERT_TRUE(until([&] { return controls->pauseButton()->state() == AsyncButton::State::idle; }));

    click(controls->pauseButton());
    ASSERT_TRUE(until([&] { return !world.model->isPaused.get(); }));
    EXPECT_EQ(controls->pauseCaption(), "Pause");
    ASSERT_TRUE(until([&] { return controls->pauseButton()->state() == AsyncButton::State::idle; }));

    click(controls->stopButton());
    ASSERT_TRUE(until([&] { return world.recording->sessionState().kind == SessionState::Kind::idle; }));
    Calls calls;
    for (const auto& call : world.log.calls) {
        if (call != "session idle") {
            calls.push_back(call);
        }
    }
    EXPECT_EQ(calls, (Calls{"recording.pauseRecording", "recording.resumeRecording", "focus main-window",
                            "recording.stopRecording"}));
    delete controls;
    settleEvents();
    world.settle();
}

} // namespace
} // namespace qv::test
