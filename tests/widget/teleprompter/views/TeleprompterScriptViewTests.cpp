// The script view over a model on the manual clock: what it reports of the layout, the scrolling that
// playback drives (speed, pause, resume, the end), the user's scrolling and typing flowing back, the
// placeholder, a parked section jump and the fade band.

#include "ScriptViewWorld.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QTextCursor>
#include <QWheelEvent>

#include <cmath>

namespace qv::test {
namespace {

void type(QWidget* target, Qt::Key key, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(target, &release);
}

TEST(TeleprompterScriptView, ReportsAFramePerLineWithCharactersOnTheReadingLine) {
    ScriptViewWorld w(QStringLiteral("# Title\n\nFirst line\n   \nLast line"));
    const double readingLine = std::round(300 * 0.38);
    const ParagraphFrames frames = w.model().paragraphFrames.get();
    std::vector<int> keys;
    for (const auto& [line, frame] : frames) {
        keys.push_back(line);
    }
    // The blank line has no frame; the line of three spaces has one.
    EXPECT_EQ(keys, (std::vector<int>{0, 2, 3, 4}));
    EXPECT_DOUBLE_EQ(frames.at(0).origin.y, readingLine)
        << "offset 0 puts the first line on the reading line";
    EXPECT_GE(frames.at(0).origin.x, 28) << "past the text inset";
    EXPECT_LT(frames.at(0).origin.y + frames.at(0).size.height, frames.at(2).origin.y + 0.01);
    EXPECT_LT(frames.at(2).origin.y, frames.at(3).origin.y);
    EXPECT_LT(frames.at(3).origin.y, frames.at(4).origin.y);
    const double content = w.model().contentTextHeight.get();
    EXPECT_GE(content, frames.at(4).origin.y + frames.at(4).size.height - readingLine - 0.01);
    // The last line can be scrolled onto the reading line, and no further.
    EXPECT_NEAR(w.bar()->maximum(), content, 1.0);

    // Model offsets become section start offsets through the frames.
    const auto starts = w.model().sectionStartOffsets();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], std::optional<double>(0.0));
}

TEST(TeleprompterScriptView, CarriageReturnLineFeedsMeasureLikeLineFeeds) {
    ScriptViewWorld plain(QStringLiteral("# One\nsome text\n\n# Two\nmore"));
    ScriptViewWorld crlf(QStringLiteral("# One\r\nsome text\r\n\r\n# Two\r\nmore"));
    // Both reading, markers hidden.
    plain.controller().resignEditing();
    crlf.controller().resignEditing();
    EXPECT_EQ(crlf.model().paragraphFrames.get(), plain.model().paragraphFrames.get());
    EXPECT_EQ(crlf.model().contentTextHeight.get(), plain.model().contentTextHeight.get());
    EXPECT_EQ(crlf.view->textView()->toPlainText(), QStringLiteral("# One\nsome text\n\n# Two\nmore"));
    EXPECT_TRUE(crlf.model().script.get().contains(QStringLiteral("\r\n")))
        << "the stored script is left alone";
}

TEST(TeleprompterScriptView, PlaybackScrollsTheTextAtTheSpeedPausesResumesAndStopsAtTheEnd) {
    ScriptViewWorld w(TeleprompterModel::welcomeScript());
    TeleprompterModel& m = w.model();
    ASSERT_EQ(w.bar()->value(), 0);

    // Speed 5, 30-point text, constant mode: 5 x 0.06 x 40.5 = 12.15 points a second.
    m.play();
    w.advance(1.0);
    EXPECT_NEAR(m.offset.get(), 12.15, 0.05);
    EXPECT_EQ(w.bar()->value(), std::lround(m.offset.get())) << "the text follows the offset";

    m.speed.set(10);
    w.advance(1.0);
    EXPECT_NEAR(m.offset.get(), 12.15 + 24.3, 0.05);
    EXPECT_EQ(w.bar()->value(), std::lround(m.offset.get()));

    m.pause();
    const double paused = m.offset.get();
    w.advance(3.0);
    EXPECT_EQ(m.offset.get(), paused);
    EXPECT_EQ(w.bar()->value(), std::lround(paused));

    m.play();
    w.advance(0.5);
    EXPECT_NEAR(m.offset.get(), paused + 12.15, 0.05) << "resumed where it paused";

    // The end: exactly on the last line, stopped, the text scrolled as far as it goes. (Playing hides the
    // markers the caret showed: the text is as long as it reads.)
    const double content = m.contentTextHeight.get();
    ASSERT_GT(content, 200);
    for (int second = 0; second < 200 && m.isPlaying.get(); ++second) {
        w.advance(1.0);
    }
    EXPECT_TRUE(m.reachedEnd.get());
    EXPECT_FALSE(m.isPlaying.get());
    EXPECT_EQ(m.offset.get(), content);
    EXPECT_EQ(w.bar()->value(), std::lround(content));
    EXPECT_EQ(w.bar()->value(), w.bar()->maximum());

    // Restart rewinds the text with the offset.
    m.restart();
    EXPECT_EQ(w.bar()->value(), 0);
}

TEST(TeleprompterScriptView, VariableModeHurriesOverTheGapsBetweenLines) {
    // A blank line under the reading line moves three times as fast as text.
    ScriptViewWorld w(QStringLiteral("first\n\n\n\n\n\nsecond\nthird\nfourth"));
    TeleprompterModel& m = w.model();
    m.mode.set(TeleprompterScrollEngine::Mode::variable);
    const ParagraphFrames frames = m.paragraphFrames.get();
    const double readingLine = std::round(300 * 0.38);
    // Start just past the first line: the reading line lies in the gap.
    m.userScrolled(frames.at(0).origin.y + frames.at(0).size.height - readingLine + 1);
    const double start = m.offset.get();
    m.play();
    w.advance(0.1);
    EXPECT_NEAR(m.offset.get() - start, 3 * 1.215, 0.05);
}

TEST(TeleprompterScriptView, OwnScrollingStaysOutOfTheModelAndTheUsersScrollingReachesIt) {
    ScriptViewWorld w(TeleprompterModel::welcomeScript());
    TeleprompterModel& m = w.model();

    // A fractional offset is shown rounded; the rounded position is not echoed back as a scrub.
    m.offset.set(100.3);
    EXPECT_EQ(w.bar()->value(), 100);
    EXPECT_EQ(m.offset.get(), 100.3);
    // Within half a point nothing moves.
    m.offset.set(100.45);
    EXPECT_EQ(w.bar()->value(), 100);
    m.offset.set(101.2);
    EXPECT_EQ(w.bar()->value(), 101);

    // A hold at a section start ends when the user scrolls, and the offset is the scroll position.
    m.pausedAtSectionStart.set(true);
    QWidget* viewport = w.view->textView()->viewport();
    QWheelEvent wheel(QPointF(100, 100), viewport->mapToGlobal(QPointF(100, 100)), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(viewport, &wheel);
    EXPECT_GT(w.bar()->value(), 101);
    EXPECT_EQ(m.offset.get(), w.bar()->value());
    EXPECT_FALSE(m.pausedAtSectionStart.get());
    EXPECT_FALSE(m.isPlaying.get()) << "scrolling starts nothing";
}

TEST(TeleprompterScriptView, TypingWhilePlayingPausesBeforeTheTextReachesTheModel) {
    ScriptViewWorld w(QStringLiteral("Hello"));
    TeleprompterModel& m = w.model();
    m.play();
    ASSERT_TRUE(m.isPlaying.get());
    std::vector<std::pair<QString, bool>> seen;
    ObserverToken token =
        m.script.observe([&](const QString& text) { seen.emplace_back(text, m.isPlaying.get()); });

    QTextCursor cursor = w.view->textView()->textCursor();
    cursor.movePosition(QTextCursor::End);
    w.view->textView()->setTextCursor(cursor);
    type(w.view->textView(), Qt::Key_Exclam, QStringLiteral("!"));
    EXPECT_EQ(seen, (std::vector<std::pair<QString, bool>>{{QStringLiteral("Hello!"), false}}));
    EXPECT_FALSE(w.controller().appliedHidesSyntax) << "an edit shows the markers";
    // The defaults file holds the typed script.
    EXPECT_EQ(w.world.defaults->stringValue(TeleprompterModel::kScriptKey),
              std::optional<std::string>("Hello!"));
}

TEST(TeleprompterScriptView, PlaceholderShowsWhileTheScriptIsEmpty) {
    ScriptViewWorld w{QString()};
    ScriptTextView* text = w.view->textView();
    EXPECT_TRUE(text->isPlaceholderVisible);
    type(text, Qt::Key_A, QStringLiteral("a"));
    EXPECT_FALSE(text->isPlaceholderVisible);
    EXPECT_EQ(w.model().script.get(), QStringLiteral("a"));
    type(text, Qt::Key_Backspace, QString());
    EXPECT_TRUE(text->isPlaceholderVisible);
    EXPECT_EQ(w.model().script.get(), QString());

    // A script of white space is no placeholder: the view shows what is there.
    w.model().script.set(QStringLiteral("  "));
    EXPECT_FALSE(text->isPlaceholderVisible);
    w.model().clearScript();
    EXPECT_TRUE(text->isPlaceholderVisible);
}

TEST(TeleprompterScriptView, AJumpParkedBeforeLayoutRunsOnceTheSectionIsLaidOut) {
    TeleprompterWorld world;
    TeleprompterModel& m = *world.model;
    m.viewportHeight.set(300);
    m.jumpToSection(2);
    ASSERT_EQ(m.pendingSectionJump.get(), std::optional<int>(2));

    QWidget window;
    window.resize(560, 300);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new TeleprompterScriptView(m, &window));
    window.show();
    settleEvents();
    EXPECT_EQ(m.pendingSectionJump.get(), std::nullopt);
    EXPECT_TRUE(m.isPlaying.get());
    const auto starts = m.sectionStartOffsets();
    ASSERT_EQ(starts.size(), 4u);
    ASSERT_TRUE(starts[2].has_value());
    EXPECT_EQ(m.offset.get(), *starts[2]);
    EXPECT_EQ(m.currentSectionIndex(), 2);
    m.pause();
}

TEST(TeleprompterScriptView, PlaybackEndsEditingAndAClickThenTakesNoFocus) {
    ScriptViewWorld w(QStringLiteral("# Intro\nSome **bold** words"));
    ScriptTextView* text = w.view->textView();
    w.window->activateWindow();
    ASSERT_TRUE(runUntil([&] { return w.window->isActiveWindow(); }));
    text->setFocus();
    ASSERT_TRUE(runUntil([&] { return w.controller().hasEditingFocus; }));
    EXPECT_FALSE(w.controller().appliedHidesSyntax) << "the caret in the script shows the markers";
    QTextCursor cursor = text->textCursor();
    cursor.setPosition(2);
    cursor.setPosition(6, QTextCursor::KeepAnchor);
    text->setTextCursor(cursor);

    w.model().play();
    EXPECT_FALSE(text->hasFocus());
    EXPECT_FALSE(w.controller().hasEditingFocus);
    EXPECT_TRUE(w.controller().appliedHidesSyntax);
    EXPECT_FALSE(text->textCursor().hasSelection());
    EXPECT_EQ(text->textCursor().position(), 2) << "the selection collapses to its start";
    EXPECT_EQ(text->focusPolicy(), Qt::NoFocus) << "a click while playing leaves the focus where it is";

    w.model().pause();
    EXPECT_EQ(text->focusPolicy(), Qt::StrongFocus);

    // Another window taking the keyboard hides the markers; coming back with the caret in the script shows
    // them again.
    text->setFocus();
    ASSERT_TRUE(runUntil([&] { return w.controller().hasEditingFocus; }));
    QWidget other;
    other.resize(100, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(runUntil([&] { return other.isActiveWindow(); }));
    EXPECT_FALSE(w.controller().hasEditingFocus);
    EXPECT_TRUE(w.controller().appliedHidesSyntax);
    w.window->activateWindow();
    ASSERT_TRUE(runUntil([&] { return w.window->isActiveWindow(); }));
    EXPECT_TRUE(w.controller().hasEditingFocus);
    EXPECT_FALSE(w.controller().appliedHidesSyntax);
}

TEST(TeleprompterScriptView, TheFadeBandStaysInsideTheContainer) {
    for (int height : {300, 1}) {
        ScriptViewWorld w(TeleprompterModel::welcomeScript(), {560, height});
        w.model().viewportHeight.set(300);
        const auto band = w.view->controller().container()->band;
        SCOPED_TRACE(height);
        EXPECT_GE(band.top, 0.0);
        EXPECT_LE(band.bottom, 1.0);
        if (height == 300) {
            // Opaque within two line heights of the middle of the reading line, 22 % at the edges.
            const double lineHeight = 40.5;
            EXPECT_NEAR(band.top, (114 + 0.5 * lineHeight - 2 * lineHeight) / 300, 1e-9);
            EXPECT_NEAR(band.bottom, (114 + 0.5 * lineHeight + 2 * lineHeight) / 300, 1e-9);
            const FadeContainerView* fade = w.view->controller().container();
            EXPECT_NEAR(fade->opacityAt(0), 0.22, 1e-9);
            EXPECT_NEAR(fade->opacityAt(1), 0.22, 1e-9);
            EXPECT_NEAR(fade->opacityAt(114.0 / 300), 1.0, 1e-9);
        }
    }
}

} // namespace
} // namespace qv::test
