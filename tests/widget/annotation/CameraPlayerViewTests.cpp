// The camera preview: NV12 frames turned into a mirrored, aspect-filled BGRA picture in one reused image, and
// the view's own second output on a running capture session (a synthetic test-pattern camera).

#include "widget/annotation/CameraPlayerView.h"

#include "coreui/Bindings.h"
#include "platform/async/Clock.h"
#include "platform/async/SerialQueue.h"
#include "platform/capture/CaptureSession.h"
#include "platform/capture/SyntheticDevices.h"
#include "platform/media/PixelBuffer.h"
#include "support/LogCapture.h"
#include "support/ui/QtTestApp.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

struct YCbCr {
    std::uint8_t y, cb, cr;
};

/// Video-range colours: a strong red and a strong blue.
constexpr YCbCr kRed{63, 102, 240};
constexpr YCbCr kBlue{32, 240, 118};
constexpr YCbCr kGreen{173, 42, 26};

/// An NV12 frame whose pixels left of `split` are `left` and the rest `right`.
std::shared_ptr<PixelBuffer> frame(int width, int height, int split, YCbCr left, YCbCr right) {
    auto buffer = PixelBuffer::create(PixelFormat::nv12VideoRange, width, height);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = buffer->baseAddress(0) + y * buffer->bytesPerRow(0);
        for (int x = 0; x < width; ++x) {
            row[x] = x < split ? left.y : right.y;
        }
    }
    for (int y = 0; y < (height + 1) / 2; ++y) {
        std::uint8_t* row = buffer->baseAddress(1) + y * buffer->bytesPerRow(1);
        for (int x = 0; x < (width + 1) / 2; ++x) {
            const YCbCr& c = 2 * x < split ? left : right;
            row[2 * x] = c.cb;
            row[2 * x + 1] = c.cr;
        }
    }
    return buffer;
}

bool isRed(QRgb p) {
    return qRed(p) > 200 && qBlue(p) < 60 && qAlpha(p) == 255;
}
bool isBlue(QRgb p) {
    return qBlue(p) > 200 && qRed(p) < 60 && qAlpha(p) == 255;
}
bool isGreen(QRgb p) {
    return qGreen(p) > 200 && qRed(p) < 60 && qBlue(p) < 60;
}

TEST(CameraPreviewConverterTest, ColoursLandWhereTheFrameHasThemMirroredOrNot) {
    struct Case {
        bool mirrored;
        bool redOnLeft;
    };
    for (const Case c : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(c.mirrored ? "mirrored" : "as it comes");
        CameraPreviewConverter converter;
        const QImage& image = converter.convert(*frame(64, 32, 32, kRed, kBlue), QSize(32, 16), c.mirrored);
        ASSERT_EQ(image.size(), QSize(32, 16));
        const QRgb left = image.pixel(2, 8);
        const QRgb right = image.pixel(29, 8);
        EXPECT_TRUE(c.redOnLeft ? isRed(left) : isBlue(left)) << std::hex << left;
        EXPECT_TRUE(c.redOnLeft ? isBlue(right) : isRed(right)) << std::hex << right;
        // The bytes in memory are blue, green, red, alpha.
        const std::uint8_t* bytes = image.constScanLine(8) + 2 * 4;
        EXPECT_EQ(bytes[0], qBlue(left));
        EXPECT_EQ(bytes[2], qRed(left));
        EXPECT_EQ(bytes[3], 255);
    }
}

TEST(CameraPreviewConverterTest, TheSameImageServesEveryFrameOfOneSize) {
    CameraPreviewConverter converter;
    const std::uint8_t* first =
        converter.convert(*frame(64, 48, 32, kRed, kBlue), QSize(40, 30), false).constBits();
    const QImage& second = converter.convert(*frame(64, 48, 64, kGreen, kGreen), QSize(40, 30), false);
    EXPECT_EQ(second.constBits(), first) << "a frame of the same size reuses the picture";
    EXPECT_TRUE(isGreen(second.pixel(1, 1))) << std::hex << second.pixel(1, 1);
    const QImage& resized = converter.convert(*frame(64, 48, 64, kGreen, kGreen), QSize(20, 16), false);
    EXPECT_EQ(resized.size(), QSize(20, 16));
}

/// An NV12 frame of one colour above row `split` and another below.
std::shared_ptr<PixelBuffer> bandedFrame(PixelFormat format, int width, int height, int split, YCbCr top,
                                         YCbCr bottom) {
    auto buffer = PixelBuffer::create(format, width, height);
    for (int y = 0; y < height; ++y) {
        const YCbCr& c = y < split ? top : bottom;
        std::fill_n(buffer->baseAddress(0) + y * buffer->bytesPerRow(0), width, c.y);
        if (y % 2 == 0) {
            std::uint8_t* chroma = buffer->baseAddress(1) + y / 2 * buffer->bytesPerRow(1);
            for (int x = 0; x < (width + 1) / 2; ++x) {
                chroma[2 * x] = c.cb;
                chroma[2 * x + 1] = c.cr;
            }
        }
    }
    return buffer;
}

TEST(CameraPreviewConverterTest, AFrameReadEveryOtherRowKeepsItsRowsInPlaceAndEachFramesRange) {
    CameraPreviewConverter converter;
    // 96 x 256 into 24 x 16: the middle 64 rows show, four times the picture's height, so every other row is
    // read. Red above the frame's middle, blue below.
    const QImage& tall = converter.convert(
        *bandedFrame(PixelFormat::nv12VideoRange, 96, 256, 128, kRed, kBlue), QSize(24, 16), false);
    ASSERT_EQ(tall.size(), QSize(24, 16));
    for (int y : {0, 5}) {
        EXPECT_TRUE(isRed(tall.pixel(12, y))) << y << " " << std::hex << tall.pixel(12, y);
    }
    for (int y : {10, 15}) {
        EXPECT_TRUE(isBlue(tall.pixel(12, y))) << y << " " << std::hex << tall.pixel(12, y);
    }
    // The same sizes in the other range: a luma of 16 is black in video range, dark grey in full range. The
    // scaler kept from the frame before must not keep that frame's range.
    const YCbCr dark{16, 128, 128};
    for (const auto& [format, grey] :
         {std::pair{PixelFormat::nv12VideoRange, 0}, std::pair{PixelFormat::nv12FullRange, 16},
          std::pair{PixelFormat::nv12VideoRange, 0}}) {
        const QImage& picture =
            converter.convert(*bandedFrame(format, 96, 256, 0, dark, dark), QSize(24, 16), false);
        EXPECT_NEAR(qGreen(picture.pixel(12, 8)), grey, 2)
            << (format == PixelFormat::nv12FullRange ? "full" : "video");
    }
}

TEST(CameraPreviewConverterTest, AWideFrameIsCroppedToFillASquarePicture) {
    CameraPreviewConverter converter;
    // 64 x 32 into a square: the middle 32 columns show, the red quarter on the left is cut away.
    const QImage& image = converter.convert(*frame(64, 32, 16, kRed, kBlue), QSize(16, 16), false);
    ASSERT_EQ(image.size(), QSize(16, 16));
    for (int x : {0, 8, 15}) {
        EXPECT_TRUE(isBlue(image.pixel(x, 8))) << x << " " << std::hex << image.pixel(x, 8);
    }
    EXPECT_TRUE(converter.convert(*PixelBuffer::create(PixelFormat::bgra, 8, 8), QSize(4, 4), false).isNull())
        << "only NV12 frames are shown";
}

/// A synthetic camera running in a capture session on a manual clock.
class PreviewSessionTest : public testing::Test {
protected:
    void SetUp() override {
        camera->setConnected(true);
        camera->lockForConfiguration();
        camera->setActiveFormat(camera->formats().at(2)); // 640x480
        camera->unlockForConfiguration();
        session->addInput(CaptureDeviceInput::create(camera));
        session->startRunning();
        ASSERT_TRUE(session->isRunning());
    }
    void TearDown() override { session->stopRunning(); }

    void advance(Clock::Duration step) {
        clock.advance(step);
        camera->flush();
    }
    /// The luma-ordered bars of the pattern: with bar 7 (brightest) on the left the picture is mirrored.
    static int brightness(QRgb p) { return qGray(p); }

    ManualClock clock;
    NotificationCenter center;
    std::shared_ptr<SyntheticCamera> camera =
        SyntheticCamera::make("cam-1", "Test Camera", SyntheticCamera::standardFormats(), center, clock);
    std::shared_ptr<CaptureSession> session = CaptureSession::create(center);
};

TEST_F(PreviewSessionTest, ThePreviewShowsTheCameraMirroredThroughASecondOutput) {
    auto recording = std::make_shared<CaptureVideoDataOutput>();
    session->addOutput(recording);
    CameraPlayerView view(session);
    view.resize(80, 60);
    EXPECT_EQ(session->outputs().size(), 2u) << "the preview adds its own output beside the recording's";
    EXPECT_TRUE(view.isVideoMirrored());

    advance(34ms);
    ASSERT_TRUE(runUntil([&] { return view.framesShown() >= 1; }));
    const QImage mirrored = view.grab().toImage();
    EXPECT_GT(brightness(mirrored.pixel(2, 58)), brightness(mirrored.pixel(77, 58)) + 100);

    view.setVideoMirroringSupported(false);
    EXPECT_FALSE(view.isVideoMirrored());
    const QImage plain = view.grab().toImage();
    EXPECT_LT(brightness(plain.pixel(2, 58)) + 100, brightness(plain.pixel(77, 58)))
        << "a connection that cannot mirror shows the picture as it comes";

    // Repaints without a new frame draw the picture made for it, until the view's size changes.
    const QImage again = view.grab().toImage();
    EXPECT_EQ(again, plain);
    view.resize(40, 30);
    const QImage smaller = view.grab().toImage();
    ASSERT_EQ(view.picture().size(), QSize(40, 30));
    EXPECT_LT(brightness(smaller.pixel(1, 28)) + 100, brightness(smaller.pixel(38, 28)));
}

TEST_F(PreviewSessionTest, TheContainerStopsAndResumesThePictureAndTearDownLetsTheSessionGo) {
    BoolBinding show(true);
    PlayerContainerView container(session, &show);
    CameraPlayerView& view = *container.player();
    advance(34ms);
    ASSERT_TRUE(runUntil([&] { return view.framesShown() >= 1; }));

    show.setValue(false);
    EXPECT_FALSE(view.isConnectionEnabled());
    const auto stopped = view.framesShown();
    advance(200ms);
    QApplication::processEvents();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(view.framesShown(), stopped) << "a disabled connection shows no new frame";
    EXPECT_FALSE(view.isHidden()) << "the view stays in place";

    show.setValue(true);
    advance(34ms);
    EXPECT_TRUE(runUntil([&] { return view.framesShown() > stopped; }));

    view.tearDownPreview();
    view.tearDownPreview();
    EXPECT_FALSE(view.hasPreview());
    EXPECT_EQ(view.captureSession(), nullptr);
    EXPECT_TRUE(session->outputs().empty());
}

/// Waits for work on other threads without running the main thread's events.
bool waitWithoutEvents(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

TEST_F(PreviewSessionTest, PicturesAreMadeOnTheQueueAtTheViewSizeAndOnlyForFramesThatWillBeDrawn) {
    CameraPlayerView view(session);
    view.resize(80, 60);
    view.show();
    QApplication::processEvents();

    // Frames come while the main thread does nothing: the first is converted, and those after it, while
    // that picture waits to be drawn, are kept but not converted. (A busy queue may drop some frames.)
    ASSERT_TRUE(waitWithoutEvents([&] {
        advance(34ms);
        return view.picturesMade() >= 1 && view.framesShown() >= 3;
    }));
    EXPECT_EQ(view.picturesMade(), 1u);

    // Taking the picture converts the newest of the frames that waited.
    ASSERT_TRUE(runUntil([&] { return view.picturesMade() >= 2; }));
    EXPECT_EQ(view.picture().size(), QSize(80, 60));
    EXPECT_GT(brightness(view.picture().pixel(2, 58)), brightness(view.picture().pixel(77, 58)) + 100)
        << "mirrored";
}

TEST_F(PreviewSessionTest, AHiddenViewTakesNoFramesUntilItShowsAgain) {
    CameraPlayerView view(session);
    view.resize(80, 60);
    view.show();
    advance(34ms);
    ASSERT_TRUE(runUntil([&] { return view.picturesMade() >= 1; }));

    view.hide();
    const auto frames = view.framesShown();
    const auto pictures = view.picturesMade();
    for (int i = 0; i < 5; ++i) {
        advance(34ms);
    }
    std::this_thread::sleep_for(50ms);
    QApplication::processEvents();
    EXPECT_EQ(view.framesShown(), frames);
    EXPECT_EQ(view.picturesMade(), pictures);

    view.show();
    advance(34ms);
    EXPECT_TRUE(runUntil([&] { return view.picturesMade() > pictures; }));
    EXPECT_GT(view.framesShown(), frames);
}

TEST(CameraPlayerViewTest, WithoutASessionTheViewStaysEmptyAndSaysSoOnce) {
    LogCapture logs;
    BoolBinding show(true);
    PlayerContainerView container(nullptr, &show);
    show.setValue(false);
    show.setValue(true);
    EXPECT_FALSE(container.player()->hasPreview());
    EXPECT_EQ(logs.count("[CameraPlayerView] No camera session found"), 1u);
    container.player()->tearDownPreview();
}

} // namespace
} // namespace qv::test
