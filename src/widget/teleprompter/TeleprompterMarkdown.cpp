/*
 * Turns a script into one block per line: a kind read from the line's first grapheme clusters, and
 * the rest read as inline Markdown. Only the inline part goes through md4c, whose callbacks feed
 * an InlineBuilder that tracks the open spans and records styled runs. Because md4c parses whole
 * documents, the text is first split at carriage returns, stripped of outer white space and
 * escaped where it would open a block. Section starts are worked out from the sequence of kinds,
 * and titles from the blocks at those starts.
 */
#include "widget/teleprompter/TeleprompterMarkdown.h"

#include "widget/teleprompter/TeleprompterScrollEngine.h"

#include <QByteArray>
#include <QTextBoundaryFinder>

#include <md4c.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace qv {

namespace {

using Kind = TeleprompterMarkdown::Kind;

// ---- Inline Markdown through md4c ----

// md4c reads whole documents; the flags keep it to what a line of inline text can hold.
constexpr unsigned kParserFlags = MD_FLAG_STRIKETHROUGH | MD_FLAG_NOHTML | MD_FLAG_NOINDENTEDCODEBLOCKS;

// Takes the whole entity, ampersand and semicolon included. Whatever it cannot decode is returned
// as written, so no script text is lost.
QString decodeEntity(std::string_view entity) {
    // The numeric forms, and the few names scripts actually carry; any other name stays as written, as an
    // unknown entity does in CommonMark.
    if (entity.size() > 3 && entity[1] == '#') {
        const bool hex = entity[2] == 'x' || entity[2] == 'X';
        // Cuts off the prefix and the semicolon: `&#x41;` has 6 characters, so 2 are taken from
        // index 3, giving "41" and then "A". `&#x;` leaves nothing and stays as written.
        const auto digits = entity.substr(hex ? 3 : 2, entity.size() - (hex ? 4 : 3));
        char32_t value = 0;
        // Seven digits fit in 32 bits in either base. A longer number still runs through the loop,
        // but its wrapped value is dropped because `ok` is already false.
        bool ok = !digits.empty() && digits.size() <= 7;
        for (char c : digits) {
            int digit = -1;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (hex && c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (hex && c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            }
            ok = ok && digit >= 0;
            value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit < 0 ? 0 : digit);
        }
        if (!ok) {
            return QString::fromUtf8(entity.data(), static_cast<qsizetype>(entity.size()));
        }
        // Zero, surrogates and values past the Unicode range are no characters of their own, so
        // `&#0;` and `&#xD800;` both give U+FFFD.
        if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            value = 0xFFFD;
        }
        return QString::fromUcs4(&value, 1);
    }
    // Names are compared whole and by case: `&AMP;` finds no match and stays as written.
    static constexpr std::array<std::pair<std::string_view, char16_t>, 12> kNames{{
        {"&amp;", u'&'},
        {"&lt;", u'<'},
        {"&gt;", u'>'},
        {"&quot;", u'"'},
        {"&apos;", u'\''},
        {"&nbsp;", u'\u00A0'},
        {"&ndash;", u'\u2013'},
        {"&mdash;", u'\u2014'},
        {"&hellip;", u'\u2026'},
        {"&lsquo;", u'\u2018'},
        {"&rsquo;", u'\u2019'},
        {"&bull;", u'\u2022'},
    }};
    for (const auto& [name, character] : kNames) {
        if (entity == name) {
            return QString(QChar(character));
        }
    }
    return QString::fromUtf8(entity.data(), static_cast<qsizetype>(entity.size()));
}

// Joins an attribute's pieces, decoding entities on the way; a null text gives an empty string.
QString attributeText(const MD_ATTRIBUTE& attribute) {
    QString result;
    if (!attribute.text) {
        return result;
    }
    // md4c closes the offsets with one equal to `size`. That ends the loop, and it makes reading
    // entry i + 1 valid for the last piece.
    for (int i = 0; attribute.substr_offsets[i] < attribute.size; ++i) {
        const auto begin = attribute.substr_offsets[i];
        const auto end = attribute.substr_offsets[i + 1];
        const std::string_view piece(attribute.text + begin, end - begin);
        switch (attribute.substr_types[i]) {
        case MD_TEXT_ENTITY:
            result += decodeEntity(piece);
            break;
        case MD_TEXT_NULLCHAR:
            result += QChar(0xFFFD);
            break;
        default:
            result += QString::fromUtf8(piece.data(), static_cast<qsizetype>(piece.size()));
        }
    }
    return result;
}

// The parser's state between callbacks. Spans are counted rather than flagged because one kind can
// nest in itself: leaving an inner strong span must not end the outer one. The target is held by
// reference and must outlive the builder.
struct InlineBuilder {
    explicit InlineBuilder(InlineText& target) : out(target) {}

    InlineText& out;
    int bold = 0;
    int italic = 0;
    int strike = 0;
    int code = 0;
    std::vector<QString> links; // the open links' targets, innermost last

    unsigned styles() const {
        unsigned s = InlineText::plain;
        s |= bold > 0 ? InlineText::bold : 0u;
        s |= italic > 0 ? InlineText::italic : 0u;
        s |= strike > 0 ? InlineText::strikethrough : 0u;
        s |= code > 0 ? InlineText::code : 0u;
        s |= links.empty() ? 0u : InlineText::link;
        return s;
    }

    void append(const QString& piece) {
        appendStyled(out, piece, styles(), links.empty() ? QString() : links.back());
    }

    // Adds text and, when styled, extends the last run or opens a new one. Three bold characters
    // at 0 followed by two more give a single run of length 5. Offsets count UTF-16 units, as
    // QString does.
    static void appendStyled(InlineText& out, const QString& piece, unsigned styles, const QString& url) {
        if (piece.isEmpty()) {
            return;
        }
        const qsizetype start = out.text.size();
        out.text += piece;
        if (styles == InlineText::plain) {
            return;
        }
        if (!out.runs.empty()) {
            auto& last = out.runs.back();
            // Equal styles are not enough to merge: plain text leaves no run behind, so two bold
            // words with a plain space between them must stay two runs.
            if (last.start + last.length == start && last.styles == styles && last.url == url) {
                last.length += piece.size();
                return;
            }
        }
        out.runs.push_back({start, piece.size(), styles, url});
    }
};

// Span callbacks return 0 because any other value makes md4c abort the parse.
int enterSpan(MD_SPANTYPE type, void* detail, void* userdata) {
    auto& b = *static_cast<InlineBuilder*>(userdata);
    switch (type) {
    case MD_SPAN_STRONG:
        ++b.bold;
        break;
    case MD_SPAN_EM:
        ++b.italic;
        break;
    case MD_SPAN_DEL:
        ++b.strike;
        break;
    case MD_SPAN_CODE:
        ++b.code;
        break;
    case MD_SPAN_A:
        // Pushed even when the target is empty, so that the matching leave removes this entry and
        // not an outer link's.
        b.links.push_back(attributeText(static_cast<MD_SPAN_A_DETAIL*>(detail)->href));
        break;
    default: // an image reads as its description
        break;
    }
    return 0;
}

int leaveSpan(MD_SPANTYPE type, void*, void* userdata) {
    auto& b = *static_cast<InlineBuilder*>(userdata);
    switch (type) {
    case MD_SPAN_STRONG:
        --b.bold;
        break;
    case MD_SPAN_EM:
        --b.italic;
        break;
    case MD_SPAN_DEL:
        --b.strike;
        break;
    case MD_SPAN_CODE:
        --b.code;
        break;
    case MD_SPAN_A:
        if (!b.links.empty()) {
            b.links.pop_back();
        }
        break;
    default:
        break;
    }
    return 0;
}

// `text` is not null-terminated, so it is read only through `size`. Ordinary text and code text
// both take the default branch; the builder's counters tell them apart.
int onText(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* userdata) {
    auto& b = *static_cast<InlineBuilder*>(userdata);
    const std::string_view piece(text, size);
    switch (type) {
    case MD_TEXT_ENTITY:
        b.append(decodeEntity(piece));
        break;
    case MD_TEXT_NULLCHAR:
        b.append(QString(QChar(0xFFFD)));
        break;
    case MD_TEXT_BR:
    case MD_TEXT_SOFTBR:
        // A piece holds no line break, so none can come; keep a space rather than lose one.
        b.append(QStringLiteral(" "));
        break;
    default:
        b.append(QString::fromUtf8(piece.data(), static_cast<qsizetype>(piece.size())));
    }
    return 0;
}

// md4c also reports the document and the paragraph around the text, which mean nothing for a
// single inline piece.
int ignoreBlock(MD_BLOCKTYPE, void*, void*) {
    return 0;
}

// No-break spaces are left out, so they go to md4c as part of the text.
bool isLineSpace(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\v' || c == u'\f';
}

// The end counts as a space because a bare marker, such as "#" or "-" alone, also opens a block in
// Markdown.
bool isSpaceOrEnd(const QString& s, qsizetype i) {
    return i >= s.size() || s[i] == u' ' || s[i] == u'\t';
}

// Where a backslash must go so that md4c reads `core` (no leading white space) as the text of a paragraph
// rather than as the start of some other block; -1 when it already does. Every position found holds ASCII
// punctuation, which a backslash turns into the same literal character.
qsizetype blockStartEscape(const QString& core) {
    // Reads the first character unchecked: `core` must not be empty, which appendInline ensures.
    const QChar first = core[0];
    const auto runOf = [&](QChar c) {
        qsizetype n = 0;
        while (n < core.size() && core[n] == c) {
            ++n;
        }
        return n;
    };
    if (first == u'#') {
        const auto n = runOf(first);
        // "## a" is escaped at 0; "#a" and a row of seven hashes are already plain text.
        return n <= 6 && isSpaceOrEnd(core, n) ? 0 : -1;
    }
    if (first == u'>') {
        return 0;
    }
    if (first == u'-' || first == u'+' || first == u'*' || first == u'_') {
        // An underscore never marks a list item, but it can still form a thematic break below.
        if (first != u'_' && isSpaceOrEnd(core, 1)) {
            return 0; // a list item
        }
        if (first == u'+') {
            return -1;
        }
        // Counts marks that may have blanks between them: "***" and "_ _ _" reach 3 and are
        // escaped, "--" stops at 2, and "**a**" leaves at the letter so that its emphasis is still
        // read.
        qsizetype marks = 0;
        for (QChar c : core) {
            if (c == first) {
                ++marks;
            } else if (c != u' ' && c != u'\t') {
                return -1;
            }
        }
        return marks >= 3 ? 0 : -1; // a thematic break
    }
    if (first == u'`' || first == u'~') {
        const auto n = runOf(first);
        // One or two are inline markers: escaping the first tilde of `~~a~~` would break the
        // strikethrough.
        if (n < 3) {
            return -1;
        }
        // A backtick fence's info string holds no backtick; otherwise the line is text with code spans.
        return first == u'`' && core.indexOf(u'`', n) >= 0 ? -1 : 0;
    }
    if (first >= u'0' && first <= u'9') {
        qsizetype n = 0;
        // A list number has at most nine digits, so counting to ten is enough to tell that one is
        // too long.
        while (n < core.size() && n < 10 && core[n] >= u'0' && core[n] <= u'9') {
            ++n;
        }
        if (n <= 9 && n < core.size() && (core[n] == u'.' || core[n] == u')') && isSpaceOrEnd(core, n + 1)) {
            // For "12. a" this is 2, giving "12\. a". A backslash before a digit would instead
            // show up in the text.
            return n; // an ordered list item: escape its delimiter
        }
        return -1;
    }
    if (first == u'[') {
        // A link reference definition would swallow the line.
        for (qsizetype i = 1; i < core.size(); ++i) {
            // An escaped character, bracket or not, neither closes nor reopens the label.
            if (core[i] == u'\\') {
                ++i;
            } else if (core[i] == u']') {
                // "[a]: b" has a colon after the bracket and is escaped, while "[a](b)" is left
                // alone to be read as a link.
                return i + 1 < core.size() && core[i + 1] == u':' ? 0 : -1;
            } else if (core[i] == u'[') {
                return -1;
            }
        }
        return -1;
    }
    return -1;
}

// One piece of inline text without line breaks.
bool appendInline(InlineText& out, const QString& piece) {
    // [begin, end) is the text without its outer white space. A piece of nothing but blanks gives
    // begin == end == size, so it is copied out whole as the leading part and md4c is not called.
    qsizetype begin = 0;
    qsizetype end = piece.size();
    while (begin < end && isLineSpace(piece[begin])) {
        ++begin;
    }
    while (end > begin && isLineSpace(piece[end - 1])) {
        --end;
    }
    // md4c drops a paragraph's leading and trailing white space: keep it as written.
    InlineBuilder::appendStyled(out, piece.left(begin), InlineText::plain, {});
    QString core = piece.sliced(begin, end - begin);
    if (!core.isEmpty()) {
        const qsizetype escape = blockStartEscape(core);
        if (escape >= 0) {
            core.insert(escape, u'\\');
        }
        // md4c reads these bytes in place, so they must live until md_parse returns. Run offsets
        // do not depend on them: the builder measures the decoded QString.
        const QByteArray utf8 = core.toUtf8();
        InlineText parsed;
        InlineBuilder builder{parsed};
        MD_PARSER parser{};
        parser.flags = kParserFlags;
        parser.enter_block = ignoreBlock;
        parser.leave_block = ignoreBlock;
        parser.enter_span = enterSpan;
        parser.leave_span = leaveSpan;
        parser.text = onText;
        // On failure `out` may already hold this piece's leading blanks; the caller has to discard
        // it.
        if (md_parse(utf8.constData(), static_cast<MD_SIZE>(utf8.size()), &parser, &builder) != 0) {
            return false;
        }
        const qsizetype offset = out.text.size();
        out.text += parsed.text;
        // Runs were counted from the start of `core`: after two leading blanks, a run at 0 moves
        // to 2. No merging is needed, because a carriage return stands between this piece and
        // earlier runs.
        for (auto run : parsed.runs) {
            run.start += offset;
            out.runs.push_back(std::move(run));
        }
    }
    InlineBuilder::appendStyled(out, piece.sliced(end), InlineText::plain, {});
    return true;
}

// ---- Line classification ----

std::vector<qsizetype> graphemeBounds(const QString& s) {
    // Gives one offset more than there are clusters, so cluster i spans bounds[i] to bounds[i +
    // 1]: "ab" gives 0, 1, 2, and an empty string just 0.
    std::vector<qsizetype> bounds{0};
    if (s.isEmpty()) {
        return bounds;
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
    finder.toStart();
    qsizetype next;
    while ((next = finder.toNextBoundary()) != -1) {
        bounds.push_back(next);
    }
    // The last bound must be the string's end, or the final cluster would be cut off.
    if (bounds.back() != s.size()) {
        bounds.push_back(s.size());
    }
    return bounds;
}

// Looks at the cluster's first code point only. This is wider than the digits 0 to 9: characters
// such as "½" or the single-character Roman numerals count too.
bool hasNumericValue(QStringView cluster) {
    if (cluster.isEmpty()) {
        return false;
    }
    char32_t first = cluster[0].unicode();
    if (cluster[0].isHighSurrogate() && cluster.size() > 1 && cluster[1].isLowSurrogate()) {
        first = QChar::surrogateToUcs4(cluster[0], cluster[1]);
    }
    return u_getNumericValue(static_cast<UChar32>(first)) != U_NO_NUMERIC_VALUE;
}

} // namespace

// Expects a line already trimmed: with a leading blank, " # a" is a paragraph. The tests run from
// the strictest form down to paragraph, and `contentStart` stays 0 for kinds without a marker to
// skip.
Kind TeleprompterMarkdown::classifyKind(const QString& line, qsizetype* contentStart) {
    qsizetype start = 0;
    const auto done = [&](Kind kind) {
        if (contentStart) {
            *contentStart = start;
        }
        return kind;
    };
    if (line.isEmpty()) {
        return done(Kind::make(Kind::blank));
    }
    // Only a line that begins with a marker character or a number can be anything but a paragraph; most lines
    // are paragraphs, and need no grapheme segmentation.
    const QChar first = line[0];
    // Two UTF-16 units are passed so that a numeric character stored as a surrogate pair is
    // recognised.
    if (first != u'#' && first != u'-' && first != u'*' && first != u'\u2022' &&
        !hasNumericValue(QStringView(line).first(std::min<qsizetype>(2, line.size())))) {
        return done(Kind::make(Kind::paragraph));
    }
    // Comparing clusters rather than units means that a "#" carrying a combining mark is not taken
    // for a marker.
    const auto bounds = graphemeBounds(line);
    const auto count = static_cast<qsizetype>(bounds.size()) - 1;
    const auto cluster = [&](qsizetype i) {
        return QStringView(line).sliced(bounds[i], bounds[i + 1] - bounds[i]);
    };
    // An index past the end answers false, so the tests below can probe ahead without checking the
    // length.
    const auto is = [&](qsizetype i, std::u16string_view text) {
        return i < count && cluster(i) == QStringView(text.data(), static_cast<qsizetype>(text.size()));
    };

    // Only unbroken dashes count, three or more. "- - -" goes on to the bullet test and becomes a
    // bullet with the text "- -".
    bool allDashes = count >= 3;
    for (qsizetype i = 0; allDashes && i < count; ++i) {
        allDashes = is(i, u"-");
    }
    if (allDashes) {
        return done(Kind::make(Kind::sectionBreak));
    }

    qsizetype hashes = 0;
    while (is(hashes, u"#")) {
        ++hashes;
    }
    // "## Title" has 2 hashes and a space at 2, so its content starts at bounds[3]. Four hashes,
    // or none followed by a space, leave a paragraph.
    if (hashes >= 1 && hashes <= 3 && is(hashes, u" ")) {
        start = bounds[hashes + 1];
        return done(Kind::makeHeading(static_cast<int>(hashes)));
    }

    // The space is required, so "*a*" remains a paragraph with emphasis. It also proves there are
    // two clusters, which makes bounds[2] valid.
    if ((is(0, u"-") || is(0, u"*") || is(0, u"\u2022")) && is(1, u" ")) {
        start = bounds[2];
        return done(Kind::make(Kind::bullet));
    }

    qsizetype digits = 0;
    while (digits < count && hasNumericValue(cluster(digits))) {
        ++digits;
    }
    // "12. Go" has 2 digits: the marker is "12." and the content starts at bounds[4]. Four digits
    // are too many, so "2024. Go" is a paragraph.
    if (digits >= 1 && digits <= 3 && (is(digits, u".") || is(digits, u")")) && is(digits + 1, u" ")) {
        start = bounds[digits + 2];
        return done(Kind::makeNumbered(line.left(bounds[digits + 1])));
    }
    return done(Kind::make(Kind::paragraph));
}

TeleprompterMarkdown::Block TeleprompterMarkdown::classifyLine(const QString& line) {
    qsizetype contentStart = 0;
    Block block{classifyKind(line, &contentStart), {}};
    switch (block.kind.type) {
    case Kind::blank:
    case Kind::sectionBreak:
        break;
    case Kind::paragraph:
        block.text = inlineText(line);
        break;
    default:
        // Extra blanks after the marker, as in "#   Title", are trimmed here because inlineText
        // would keep them.
        block.text = inlineText(TeleprompterScrollEngine::trimBlanks(QStringView(line).sliced(contentStart)));
    }
    return block;
}

// Blank lines get a block too, so a block's index is its line's index and matches the result of
// kinds().
std::vector<TeleprompterMarkdown::Block> TeleprompterMarkdown::parse(const QString& script) {
    std::vector<Block> blocks;
    for (const QString& line : TeleprompterScrollEngine::lines(script)) {
        blocks.push_back(classifyLine(line));
    }
    return blocks;
}

std::vector<Kind> TeleprompterMarkdown::kinds(const QString& script) {
    std::vector<Kind> result;
    for (const QString& line : TeleprompterScrollEngine::lines(script)) {
        result.push_back(classifyKind(line));
    }
    return result;
}

// Headings and breaks divide the script if it has any; otherwise blank lines do. The lines "a",
// blank, "b" give 0 and 2, but with a heading put in front the same lines give only 0.
std::vector<int> TeleprompterMarkdown::sectionStarts(const std::vector<Kind>& kinds) {
    bool hasMarkers = false;
    for (const Kind& kind : kinds) {
        hasMarkers = hasMarkers || kind.type == Kind::heading || kind.type == Kind::sectionBreak;
    }
    // True from the outset, so that text ahead of the first heading forms a section of its own.
    bool pending = true;
    std::vector<int> result;
    for (int i = 0; i < static_cast<int>(kinds.size()); ++i) {
        switch (kinds[i].type) {
        case Kind::sectionBreak:
            // The break itself is never a start: in "a", "---", blank, "b" the second section
            // begins at "b", index 3. A break with nothing after it adds no section.
            pending = true;
            break;
        case Kind::blank:
            pending = pending || !hasMarkers;
            break;
        case Kind::heading:
            // A heading starts a section whether or not one is due, and clearing `pending` keeps
            // the text below it in the same section.
            result.push_back(i);
            pending = false;
            break;
        default:
            if (pending) {
                result.push_back(i);
            }
            pending = false;
        }
    }
    return result;
}

std::vector<int> TeleprompterMarkdown::sectionStarts(const std::vector<Block>& blocks) {
    std::vector<Kind> kinds;
    kinds.reserve(blocks.size());
    for (const Block& block : blocks) {
        kinds.push_back(block.kind);
    }
    return sectionStarts(kinds);
}

// The result runs parallel to sectionStarts(blocks), which is why a section without a title still
// gets an entry. "# **Intro**" is titled "Intro".
std::vector<std::optional<QString>> TeleprompterMarkdown::sectionTitles(const std::vector<Block>& blocks) {
    std::vector<std::optional<QString>> titles;
    for (int start : sectionStarts(blocks)) {
        const Block& block = blocks[static_cast<std::size_t>(start)];
        if (block.kind.type == Kind::heading && !block.text.text.isEmpty()) {
            titles.emplace_back(block.text.text);
        } else {
            titles.emplace_back(std::nullopt);
        }
    }
    return titles;
}

InlineText TeleprompterMarkdown::inlineText(const QString& text) {
    // A lone CR would end a Markdown line (and let the next piece start a block): read the pieces between
    // CRs on their own and keep the CRs as written.
    InlineText result;
    // Splitting keeps empty pieces, so consecutive carriage returns all come back from the loop.
    const QStringList pieces = text.split(u'\r');
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            InlineBuilder::appendStyled(result, QStringLiteral("\r"), InlineText::plain, {});
        }
        if (!appendInline(result, pieces[i])) {
            // One failed piece discards the styled result: the whole text is returned with its
            // markers, not half of it converted.
            return InlineText{text, {}};
        }
    }
    return result;
}

} // namespace qv
