// A notice drawn at twice the pixel density (QT_SCALE_FACTOR=2, set for this program): symbols, texts, the
// plate and its shadow stay sharp and in place.

#include "CameraViewWorld.h"
#include "support/ui/ReferenceImage.h"
#include "widget/views/WidgetNotices.h"

#include <gtest/gtest.h>

#include <QVBoxLayout>

namespace qv::test {
namespace {

TEST(ScaledNotice, TheCameraNoticeIsDrawnAtTwiceThePixels) {
    pinFonts();
    CameraViewWorld world;
    Observable<bool> validToken{true};
    WidgetNoticeEnvironment env;
    env.state = &world.state;
    env.recordingState = world.recording;
    env.isPaused = &world.isPaused;
    env.sqliteService = world.queue;
    env.validToken = &validToken;
    env.clock = &world.clock;
    world.recording->cameraGranted.set(false);
    QWidget bubble;
    bubble.setFixedSize(200, 200);
    bubble.setAutoFillBackground(true);
    QPalette palette = bubble.palette();
    palette.setColor(QPalette::Window, QColor(0x3c, 0x46, 0x50));
    bubble.setPalette(palette);
    auto* column = new QVBoxLayout(&bubble);
    auto* stack = new WidgetNoticeStack(std::move(env));
    column->addWidget(stack, 0, Qt::AlignCenter);
    bubble.show();
    settleEvents();
    ASSERT_EQ(stack->notice(), WidgetNotice::cameraPermission);
    const QImage image = bubble.grab().toImage();
    EXPECT_EQ(image.size(), QSize(400, 400));
    EXPECT_TRUE(matchesReference(image, "widget/views", "notice-camera-scale-2"));
}

} // namespace
} // namespace qv::test
