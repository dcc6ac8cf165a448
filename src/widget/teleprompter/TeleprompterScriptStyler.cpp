/*
 * Gives each line of a text document its fonts, colours and paragraph layout from the marks
 * written in it, without changing the text. style() walks the blocks in order, classifies each
 * non-empty line and records its characters' looks in a LineLooks, first for the line's kind and
 * then for the inline patterns. The resulting spans become format ranges on the block's layout,
 * with Formats keeping the built character formats between calls. Paragraph formats and ranges are
 * written only where they differ from what the block already has.
 */
#include "widget/teleprompter/TeleprompterScriptStyler.h"

#include "widget/teleprompter/TeleprompterMarkdown.h"
#include "widget/teleprompter/TeleprompterScrollEngine.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <deque>
#include <functional>
#include <vector>

namespace qv {

namespace {

enum class Tone { label, sectionBreak, dim, clear };

// A font without its family. Equality is exact on all four values and is part of the cache lookup
// in Formats.
struct FontSpec {
    double size = 0;
    QFont::Weight weight = QFont::Normal;
    bool italic = false;
    bool monospaced = false;
    friend bool operator==(const FontSpec&, const FontSpec&) = default;
};

// Everything that decides a character's format apart from the palette and the two base fonts, so
// equal looks can share one format.
struct Look {
    FontSpec font;
    Tone tone = Tone::label;
    bool strikethrough = false;
    friend bool operator==(const Look&, const Look&) = default;
};

// The half-open range [start, end) of positions in a line that share one look.
struct Span {
    qsizetype start;
    qsizetype end;
    Look look;
};

// The looks of one line, as spans that cover it without gaps.
class LineLooks {
public:
    // An empty line gets the single span 0 to 0, which style() skips when it builds the ranges.
    LineLooks(qsizetype length, const Look& body) : spans_{{0, length, body}}, length_(length) {}

    // Calls `change` on the look of every character in [start, end), clipped to the line.
    void apply(qsizetype start, qsizetype end, const std::function<void(Look&)>& change) {
        // A caller's range may pass the end of the line, as a heading marker's level + 1
        // characters can when no text follows it.
        start = std::clamp<qsizetype>(start, 0, length_);
        end = std::clamp<qsizetype>(end, 0, length_);
        if (start >= end) {
            return;
        }
        // After both cuts no span straddles start or end, so the containment test below finds
        // exactly the wanted characters. With one span 0 to 10, apply(4, 6) leaves 0 to 4, 4 to 6
        // and 6 to 10 and changes only the middle one.
        split(start);
        split(end);
        for (auto& span : spans_) {
            if (span.start >= start && span.end <= end) {
                change(span.look);
            }
        }
    }

    const std::vector<Span>& spans() const { return spans_; }

private:
    // Cuts the span that has the position strictly inside it into two with the same look. A
    // position already on a boundary changes nothing, so no empty span arises.
    void split(qsizetype at) {
        for (std::size_t i = 0; i < spans_.size(); ++i) {
            if (spans_[i].start < at && at < spans_[i].end) {
                Span tail = spans_[i];
                tail.start = at;
                spans_[i].end = at;
                spans_.insert(spans_.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
                return;
            }
        }
    }

    // Ordered, without gaps or overlaps, from 0 to length_. Neighbours with equal looks are not
    // joined here; style() merges them.
    std::vector<Span> spans_;
    qsizetype length_;
};

// Keeps size and slant, so bold can add to italics, but goes back to the system font.
FontSpec boldOf(const FontSpec& font) {
    return {font.size, QFont::Bold, font.italic, false};
}

// Changes only the slant, so it adds to a bold look set by an earlier pattern.
FontSpec italicOf(const FontSpec& font) {
    FontSpec result = font;
    result.italic = true;
    return result;
}

// Drops slant and bold. The size is relative: code in 27-point body text gets 24.84 points.
FontSpec codeOf(const FontSpec& font) {
    return {font.size * 0.92, QFont::Medium, false, true};
}

FontSpec unchanged(const FontSpec& font) {
    return font;
}

// One inline mark: capture group 1 is the text to style, and markerLength characters at each end
// of the whole match are the marks.
struct InlinePattern {
    QRegularExpression regex;
    QChar markerCharacter; // a line without it cannot match
    int markerLength;
    FontSpec (*style)(const FontSpec&);
    bool strikethrough;
};

// Compiled once, on first use, and applied in table order. Each pattern works on the look the
// earlier ones left, so bold text within underscores becomes bold first and then italic as well.
const std::vector<InlinePattern>& inlinePatterns() {
    static const std::vector<InlinePattern> patterns = [] {
        // The underscore pattern refuses a word character or star on its outer sides, so a name
        // like one_two_three is left alone. The single-star pattern refuses a neighbouring star,
        // so it does not take half of a double one.
        const struct {
            const char16_t* source;
            char16_t markerCharacter;
            int markerLength;
            FontSpec (*style)(const FontSpec&);
            bool strikethrough;
        } table[] = {
            {u"\\*\\*([^\\*\\n]+)\\*\\*", u'*', 2, boldOf, false},
            {u"(?<![\\w\\*])_([^_\\n]+)_(?![\\w\\*])", u'_', 1, italicOf, false},
            {u"(?<!\\*)\\*([^\\*\\n]+)\\*(?!\\*)", u'*', 1, italicOf, false},
            {u"~~([^~\\n]+)~~", u'~', 2, unchanged, true},
            {u"`([^`\n]+)`", u'`', 1, codeOf, false},
        };
        std::vector<InlinePattern> compiled;
        for (const auto& entry : table) {
            // Unicode properties make the word-character checks cover letters beyond ASCII.
            QRegularExpression regex(QString::fromUtf16(entry.source),
                                     QRegularExpression::UseUnicodePropertiesOption);
            // A pattern that does not compile is left out; the others still apply.
            if (regex.isValid()) {
                regex.optimize();
                compiled.push_back({std::move(regex), QChar(entry.markerCharacter), entry.markerLength,
                                    entry.style, entry.strikethrough});
            }
        }
        return compiled;
    }();
    return patterns;
}

// Underline and strike-out are reset so that the base font cannot bring its own; Formats::of adds
// strike-out where a look wants it.
QFont fontOf(const FontSpec& spec, const QFont& system, const QFont& monospaced) {
    QFont font = spec.monospaced ? monospaced : system;
    font.setPointSizeF(spec.size);
    font.setWeight(spec.weight);
    font.setItalic(spec.italic);
    font.setUnderline(false);
    font.setStrikeOut(false);
    return font;
}

struct Palette {
    QColor label;
    QColor secondary;

    // setAlphaF replaces the secondary colour's own alpha rather than scaling it.
    QColor colorOf(Tone tone) const {
        QColor color;
        switch (tone) {
        case Tone::label:
            return label;
        case Tone::sectionBreak:
            color = secondary;
            color.setAlphaF(0.5f);
            return color;
        case Tone::dim:
            color = secondary;
            color.setAlphaF(static_cast<float>(TeleprompterScriptStyler::kDimAlpha));
            return color;
        default:
            return QColor(Qt::transparent);
        }
    }
};

// The character formats of the restyles: a script uses a handful of looks, and building a font is costly.
// They are kept between restyles while the colours and fonts stay the same, so that an unchanged line
// compares its formats by identity. Main thread only, like the styler.
class Formats {
public:
    // The cached formats have the colours and fonts built in, so a difference in any of them
    // empties the cache.
    static Formats& current(const Palette& palette) {
        static Formats formats;
        const QFont system = QGuiApplication::font();
        const QFont monospaced = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        if (!(formats.palette_.label == palette.label && formats.palette_.secondary == palette.secondary &&
              formats.system_ == system && formats.monospaced_ == monospaced)) {
            formats.palette_ = palette;
            formats.system_ = system;
            formats.monospaced_ = monospaced;
            formats.cache_.clear();
        }
        return formats;
    }

    QFont font(const FontSpec& spec) const { return fontOf(spec, system_, monospaced_); }

    // The reference holds only until the cache is next cleared, which a later call may do; style()
    // copies the format into its range before asking for another.
    const QTextCharFormat& of(const Look& look) {
        for (const auto& [known, format] : cache_) {
            if (known == look) {
                return format;
            }
        }
        // Sizes follow the font size setting: keep the list from growing without bound as it changes.
        if (cache_.size() >= 256) {
            cache_.clear();
        }
        QTextCharFormat format;
        // Strike-out must be set after the font, because setFont writes the font's own value,
        // which fontOf made false.
        format.setFont(font(look.font), QTextCharFormat::FontPropertiesAll);
        format.setFontStrikeOut(look.strikethrough);
        format.setForeground(palette_.colorOf(look.tone));
        cache_.emplace_back(look, format);
        return cache_.back().second;
    }

private:
    Palette palette_;
    QFont system_;
    QFont monospaced_;
    std::deque<std::pair<Look, QTextCharFormat>> cache_;
};

// AlignAbsolute keeps Qt from swapping left and right in right-to-left text, so leading is the
// left edge there too.
Qt::Alignment alignmentOf(TeleprompterTextAlignment alignment) {
    switch (alignment) {
    case TeleprompterTextAlignment::center:
        return Qt::AlignHCenter;
    case TeleprompterTextAlignment::trailing:
        return Qt::AlignRight | Qt::AlignAbsolute;
    default:
        return Qt::AlignLeft | Qt::AlignAbsolute;
    }
}

struct ParagraphLook {
    double lineSpacing;
    double paragraphSpacing;
    double headIndent;
    Qt::Alignment alignment;
};

// Must check each property blockFormatOf writes, or a change in one would not reach blocks already
// styled. The 1.0 is added because qFuzzyCompare does not work against zero, and body text has a
// head indent of 0.
bool matches(const QTextBlockFormat& format, const ParagraphLook& look) {
    return format.lineHeightType() == QTextBlockFormat::LineDistanceHeight &&
           qFuzzyCompare(format.lineHeight() + 1.0, look.lineSpacing + 1.0) &&
           qFuzzyCompare(format.bottomMargin() + 1.0, look.paragraphSpacing + 1.0) &&
           qFuzzyCompare(format.leftMargin() + 1.0, look.headIndent + 1.0) &&
           qFuzzyCompare(format.textIndent() + 1.0, -look.headIndent + 1.0) &&
           format.alignment() == look.alignment;
}

QTextBlockFormat blockFormatOf(const ParagraphLook& look) {
    QTextBlockFormat format;
    format.setLineHeight(look.lineSpacing, QTextBlockFormat::LineDistanceHeight);
    format.setBottomMargin(look.paragraphSpacing);
    // A hanging indent: wrapped lines start at the head indent, the first line at 0.
    format.setLeftMargin(look.headIndent);
    format.setTextIndent(-look.headIndent);
    format.setAlignment(look.alignment);
    return format;
}

// The kind comes from the trimmed line, but looks apply to positions in the full one, so markers
// are shifted by this count.
qsizetype leadingSpaces(const QString& line) {
    qsizetype n = 0;
    while (n < line.size() && line[n] == u' ') {
        ++n;
    }
    return n;
}

} // namespace

void TeleprompterScriptStyler::style(QTextDocument& storage, TeleprompterTextAlignment alignment,
                                     bool hidesSyntax, double fontSize, double lineHeight,
                                     const QPalette& palette) {
    using Kind = TeleprompterMarkdown::Kind;
    // The sizes below are multiples of this value, and setPointSizeF needs one above zero.
    if (!std::isfinite(fontSize) || fontSize < TeleprompterModel::kMinimumLayoutFontSize) {
        fontSize = TeleprompterModel::kMinimumLayoutFontSize;
    }
    Formats& formats =
        Formats::current(Palette{palette.color(QPalette::Text), palette.color(QPalette::PlaceholderText)});
    const Qt::Alignment align = alignmentOf(alignment);
    const Look body{{fontSize * 0.9, QFont::Medium, false, false}, Tone::label, false};
    const Look hidden{{kHiddenFontSize, QFont::Normal, false, false}, Tone::clear, false};
    const ParagraphLook bodyParagraph{fontSize * 0.9 * 0.25, lineHeight * 0.35, 0.0, align};
    // Hiding replaces the whole look, font included; dimming changes only the colour.
    const auto hideOrDim = [&](Look& look) {
        if (hidesSyntax) {
            look = hidden;
        } else {
            look.tone = Tone::dim;
        }
    };

    // Empty lines take their height from the document's font.
    const QFont bodyFont = formats.font(body.font);
    // Setting the default font lays the whole document out again, hence the check.
    if (storage.defaultFont() != bodyFont) {
        storage.setDefaultFont(bodyFont);
    }

    QTextCursor cursor(&storage);
    cursor.beginEditBlock();
    for (QTextBlock block = storage.begin(); block.isValid(); block = block.next()) {
        const QString line = block.text();
        LineLooks looks(line.size(), body);
        ParagraphLook paragraph = bodyParagraph;
        if (!line.isEmpty()) {
            const Kind kind = TeleprompterMarkdown::classifyKind(TeleprompterScrollEngine::trimBlanks(line));
            const qsizetype markerStart = leadingSpaces(line);
            switch (kind.type) {
            case Kind::sectionBreak:
                looks.apply(0, line.size(), [&](Look& look) {
                    look.tone = Tone::sectionBreak;
                    look.font = {fontSize * 0.7, QFont::DemiBold, false, false};
                });
                break;
            case Kind::bullet:
            case Kind::numbered: {
                // At font size 30 the indent is 29.7: wrapped lines start there, while the marker
                // starts at 0.
                paragraph.headIndent = fontSize * 0.9 * 1.1;
                // The marker plus the one character after it, so a numbered marker of three
                // characters dims four.
                const qsizetype marker = kind.type == Kind::bullet ? 2 : kind.marker.size() + 1;
                // List markers stay visible, dimmed, even while the other markers hide.
                looks.apply(markerStart, markerStart + marker, [](Look& look) { look.tone = Tone::dim; });
                break;
            }
            case Kind::heading: {
                // At font size 30, level 1 gives 39 points, level 2 gives 34.5 and deeper levels
                // 31.5.
                const double size = fontSize * (kind.level == 1 ? 1.3 : kind.level == 2 ? 1.15 : 1.05);
                paragraph.lineSpacing = size * 0.25;
                looks.apply(0, line.size(), [&](Look& look) {
                    look.font = {size, QFont::Bold, false, false};
                });
                // Must follow the line-wide font change, which would give a hidden marker the
                // heading's size again.
                looks.apply(markerStart, markerStart + kind.level + 1, hideOrDim);
                break;
            }
            default:
                break;
            }
            for (const InlinePattern& pattern : inlinePatterns()) {
                if (!line.contains(pattern.markerCharacter)) {
                    continue;
                }
                auto it = pattern.regex.globalMatch(line);
                while (it.hasNext()) {
                    const QRegularExpressionMatch match = it.next();
                    if (pattern.regex.captureCount() < 1 || match.capturedStart(1) < 0) {
                        continue;
                    }
                    // Only font and strikethrough change, so a mark hidden by an earlier step
                    // stays transparent inside this text.
                    looks.apply(match.capturedStart(1), match.capturedEnd(1), [&](Look& look) {
                        look.font = pattern.style(look.font);
                        look.strikethrough = look.strikethrough || pattern.strikethrough;
                    });
                    // For "ab" between double stars at the start of a line, the match is 0 to 6,
                    // the text 2 to 4 and the marks 0 to 2 and 4 to 6.
                    looks.apply(match.capturedStart(0), match.capturedStart(0) + pattern.markerLength,
                                hideOrDim);
                    looks.apply(match.capturedEnd(0) - pattern.markerLength, match.capturedEnd(0), hideOrDim);
                }
            }
        }

        if (!matches(block.blockFormat(), paragraph)) {
            cursor.setPosition(block.position());
            cursor.setBlockFormat(blockFormatOf(paragraph));
        }
        QList<QTextLayout::FormatRange> ranges;
        for (const Span& span : looks.spans()) {
            if (span.end <= span.start) {
                continue;
            }
            const QTextCharFormat& format = formats.of(span.look);
            // Joins touching spans of equal format. In a level 1 heading that opens with bold
            // text, the hidden heading marker at 0 to 2 and the hidden stars at 2 to 4 become one
            // range.
            if (!ranges.isEmpty() && ranges.back().start + ranges.back().length == span.start &&
                ranges.back().format == format) {
                ranges.back().length += static_cast<int>(span.end - span.start);
            } else {
                ranges.append(
                    {static_cast<int>(span.start), static_cast<int>(span.end - span.start), format});
            }
        }
        QTextLayout* layout = block.layout();
        if (layout && layout->formats() != ranges) {
            layout->setFormats(ranges);
            // Setting formats on the layout does not tell the document, so the block is marked for
            // a new layout by hand.
            storage.markContentsDirty(block.position(), block.length());
        }
    }
    cursor.endEditBlock();
}

} // namespace qv
