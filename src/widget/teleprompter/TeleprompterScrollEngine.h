#pragma once

// The split of a script into lines, which fixes the line index that the Markdown blocks, the layout frames
// and the styler share, and the speed factor of the scroll mode.

#include "platform/base/Geometry.h"

#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <string_view>

namespace qv {

/// A rectangle per line index: the laid-out lines of the script, in the space of the reading line.
using ParagraphFrames = std::map<int, Rect>;

class TeleprompterScrollEngine {
public:
    TeleprompterScrollEngine() = delete;

    enum class Mode { variable, constant };
    static constexpr Mode kAllModes[] = {Mode::variable, Mode::constant};

    /// "variable" or "constant".
    static std::string_view rawValue(Mode mode);
    /// The mode of a raw value; nothing for any other string (case matters).
    static std::optional<Mode> modeFromRawValue(std::string_view raw);

    /// The lines of `text`: CR LF becomes LF, the text is split at every LF (an empty text is one empty line,
    /// a trailing LF gives an empty last line), and each line loses its leading and trailing blanks (space
    /// separators and tabs). Other line breaks, a lone CR included, stay in their line.
    static QStringList lines(const QString& text);

    /// 1.0, or 3.0 when in variable mode some frames exist and none holds the reading line (top edge inside,
    /// bottom edge outside): the script hurries over blank lines and the gaps between lines. Allocates
    /// nothing; stops at the first frame that holds the line.
    static double speedFactor(Mode mode, const ParagraphFrames& frames, double readingLine);

    /// True for the characters `lines` trims: space separators and the tab.
    static bool isBlank(QChar c);
    /// `text` without the blanks `lines` trims at both ends.
    static QString trimBlanks(QStringView text);
};

} // namespace qv
