// The bars over a model on a real defaults file: which controls are enabled, what each does to the model,
// the read time and section texts, the options menu and the arrangements the controls bar falls back to.

#include "support/ui/QtTestApp.h"
#include "widget/teleprompter/TeleprompterTestWorld.h"
#include "widget/teleprompter/views/TeleprompterBars.h"
#include "widget/teleprompter/views/TeleprompterLook.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QEnterEvent>
#include <QImage>
#include <QMenu>
#include <QToolButton>

namespace qv::test {
namespace {

// Fixture for the controls bar tests: a model with a bar built on it and a counter for the bar's
// close callback. The callback captures this, so an instance must stay at the address where it was
// constructed. bar is declared last and is therefore destroyed first, while the model it was given
// still exists.
struct BarsWorld {
    BarsWorld() {
        bar = std::make_unique<TeleprompterControlsBar>(*world.model, [this] { ++closes; });
        // The size hint is the width at which everything, read time included, fits in one row, so
        // tests start in the wide arrangement unless they resize.
        bar->resize(bar->sizeHint());
        // The bar has to be shown, because isVisible() on a child stays false while its parent is
        // hidden, and several tests ask that of the read time.
        bar->show();
        settleEvents();
    }
    TeleprompterModel& model() { return *world.model; }

    TeleprompterWorld world;
    int closes = 0;
    std::unique_ptr<TeleprompterControlsBar> bar;
};

// Builds a script of exactly count words, eight to a line: the eighth word (i = 7, 15, ...) is
// followed by a line break and the others by a space. words(720) gives 90 lines.
std::string words(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += i % 8 == 7 ? "word\n" : "word ";
    }
    return text;
}

TEST(TeleprompterControlsBar, ControlsAreEnabledByTheModel) {
    // One model state and the button states expected from it. The order of the enabled vector must
    // match the order in which the loop below collects the buttons.
    struct Case {
        const char* name;
        std::int64_t speed;
        double fontSize;
        bool script;
        bool help;
        // play, restart, slower, faster, smaller, larger
        std::vector<bool> enabled;
    };
    // The limits are 1 to 10 for speed and 18 to 56 for font size. The out of range row shows that
    // they are compared as ranges and not for equality: speed 0 still disables slower and size 60
    // still disables larger, while the button leading back stays enabled. A blank script or open
    // help disables only play and restart.
    const Case cases[] = {
        {"defaults", 5, 30, true, false, {true, true, true, true, true, true}},
        {"slowest and smallest", 1, 18, true, false, {true, true, false, true, false, true}},
        {"fastest and largest", 10, 56, true, false, {true, true, true, false, true, false}},
        {"out of range", 0, 60, true, false, {true, true, false, true, true, false}},
        {"blank script", 5, 30, false, false, {false, false, true, true, true, true}},
        {"help open", 5, 30, true, true, {false, false, true, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new bar, and the model is changed after the bar is built, so the bar
        // has to follow changes and not just read the model once.
        BarsWorld w;
        w.model().speed.set(c.speed);
        w.model().fontSize.set(c.fontSize);
        // The blank script is white space and not an empty string: text without a visible
        // character counts as no script.
        w.model().script.set(c.script ? QStringLiteral("# One\ntext") : QStringLiteral(" \n\t"));
        w.model().isShowingHelp.set(c.help);
        const TeleprompterControlsBar& b = *w.bar;
        const std::vector<bool> enabled{b.playPauseButton()->isEnabled(), b.restartButton()->isEnabled(),
                                        b.slowerButton()->isEnabled(),    b.fasterButton()->isEnabled(),
                                        b.smallerButton()->isEnabled(),   b.largerButton()->isEnabled()};
        EXPECT_EQ(enabled, c.enabled);
        // These three buttons are enough, as the cases put each of them in both the enabled and
        // the dimmed state.
        for (BarButton* button : {b.playPauseButton(), b.slowerButton(), b.largerButton()}) {
            EXPECT_EQ(button->opacity(), button->isEnabled() ? 1.0 : 0.35);
        }
        EXPECT_EQ(b.readTime()->isVisible(), c.script && !c.help);
        // Clearing depends on the script alone: with help open the read time is hidden, but the
        // action stays enabled.
        EXPECT_EQ(b.optionsAction(QStringLiteral("Clear script"))->isEnabled(), c.script);
    }
}

TEST(TeleprompterControlsBar, ButtonsActOnTheModel) {
    BarsWorld w;
    TeleprompterModel& m = w.model();
    TeleprompterControlsBar& b = *w.bar;

    b.fasterButton()->click();
    EXPECT_EQ(m.speed.get(), 6);
    b.slowerButton()->click();
    b.slowerButton()->click();
    EXPECT_EQ(m.speed.get(), 4);
    EXPECT_EQ(b.speedValue()->text(), QStringLiteral("4"));
    // A stored speed out of range is brought into it by the next step.
    m.speed.set(42);
    b.slowerButton()->click();
    // The step is taken first and the result is then limited: 42 - 1 = 41 becomes 10. Limiting
    // first would have given 9.
    EXPECT_EQ(m.speed.get(), 10);
    b.largerButton()->click();
    EXPECT_EQ(m.fontSize.get(), 32);
    m.fontSize.set(61);
    b.smallerButton()->click();
    // Font size moves in steps of 2 with the same rule as speed: 61 - 2 = 59 is cut to 56.
    EXPECT_EQ(m.fontSize.get(), 56);
    m.fontSize.set(17);
    b.smallerButton()->click(); // disabled at 17
    b.largerButton()->click();
    // 17 + 2 = 19 is already in range and is kept. Raising 17 to the minimum of 18 before the step
    // would have given 20. The disabled smaller button contributed nothing, since click() does
    // nothing on a disabled button.
    EXPECT_EQ(m.fontSize.get(), 19);
    EXPECT_EQ(w.world.defaults->object(TeleprompterModel::kFontSizeKey), std::optional<DefaultsValue>(19.0));

    // Play turns into pause and back.
    b.playPauseButton()->click();
    EXPECT_TRUE(m.isPlaying.get());
    EXPECT_EQ(b.playPauseButton()->symbol(), "pause.fill");
    EXPECT_EQ(b.playPauseButton()->help(), QStringLiteral("Pause"));
    // A non-zero offset lets the next checks tell pause, which keeps the position, from restart,
    // which sets it to 0.
    m.offset.set(80);
    b.playPauseButton()->click();
    EXPECT_FALSE(m.isPlaying.get());
    EXPECT_EQ(b.playPauseButton()->symbol(), "play.fill");
    EXPECT_EQ(m.offset.get(), 80);
    b.restartButton()->click();
    EXPECT_EQ(m.offset.get(), 0);

    // Opening help while playing pauses first; the button then closes it again.
    b.playPauseButton()->click();
    // The observers are added after playback has started, so the list holds only what the help
    // button causes. It is declared before the tokens because both callbacks write to it by
    // reference.
    std::vector<std::string> order;
    ObserverToken playing = m.isPlaying.observe([&](bool on) { order.push_back(on ? "play" : "pause"); });
    ObserverToken help = m.isShowingHelp.observe([&](bool on) { order.push_back(on ? "help" : "no help"); });
    b.helpButton()->click();
    EXPECT_EQ(order, (std::vector<std::string>{"pause", "help"}));
    EXPECT_EQ(b.helpButton()->symbol(), "checkmark");
    EXPECT_EQ(b.helpButton()->help(), QStringLiteral("Done"));
    EXPECT_FALSE(b.playPauseButton()->isEnabled());
    b.playPauseButton()->click(); // disabled: nothing
    EXPECT_FALSE(m.isPlaying.get());
    b.helpButton()->click();
    EXPECT_FALSE(m.isShowingHelp.get());
    EXPECT_EQ(b.helpButton()->symbol(), "questionmark");

    b.closeButton()->click();
    EXPECT_EQ(w.closes, 1);
}

TEST(TeleprompterControlsBar, TheHelpSymbolIsAPlainQuestionMark) {
    // Drawn large: a plain mark leaves the middle of the left and right edges empty, where a mark set in a
    // diamond (the look of a missing glyph) has the diamond's corners.
    const QImage mark = TeleprompterLook::symbol("questionmark", 32, Qt::white).toImage();
    ASSERT_FALSE(mark.isNull());
    const int middle = mark.height() / 2;
    // Looks at the middle row, two columns in from each side, leaving out the outermost column.
    // Only alpha is read, so the colour the symbol is drawn in has no influence.
    for (int x : {1, 2, mark.width() - 3, mark.width() - 2}) {
        EXPECT_EQ(qAlpha(mark.pixel(x, middle)), 0) << "ink at the edge, x " << x;
    }
    // Counts the mostly opaque pixels in the centre column. Without this a fully transparent image
    // would pass the edge check above.
    int ink = 0;
    for (int y = 0; y < mark.height(); ++y) {
        ink += qAlpha(mark.pixel(mark.width() / 2, y)) > 128;
    }
    EXPECT_GT(ink, 4) << "no mark drawn";
}

TEST(TeleprompterControlsBar, HoverShowsAPlateOnlyOnPlainButtons) {
    BarsWorld w;
    BarButton* restart = w.bar->restartButton();
    EXPECT_FALSE(restart->hovered());
    // The enter and leave events are sent straight to the button and handled before sendEvent
    // returns, so the test depends neither on the real pointer position nor on the event loop.
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QCoreApplication::sendEvent(restart, &enter);
    EXPECT_TRUE(restart->hovered());
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(restart, &leave);
    EXPECT_FALSE(restart->hovered());
    EXPECT_EQ(w.bar->playPauseButton()->sizeHint(), QSize(30, 24));
    EXPECT_EQ(restart->sizeHint(), QSize(26, 24));
}

TEST(TeleprompterControlsBar, ReadTimeIsMinutesAndSecondsAtTheCurrentSpeed) {
    // Seconds are rounded to the nearest whole before they are split, so 59.5 becomes 60 and reads
    // 1:00 instead of 0:60. Minutes do not roll over into hours: 4000 = 66 x 60 + 40 reads 66:40.
    const std::pair<double, const char*> cases[] = {
        {125.4, "2:05"}, {0, "0:00"}, {300, "5:00"}, {4000, "66:40"}, {59.5, "1:00"}, {0.49, "0:00"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(formatReadTime(seconds), QString::fromLatin1(text)) << seconds;
    }
    BarsWorld w;
    // At the default speed 5, 720 words take 300 seconds, or 144 words a minute. The time is
    // inversely proportional to speed, so at speed 6 it is 300 x 5 / 6 = 250 seconds, which is
    // 4:10.
    w.model().script.set(QString::fromStdString(words(720)));
    EXPECT_EQ(w.bar->readTime()->text(), QStringLiteral("5:00"));
    EXPECT_EQ(w.bar->readTime()->toolTip(), QStringLiteral("Estimated read time at this speed"));
    w.bar->fasterButton()->click();
    EXPECT_EQ(w.bar->readTime()->text(), QStringLiteral("4:10"));
}

TEST(TeleprompterControlsBar, NarrowerBarsDropTheReadTimeAndThenSplitIntoTwoRows) {
    BarsWorld w;
    TeleprompterControlsBar& b = *w.bar;
    const int full = b.sizeHint().width();
    // Dropping the read time also frees the gap of 6 beside it. With a full width of 500 and a
    // read time 40 wide, for example, one row would still fit at 454.
    const int withoutReadTime = full - b.readTime()->sizeHint().width() - 6;
    struct Case {
        int width;
        TeleprompterControlsBar::Arrangement arrangement;
        int height;
    };
    using A = TeleprompterControlsBar::Arrangement;
    // Each threshold is tried at the exact width and one below it, where the next arrangement must
    // take over. Width 60 shows that two rows is the last resort however narrow the bar gets. The
    // height of 54 is two rows of 24 with 6 left over.
    for (const Case& c :
         {Case{full + 100, A::wide, 24}, Case{full, A::wide, 24}, Case{full - 1, A::wideWithoutReadTime, 24},
          Case{withoutReadTime, A::wideWithoutReadTime, 24}, Case{withoutReadTime - 1, A::twoRows, 54},
          Case{60, A::twoRows, 54}}) {
        SCOPED_TRACE(c.width);
        b.resize(c.width, b.heightForWidth(c.width));
        EXPECT_EQ(b.arrangement(), c.arrangement);
        EXPECT_EQ(b.heightForWidth(c.width), c.height);
        // Only the middle arrangement hides the read time; with two rows there is room for it
        // again.
        EXPECT_EQ(b.readTime()->isVisible(), c.arrangement != A::wideWithoutReadTime);
        if (c.arrangement == A::twoRows) {
            // Transport and help on top, speed and size below.
            EXPECT_EQ(b.playPauseButton()->y(), b.closeButton()->y());
            EXPECT_GT(b.slowerButton()->y(), b.playPauseButton()->y());
            // The position is mapped into the bar's coordinates because y() is relative to the
            // button's own parent, which need not be the bar.
            EXPECT_GT(b.optionsButton()->mapTo(&b, QPoint()).y(), b.playPauseButton()->y());
        } else if (c.width >= full) {
            // The close button ends the row at the right edge.
            EXPECT_EQ(b.closeButton()->geometry().right(), c.width - 1);
        }
    }
    // Without a script there is no read time to drop: one row fits where it did without it.
    w.model().script.set(QString());
    b.resize(withoutReadTime, 24);
    EXPECT_EQ(b.arrangement(), A::wide);
}

TEST(TeleprompterControlsBar, OptionsMenuWritesTheModelAndMarksTheCurrentChoices) {
    BarsWorld w;
    TeleprompterModel& m = w.model();
    TeleprompterControlsBar& b = *w.bar;
    EXPECT_EQ(b.optionsButton()->toolTip(), QStringLiteral("Teleprompter options"));
    std::vector<QString> items;
    for (QAction* action : b.optionsMenu()->actions()) {
        // A section heading in a QMenu is also a separator, but one with text. Testing for empty
        // text keeps the headings Scrolling and Alignment apart from the plain lines, which are
        // listed as "--".
        items.push_back(action->isSeparator() && action->text().isEmpty() ? QStringLiteral("--")
                                                                          : action->text());
    }
    EXPECT_EQ(items,
              (std::vector<QString>{"Scrolling", "Variable", "Constant", "--", "Alignment", "Align Left",
                                    "Align Centre", "Align Right", "--", "Start with recording",
                                    "Pause at each section", "Light theme", "--", "Clear script"}));
    EXPECT_TRUE(b.optionsAction(QStringLiteral("Variable"))->isChecked());
    EXPECT_TRUE(b.optionsAction(QStringLiteral("Align Left"))->isChecked());

    // trigger() runs an action without the menu being open. Choosing one mode must also take the
    // mark off the other.
    b.optionsAction(QStringLiteral("Constant"))->trigger();
    EXPECT_EQ(m.mode.get(), TeleprompterScrollEngine::Mode::constant);
    EXPECT_FALSE(b.optionsAction(QStringLiteral("Variable"))->isChecked());
    b.optionsAction(QStringLiteral("Align Centre"))->trigger();
    EXPECT_EQ(m.textAlignment.get(), TeleprompterTextAlignment::center);
    for (const char* toggle : {"Start with recording", "Pause at each section", "Light theme"}) {
        b.optionsAction(QString::fromLatin1(toggle))->trigger();
    }
    // One trigger flips each setting once: the first two start on and end off, while the light
    // theme starts off.
    EXPECT_FALSE(m.autoStartWithRecording.get());
    EXPECT_FALSE(m.pauseAtSections.get());
    EXPECT_TRUE(m.lightTheme.get());
    // Each choice is in the defaults file as it was made.
    const UserDefaults& d = *w.world.defaults;
    // Mode and alignment are stored by name as strings, the theme as a boolean. Changing those
    // names would make choices already saved unreadable.
    EXPECT_EQ(d.stringValue(TeleprompterModel::kScrollModeKey), std::optional<std::string>("constant"));
    EXPECT_EQ(d.stringValue(TeleprompterModel::kTextAlignmentKey), std::optional<std::string>("center"));
    EXPECT_EQ(d.boolValue(TeleprompterModel::kLightThemeKey), std::optional<bool>(true));

    // A change made elsewhere moves the marks.
    m.textAlignment.set(TeleprompterTextAlignment::trailing);
    EXPECT_TRUE(b.optionsAction(QStringLiteral("Align Right"))->isChecked());
    EXPECT_FALSE(b.optionsAction(QStringLiteral("Align Centre"))->isChecked());

    // Playback is started first so that clearing the script has something to stop.
    m.play();
    b.optionsAction(QStringLiteral("Clear script"))->trigger();
    EXPECT_EQ(m.script.get(), QString());
    EXPECT_FALSE(m.isPlaying.get());
    EXPECT_FALSE(b.optionsAction(QStringLiteral("Clear script"))->isEnabled());
}

TEST(SectionIndicator, LongTitlesAreShortenedAndTheTooltipKeepsThemWhole) {
    // Titles of up to 18 characters are kept whole. Longer ones are cut to 17, trailing blanks are
    // removed and an ellipsis is added, so the result never exceeds 18. In the fourth case the
    // first 17 characters end in two blanks, leaving 15 and the ellipsis.
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"Exactly eighteen c", u"Exactly eighteen c"},
        {u"Nineteen characters", u"Nineteen characte\u2026"},
        {u"The opening of the piece", u"The opening of th\u2026"},
        {u"Sixteen letters  and more", u"Sixteen letters\u2026"}, // blanks at the cut are trimmed
        // A letter with a combining mark is one character.
        {u"Cafe\u0301 cafe\u0301 cafe\u0301 cafe\u0301 x", u"Cafe\u0301 cafe\u0301 cafe\u0301 ca\u2026"},
    };
    for (const auto& [title, shown] : cases) {
        EXPECT_EQ(shortenedSectionTitle(QString::fromUtf16(title)), QString::fromUtf16(shown));
    }
    SectionIndicator indicator;
    // The section index counts from 0 and the text from 1, so index 1 of 5 reads 2/5.
    indicator.set(1, 5, QStringLiteral("The opening of the piece"));
    EXPECT_EQ(indicator.positionText(), QStringLiteral("2/5"));
    EXPECT_EQ(indicator.shownTitle(), std::optional<QString>(u"The opening of th\u2026"_qs));
    EXPECT_EQ(indicator.toolTip(), QStringLiteral("Section: The opening of the piece"));
    // Without a title the tooltip loses the colon as well as the name.
    indicator.set(0, 3, std::nullopt);
    EXPECT_EQ(indicator.shownTitle(), std::nullopt);
    EXPECT_EQ(indicator.toolTip(), QStringLiteral("Section"));
}

TEST(TeleprompterSectionBar, FollowsTheCurrentSectionAndJumps) {
    TeleprompterWorld w;
    TeleprompterModel& m = *w.model;
    // The welcome script: sections start on lines 0, 4, 12 and 18.
    m.viewportHeight.set(100);
    w.layOut({{0, 38}, {2, 80}, {4, 238}, {6, 280}, {12, 438}, {14, 480}, {18, 638}}, 40, 700);
    TeleprompterSectionBar bar(m);
    bar.show();
    EXPECT_EQ(bar.indicator()->positionText(), QStringLiteral("1/4"));
    EXPECT_EQ(bar.indicator()->shownTitle(), std::optional<QString>(QStringLiteral("Welcome")));
    // Previous is enabled even in the first section, whereas next is disabled in the last one.
    EXPECT_TRUE(bar.previousButton()->isEnabled());
    EXPECT_TRUE(bar.nextButton()->isEnabled());

    bar.nextButton()->click();
    EXPECT_EQ(m.offset.get(), 200);
    EXPECT_TRUE(m.isPlaying.get());
    EXPECT_EQ(bar.indicator()->positionText(), QStringLiteral("2/4"));
    EXPECT_EQ(bar.indicator()->shownTitle(), std::optional<QString>(QStringLiteral("How it works")));

    // 650 is past the last start at 600, so the fourth section is current. Previous then goes to
    // the start of the third, 400, and not back to the start of the section being read.
    m.userScrolled(650);
    EXPECT_EQ(bar.indicator()->positionText(), QStringLiteral("4/4"));
    EXPECT_EQ(bar.indicator()->shownTitle(), std::nullopt) << "the last section is untitled";
    EXPECT_FALSE(bar.nextButton()->isEnabled());
    EXPECT_EQ(bar.nextButton()->opacity(), 0.35);
    bar.previousButton()->click();
    EXPECT_EQ(m.offset.get(), 400);
    EXPECT_EQ(bar.indicator()->positionText(), QStringLiteral("3/4"));
    // The jumps left the model playing, so playback is stopped before the bar and the world are
    // destroyed.
    m.pause();
}

} // namespace
} // namespace qv::test
