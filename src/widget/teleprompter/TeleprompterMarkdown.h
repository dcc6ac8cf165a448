#pragma once

// The teleprompter script read as a small line-based Markdown subset: one block per line, where sections
// begin, and their titles. Pure functions of their input, callable from any thread.

#include <QString>

#include <optional>
#include <vector>

namespace qv {

/// Text with inline emphasis: the characters without their Markdown markers, and the styled runs over them.
struct InlineText {
    enum Style : unsigned {
        plain = 0,
        bold = 1u << 0,
        italic = 1u << 1,
        strikethrough = 1u << 2,
        code = 1u << 3,
        link = 1u << 4,
    };
    /// A maximal run of characters with the same styles (UTF-16 offsets into `text`); unstyled text has none.
    struct Run {
        qsizetype start = 0;
        qsizetype length = 0;
        unsigned styles = plain;
        QString url; // for a link
        friend bool operator==(const Run&, const Run&) = default;
    };

    QString text;
    std::vector<Run> runs;

    friend bool operator==(const InlineText&, const InlineText&) = default;
};

class TeleprompterMarkdown {
public:
    TeleprompterMarkdown() = delete;

    struct Kind {
        enum Type { heading, numbered, paragraph, bullet, blank, sectionBreak };
        Type type = paragraph;
        int level = 0;  // heading: 1 to 3
        QString marker; // numbered: the number and its delimiter, "12." or "3)"

        static Kind makeHeading(int level) { return Kind{heading, level, {}}; }
        static Kind makeNumbered(QString marker) { return Kind{numbered, 0, std::move(marker)}; }
        static Kind make(Type type) { return Kind{type, 0, {}}; }
        friend bool operator==(const Kind&, const Kind&) = default;
    };

    struct Block {
        Kind kind;
        /// The line's content without its line marker, inline emphasis parsed; empty for blank lines and
        /// breaks.
        InlineText text;
        friend bool operator==(const Block&, const Block&) = default;
    };

    /// One block per line of TeleprompterScrollEngine::lines(script).
    static std::vector<Block> parse(const QString& script);
    /// The kinds alone of parse(script), without reading the inline emphasis.
    static std::vector<Kind> kinds(const QString& script);
    /// One line, already trimmed of blanks and tabs.
    static Block classifyLine(const QString& line);
    /// The line's kind, and where its content starts (UTF-16 offset) for the kinds that have content.
    static Kind classifyKind(const QString& line, qsizetype* contentStart = nullptr);

    /// The ascending block indices at which sections begin.
    static std::vector<int> sectionStarts(const std::vector<Block>& blocks);
    static std::vector<int> sectionStarts(const std::vector<Kind>& kinds);
    /// One title per section start: a heading's plain characters, none when they are empty or for other
    /// kinds.
    static std::vector<std::optional<QString>> sectionTitles(const std::vector<Block>& blocks);

    /// `text` read as inline Markdown (emphasis, strong emphasis, strikethrough, code spans, links): the
    /// markers are removed and the styles kept as runs. Block syntax has no meaning here: a line that would
    /// start a quote, a list, a heading or a code block stays text, and an unclosed marker keeps its
    /// characters. White space stays as written.
    static InlineText inlineText(const QString& text);
};

} // namespace qv
