// The burned-in bubble's corner strip and controls bar as real panels on an X server with a window manager:
// clicked through XTest as a person would, letting clicks through while hidden, and drawn as the references
// show them.

#include "ViewModelWorld.h"

#include "coreui/ButtonStyles.h"
#include "platform/ui/Panel.h"
#include "platform/ui/WindowLayer.h"
#include "support/XvfbSession.h"
#include "support/ui/QtTestApp.h"
#include "support/ui/ReferenceImage.h"
#include "widget/annotation/CameraBubbleCornerControls.h"
#include "widget/annotation/CameraBurnController.h"

#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

/// A plain window that counts the presses it gets.
class Catcher final : public QWidget {
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

class CameraBurnOnX : public testing::Test {
protected:
    void SetUp() override {
        pinFonts();
        world.make();
        bubble().setWindowFlag(Qt::FramelessWindowHint);
        bubble().setGeometry(500, 300, 180, 180);
        bubble().show();
        ASSERT_TRUE(until(
            [&] { return bubble().isVisible() && bubble().frameGeometry().topLeft() == QPoint(500, 300); }));
        xdotool({"mousemove", "5", "5"});
    }
    void TearDown() override {
        controller.reset();
        world.settle();
    }

    QWidget& bubble() { return *world.widget; }
    void xdotool(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "xdotool");
        ASSERT_EQ(privateX().run(arguments), 0);
    }
    /// Runs the Qt loop and the view model's executor until `done`.
    bool until(const std::function<bool()>& done) {
        return runUntil([&] {
            world.settle();
            return done();
        });
    }
    CameraBurnController& make() {
        CameraBurnBarServices bar;
        bar.main = &world.main;
        bar.clock = &world.clock;
        bar.countInSeconds = [] {
            return 3;
        };
        CameraBurnEnvironment env = qtCameraBurnEnvironment(std::move(bar));
        env.defaults = world.defaults.get();
        env.cameraWindow = [this] {
            return world.widget.get();
        };
        controller = std::make_unique<CameraBurnController>(world.model, env, nullptr);
        EXPECT_TRUE(until(
            [&] { return exposed(*controller->controlsPanel()) && exposed(*controller->cornerPanel()); }));
        return *controller;
    }
    static bool exposed(const QWidget& window) {
        return window.isVisible() && window.windowHandle() && window.windowHandle()->isExposed();
    }
    bool clickAt(const QWidget& widget, QPoint local) {
        if (!clickOnPrivateX(widget, local)) {
            return false;
        }
        return true;
    }

    ViewModelWorld world;
    std::unique_ptr<CameraBurnController> controller;
};

TEST_F(CameraBurnOnX, TheCornerStripsButtonsTakeRealClicks) {
    world.defaults->set("annotationEnabled", true);
    CameraBurnController& burn = make();
    CameraBubbleCornerControls& strip = *burn.cornerControls();
    ASSERT_TRUE(until([&] { return burn.cornerPanel()->width() == 63 && strip.penButton(); }));

    // The strip straddles the bubble's top edge: the buttons are clicked in their upper half, over the
    // desktop, whichever way the window manager has stacked the bubble meanwhile.
    const QPoint upper(12, 6);
    ASSERT_TRUE(clickAt(*strip.shapeButton(), upper));
    EXPECT_TRUE(until([&] { return world.defaults->stringValue("cameraBubbleShape") == "squircle"; }));
    ASSERT_TRUE(clickAt(*strip.penButton(), upper));
    EXPECT_TRUE(until([&] { return world.annotation->annotating.get(); })) << "the pen button starts drawing";
    EXPECT_FALSE(burn.cornerPanel()->isActiveWindow()) << "a click on the strip does not take the focus";
}

TEST_F(CameraBurnOnX, TheBarTakesClicksWhileShownAndLetsThemThroughWhileHidden) {
    world.setSession(SessionState::recording(12));
    CameraBurnController& burn = make();
    Panel& panel = *burn.controlsPanel();
    CameraBurnControlsBar& bar = *burn.controlsContent()->bar();
    // A window of another kind under the bar.
    Catcher under;
    under.setWindowFlag(Qt::FramelessWindowHint);
    under.setGeometry(panel.geometry().adjusted(-20, -20, 20, 20));
    under.show();
    ASSERT_TRUE(until([&] { return under.isVisible(); }));
    orderFront(&panel);
    world.settle();

    StyledButton& pause = *bar.pauseButton();
    ASSERT_TRUE(clickAt(pause, pause.rect().center()));
    EXPECT_TRUE(until([&] { return world.recording->count("pauseRecording") == 1; }));
    EXPECT_EQ(under.presses, 0);

    // The pointer left long ago: the bar hides and the same click reaches the window below.
    xdotool({"mousemove", "5", "5"});
    world.advance(2500ms);
    ASSERT_FALSE(world.model->burnControlsVisible.get());
    ASSERT_TRUE(clickAt(pause, pause.rect().center()));
    EXPECT_TRUE(until([&] { return under.presses == 1; }));
    EXPECT_EQ(world.recording->count("pauseRecording"), 1u);
}

TEST_F(CameraBurnOnX, TheStripAndTheBarLookAsTheyShould) {
    world.defaults->set("annotationEnabled", true);
    world.setSession(SessionState::recording(75));
    CameraBurnController& burn = make();
    world.annotation->color.set(0xffcc00ff);
    world.annotation->annotating.set(true);
    world.settle();
    settleEvents();
    EXPECT_TRUE(matchesReference(burn.cornerPanel()->grab().toImage(), "widget/annotation",
                                 "camera-burn-corner-drawing"));
    EXPECT_TRUE(matchesReference(burn.controlsPanel()->grab().toImage(), "widget/annotation",
                                 "camera-burn-bar-recording"));
    world.model->isPaused.set(true);
    world.setSession(SessionState::paused());
    world.settle();
    settleEvents();
    EXPECT_TRUE(matchesReference(burn.controlsPanel()->grab().toImage(), "widget/annotation",
                                 "camera-burn-bar-paused"));
}

TEST_F(CameraBurnOnX, TheBarFadesInAndItsStopButtonRisesUnderThePointer) {
    world.setSession(SessionState::recording(75));
    CameraBurnController& burn = make();
    CameraBurnControlsBar& bar = *burn.controlsContent()->bar();
    const auto step = [&](std::chrono::milliseconds total) {
        for (auto passed = 0ms; passed < total; passed += 10ms) {
            world.advance(10ms);
            settleEvents();
        }
    };
    // The pointer is far away: the bar hides (once the X server has told where the pointer is).
    xdotool({"mousemove", "5", "5"});
    ASSERT_TRUE(until([&] {
        world.advance(100ms);
        return !world.model->burnControlsVisible.get();
    }));
    step(CameraBurnControlsWindowContent::kFadeDuration);
    ASSERT_EQ(burn.controlsContent()->barOpacity(), 0.0);

    const QPoint centre = bubble().frameGeometry().center();
    xdotool({"mousemove", std::to_string(centre.x()), std::to_string(centre.y())});
    // In steps of the clock alone, so the grab below is taken at the same point of the fade every time.
    for (int i = 0; i < 50 && !world.model->burnControlsVisible.get(); ++i) {
        world.advance(10ms);
    }
    ASSERT_TRUE(world.model->burnControlsVisible.get());
    step(110ms);
    settleEvents();
    // Half-way (the controller's tick that showed it fell within the last 10 ms step).
    EXPECT_GT(burn.controlsContent()->barOpacity(), 0.4);
    EXPECT_LT(burn.controlsContent()->barOpacity(), 0.7);
    EXPECT_TRUE(matchesReference(burn.controlsPanel()->grab().toImage(), "widget/annotation",
                                 "camera-burn-bar-fading-in"));

    step(200ms);
    const QPoint stop = bar.stopButton()->mapToGlobal(bar.stopButton()->rect().center());
    xdotool({"mousemove", std::to_string(stop.x()), std::to_string(stop.y())});
    ASSERT_TRUE(until([&] {
        world.advance(10ms);
        return bar.stopHoverAmount() > 0;
    })) << "the pointer's arrival starts the spring";
    step(500ms);
    settleEvents();
    EXPECT_EQ(bar.stopScale(), 1.1);
    EXPECT_TRUE(matchesReference(burn.controlsPanel()->grab().toImage(), "widget/annotation",
                                 "camera-burn-bar-stop-hovered"));
}

} // namespace
} // namespace qv::test
