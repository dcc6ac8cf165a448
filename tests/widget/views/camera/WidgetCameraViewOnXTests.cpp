// The camera bubble's buttons on a real X server with a window manager: the widget window floats without the
// focus, another window has it, and one click by XTest on Cancel, the close button or the quality button does
// what the button is for.

#include "CameraBubbleWorld.h"

#include "coreui/AsyncButton.h"
#include "coreui/ButtonStyles.h"
#include "platform/ui/WindowLayer.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QWindow>

namespace qv::test {
namespace {

class WidgetCameraViewOnX : public ::testing::Test {
protected:
    CameraBubbleWorld world;
    QWidget active;

    /// The bubble in a floating panel that shows without taking the focus from an ordinary window.
    WidgetCameraView& showBubble() {
        active.resize(300, 200);
        active.move(600, 400);
        active.show();
        active.activateWindow();
        EXPECT_TRUE(runUntil([&] { return active.isActiveWindow(); }));
        world.window->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
        world.window->setAttribute(Qt::WA_ShowWithoutActivating);
        world.window->move(100, 100);
        WidgetCameraView& bubble = world.makeBubble();
        setWindowLevel(world.window.get(), WindowLevel::status);
        orderFront(world.window.get());
        EXPECT_TRUE(runUntil(
            [&] { return world.window->windowHandle() && world.window->windowHandle()->isExposed(); }));
        settleEvents();
        EXPECT_FALSE(world.window->isActiveWindow());
        return bubble;
    }
    static bool click(QWidget* widget) { return clickOnPrivateX(*widget, widget->rect().center()); }
};

TEST_F(WidgetCameraViewOnX, OneClickOnCancelCancelsAnEarlyTake) {
    WidgetCameraView& bubble = showBubble();
    auto start = spawn(MainExecutor::get(), world.controller->startCameraRecording());
    ASSERT_TRUE(runUntil([&] { return start.isDone(); }));
    world.controller->calls.clear();
    world.recording->setSessionState(SessionState::recording(4));
    settleEvents();
    ASSERT_NE(bubble.actionRow(), nullptr) << "made at the first take";
    ASSERT_TRUE(bubble.actionRow()->isVisible());

    ASSERT_TRUE(click(bubble.actionRow()->cancelButton()->button()));
    ASSERT_TRUE(runUntil([&] { return world.recording->sessionState().kind == SessionState::Kind::idle; }));
    EXPECT_EQ(world.controller->calls, std::vector<std::string>{"cancelRecording"});
    EXPECT_TRUE(world.alerts.shown().empty()) << "no question this early";
}

TEST_F(WidgetCameraViewOnX, OneClickOnCloseCleansUpAndClosesTheWidget) {
    WidgetCameraView& bubble = showBubble();
    world.picker->calls.clear();
    ASSERT_TRUE(click(bubble.topBar()->closeButton()->button()));
    ASSERT_TRUE(runUntil([&] { return world.dismissals == 1; }));
    EXPECT_EQ(world.picker->calls, std::vector<std::string>{"cleanup"});
}

TEST_F(WidgetCameraViewOnX, OneClickOnTheQualityButtonStepsTheQuality) {
    WidgetCameraView& bubble = showBubble();
    ASSERT_TRUE(bubble.qualityButton()->isVisible());
    ASSERT_EQ(bubble.qualityButton()->text(), QStringLiteral("1080p"));
    ASSERT_TRUE(click(bubble.qualityButton()->button()));
    ASSERT_TRUE(runUntil([&] { return world.model->currentQuality.get() == Resolution::QHD; }));
    EXPECT_EQ(bubble.qualityButton()->text(), QStringLiteral("2K"));
    EXPECT_EQ(savedRecordingQuality(*world.defaults), Resolution::QHD);
    ASSERT_TRUE(click(bubble.qualityButton()->button()));
    EXPECT_TRUE(runUntil([&] { return world.model->currentQuality.get() == Resolution::UHD; }));
}

} // namespace
} // namespace qv::test
