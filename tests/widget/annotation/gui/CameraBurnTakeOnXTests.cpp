// A display take on a real X server, its frames encoded and decoded back: with the camera burned in, the
// bubble (one of the program's own windows, otherwise left out of the capture) shows at its window's place;
// with the camera recorded apart, that place shows what lies under the bubble.

#include "ScreenTakeSupport.h"
#include "platform/async/ThreadPool.h"
#include "platform/capture/X11ShareableContent.h"
#include "platform/ui/WindowLayer.h"
#include "support/XvfbSession.h"
#include "support/ui/QtTestApp.h"
#include "widget/annotation/CameraBurnController.h"
#include "widget/targets/CaptureEnvironment.h"
#include "widget/targets/CaptureWindowLayer.h"

#include <gtest/gtest.h>

#include <QWidget>

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kMagenta = 0xFF00FF;

using screen_take::finish;
using screen_take::kOwnBundleIdentifier;
using screen_take::videoYuv;

bool near(const std::array<int, 3>& got, const std::array<int, 3>& want) {
    for (int i = 0; i < 3; ++i) {
        if (std::abs(got[i] - want[i]) > 10) {
            return false;
        }
    }
    return true;
}

class CameraBurnTakeOnX : public testing::Test {
protected:
    /// Records the whole display for a moment and returns the last decoded picture.
    std::optional<ReadBack::Picture> recordDisplay() {
        std::optional<CaptureEnvironment> environment = finish(inventory_->environment(Freshness{}));
        if (!environment || environment->displays.empty()) {
            ADD_FAILURE() << "no display to record";
            return std::nullopt;
        }
        const Display display = environment->displays.front();
        const CaptureTarget target =
            CaptureTarget::display(std::make_shared<const ShareableDisplay>(display));

        screen_take::Take take;
        take.display = privateX().display();
        take.inventory = inventory_;
        take.layer = layer_;
        take.renderSize = display.frame.size;
        std::optional<ReadBack::Picture> last;
        for (const ReadBack& segment : screen_take::record(target, take).segments) {
            EXPECT_EQ(segment.decodeErrors, 0);
            if (segment.decodedFrames > 0) {
                last = segment.lastPicture;
            }
        }
        EXPECT_TRUE(last) << "no decoded frame";
        return last;
    }

    const XvfbSession* server_ = &privateX();
    X11ShareableContent provider_{server_->display(), kOwnBundleIdentifier};
    std::shared_ptr<ShareableContentCache> cache_ =
        makeShareableContentCache(provider_, ThreadPool::shared(), ThreadPool::shared(), Clock::system());
    std::shared_ptr<const CaptureInventory> inventory_ =
        std::make_shared<CaptureInventory>(cache_, kOwnBundleIdentifier, ThreadPool::shared());
    // The burn controls' factory keeps the burned window's number; the capture's window layer asks it, as the
    // application wires them.
    std::shared_ptr<CameraBurnControllerFactory> burn_ =
        std::make_shared<CameraBurnControllerFactory>([] { return CameraBurnEnvironment{}; });
    std::shared_ptr<QtCaptureWindowLayer> layer_ = std::make_shared<QtCaptureWindowLayer>(
        [burn = burn_]() -> std::optional<std::uint32_t> { return burn->burnedCameraWindowNumber(); });
};

TEST_F(CameraBurnTakeOnX, TheBurnedInBubbleIsInTheTakeAtItsWindowsPlaceAndNotWhenTheCameraIsApart) {
    // The bubble: a magenta window of ours at a known place.
    QWidget bubble;
    bubble.setWindowFlag(Qt::FramelessWindowHint);
    QPalette palette = bubble.palette();
    palette.setColor(QPalette::Window, QColor::fromRgb(kMagenta));
    bubble.setPalette(palette);
    bubble.setAutoFillBackground(true);
    bubble.setGeometry(400, 300, 180, 180);
    bubble.show();
    ASSERT_TRUE(
        runUntil([&] { return bubble.isVisible() && bubble.frameGeometry() == QRect(400, 300, 180, 180); }));
    settleEvents();

    struct Case {
        const char* name;
        bool burned;
    };
    for (const Case c : {Case{"burned in", true}, Case{"recorded apart", false}}) {
        SCOPED_TRACE(c.name);
        burn_->setBurnedCameraWindowNumber(
            c.burned ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(ownWindowId(&bubble)))
                     : std::nullopt);
        const std::optional<ReadBack::Picture> picture = recordDisplay();
        ASSERT_TRUE(picture);
        for (const QPoint p : {QPoint(490, 390), QPoint(410, 310), QPoint(570, 470)}) {
            EXPECT_EQ(near(picture->yuvAt(p.x(), p.y()), videoYuv(kMagenta)), c.burned)
                << "at " << p.x() << "," << p.y();
        }
        EXPECT_FALSE(near(picture->yuvAt(300, 390), videoYuv(kMagenta))) << "beside the bubble";
    }
}

} // namespace
} // namespace qv
