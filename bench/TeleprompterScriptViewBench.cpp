// One frame of the teleprompter's script view while it plays a 10,000-word script: the playback step, the
// view's pass over the new offset (the text moved under the reading line, the fade band applied) and the
// repaint of the faded text, as the panel does 60 times a second. A frame should stay under 2 ms.
//
// Runs on Qt's offscreen platform: build/default/bench/qv_teleprompter_view_bench.

#include "BenchSupport.h"

#include "platform/async/Clock.h"
#include "platform/async/ManualExecutor.h"
#include "platform/base/LogSink.h"
#include "platform/base/UserDefaults.h"
#include "widget/teleprompter/TeleprompterModel.h"
#include "widget/teleprompter/views/TeleprompterLook.h"
#include "widget/teleprompter/views/TeleprompterScriptView.h"

#include <QApplication>
#include <QVBoxLayout>

namespace qv {
namespace {

// About 10,000 words: sections of a heading, paragraphs with emphasis, a list and blank lines between.
QString longScript() {
    QStringList lines;
    int words = 0;
    for (int section = 0; words < 10000; ++section) {
        lines << QStringLiteral("# Section %1 of the talk").arg(section + 1) << QString();
        words += 5;
        for (int paragraph = 0; paragraph < 4; ++paragraph) {
            lines << QStringLiteral("A spoken paragraph with **bold words** and _italic ones_ that runs long "
                                    "enough to wrap once or twice in a panel of ordinary width.")
                  << QString();
            words += 24;
        }
        lines << QStringLiteral("- A point to make") << QStringLiteral("- Another point, with `code`")
              << QString();
        words += 9;
    }
    return lines.join(u'\n');
}

void BM_ScriptViewFrame(benchmark::State& state) {
    auto defaults = UserDefaults::inMemory();
    ManualExecutor executor;
    ManualClock clock;
    TeleprompterModel model(*defaults, executor, clock);
    model.script.set(longScript());
    model.pauseAtSections.set(false);
    QWidget window;
    window.setPalette(TeleprompterLook::panelPalette(false));
    window.setAutoFillBackground(true);
    window.resize(620, 320);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new TeleprompterScriptView(model, &window);
    layout->addWidget(view);
    model.viewportHeight.set(320);
    window.show();
    QApplication::processEvents();
    view->controller().resignEditing();
    model.play();
    for (auto _ : state) {
        model.tick(TeleprompterModel::kTickInterval);
        if (!model.isPlaying.get()) {
            model.restart();
            model.play();
        }
        if (state.range(0) != 0) {
            window.repaint();
        }
    }
    state.counters["content_height"] = model.contentTextHeight.get();
    model.pause();
    executor.runUntilIdle();
}
// Argument 1: with the repaint (the frame); 0: the step and the view's pass alone.
BENCHMARK(BM_ScriptViewFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

} // namespace
} // namespace qv

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qv::setLogSink(std::make_shared<qv::bench::NullSink>());
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
