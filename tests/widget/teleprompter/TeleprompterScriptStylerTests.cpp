/*
 * Checks the look the styler gives a script: sizes, weights, transparency, paragraph spacing and
 * the hiding of Markdown markers. Most tests build a Styled, which fills a document and styles it
 * once, then ask about single characters by position or paragraphs by block number. A character's
 * look comes from two layers, the document's own format and the ranges laid over it by the block's
 * layout, and the helpers merge both before answering. The text itself must survive styling
 * unchanged, so positions in the source line remain valid afterwards.
 */
#include "widget/teleprompter/TeleprompterScriptStyler.h"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QFontInfo>
#include <QGuiApplication>
#include <QPalette>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

namespace qv {
namespace {

constexpr double kFontSize = 30;
constexpr double kLineHeight = 40.5;

// The text colour is opaque white, so the alpha read back from a character is directly the dimming
// the styler applied, with 1.0 for ordinary text.
QPalette darkPalette() {
    QPalette palette;
    palette.setColor(QPalette::Text, Qt::white);
    QColor secondary(Qt::white);
    secondary.setAlphaF(0.55f);
    palette.setColor(QPalette::PlaceholderText, secondary);
    return palette;
}

// Owns a document styled once at the fixed test sizes. Hiding syntax is the default; tests for
// visible markers pass false.
struct Styled {
    explicit Styled(const QString& text, bool hidesSyntax = true,
                    TeleprompterTextAlignment alignment = TeleprompterTextAlignment::leading) {
        document.setPlainText(text);
        TeleprompterScriptStyler::style(document, alignment, hidesSyntax, kFontSize, kLineHeight,
                                        darkPalette());
    }

    // The look of the character at `position`: the document's own format with the laid-over looks on top.
    QTextCharFormat at(int position) const {
        const QTextBlock block = document.findBlock(position);
        // QTextCursor takes only a non-const document; the cast is needed for that alone, as the
        // cursor just reads here.
        QTextCursor cursor(const_cast<QTextDocument*>(&document));
        // A cursor reports the format of the character before it, so it has to stand one past the
        // character asked about.
        cursor.setPosition(position + 1);
        QTextCharFormat format = cursor.charFormat();
        // Layout ranges count from the start of their block, not of the document: in "# A\n- b"
        // position 5 lies in the block starting at 4 and becomes 1.
        const int inBlock = position - block.position();
        for (const auto& range : block.layout()->formats()) {
            if (range.start <= inBlock && inBlock < range.start + range.length) {
                // Ranges merge in order, so where two overlap the later one wins for the
                // properties it sets and the earlier one keeps the rest. That is how italic can
                // sit on top of bold.
                format.merge(range.format);
            }
        }
        return format;
    }
    double size(int position) const { return at(position).font().pointSizeF(); }
    int weight(int position) const { return at(position).font().weight(); }
    bool italic(int position) const { return at(position).font().italic(); }
    // QFontInfo describes the font actually matched, not the one requested, so this needs a
    // fixed-pitch font to be available where the tests run.
    bool monospaced(int position) const { return QFontInfo(at(position).font()).fixedPitch(); }
    double alpha(int position) const { return at(position).foreground().color().alphaF(); }
    // Both conditions matter: a transparent marker at full size would leave a gap, and a tiny
    // opaque one would still be painted.
    bool hidden(int position) const {
        // A later pattern may restyle a hidden marker's font (code at 0.92 of it): it stays as small.
        return size(position) <= TeleprompterScriptStyler::kHiddenFontSize && alpha(position) == 0.0;
    }
    QTextBlockFormat paragraph(int block) const { return document.findBlockByNumber(block).blockFormat(); }

    QTextDocument document;
};

constexpr double kBodySize = kFontSize * 0.9;
constexpr double kDim = TeleprompterScriptStyler::kDimAlpha;

TEST(TeleprompterScriptStyler, AnEmptyTextGetsTheBodyLookOnly) {
    // The braces are needed: with parentheses this line would declare a function. With no
    // characters to inspect, the look is read from the default font and from the single block an
    // empty document still has.
    Styled s{QString()};
    EXPECT_EQ(s.document.defaultFont().pointSizeF(), kBodySize);
    EXPECT_EQ(s.document.defaultFont().weight(), QFont::Medium);
    const auto paragraph = s.paragraph(0);
    // Spacing between lines is a quarter of the body size, 27 x 0.25 = 6.75, added as distance
    // rather than set as a total height. The gap after the paragraph comes from the line height
    // instead: 40.5 x 0.35 = 14.175.
    EXPECT_DOUBLE_EQ(paragraph.lineHeight(), kFontSize * 0.9 * 0.25);
    EXPECT_EQ(paragraph.lineHeightType(), int(QTextBlockFormat::LineDistanceHeight));
    EXPECT_DOUBLE_EQ(paragraph.bottomMargin(), kLineHeight * 0.35);
}

// The marker length counts from the start of the line, indentation included: "  ## Indented" has
// its marker at positions 2 to 4, hence 5. At size 30 the three levels come out at 39, 34.5 and
// 31.5 points.
TEST(TeleprompterScriptStyler, HeadingMarkersHideOrDimWithTheirLevelSizes) {
    const struct {
        const char16_t* line;
        int markerLength;
        double factor;
    } cases[] = {
        {u"# One", 2, 1.3}, {u"## Two", 3, 1.15}, {u"### Three", 4, 1.05}, {u"  ## Indented", 5, 1.15}};
    for (const auto& c : cases) {
        const QString line = QString::fromUtf16(c.line);
        SCOPED_TRACE(line.toStdString());
        Styled hiddenSyntax(line, true);
        for (int i = 0; i < line.size(); ++i) {
            // Leading spaces before the marker are ordinary heading text.
            const bool marker = i >= line.indexOf(u'#') && i < c.markerLength;
            EXPECT_EQ(hiddenSyntax.hidden(i), marker) << i;
            if (!marker) {
                EXPECT_DOUBLE_EQ(hiddenSyntax.size(i), kFontSize * c.factor);
                EXPECT_EQ(hiddenSyntax.weight(i), QFont::Bold);
            }
        }
        EXPECT_DOUBLE_EQ(hiddenSyntax.paragraph(0).lineHeight(), kFontSize * c.factor * 0.25);
        EXPECT_EQ(hiddenSyntax.document.toPlainText(), line); // the characters stay

        Styled shownSyntax(line, false);
        // The last marker character is the space after the hashes, which belongs to the marker.
        // When syntax is shown it is dimmed but keeps the heading size.
        EXPECT_NEAR(shownSyntax.alpha(c.markerLength - 1), kDim, 0.01);
        EXPECT_DOUBLE_EQ(shownSyntax.size(c.markerLength - 1), kFontSize * c.factor);
    }
}

TEST(TeleprompterScriptStyler, ListMarkersStayVisibleAndDimmedWithAHangingIndent) {
    // The last row starts with an Arabic-Indic digit three, so numbered items are not limited to
    // the digits 0 to 9, and a closing parenthesis serves as well as a full stop.
    const struct {
        const char16_t* line;
        int dimmed;
    } cases[] = {{u"- item", 2}, {u"12. twelve", 4}, {u"\t- tabbed", 2}, {u"\u0663) x", 3}};
    // List markers carry meaning for the reader, so the setting that hides syntax must make no
    // difference here.
    for (bool hides : {true, false}) {
        for (const auto& c : cases) {
            const QString line = QString::fromUtf16(c.line);
            SCOPED_TRACE(line.toStdString());
            Styled s(line, hides);
            for (int i = 0; i < line.size(); ++i) {
                EXPECT_NEAR(s.alpha(i), i < c.dimmed ? kDim : 1.0, 0.01) << i;
                EXPECT_DOUBLE_EQ(s.size(i), kBodySize) << i;
            }
            const auto paragraph = s.paragraph(0);
            // The margin moves the whole item in by 27 x 1.1 = 29.7 and the negative indent takes
            // the first line back by as much, so the marker starts at the edge and wrapped lines
            // hang under the text.
            EXPECT_DOUBLE_EQ(paragraph.leftMargin(), kFontSize * 0.9 * 1.1);
            EXPECT_DOUBLE_EQ(paragraph.textIndent(), -kFontSize * 0.9 * 1.1);
        }
    }
}

// A break consists of nothing but its marker, so hiding it would leave an empty line; it stays
// visible even with hidden syntax, at 30 x 0.7 = 21 points.
TEST(TeleprompterScriptStyler, SectionBreaksStaySmallAndVisible) {
    Styled s(u"---"_qs, true);
    for (int i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(s.size(i), kFontSize * 0.7);
        EXPECT_EQ(s.weight(i), QFont::DemiBold);
        EXPECT_NEAR(s.alpha(i), 0.5, 0.01);
    }
}

TEST(TeleprompterScriptStyler, InlineEmphasis) {
    enum Look { body, bold, italic, boldItalic, code, marker, struck };
    const struct {
        const char16_t* line;
        std::vector<Look> looks; // one per character
    } cases[] = {
        {u"a **b** c", {body, body, marker, marker, bold, marker, marker, body, body}},
        {u"_i_", {marker, italic, marker}},
        {u"*i*", {marker, italic, marker}},
        {u"~~s~~", {marker, marker, struck, marker, marker}},
        {u"`c`", {marker, code, marker}},
        // Underscores between word characters are no markers.
        {u"snake_case_x", std::vector<Look>(12, body)},
        // Underscores inside double asterisks touch an asterisk: bold only, the underscores plain bold text.
        {u"**_x_**", {marker, marker, bold, bold, bold, marker, marker}},
        // Double asterisks inside underscores: bold first, then italic on top.
        {u"_**x**_", {marker, marker, marker, boldItalic, marker, marker, marker}},
        // Asterisks inside a code span still mark italics; the code font then covers the whole span.
        {u"`a *b*`", {marker, code, code, marker, code, marker, marker}},
    };
    for (const auto& c : cases) {
        const QString line = QString::fromUtf16(c.line);
        SCOPED_TRACE(line.toStdString());
        Styled s(line, true);
        // This stops the test before a list shorter than its line could be indexed past its end.
        ASSERT_EQ(static_cast<int>(c.looks.size()), line.size());
        for (int i = 0; i < line.size(); ++i) {
            switch (c.looks[i]) {
            case marker:
                EXPECT_TRUE(s.hidden(i)) << i;
                break;
            case body:
            // Struck text differs from body text only in the line through it; size, weight and
            // slant must stay the same.
            case struck:
                EXPECT_DOUBLE_EQ(s.size(i), kBodySize) << i;
                EXPECT_EQ(s.weight(i), QFont::Medium) << i;
                EXPECT_FALSE(s.italic(i)) << i;
                EXPECT_EQ(s.at(i).fontStrikeOut(), c.looks[i] == struck) << i;
                break;
            case bold:
            case boldItalic:
                EXPECT_DOUBLE_EQ(s.size(i), kBodySize) << i;
                EXPECT_EQ(s.weight(i), QFont::Bold) << i;
                EXPECT_EQ(s.italic(i), c.looks[i] == boldItalic) << i;
                break;
            case italic:
                EXPECT_EQ(s.weight(i), QFont::Medium) << i;
                EXPECT_TRUE(s.italic(i)) << i;
                break;
            case code:
                // Code is set slightly smaller than the body, 27 x 0.92 = 24.84 points.
                EXPECT_DOUBLE_EQ(s.size(i), kBodySize * 0.92) << i;
                EXPECT_TRUE(s.monospaced(i)) << i;
                // This matters for the b in `a *b*`: it is matched as italic too, and the code
                // font has to replace that slant, not add to it.
                EXPECT_FALSE(s.italic(i)) << i;
                break;
            }
        }
    }
}

TEST(TeleprompterScriptStyler, EmphasisNeverSpansALineBreak) {
    Styled s(u"**a\nb**"_qs, true);
    // Position 3 is the line break itself and is left out. The other characters, asterisks
    // included, must look like plain body text, since neither line holds a complete pair.
    for (int i : {0, 1, 2, 4, 5, 6}) {
        EXPECT_FALSE(s.hidden(i)) << i;
        EXPECT_EQ(s.weight(i), QFont::Medium) << i;
    }
}

// Position 6 is the b and position 4 the first asterisk. Bold may change the weight but must not
// bring the body size with it: the b stays at 39 points.
TEST(TeleprompterScriptStyler, BoldInAHeadingKeepsTheHeadingSize) {
    Styled s(u"# a **b**"_qs, false);
    EXPECT_DOUBLE_EQ(s.size(6), kFontSize * 1.3);
    EXPECT_EQ(s.weight(6), QFont::Bold);
    EXPECT_NEAR(s.alpha(4), kDim, 0.01);
}

// Without AlignAbsolute, Qt swaps left and right in right-to-left paragraphs. The three lines
// cover a heading, body text and a list item, whose paragraph formats differ otherwise.
TEST(TeleprompterScriptStyler, AlignmentIsFixedToItsSide) {
    const struct {
        TeleprompterTextAlignment alignment;
        Qt::Alignment expected;
    } cases[] = {
        {TeleprompterTextAlignment::leading, Qt::AlignLeft | Qt::AlignAbsolute},
        {TeleprompterTextAlignment::center, Qt::AlignHCenter},
        {TeleprompterTextAlignment::trailing, Qt::AlignRight | Qt::AlignAbsolute},
    };
    for (const auto& c : cases) {
        Styled s(u"# A\ntext\n- item"_qs, true, c.alignment);
        for (int block = 0; block < 3; ++block) {
            EXPECT_EQ(s.paragraph(block).alignment(), c.expected) << block;
        }
    }
}

TEST(TeleprompterScriptStyler, HiddenMarkersTakeNoRoom) {
    // What the reader sees: a heading with hidden markers is as wide as its title alone.
    Styled marked(u"## Title"_qs, true);
    Styled plainHeading(u"## Title"_qs, false);
    marked.document.setTextWidth(2000);
    plainHeading.document.setTextWidth(2000);
    // Called for its side effect: asking for the size makes the layout finish, so that the blocks
    // have lines to measure.
    marked.document.documentLayout()->documentSize();
    plainHeading.document.documentLayout()->documentSize();
    const double hiddenWidth = marked.document.firstBlock().layout()->lineAt(0).naturalTextWidth();
    const double shownWidth = plainHeading.document.firstBlock().layout()->lineAt(0).naturalTextWidth();
    const double markerWidth = plainHeading.document.firstBlock().layout()->lineAt(0).cursorToX(3);
    // Guards the comparison below, which would prove nothing if the visible marker took hardly any
    // room itself.
    EXPECT_GT(markerWidth, 10.0);
    EXPECT_NEAR(hiddenWidth, shownWidth - markerWidth, 1.0);
}

TEST(TeleprompterScriptStyler, RestylingAnUnchangedLookAddsNoUndoStep) {
    Styled s(u"# A\n- b\ntext **c**"_qs, true);
    // Drops the steps left by filling and first styling the document, so the count below starts
    // from the typed text alone.
    s.document.clearUndoRedoStacks();
    QTextCursor cursor(&s.document);
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(u" more"_qs);
    const int steps = s.document.availableUndoSteps();
    TeleprompterScriptStyler::style(s.document, TeleprompterTextAlignment::leading, true, kFontSize,
                                    kLineHeight, darkPalette());
    // Paragraph formats are part of the document and writing them is undoable, so the styler must
    // leave equal ones alone; otherwise undo would step through restyling before it reached the
    // typing.
    EXPECT_EQ(s.document.availableUndoSteps(), steps);
    EXPECT_EQ(s.document.toPlainText(), u"# A\n- b\ntext **c** more"_qs);

    // Showing the syntax changes the looks over the text, not the text or its undo history.
    TeleprompterScriptStyler::style(s.document, TeleprompterTextAlignment::leading, false, kFontSize,
                                    kLineHeight, darkPalette());
    EXPECT_NEAR(s.alpha(0), kDim, 0.01);
    EXPECT_EQ(s.document.availableUndoSteps(), steps);
}

// A font cannot take a point size of zero or less, and NaN slips past a plain "size <= 0" test, so
// the three values probe the floor from different sides.
TEST(TeleprompterScriptStyler, ANonPositiveFontSizeStillGivesDrawableFonts) {
    for (double size : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
        QTextDocument document;
        document.setPlainText(u"# A\ntext"_qs);
        TeleprompterScriptStyler::style(document, TeleprompterTextAlignment::leading, true, size, kLineHeight,
                                        darkPalette());
        EXPECT_GT(document.defaultFont().pointSizeF(), 0.0) << size;
    }
}

} // namespace
} // namespace qv
