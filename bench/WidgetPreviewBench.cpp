// The camera bubble's cost per camera frame at 30 fps: the 720p NV12 frame turned into the 200-point
// bubble's picture (the preview's converter) and drawn through the bubble's blur, beside libswscale's NV12 to
// BGRA of the same frame alone (the floor: no conversion can cost less); and the recording controls' redraw
// for a new microphone level. Ratios to the floor are printed as counters ("_ratio").
//
//   QT_QPA_PLATFORM=offscreen build/default/bench/qv_widget_preview_bench

#include "BenchSupport.h"
#include "platform/media/PixelBuffer.h"
#include "widget/annotation/CameraPlayerView.h"
#include "widget/views/WidgetCameraView.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QGraphicsBlurEffect>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <cstdlib>

extern "C" {
#include <libswscale/swscale.h>
}

namespace qv {
namespace {

constexpr int kFrameWidth = 1280;
constexpr int kFrameHeight = 720;
constexpr int kBubble = 200;

/// A camera frame with texture in both planes, so neither the scaler nor the blur meets flat colour.
std::shared_ptr<PixelBuffer> cameraFrame() {
    auto frame = PixelBuffer::create(PixelFormat::nv12VideoRange, kFrameWidth, kFrameHeight);
    for (int y = 0; y < kFrameHeight; ++y) {
        std::uint8_t* row = frame->baseAddress(0) + y * frame->bytesPerRow(0);
        for (int x = 0; x < kFrameWidth; ++x) {
            row[x] = static_cast<std::uint8_t>(16 + (x * 7 + y * 3) % 220);
        }
    }
    for (int y = 0; y < kFrameHeight / 2; ++y) {
        std::uint8_t* row = frame->baseAddress(1) + y * frame->bytesPerRow(1);
        for (int x = 0; x < kFrameWidth; ++x) {
            row[x] = static_cast<std::uint8_t>(64 + (x + y * 5) % 128);
        }
    }
    return frame;
}

/// Paints the converted picture as the preview does, under the bubble's blur effect when asked.
class PreviewSurface final : public QWidget {
public:
    PreviewSurface(const PixelBuffer& frame, bool blurred, QWidget* parent) : QWidget(parent), frame_(frame) {
        setFixedSize(kBubble, kBubble);
        if (blurred) {
            auto* blur = new QGraphicsBlurEffect(this);
            blur->setBlurRadius(WidgetCameraView::kPreviewBlurRadius);
            blur->setBlurHints(QGraphicsBlurEffect::QualityHint);
            setGraphicsEffect(blur);
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const QImage& picture = converter_.convert(frame_, size(), true);
        QPainter painter(this);
        painter.drawImage(0, 0, picture);
    }

private:
    const PixelBuffer& frame_;
    CameraPreviewConverter converter_;
};

void BM_BubblePreviewPerFrame(benchmark::State& state) {
    const auto frame = cameraFrame();
    // Each inside a bubble of its own, shown, as the preview is: Qt applies no effect to a window.
    QWidget sharpBubble;
    sharpBubble.setFixedSize(kBubble, kBubble);
    QWidget blurredBubble;
    blurredBubble.setFixedSize(kBubble, kBubble);
    auto& sharp = *new PreviewSurface(*frame, false, &sharpBubble);
    auto& blurred = *new PreviewSurface(*frame, true, &blurredBubble);
    sharpBubble.show();
    blurredBubble.show();
    QCoreApplication::processEvents();
    QImage target(kBubble, kBubble, QImage::Format_ARGB32_Premultiplied);

    // The floor: the same crop of the frame scaled to the bubble in one libswscale call.
    const int crop = kFrameHeight;
    const int x0 = ((kFrameWidth - crop) / 2) & ~1;
    SwsContext* scaler = sws_getContext(crop, crop, AV_PIX_FMT_NV12, kBubble, kBubble, AV_PIX_FMT_BGRA,
                                        SWS_BILINEAR, nullptr, nullptr, nullptr);
    QImage floorImage(kBubble, kBubble, QImage::Format_ARGB32);
    const std::uint8_t* source[4] = {frame->baseAddress(0) + x0, frame->baseAddress(1) + x0, nullptr, nullptr};
    const int sourceStride[4] = {static_cast<int>(frame->bytesPerRow(0)), static_cast<int>(frame->bytesPerRow(1)),
                                 0, 0};
    std::uint8_t* destination[4] = {floorImage.bits(), nullptr, nullptr, nullptr};
    const int destinationStride[4] = {static_cast<int>(floorImage.bytesPerLine()), 0, 0, 0};

    if (const char* dump = std::getenv("QV_PREVIEW_BENCH_DUMP")) {
        // For a look at what is measured: the sharp and the blurred bubble side by side.
        QImage both(2 * kBubble, kBubble, QImage::Format_ARGB32_Premultiplied);
        both.fill(Qt::black);
        QImage one(kBubble, kBubble, QImage::Format_ARGB32_Premultiplied);
        one.fill(Qt::black);
        sharpBubble.render(&one);
        QPainter(&both).drawImage(0, 0, one);
        one.fill(Qt::black);
        blurredBubble.render(&one);
        QPainter(&both).drawImage(kBubble, 0, one);
        both.save(QString::fromUtf8(dump));
    }
    bench::compareInTurns(
        state, {{"sharp",
                 [&] {
                     sharpBubble.render(&target);
                     return true;
                 }},
                {"blurred",
                 [&] {
                     blurredBubble.render(&target);
                     return true;
                 }},
                {"swscale_floor", [&] {
                     sws_scale(scaler, source, sourceStride, 0, crop, destination, destinationStride);
                     benchmark::DoNotOptimize(floorImage.bits());
                     return true;
                 }}});
    sws_freeContext(scaler);
}
BENCHMARK(BM_BubblePreviewPerFrame)->Iterations(600)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qv

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
