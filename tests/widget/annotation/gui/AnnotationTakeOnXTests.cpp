// Strokes drawn by hand reach the recording: in a take of the display because the overlay panels are on the
// screen the capture reads, and in a take of a window alone (which leaves the panel above it out) because
// the compositor blends them into the captured frames. Both takes are decoded back and the stroke's colour
// is looked for at the stroke's place.

#include "ScreenTakeSupport.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/UserDefaults.h"
#include "platform/capture/ShareableTargets.h"
#include "platform/capture/X11ShareableContent.h"
#include "support/ForeignWindow.h"
#include "support/ui/QtTestApp.h"
#include "widget/annotation/AnnotationOverlayWindows.h"
#include "widget/annotation/AnnotationState.h"
#include "widget/annotation/WindowAnnotationCompositor.h"
#include "widget/targets/CaptureEnvironment.h"
#include "widget/targets/CaptureWindowLayer.h"

#include <gtest/gtest.h>

#include <QWidget>
#include <QWindow>

namespace qv {
namespace {

using namespace std::chrono_literals;

using screen_take::finish;
using screen_take::kOwnBundleIdentifier;
using screen_take::videoYuv;

class AnnotationTakeOnX : public ::testing::Test {
protected:
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    NotificationCenter center;
    AnnotationState model{MainExecutor::get(), Clock::current(), *defaults, center};
    AnnotationOverlayWindows factory{[] { return std::vector<ScreenDescription>{}; }, MainExecutor::get(),
                                     Clock::current(), center};
    const XvfbSession* server = &privateX();
    X11ShareableContent provider{server->display(), kOwnBundleIdentifier};

    void SetUp() override {
        defaults->set(AnnotationState::kAutoFadeKey, 0); // the strokes stay for the whole take
        model.penSize().set(14);
    }

    void xdotool(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "xdotool");
        ASSERT_EQ(server->run(arguments), 0);
    }

    /// Shows `overlay` taking the mouse and drags across it from `from` to `to` (global points).
    void drawOn(AnnotationOverlay& overlay, QPoint from, QPoint to) {
        QWidget* panel = overlay.window();
        ASSERT_TRUE(runUntil([&] { return panel->windowHandle() && panel->windowHandle()->isExposed(); }));
        overlay.setIgnoresMouseEvents(false);
        overlay.makeKeyAndOrderFront();
        settleEvents();
        xdotool({"mousemove", std::to_string(from.x()), std::to_string(from.y())});
        settleEvents();
        xdotool({"mousedown", "1"});
        for (int step = 1; step <= 4; ++step) {
            settleEvents();
            const QPoint at = from + (to - from) * step / 4;
            xdotool({"mousemove", std::to_string(at.x()), std::to_string(at.y())});
        }
        settleEvents();
        xdotool({"mouseup", "1"});
        ASSERT_TRUE(runUntil([&] { return model.strokes().size() == 1; }));
        // Out of the way, and the pointer drawn in the picture far from the stroke.
        overlay.setIgnoresMouseEvents(true);
        xdotool({"mousemove", "5", "790"});
    }

    /// Records `target` for about 1.5 s (frames through `transform` when given) and returns the decoded last
    /// picture of every segment.
    std::vector<ReadBack::Picture> take(const CaptureTarget& target, Size renderSize,
                                        FragmentRecorder::VideoFrameTransform transform = {}) {
        screen_take::Take take;
        take.display = server->display();
        auto cache =
            makeShareableContentCache(provider, ThreadPool::shared(), ThreadPool::shared(), Clock::system());
        take.inventory =
            std::make_shared<CaptureInventory>(cache, kOwnBundleIdentifier, ThreadPool::shared());
        take.renderSize = renderSize;
        take.transform = std::move(transform);
        std::vector<ReadBack::Picture> pictures;
        for (const ReadBack& segment : screen_take::record(target, take).segments) {
            EXPECT_TRUE(segment.opened);
            EXPECT_EQ(segment.decodeErrors, 0);
            if (segment.decodedFrames > 0) {
                pictures.push_back(segment.lastPicture);
            }
        }
        return pictures;
    }

    static void expectColorAt(const ReadBack::Picture& picture, int x, int y, std::uint32_t rgb,
                              const char* what) {
        const std::array<int, 3> got = picture.yuvAt(x, y);
        const std::array<int, 3> want = videoYuv(rgb);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(got[i], want[i], 12) << what << " at " << x << "," << y << " component " << i;
        }
    }
};

TEST_F(AnnotationTakeOnX, StrokesOnTheScreenAreInADisplayTake) {
    const ScreenDescription screen{1, Rect{{0, 0}, {1280, 800}}, 1, "Screen"};
    auto overlay = factory.makeOverlay(model, screen);
    drawOn(*overlay, {200, 400}, {1000, 400});

    const ShareableContent content = provider.enumerate(true, true);
    ASSERT_FALSE(content.displays.empty());
    const auto pictures = take(CaptureTarget::display(shareable(content.displays[0])), Size{1280, 800});
    ASSERT_FALSE(pictures.empty());
    for (const auto& picture : pictures) {
        ASSERT_EQ(picture.width, 1280);
        expectColorAt(picture, 600, 400, 0xFF3B30, "the stroke");
        expectColorAt(picture, 300, 400, 0xFF3B30, "the stroke");
    }
}

TEST_F(AnnotationTakeOnX, StrokesOverARecordedWindowAreBlendedIntoAWindowTake) {
    ForeignWindow::Options options;
    options.frame = Rect(200, 150, 640, 360);
    options.tiles = {0xFFFFFF};
    ForeignWindow other(server->display(), options);
    ASSERT_TRUE(runUntil([&] { return other.isManaged() && other.frame() == options.frame; }));

    // The panel over the window only: a stroke across the window's middle, in window points.
    auto overlay = factory.makeOverlay(model, options.frame, {});
    drawOn(*overlay, {300, 330}, {740, 330});
    ASSERT_EQ(model.strokes()[0].points.front(), (Point{100, 180}));

    std::optional<Window> window;
    for (const Window& w : provider.enumerate(true, true).windows) {
        if (w.windowID == other.id()) {
            window = w;
        }
    }
    ASSERT_TRUE(window);
    auto compositor = std::make_shared<AnnotationFrameCompositor>(Size{640, 360}, window->frame.size);
    compositor->updateStrokes(model.strokes());
    std::weak_ptr<WindowAnnotationCompositor> weak = compositor;
    const auto pictures = take(CaptureTarget::window(shareable(*window)), Size{640, 360},
                               [weak](const SampleBuffer& frame) -> std::optional<SampleBuffer> {
                                   const auto alive = weak.lock();
                                   return alive ? alive->composite(frame) : std::nullopt;
                               });
    ASSERT_FALSE(pictures.empty());
    for (const auto& picture : pictures) {
        ASSERT_EQ(picture.width, 640);
        expectColorAt(picture, 320, 180, 0xFF3B30, "the blended stroke");
        expectColorAt(picture, 320, 60, 0xFFFFFF, "the window's own white");
    }
}

} // namespace
} // namespace qv
