// The widget's wrapped controls on a real X server with a window manager: while another window has the focus,
// a single click by XTest on a wrapped control performs its action at once.

#include "CameraViewWorld.h"
#include "widget/views/ClickThroughBackdrop.h"
#include "widget/views/WidgetNotices.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QVBoxLayout>
#include <QWindow>

#include "platform/ui/WindowLayer.h"
#include "support/ui/QtTestApp.h"

namespace qv::test {
namespace {

/// A floating panel that shows without taking the focus, beside an ordinary window that has it.
class ClickThroughOnX : public ::testing::Test {
protected:
    QWidget active;
    QWidget panel;

    ClickThroughOnX() {
        active.resize(300, 200);
        active.move(600, 400);
        panel.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
        panel.setAttribute(Qt::WA_ShowWithoutActivating);
        panel.move(100, 100);
    }
    void showBoth() {
        active.show();
        active.activateWindow();
        ASSERT_TRUE(runUntil([&] { return active.isActiveWindow(); })) << "the other window has the focus";
        setWindowLevel(&panel, WindowLevel::status);
        orderFront(&panel);
        ASSERT_TRUE(runUntil([&] { return panel.windowHandle() && panel.windowHandle()->isExposed(); }));
        settleEvents();
        ASSERT_TRUE(active.isActiveWindow());
        ASSERT_FALSE(panel.isActiveWindow());
    }
};

TEST_F(ClickThroughOnX, OneClickOnAWrappedButtonActsWhileAnotherWindowIsActive) {
    auto* button = new QPushButton(QStringLiteral("Record"));
    button->setFixedSize(120, 40);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    auto* backdrop = new ClickThroughBackdrop(button);
    auto* layout = new QVBoxLayout(&panel);
    layout->addWidget(backdrop);
    showBoth();
    EXPECT_EQ(backdrop->size(), QSize(120, 40)) << "the host takes its content's size";

    ASSERT_TRUE(clickOnPrivateX(*button, button->rect().center()));
    EXPECT_TRUE(runUntil([&] { return clicks == 1; })) << "the first click reached the button";
    settleEvents();
    EXPECT_EQ(clicks, 1);

    // A caption the enclosing view changes reaches the same hosted button.
    button->setText(QStringLiteral("Stop"));
    EXPECT_EQ(backdrop->content(), button);
    ASSERT_TRUE(clickOnPrivateX(*button, button->rect().center()));
    EXPECT_TRUE(runUntil([&] { return clicks == 2; }));
}

TEST_F(ClickThroughOnX, OneClickOnTheMoreInfoButtonOpensTheUploadsWindow) {
    CameraViewWorld world;
    Observable<bool> validToken{true};
    std::vector<std::string> calls;
    WidgetNoticeEnvironment env;
    env.state = &world.state;
    env.recordingState = world.recording;
    env.isPaused = &world.isPaused;
    env.sqliteService = world.queue;
    env.validToken = &validToken;
    env.openWindow = [&](WindowID id) {
        calls.push_back("open " + std::string(rawValue(id)));
    };
    env.focusWindow = [&](WindowID id) {
        calls.push_back("focus " + std::string(rawValue(id)));
    };
    env.clock = &world.clock;
    world.queue->pendingCount().set(3); // no network monitor: the pending notice
    panel.setFixedSize(200, 200);
    auto* layout = new QVBoxLayout(&panel);
    auto* stack = new WidgetNoticeStack(std::move(env));
    layout->addWidget(stack, 0, Qt::AlignCenter);
    showBoth();
    ASSERT_EQ(stack->notice(), WidgetNotice::pending);
    ASSERT_EQ(stack->buttonText(), QStringLiteral("More info"));

    QWidget* button = stack->button();
    ASSERT_TRUE(clickOnPrivateX(*button, button->rect().center()));
    EXPECT_TRUE(runUntil([&] { return calls.size() == 2; }));
    EXPECT_EQ(calls, (std::vector<std::string>{"open uploads", "focus uploads"}));
    delete stack; // before the queue and the state it reads
    settleEvents();
}

} // namespace
} // namespace qv::test
