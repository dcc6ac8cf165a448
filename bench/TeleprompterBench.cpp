// The teleprompter script's cost per keystroke and per scroll frame.
//
// Keystroke: one character typed in the middle of a 500-, 2,000- or 5,000-line script, then the whole script
// restyled and laid out again, beside its anchor: the same character inserted into a plain QTextDocument of
// the same text, laid out again. keystroke_ratio is the median of the per-round ratios; a keystroke should
// stay under 16 ms.
//
// Frame: one playback step of a 10,000-word script with every line laid out and holds at sections on (the
// step reads the sections and their offsets afresh each time); it should stay well under 2 ms.
//
// Runs on Qt's offscreen platform: bench/compare-teleprompter.sh.

#include "BenchSupport.h"

#include "platform/async/Clock.h"
#include "platform/async/ManualExecutor.h"
#include "platform/base/LogSink.h"
#include "platform/base/UserDefaults.h"
#include "widget/teleprompter/TeleprompterModel.h"
#include "widget/teleprompter/TeleprompterScriptStyler.h"

#include <QAbstractTextDocumentLayout>
#include <QGuiApplication>
#include <QPalette>
#include <QTextCursor>
#include <QTextDocument>

#include <iterator>

namespace qv {
namespace {

constexpr double kFontSize = 30;
constexpr double kTextWidth = 600;

QString scriptOf(int lines) {
    static const QString kCycle[] = {
        u"# Section heading"_qs,
        u""_qs,
        u"A paragraph with **bold words** and _italic ones_ that runs long enough to wrap once or twice "
        u"in a panel of ordinary width, the way a spoken script does."_qs,
        u"- A bullet with `inline code` in it"_qs,
        u"12. A numbered point with ~~struck~~ text"_qs,
        u""_qs,
        u"Plain closing line of the section."_qs,
        u"---"_qs,
    };
    QStringList result;
    for (int i = 0; i < lines; ++i) {
        result << kCycle[i % std::size(kCycle)];
    }
    return result.join(u'\n');
}

void layOut(QTextDocument& document) {
    benchmark::DoNotOptimize(document.documentLayout()->documentSize());
}

void restyle(QTextDocument& document, const QPalette& palette) {
    TeleprompterScriptStyler::style(document, TeleprompterTextAlignment::leading, true, kFontSize,
                                    kFontSize * TeleprompterModel::kLineHeightFactor, palette);
}

void BM_Keystroke(benchmark::State& state) {
    const QString script = scriptOf(static_cast<int>(state.range(0)));
    const QPalette palette = QGuiApplication::palette();
    QTextDocument styled;
    styled.setTextWidth(kTextWidth);
    styled.setPlainText(script);
    restyle(styled, palette);
    layOut(styled);
    QTextDocument plain;
    plain.setTextWidth(kTextWidth);
    plain.setDefaultFont(styled.defaultFont());
    plain.setPlainText(script);
    layOut(plain);
    const int middle = static_cast<int>(script.size() / 2);

    bench::compareInTurns(state, {{"keystroke",
                                   [&] {
                                       QTextCursor cursor(&styled);
                                       cursor.setPosition(middle);
                                       cursor.insertText(u"x"_qs);
                                       restyle(styled, palette);
                                       layOut(styled);
                                       return true;
                                   }},
                                  {"anchor", [&] {
                                       QTextCursor cursor(&plain);
                                       cursor.setPosition(middle);
                                       cursor.insertText(u"x"_qs);
                                       layOut(plain);
                                       return true;
                                   }}});
    state.counters["lines"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_Keystroke)->Arg(500)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ScrollFrame(benchmark::State& state) {
    auto defaults = UserDefaults::inMemory();
    ManualExecutor executor;
    ManualClock clock;
    TeleprompterModel model(*defaults, executor, clock);
    // About 10,000 words: 1,250 lines of eight words, a heading every 25 lines.
    QStringList lines;
    for (int i = 0; i < 1250; ++i) {
        lines << (i % 25 == 0 ? u"# A heading of five words"_qs
                              : u"eight plain words on a line of script"_qs);
    }
    model.script.set(lines.join(u'\n'));
    ParagraphFrames frames;
    for (int i = 0; i < 1250; ++i) {
        frames[i] = Rect(0, i * 45.0, kTextWidth, 40.5);
    }
    model.paragraphFrames.set(frames);
    model.viewportHeight.set(383);
    model.contentTextHeight.set(1250 * 45.0);
    model.play();
    for (auto _ : state) {
        model.tick(TeleprompterModel::kTickInterval);
        if (!model.isPlaying.get()) {
            model.play(); // on from a hold, or from the top after the end
        }
    }
    model.pause();
    executor.runUntilIdle();
}
BENCHMARK(BM_ScrollFrame)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace qv

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qv::setLogSink(std::make_shared<qv::bench::NullSink>());
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
