#pragma once

#include <string>

#include <gtest/gtest.h>

class QImage;

namespace qv {

/// How far a grab may stray from its reference: a pixel differs when any channel (alpha included) differs by
/// more than `perPixel` (0-255); the grab matches while differing pixels are at most `area` of all pixels.
struct ReferenceTolerance {
    int perPixel = 16;
    double area = 0.002;
};

/// Compares `actual` with the reference tests/<testFolder>/references/<name>.png of the source tree
/// (testFolder as "app" or "widget/views"). A grab of another size, or too many differing pixels, fails and
/// writes <name>.actual.png and <name>.diff.png (differing pixels red over a faded copy of the reference) to
/// test-output/<testFolder>/ of the build tree, naming them in the message. With QV_UPDATE_REFERENCES=1 in
/// the environment the reference is written from the grab instead and the comparison passes.
::testing::AssertionResult matchesReference(const QImage& actual, const std::string& testFolder,
                                            const std::string& name, ReferenceTolerance tolerance = {});

/// The program's font set, loaded from the installed font files by path (DejaVu Sans regular and bold, and VL
/// Gothic for katakana such as U+30C4) and made the application font at `pixelSize`, so that grabs do not
/// change with the fonts a machine happens to have. Throws std::runtime_error when a file is missing (run
/// scripts/setup). Call after the QApplication exists; later calls only set the size again.
void pinFonts(int pixelSize = 13);

} // namespace qv
