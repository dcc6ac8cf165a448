/*
 * Checks the teleprompter's text handling and scroll speed with tables of inputs and expected
 * results. The cases follow a script's path: it is split into lines, each line is classified by
 * its marker, the remaining text is read for inline emphasis, and the blocks are grouped into
 * sections. Most loops attach the input to the expectation, so a failure names its row.
 */
#include "widget/teleprompter/TeleprompterMarkdown.h"
#include "widget/teleprompter/TeleprompterScrollEngine.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qv {
namespace {

using Kind = TeleprompterMarkdown::Kind;
using Engine = TeleprompterScrollEngine;

// Puts line feeds between the lines and none after the last, so the index of a line in a table is
// also the index of its block.
QString joined(const std::vector<const char16_t*>& lines) {
    QStringList list;
    for (const auto* line : lines) {
        list << QString::fromUtf16(line);
    }
    return list.join(u'\n');
}

TEST(TeleprompterScrollEngine, LinesSplitAtLineFeedsOnlyAndLoseTheirBlanks) {
    // A line feed at the end opens one more, empty line, so "a\r\nb\n" gives three lines and an
    // empty text gives one. The carriage return before a line feed disappears, while one in the
    // middle of a line stays.
    const struct {
        const char16_t* text;
        QStringList lines;
    } cases[] = {
        {u"", {u""_qs}},
        {u"a\r\nb\n", {u"a"_qs, u"b"_qs, u""_qs}},
        {u"  x\t", {u"x"_qs}},
        // A no-break space and an ideographic space are blanks; a lone CR is a character of its line.
        {u"\u00A0a\u3000\nb\rc", {u"a"_qs, u"b\rc"_qs}},
        {u"\n\n", {u""_qs, u""_qs, u""_qs}},
        {u"a\u2028b", {u"a\u2028b"_qs}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Engine::lines(QString::fromUtf16(c.text)), c.lines)
            << QString::fromUtf16(c.text).toStdString();
    }
}

TEST(TeleprompterScrollEngine, SpeedFactorHurriesOnlyOffTheLinesInVariableMode) {
    // The line spans 100 to 140. Its top edge belongs to it and its bottom edge does not: 139.9
    // keeps the factor at 1, while 140 and 99 are off the line and give 3. Without any frames, or
    // in constant mode, the factor stays 1 wherever the reading line is. In the last row 70 lies
    // within the second frame, 60 to 80, though paragraph 1 has no frame.
    const ParagraphFrames oneLine{{3, Rect(0, 100, 300, 40)}};
    const struct {
        Engine::Mode mode;
        ParagraphFrames frames;
        double readingLine;
        double factor;
    } cases[] = {
        {Engine::Mode::variable, oneLine, 100, 1.0},
        {Engine::Mode::variable, oneLine, 139.9, 1.0},
        {Engine::Mode::variable, oneLine, 140, 3.0},
        {Engine::Mode::variable, oneLine, 99, 3.0},
        {Engine::Mode::variable, {}, 500, 1.0},
        {Engine::Mode::constant, oneLine, 99, 1.0},
        {Engine::Mode::variable, {{0, Rect(0, 0, 10, 20)}, {2, Rect(0, 60, 10, 20)}}, 70, 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Engine::speedFactor(c.mode, c.frames, c.readingLine), c.factor) << c.readingLine;
    }
}

TEST(TeleprompterScrollEngine, ModesKeepTheirExactRawValues) {
    EXPECT_EQ(Engine::modeFromRawValue("constant"), Engine::Mode::constant);
    EXPECT_EQ(Engine::modeFromRawValue("variable"), Engine::Mode::variable);
    // The match is case-sensitive, and an unknown value gives nothing instead of a default mode.
    EXPECT_EQ(Engine::modeFromRawValue("Constant"), std::nullopt);
    EXPECT_EQ(Engine::rawValue(Engine::Mode::constant), "constant");
}

TEST(TeleprompterMarkdown, ClassifiesEachLineByItsMarker) {
    // A marker counts only when a space and text follow it, so "#Title", "-item" and "1." are
    // paragraphs. Headings go down to level 3 and numbers up to three digits; beyond that, as in
    // "#### Deep" or "1234. Big", the line keeps its marker as text. A section break needs at
    // least three hyphens and nothing else, which makes "- - -" a bullet with the text "- -".
    const struct {
        const char16_t* line;
        Kind kind;
        const char16_t* text;
    } cases[] = {
        {u"", Kind::make(Kind::blank), u""},
        {u"#Title", Kind::make(Kind::paragraph), u"#Title"},
        {u"#### Deep", Kind::make(Kind::paragraph), u"#### Deep"},
        {u"#", Kind::make(Kind::paragraph), u"#"},
        {u"### Deep", Kind::makeHeading(3), u"Deep"},
        {u"# Title  ", Kind::makeHeading(1), u"Title"},
        {u"---", Kind::make(Kind::sectionBreak), u""},
        {u"-----", Kind::make(Kind::sectionBreak), u""},
        {u"--", Kind::make(Kind::paragraph), u"--"},
        {u"---x", Kind::make(Kind::paragraph), u"---x"},
        {u"- - -", Kind::make(Kind::bullet), u"- -"},
        {u"- item", Kind::make(Kind::bullet), u"item"},
        {u"* item", Kind::make(Kind::bullet), u"item"},
        {u"\u2022 item", Kind::make(Kind::bullet), u"item"},
        {u"-item", Kind::make(Kind::paragraph), u"-item"},
        {u"1. First", Kind::makeNumbered(u"1."_qs), u"First"},
        {u"3) x", Kind::makeNumbered(u"3)"_qs), u"x"},
        {u"123. x", Kind::makeNumbered(u"123."_qs), u"x"},
        {u"1.First", Kind::make(Kind::paragraph), u"1.First"},
        {u"1.", Kind::make(Kind::paragraph), u"1."},
        {u"1234. Big", Kind::make(Kind::paragraph), u"1234. Big"},
        {u"a) x", Kind::make(Kind::paragraph), u"a) x"},
        // Any character with a numeric value counts: an Arabic-Indic three, a vulgar half, a Han three.
        {u"\u0663. x", Kind::makeNumbered(u"\u0663."_qs), u"x"},
        {u"\u00BD) x", Kind::makeNumbered(u"\u00BD)"_qs), u"x"},
        {u"\u4E09. x", Kind::makeNumbered(u"\u4E09."_qs), u"x"},
        // Characters are grapheme clusters: a hyphen or a space with a combining mark is neither.
        {u"-\u0301 item", Kind::make(Kind::paragraph), u"-\u0301 item"},
        {u"--\u0301-", Kind::make(Kind::paragraph), u"--\u0301-"},
        {u"# \u0301x", Kind::make(Kind::paragraph), u"# \u0301x"},
    };
    for (const auto& c : cases) {
        const auto block = TeleprompterMarkdown::classifyLine(QString::fromUtf16(c.line));
        const auto label = QString::fromUtf16(c.line).toStdString();
        EXPECT_EQ(block.kind, c.kind) << label;
        EXPECT_EQ(block.text.text, QString::fromUtf16(c.text)) << label;
    }
}

TEST(TeleprompterMarkdown, ReadsInlineEmphasisButNoBlockSyntax) {
    using R = InlineText::Run;
    // The styles are separate bits, so text that is both bold and italic has a single run with B |
    // I.
    constexpr unsigned B = InlineText::bold, I = InlineText::italic, S = InlineText::strikethrough,
                       C = InlineText::code, L = InlineText::link;
    // A run holds start, length, styles and link target, counted in the text after the markers are
    // gone. "a **bold** b" becomes "a bold b" with a run at 2 of length 4. In the code span of
    // "~~gone~~ `co*de*`" the asterisks are content, so its run at 5 has length 6. Plain text has
    // no runs.
    const struct {
        const char16_t* source;
        const char16_t* text;
        std::vector<R> runs;
    } cases[] = {
        {u"plain words", u"plain words", {}},
        {u"a **bold** b", u"a bold b", {{2, 4, B, {}}}},
        {u"_it_ and *it*", u"it and it", {{0, 2, I, {}}, {7, 2, I, {}}}},
        {u"***both***", u"both", {{0, 4, B | I, {}}}},
        {u"~~gone~~ `co*de*`", u"gone co*de*", {{0, 4, S, {}}, {5, 6, C, {}}}},
        {u"see [the site](https://example.test/a)",
         u"see the site",
         {{4, 8, L, u"https://example.test/a"_qs}}},
        {u"<https://example.test>", u"https://example.test", {{0, 20, L, u"https://example.test"_qs}}},
        {u"snake_case_name", u"snake_case_name", {}},
        // Block starts inside a line stay text.
        {u"> quoted", u"> quoted", {}},
        {u"+ plus", u"+ plus", {}},
        {u"1) one", u"1) one", {}},
        {u"2. two", u"2. two", {}},
        {u"# hash", u"# hash", {}},
        {u"```js", u"```js", {}},
        {u"***", u"***", {}},
        {u"[ref]: /target", u"[ref]: /target", {}},
        {u"<div>x</div>", u"<div>x</div>", {}},
        // White space stays as written, four leading spaces included.
        {u"    code?", u"    code?", {}},
        {u"  a  **b**  ", u"  a  b  ", {{5, 1, B, {}}}},
        {u"a\rb", u"a\rb", {}},
        // An unclosed marker keeps its characters.
        {u"**bold", u"**bold", {}},
        {u"_open and `tick", u"_open and `tick", {}},
        {u"a \\*b\\* &amp; &#65; &bogus;", u"a *b* & A &bogus;", {}},
        // Code points that cannot be characters read as the replacement character.
        {u"&#0; &#x110000; &#xD800;", u"\uFFFD \uFFFD \uFFFD", {}},
    };
    for (const auto& c : cases) {
        const auto parsed = TeleprompterMarkdown::inlineText(QString::fromUtf16(c.source));
        const auto label = QString::fromUtf16(c.source).toStdString();
        EXPECT_EQ(parsed.text, QString::fromUtf16(c.text)) << label;
        EXPECT_EQ(parsed.runs, c.runs) << label;
    }
}

TEST(TeleprompterMarkdown, ListAndHeadingTextsAreReadInline) {
    // The number is cut off first and only the rest is read for emphasis. Its opening asterisks
    // are never closed, so they remain in the text.
    const auto numbered = TeleprompterMarkdown::classifyLine(u"2. **bold"_qs);
    EXPECT_EQ(numbered.kind, Kind::makeNumbered(u"2."_qs));
    EXPECT_EQ(numbered.text.text, u"**bold"_qs);

    // A quote sign after the bullet is not a second block marker; it stays as text.
    const auto bullet = TeleprompterMarkdown::classifyLine(u"- > not a quote"_qs);
    EXPECT_EQ(bullet.text.text, u"> not a quote"_qs);

    const auto heading = TeleprompterMarkdown::classifyLine(u"## **Intro**"_qs);
    EXPECT_EQ(heading.text.text, u"Intro"_qs);
    // Checked with ASSERT because the next line reads the first run, which must exist.
    ASSERT_EQ(heading.text.runs.size(), 1u);
    EXPECT_EQ(heading.text.runs[0].styles, unsigned(InlineText::bold));
}

TEST(TeleprompterMarkdown, SectionsStartAtHeadingsBreaksOrParagraphs) {
    // Starts are line indexes. After "# A" the paragraph "more" opens no section although a blank
    // precedes it, so the third row gives 0, 1, 5. With no heading above, each paragraph after a
    // blank opens one: 0, 2, 5. A break ends the heading's section, and the next starts at the
    // first line with content after it, here 3, not at the break itself. Sections that do not
    // begin with a heading have no title.
    const struct {
        std::vector<const char16_t*> lines;
        std::vector<int> starts;
        std::vector<std::optional<QString>> titles;
    } cases[] = {
        {{u""}, {}, {}},
        {{u"", u"  ", u""}, {}, {}},
        {{u"Intro", u"# A", u"text", u"", u"more", u"# B"}, {0, 1, 5}, {std::nullopt, u"A"_qs, u"B"_qs}},
        {{u"One", u"", u"Two", u"", u"", u"Three"}, {0, 2, 5}, {std::nullopt, std::nullopt, std::nullopt}},
        {{u"# A", u"---", u"", u"after"}, {0, 3}, {u"A"_qs, std::nullopt}},
        {{u"## **Intro**", u"text"}, {0}, {u"Intro"_qs}},
        // A heading whose text is all markup has no title.
        {{u"# [](x)", u"text"}, {0}, {std::nullopt}},
    };
    for (const auto& c : cases) {
        const auto blocks = TeleprompterMarkdown::parse(joined(c.lines));
        EXPECT_EQ(TeleprompterMarkdown::sectionStarts(blocks), c.starts) << joined(c.lines).toStdString();
        // The starts can also be worked out from the kinds alone, without the texts, and both ways
        // must agree.
        EXPECT_EQ(TeleprompterMarkdown::sectionStarts(TeleprompterMarkdown::kinds(joined(c.lines))),
                  c.starts);
        EXPECT_EQ(TeleprompterMarkdown::sectionTitles(blocks), c.titles) << joined(c.lines).toStdString();
    }
}

TEST(TeleprompterMarkdown, OneBlockPerLineWithCrLfLikeLf) {
    const auto blocks = TeleprompterMarkdown::parse(u"# A\r\n\r\n- b\r\n"_qs);
    // The text has three line ends and therefore four blocks, the last one blank. The second line
    // holds nothing but its line end and must read as blank, not as a paragraph with a stray
    // carriage return.
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0].kind, Kind::makeHeading(1));
    EXPECT_EQ(blocks[1].kind, Kind::make(Kind::blank));
    EXPECT_EQ(blocks[2].kind, Kind::make(Kind::bullet));
    EXPECT_EQ(blocks[3].kind, Kind::make(Kind::blank));
}

} // namespace
} // namespace qv
