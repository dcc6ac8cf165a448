#pragma once

// The look of the editable teleprompter script: fonts and paragraph styles per line kind, dimmed list
// markers, and inline emphasis whose markers are dimmed while editing and invisible otherwise. The text
// itself is never changed.

#include "widget/teleprompter/TeleprompterModel.h"

#include <QPalette>

class QTextDocument;

namespace qv {

class TeleprompterScriptStyler {
public:
    TeleprompterScriptStyler() = delete;

    /// Restyles the whole `storage`, one line per block. Paragraph styles go into the blocks' formats (only
    /// where they differ, so an unchanged look costs no undo step); character looks are laid over the text
    /// the way a syntax highlighter lays them, leaving the document's own characters and undo history alone,
    /// and only lines whose look changed are laid out again.
    ///
    /// `fontSize` is the model's font size (floored at TeleprompterModel::kMinimumLayoutFontSize),
    /// `lineHeight` the script view's line height. Colours come from `palette`: the text colour for the body,
    /// the placeholder colour as the secondary colour. Main thread.
    static void style(QTextDocument& storage, TeleprompterTextAlignment alignment, bool hidesSyntax,
                      double fontSize, double lineHeight, const QPalette& palette);

    /// The size of the font that hides a marker, in points.
    static constexpr double kHiddenFontSize = 0.01;
    /// The alpha of dimmed markers.
    static constexpr double kDimAlpha = 0.45;
};

} // namespace qv
