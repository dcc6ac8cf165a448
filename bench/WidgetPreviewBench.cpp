// The camera bubble's cost per camera frame at 30 fps: the 720p NV12 frame turned into the 200-point
// bubble's picture (the preview's converter) and drawn through the bubble's blur, beside libswscale's NV12 to
// BGRA of the same frame alone (the floor: no conversion can cost less); and the recording controls' level
// bar redrawn for a new microphone level, beside a plain fill of a widget of its size. Ratios to the anchors
// are printed as counters ("_ratio").
//
//   QT_QPA_PLATFORM=offscreen build/default/bench/qv_widget_preview_bench

#include "BenchSupport.h"
#include "core/queue/SQLiteService.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/ManualExecutor.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/UserDefaults.h"
#include "platform/media/PixelBuffer.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/QtMainExecutor.h"
#include "support/doubles/MockAudioController.h"
#include "support/doubles/MockCameraController.h"
#include "support/doubles/MockRecordingController.h"
#include "widget/annotation/AnnotationState.h"
#include "widget/annotation/CameraPlayerView.h"
#include "widget/capture/AudioLevelsProvider.h"
#include "widget/viewmodel/WidgetViewModel.h"
#include "widget/views/WidgetCameraView.h"
#include "widget/views/WidgetRecordingControlsView.h"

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
    new PreviewSurface(*frame, false, &sharpBubble);
    new PreviewSurface(*frame, true, &blurredBubble);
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
    const std::uint8_t* source[4] = {frame->baseAddress(0) + x0, frame->baseAddress(1) + x0, nullptr,
                                     nullptr};
    const int sourceStride[4] = {static_cast<int>(frame->bytesPerRow(0)),
                                 static_cast<int>(frame->bytesPerRow(1)), 0, 0};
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
    bench::compareInTurns(state, {{"sharp",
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
                                       sws_scale(scaler, source, sourceStride, 0, crop, destination,
                                                 destinationStride);
                                       benchmark::DoNotOptimize(floorImage.bits());
                                       return true;
                                   }}});
    sws_freeContext(scaler);
}
BENCHMARK(BM_BubblePreviewPerFrame)->Iterations(600)->Unit(benchmark::kMillisecond);

/// A widget of the level bar's size that fills itself, as the least a redraw can cost.
class PlainFill final : public QWidget {
public:
    explicit PlainFill(QSize size) { setFixedSize(size); }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(255, 59, 48)); }
};

/// The recording controls over a view model of the program's own parts, on the manual clock: each level
/// the meter hands over moves the bar to its width over 0.05 s and redraws it.
void BM_LevelBarRedraw(benchmark::State& state) {
    ManualExecutor executor;
    ManualClock clock;
    auto defaults = UserDefaults::inMemory();
    NotificationCenter center;
    ScriptedAlertPresenter alerts;
    auto levels = std::make_shared<AudioLevelsProvider>(clock, center);
    WidgetViewModelDependencies deps;
    deps.mainExecutor = &executor;
    deps.clock = &clock;
    deps.defaults = defaults.get();
    deps.notificationCenter = &center;
    deps.alerts = &alerts;
    deps.cameraController = std::make_shared<MockCameraController>(executor);
    deps.audioController = std::make_shared<MockAudioController>(executor);
    deps.recordingController = std::make_shared<MockRecordingController>();
    deps.audioLevelsProvider = levels;
    deps.sqliteService = SQLiteService::create(true);
    deps.annotationState = std::make_shared<AnnotationState>(executor, clock, *defaults, center);
    auto model = WidgetViewModel::make(std::move(deps));
    executor.runUntilIdle();

    RecordingControlsEnvironment environment;
    environment.mainExecutor = &executor;
    environment.clock = &clock;
    environment.defaults = defaults.get();
    environment.alerts = &alerts;
    environment.focusWindow = [](WindowID) {
    };
    environment.playClick = [] {
    };
    environment.route = [](ShortcutRouter::Action) {
    };
    QWidget window;
    auto* controls = new WidgetRecordingControlsView(*model, &window, environment);
    window.setFixedSize(240, 133);
    controls->setGeometry(0, 0, 240, 133);
    window.show();
    QCoreApplication::processEvents();
    QWidget* bar = controls->findChild<QWidget*>("RecordingLevelBar");
    if (bar == nullptr) {
        state.SkipWithError("no level bar");
        return;
    }
    PlainFill plain(bar->size());
    plain.show();
    QCoreApplication::processEvents();

    int turn = 0;
    bench::compareInTurns(state, {{"level_bar",
                                   [&] {
                                       const float level = (turn++ % 2) ? 0.6f : 0.2f;
                                       levels->update(level, level);
                                       clock.advance(std::chrono::milliseconds(50));
                                       executor.runUntilIdle();
                                       bar->repaint();
                                       return true;
                                   }},
                                  {"plain_fill", [&] {
                                       plain.repaint();
                                       return true;
                                   }}});
    delete controls;
    executor.runUntilIdle();
}
BENCHMARK(BM_LevelBarRedraw)->Iterations(600)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qv

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    qv::QtMainExecutor executor(&app);
    qv::MainExecutor::Scope scope(executor);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
