// The view model's annotation overlays as real windows on a private X server (with openbox) that has a
// second monitor: placement on the display of a full-display take, and Esc ending the drawing through the
// session-wide raw key listener.

#include "ViewModelWorld.h"

#include "platform/ui/WindowLayer.h"
#include "support/XvfbSession.h"
#include "support/ui/QtTestApp.h"
#include "widget/targets/CaptureWindowLayer.h"
#include "widget/annotation/AnnotationOverlayWindows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

class AnnotationOverlayOnXTest : public ::testing::Test {
protected:
    ViewModelWorld world;
    QtCaptureWindowLayer layer;

    static void SetUpTestSuite() {
        // A second monitor of RandR 1.5 over the right half of the screen, as a display arrangement tool
        // would set it; openbox keeps the server from resetting when xrandr leaves.
        ASSERT_EQ(privateX().run({"xrandr", "--setmonitor", "QV-SIDE", "640/170x800/210+640+0", "none"}), 0);
    }

    void SetUp() override {
        ASSERT_TRUE(runUntil([] { return QGuiApplication::screens().size() >= 2; }))
            << "Qt sees both monitors";
        world.overlayFactory = std::make_shared<AnnotationOverlayWindows>([this] { return layer.screens(); },
                                                                          world.main, world.clock);
        world.make();
    }

    void TearDown() override {
        if (world.model) {
            world.model->closeAnnotationOverlays();
        }
    }

    /// Runs the Qt loop and the model's executor until `done` holds.
    bool pumpUntil(const std::function<bool()>& done) {
        return runUntil([&] {
            world.settle();
            return done();
        });
    }
};

TEST_F(AnnotationOverlayOnXTest, ADisplayTakesOverlayCoversThatMonitorOnly) {
    std::optional<ScreenDescription> side;
    for (const auto& screen : layer.screens()) {
        if (screen.frame.origin.x == 640) {
            side = screen;
        }
    }
    ASSERT_TRUE(side && side->displayID);
    world.setSession(SessionState::recording(2));
    world.recording->displayId = side->displayID;

    world.model->activateAnnotation();
    world.settle();
    const auto overlays = world.model->annotationOverlays.get();
    ASSERT_EQ(overlays.size(), 1u);
    QWidget* panel = overlays[0]->window();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(runUntil([&] { return panel->windowHandle() && panel->windowHandle()->isExposed(); }));
    EXPECT_TRUE(runUntil([&] { return panel->frameGeometry() == QRect(640, 0, 640, 800); }))
        << "at " << panel->frameGeometry().x() << "," << panel->frameGeometry().y() << " "
        << panel->frameGeometry().width() << "x" << panel->frameGeometry().height();
    EXPECT_EQ(panel->windowTitle().toStdString(), AnnotationOverlayWindows::kTitle);
    EXPECT_FALSE(isClickThrough(panel)) << "drawing takes the mouse";
    EXPECT_EQ(windowLevel(panel), WindowLevel::status);
    EXPECT_EQ(windowLevel(world.widget.get()), WindowLevel::status + 1);
    if (const char* dir = std::getenv("QV_SCREENSHOT_DIR")) {
        // On a grey desktop; without a compositor the panel shows as the dark rectangle it covers.
        privateX().run({"xsetroot", "-solid", "grey50"});
        settleEvents();
        QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(
            (std::filesystem::path(dir) / "annotation-overlay-side-monitor.png").string()));
    }

    world.model->deactivateAnnotation();
    EXPECT_TRUE(isClickThrough(panel)) << "the mouse passes again once drawing ends";
}

TEST_F(AnnotationOverlayOnXTest, EscAnywhereEndsTheDrawing) {
    world.model->activateAnnotation();
    ASSERT_TRUE(pumpUntil([&] { return world.model->annotationOverlays.get().size() >= 2; }));
    ASSERT_TRUE(world.annotation->isAnnotating().get());
    int deactivations = 0;
    auto token =
        world.center.addObserver("deactivateAnnotation", [&](const Notification&) { ++deactivations; });

    // Esc ends the drawing whichever window has the focus: the monitor listens to the whole session.
    ASSERT_EQ(privateX().run({"xdotool", "key", "Escape"}), 0);
    ASSERT_TRUE(pumpUntil([&] { return !world.annotation->isAnnotating().get(); }));
    EXPECT_GE(deactivations, 1);
    for (const auto& overlay : world.model->annotationOverlays.get()) {
        EXPECT_TRUE(isClickThrough(overlay->window()));
    }
}

} // namespace
} // namespace qv::test
