/*
 * Shows the root view in a plain window over a do-nothing model and checks its layout, panel
 * actions, delayed rebuild, toolbar and dismiss hand-over. Each test builds the world first and
 * the window on it second, so the view is destroyed before the model, executor and clock it points
 * to. Changes go in through the world's observables and come back as counters, sizes and child
 * widgets looked up by name. settleEvents turns the Qt loop, while timed steps pass only when the
 * test advances the manual clock.
 */
#include "PlaceholderWidgetViews.h"
#include "widget/viewmodel/ViewModelTestSupport.h"

#include "coreui/Environment.h"
#include "support/ui/QtTestApp.h"
#include "widget/viewmodel/WidgetRootView.h"

#include <gtest/gtest.h>

#include <QVBoxLayout>

namespace qv {
namespace {

using viewmodel_test::DoNothingModelWorld;

/// The window the application shows the root view in, with the panel actions it sets for it.
struct PanelWindow {
    // Parent of the view, so it deletes it; `view` below is a plain pointer, valid as long as this
    // window lives.
    QWidget window;
    int shown = 0;
    int hidden = 0;
    int dismissed = 0;
    WidgetView* view = nullptr;

    // The actions capture `this`, so the panel has to stay where it was built. They only count
    // their calls, which lets a test see both that an action ran and how often.
    explicit PanelWindow(DoNothingModelWorld& world) {
        setEnvironment<ShowPanelKey>(&window, [this] { ++shown; });
        setEnvironment<HidePanelKey>(&window, [this] { ++hidden; });
        setEnvironment<DismissPanelKey>(&window, [this] { ++dismissed; });
        auto* layout = new QVBoxLayout(&window);
        // Any margin here would be added around the view and take part in the sizes the tests
        // measure.
        layout->setContentsMargins(0, 0, 0, 0);
        view = new WidgetView(world.model, std::make_shared<view_test::PlaceholderWidgetViews>(),
                              &world.executor, &world.clock, &window);
        layout->addWidget(view);
    }
    // A missing child and a hidden one both give false. isVisibleTo asks about visibility relative
    // to the window, so the answer doesn't depend on the window itself being on screen.
    bool showing(const char* name) const {
        auto* child = view->findChild<QWidget*>(name);
        return child && child->isVisibleTo(&window);
    }
};

TEST(WidgetRootViewTest, TheWidgetIsLaidOutBySessionStateAndCameraBurn) {
    struct Case {
        SessionState state;
        bool burn;
        QSize column;
        int width;
        const char* controls; // null: no controls at all
    };
    // The bare paused state keeps the idle height of 383 but has the recording controls. Camera
    // burn outranks the session: idle and recording(3) both shrink to 180 by 180 without controls.
    const Case cases[] = {
        {SessionState::idle(), false, {240, 383}, 240, "WidgetIdleControlsView"},
        {SessionState::preparing(), false, {240, 240}, 240, "PreparingProgress"},
        {SessionState::recording(0), false, {240, 240}, 240, "WidgetRecordingControlsView"},
        {SessionState::recording(7), false, {240, 240}, 240, "WidgetRecordingControlsView"},
        {SessionState::paused(), false, {240, 383}, 240, "WidgetRecordingControlsView"},
        {SessionState::idle(), true, {180, 180}, 180, nullptr},
        {SessionState::recording(3), true, {180, 180}, 180, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "kind " << int(c.state.kind) << " burn " << c.burn);
        // A fresh world for each case, with the state set before the view exists: this checks the
        // layout a view starts with, not a change from one layout to another.
        DoNothingModelWorld world;
        world.model->isCameraBurnActive.set(c.burn);
        world.state().setSessionState(c.state);
        PanelWindow panel(world);
        panel.window.show();
        settleEvents();
        EXPECT_EQ(panel.view->mainColumn()->size(), c.column);
        EXPECT_EQ(panel.view->width(), c.width);
        EXPECT_TRUE(panel.showing("WidgetCameraView"));
        // Outside camera burn the frame counts as visible even though nobody is drawing; it merely
        // has no height then.
        EXPECT_EQ(panel.view->toolbarFrame()->isVisibleTo(&panel.window), !c.burn);
        if (c.controls) {
            EXPECT_TRUE(panel.showing(c.controls));
        } else {
            EXPECT_EQ(panel.view->controlsStack(), nullptr);
            EXPECT_FALSE(panel.showing("WidgetIdleControlsView"));
            EXPECT_FALSE(panel.showing("WidgetRecordingControlsView"));
        }
    }
}

// viewId counts the rebuilds: it stays 0 through preparing, becomes 1 half a second after going
// live and 2 half a second after returning to idle.
TEST(WidgetRootViewTest, APreparedTakeHidesThePanelAndGoingLiveOrIdleShowsItAndRebuildsHalfASecondLater) {
    DoNothingModelWorld world;
    PanelWindow panel(world);
    panel.window.show();
    settleEvents();
    ASSERT_EQ(panel.view->viewId(), 0);

    world.state().setSessionState(SessionState::preparing());
    // Read without turning the loop, so the panel action and the new controls have to come within
    // setSessionState itself.
    EXPECT_EQ(panel.hidden, 1);
    EXPECT_EQ(panel.shown, 0);
    EXPECT_TRUE(panel.showing("PreparingProgress"));
    world.advance(1.0);
    EXPECT_EQ(panel.view->viewId(), 0) << "preparing rebuilds nothing";

    world.state().setSessionState(SessionState::recording(0));
    EXPECT_EQ(panel.shown, 1);
    EXPECT_TRUE(panel.showing("WidgetRecordingControlsView"));
    QWidget* liveControls = panel.view->controlsStack();
    // 0.499 s and then 0.001 s close in on the half second from both sides: nothing is rebuilt
    // before it, and the rebuild happens on it.
    world.advance(0.499);
    EXPECT_EQ(panel.view->viewId(), 0);
    EXPECT_EQ(panel.view->controlsStack(), liveControls);
    world.advance(0.001);
    EXPECT_EQ(panel.view->viewId(), 1);
    // The old pointer is only compared, not followed, as the rebuild may have deleted that widget.
    EXPECT_NE(panel.view->controlsStack(), liveControls) << "the controls are built afresh";
    EXPECT_TRUE(panel.showing("WidgetRecordingControlsView"));

    // The seconds of the running take neither show the panel nor rebuild anything.
    QWidget* rebuilt = panel.view->controlsStack();
    world.state().updateElapsed(1);
    world.state().updateElapsed(2.6);
    // Twice the rebuild delay, so a rebuild wrongly started by the elapsed seconds would have
    // shown up by now.
    world.advance(1.0);
    EXPECT_EQ(panel.shown, 1);
    EXPECT_EQ(panel.view->viewId(), 1);
    EXPECT_EQ(panel.view->controlsStack(), rebuilt);

    world.state().setSessionState(SessionState::idle());
    EXPECT_EQ(panel.shown, 2);
    EXPECT_EQ(panel.hidden, 1);
    EXPECT_TRUE(panel.showing("WidgetIdleControlsView"));
    EXPECT_EQ(panel.view->mainColumn()->height(), 383);
    world.advance(0.5);
    EXPECT_EQ(panel.view->viewId(), 2);
    EXPECT_TRUE(panel.showing("WidgetIdleControlsView"));
}

TEST(WidgetRootViewTest, TheToolbarTakesNoHeightUntilDrawingStarts) {
    DoNothingModelWorld world;
    world.state().setSessionState(SessionState::recording(4));
    PanelWindow panel(world);
    panel.window.show();
    settleEvents();
    // Measured rather than written out, so the check is that the view grows by exactly the
    // toolbar's height and shrinks back to where it was.
    const int withoutToolbar = panel.view->height();
    EXPECT_EQ(panel.view->toolbarFrame()->height(), 0);

    world.drawing->isAnnotating().set(true);
    settleEvents();
    EXPECT_GT(panel.view->toolbarFrame()->height(), 0);
    EXPECT_TRUE(panel.showing("AnnotationToolbarView"));
    EXPECT_EQ(panel.view->height(), withoutToolbar + panel.view->toolbarFrame()->height());

    world.drawing->isAnnotating().set(false);
    settleEvents();
    EXPECT_EQ(panel.view->toolbarFrame()->height(), 0);
    EXPECT_EQ(panel.view->height(), withoutToolbar);
}

TEST(WidgetRootViewTest, TheModelGetsTheWindowsDismissActionOnlyWhenTheViewAppears) {
    DoNothingModelWorld world;
    PanelWindow panel(world);
    EXPECT_FALSE(world.model->dismissPanel.get()) << "empty until the root view has appeared";

    panel.window.show();
    settleEvents();
    auto dismiss = world.model->dismissPanel.get();
    ASSERT_TRUE(dismiss);
    dismiss();
    EXPECT_EQ(panel.dismissed, 1);

    // A later appearance hands over the action the window has then.
    int replaced = 0;
    setEnvironment<DismissPanelKey>(&panel.window, [&replaced] { ++replaced; });
    // Replacing the action isn't enough: the model picks it up when the view appears, hence the
    // hide and show. `dismissed` staying at 1 proves the first action no longer runs.
    panel.window.hide();
    panel.window.show();
    settleEvents();
    world.model->dismissPanel.get()();
    EXPECT_EQ(replaced, 1);
    EXPECT_EQ(panel.dismissed, 1);
}

} // namespace
} // namespace qv
