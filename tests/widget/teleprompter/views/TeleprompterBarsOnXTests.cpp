// The controls bar in a floating panel on a real X server with a window manager: while another window has the
// focus, one click by XTest on a bar's control acts on the model at once (the first click is not spent on
// activating the panel).

#include "platform/ui/WindowLayer.h"
#include "support/ui/QtTestApp.h"
#include "widget/teleprompter/TeleprompterTestWorld.h"
#include "widget/teleprompter/views/TeleprompterBars.h"
#include "widget/teleprompter/views/TeleprompterLook.h"

#include <gtest/gtest.h>

#include <QVBoxLayout>
#include <QWindow>

namespace qv::test {
namespace {

TEST(TeleprompterBarsOnX, OneClickOnAControlActsWhileAnotherWindowIsActive) {
    TeleprompterWorld world;
    TeleprompterModel& m = *world.model;
    QWidget active;
    active.resize(300, 200);
    active.move(700, 400);
    QWidget panel;
    panel.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    panel.setAttribute(Qt::WA_ShowWithoutActivating);
    panel.setPalette(TeleprompterLook::panelPalette(false));
    panel.setAutoFillBackground(true);
    panel.move(100, 100);
    auto* column = new QVBoxLayout(&panel);
    column->setContentsMargins(10, 8, 10, 6);
    auto* bar = new TeleprompterControlsBar(m, [] {});
    column->addWidget(bar);
    panel.resize(620, 40);

    active.show();
    active.activateWindow();
    ASSERT_TRUE(runUntil([&] { return active.isActiveWindow(); })) << "the other window has the focus";
    setWindowLevel(&panel, WindowLevel::status);
    orderFront(&panel);
    ASSERT_TRUE(runUntil([&] { return panel.windowHandle() && panel.windowHandle()->isExposed(); }));
    settleEvents();
    ASSERT_FALSE(panel.isActiveWindow());

    ASSERT_TRUE(clickOnPrivateX(*bar->playPauseButton(), bar->playPauseButton()->rect().center()));
    EXPECT_TRUE(runUntil([&] { return m.isPlaying.get(); })) << "the first click started playback";
    EXPECT_EQ(bar->playPauseButton()->symbol(), "pause.fill");

    ASSERT_TRUE(clickOnPrivateX(*bar->fasterButton(), bar->fasterButton()->rect().center()));
    EXPECT_TRUE(runUntil([&] { return m.speed.get() == 6; }));

    ASSERT_TRUE(clickOnPrivateX(*bar->helpButton(), bar->helpButton()->rect().center()));
    EXPECT_TRUE(runUntil([&] { return m.isShowingHelp.get(); }));
    EXPECT_FALSE(m.isPlaying.get()) << "help pauses playback first";
    settleEvents();
    EXPECT_EQ(m.speed.get(), 6) << "each click acted once";
}

} // namespace
} // namespace qv::test
