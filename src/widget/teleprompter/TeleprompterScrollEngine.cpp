/*
 * Splits a script into trimmed lines and picks how fast it scrolls at a given reading line.
 * Nothing here keeps state between calls. The line split and the trimming rest on one definition
 * of a blank, so both agree on which characters vanish.
 */
#include "widget/teleprompter/TeleprompterScrollEngine.h"

namespace qv {

namespace {

// Half-open, so touching frames never both claim a height: with frames at 0 to 20 and 20 to 40, y
// = 20 belongs to the second alone.
bool holds(const Rect& frame, double y) {
    return frame.origin.y <= y && y < frame.origin.y + frame.size.height;
}

} // namespace

std::string_view TeleprompterScrollEngine::rawValue(Mode mode) {
    return mode == Mode::constant ? "constant" : "variable";
}

std::optional<TeleprompterScrollEngine::Mode>
TeleprompterScrollEngine::modeFromRawValue(std::string_view raw) {
    if (raw == "variable") {
        return Mode::variable;
    }
    if (raw == "constant") {
        return Mode::constant;
    }
    return std::nullopt;
}

bool TeleprompterScrollEngine::isBlank(QChar c) {
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QString TeleprompterScrollEngine::trimBlanks(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && isBlank(text[end - 1])) {
        --end;
    }
    return text.sliced(begin, end - begin).toString();
}

QStringList TeleprompterScrollEngine::lines(const QString& text) {
    QString normalised = text;
    normalised.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QStringList result;
    qsizetype start = 0;
    while (true) {
        // "a\r\n b" becomes "a\n b": the first pass takes "a", the second finds no feed and takes
        // the rest, trimmed to "b".
        const qsizetype feed = normalised.indexOf(u'\n', start);
        const qsizetype end = feed < 0 ? normalised.size() : feed;
        result.append(trimBlanks(QStringView(normalised).sliced(start, end - start)));
        if (feed < 0) {
            break;
        }
        start = feed + 1;
    }
    return result;
}

double TeleprompterScrollEngine::speedFactor(Mode mode, const ParagraphFrames& frames, double readingLine) {
    if (mode == Mode::constant || frames.empty()) {
        return 1.0;
    }
    for (const auto& [line, frame] : frames) {
        if (holds(frame, readingLine)) {
            return 1.0;
        }
    }
    return 3.0;
}

} // namespace qv
