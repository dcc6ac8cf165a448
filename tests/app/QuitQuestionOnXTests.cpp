// The quit question over the widget's open menu, with real keys on a private X server: the question, not the
// menu, answers the keys while it is up.

#include "AppTestSupport.h"

#include "app/AppDelegate.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/WindowLayer.h"
#include "support/XServerQueries.h"
#include "support/XvfbSession.h"
#include "support/ui/QtTestApp.h"
#include "widget/menus/PanelMenuManager.h"

#include <QApplication>
#include <QWindow>

#include <gtest/gtest.h>

namespace qv {
namespace {

bool exposed(QWidget* window) {
    return window->windowHandle() && window->windowHandle()->isExposed();
}

TEST(QuitQuestionOnX, WithTheMenuOpenTheQuestionTakesTheKeysAndItsButtonsDecide) {
    // Return takes the question's default button, Escape its cancel button.
    struct Case {
        const char* key;
        bool quits;
    };
    for (const Case c : {Case{"Return", true}, Case{"Escape", false}}) {
        SCOPED_TRACE(c.key);
        QtAlertPresenter questions;
        testing::DelegateWorld world;
        world.deps.alerts = &questions;
        AppDelegate& delegate = world.delegate();
        delegate.setAppState(AppState::widget);
        world.setPending(2);

        // The menu open with its Quit row selected, as the main menu's last row is after the arrow keys.
        PanelMenuManager& menu = PanelMenuManager::shared();
        auto owned = std::make_unique<MenuPanel>();
        MenuPanel* panel = owned.get();
        panel->resize(250, 120);
        panel->move(400, 100);
        panel->show();
        ASSERT_TRUE(runUntil([&] { return exposed(panel); }));
        menu.open(std::move(owned), [](QPoint) {});
        int quitRowRuns = 0;
        menu.registerItem(9, [&] {
            ++quitRowRuns;
            delegate.requestQuit();
        });
        menu.selectItem(9);
        makeKeyWindow(panel);
        // The server's focus, where XTest keys go: Qt may count the panel active before the server moved it.
        ASSERT_TRUE(runUntil([&] {
            return panel->isActiveWindow() &&
                   inputFocus(privateX().display()) == std::uint32_t(panel->windowHandle()->winId());
        })) << "the menu panel did not get the keyboard";

        ASSERT_EQ(privateX().run({"xdotool", "key", "Return"}), 0);
        ASSERT_TRUE(runUntil([&] { return quitRowRuns == 1; })) << "the menu did not get Return";
        QWidget* question = nullptr;
        ASSERT_TRUE(runUntil([&] {
            world.settle();
            question = QApplication::activeModalWidget();
            return question != nullptr && question->isActiveWindow() &&
                   inputFocus(privateX().display()) == std::uint32_t(question->windowHandle()->winId());
        })) << "the quit question did not come up with the keyboard: "
            << (question ? "up" : "not up") << ", active window "
            << (QApplication::activeWindow() ? QApplication::activeWindow()->metaObject()->className()
                                             : "none");
        EXPECT_EQ(quitRowRuns, 1);

        ASSERT_EQ(privateX().run({"xdotool", "key", c.key}), 0);
        EXPECT_TRUE(runUntil([&] {
            world.settle();
            return QApplication::activeModalWidget() == nullptr;
        })) << "the question was not answered";
        world.settle();
        settleEvents();
        world.settle();
        EXPECT_EQ(quitRowRuns, 1) << "the key went to the menu";
        EXPECT_EQ(world.count("quitEventLoop"), c.quits ? 1u : 0u);
        EXPECT_EQ(delegate.isTerminating(), c.quits);
        if (QWidget* left = QApplication::activeModalWidget()) {
            left->close();
        }
        menu.dismiss();
        settleEvents();
    }
}

} // namespace
} // namespace qv
