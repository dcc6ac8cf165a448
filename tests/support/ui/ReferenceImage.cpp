/*
 * Compares a rendered image with a stored PNG pixel by pixel, and fixes the fonts so that such
 * images come out the same elsewhere. A comparison first settles its paths from environment
 * variables, then either rewrites the reference or loads it, checks the size and counts the pixels
 * that stray. The failure paths after loading begins share one lambda, which saves the images a
 * person needs to judge the difference. Font setup is separate: it should run before the widgets
 * are drawn, since it changes the application-wide font.
 */
#include "support/ui/ReferenceImage.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QImage>

namespace qv {
namespace {

// An empty variable counts as unset. With the fallback "." used below, paths then start at the
// working directory.
std::filesystem::path fromEnvironment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::filesystem::path(value) : std::filesystem::path(fallback);
}

QString qpath(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

// The largest single channel difference, not the sum: black against (10, 10, 10) gives 10, not 30.
int channelDistance(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
}

} // namespace

::testing::AssertionResult matchesReference(const QImage& grab, const std::string& testFolder,
                                            const std::string& name, ReferenceTolerance tolerance) {
    const std::filesystem::path reference =
        fromEnvironment("QV_SOURCE_DIR", ".") / "tests" / testFolder / "references" / (name + ".png");
    // Both images are brought to ARGB32 because the loop below reads their scan lines as QRgb
    // values.
    const QImage actual = grab.convertToFormat(QImage::Format_ARGB32);
    const char* update = std::getenv("QV_UPDATE_REFERENCES");
    // The value must be exactly "1"; "0" or "true" still compares. This branch comes before the
    // reference is loaded, so it can create a first reference or accept a new size.
    if (update && std::string(update) == "1") {
        std::filesystem::create_directories(reference.parent_path());
        if (!actual.save(qpath(reference), "PNG")) {
            return ::testing::AssertionFailure() << "could not write " << reference;
        }
        return ::testing::AssertionSuccess() << "wrote " << reference;
    }
    const std::filesystem::path output = fromEnvironment("QV_BINARY_DIR", ".") / "test-output" / testFolder;
    // The output folder is created here, so a passing comparison leaves nothing behind. A null
    // diff means there was no pixel comparison, and the message then names just the grab.
    auto fail = [&](const std::string& why, const QImage& diff) {
        std::filesystem::create_directories(output);
        const auto actualPath = output / (name + ".actual.png");
        actual.save(qpath(actualPath), "PNG");
        auto result = ::testing::AssertionFailure() << why << "; the grab is " << actualPath;
        if (!diff.isNull()) {
            const auto diffPath = output / (name + ".diff.png");
            diff.save(qpath(diffPath), "PNG");
            result << ", the differences " << diffPath;
        }
        return result << " (QV_UPDATE_REFERENCES=1 writes the reference anew)";
    };
    QImage expected;
    if (!expected.load(qpath(reference), "PNG")) {
        return fail("no reference " + reference.string(), {});
    }
    // A PNG can load in another format, such as one without alpha or with a palette, whose scan
    // lines would not be QRgb values.
    expected = expected.convertToFormat(QImage::Format_ARGB32);
    // The loop takes its bounds from the reference and indexes both images with them, so unequal
    // sizes must stop here.
    if (expected.size() != actual.size()) {
        return fail("the grab is " + std::to_string(actual.width()) + "x" + std::to_string(actual.height()) +
                        ", the reference " + std::to_string(expected.width()) + "x" +
                        std::to_string(expected.height()),
                    {});
    }
    QImage diff(expected.size(), QImage::Format_ARGB32);
    long differing = 0;
    for (int y = 0; y < expected.height(); ++y) {
        const auto* want = reinterpret_cast<const QRgb*>(expected.constScanLine(y));
        const auto* got = reinterpret_cast<const QRgb*>(actual.constScanLine(y));
        auto* out = reinterpret_cast<QRgb*>(diff.scanLine(y));
        for (int x = 0; x < expected.width(); ++x) {
            // The bound is inclusive: with the default of 16, a distance of 16 passes and 17
            // counts.
            if (channelDistance(want[x], got[x]) > tolerance.perPixel) {
                ++differing;
                out[x] = qRgba(255, 0, 0, 255);
            } else {
                // Maps grey 0-255 to 160-223 (black 160, white 223), so the faded copy stays pale
                // and red marks stand out.
                const int grey = qGray(want[x]) / 4 + 160;
                out[x] = qRgba(grey, grey, grey, 255);
            }
        }
    }
    // The product is taken as long long to keep it from overflowing int, and the minimum of 1
    // avoids dividing by zero. For 40x30 pixels, 3 differing ones give 3 / 1200 = 0.0025, above
    // the default 0.002.
    const double share =
        double(differing) / double(std::max(1LL, (long long)expected.width() * expected.height()));
    if (share > tolerance.area) {
        return fail(std::to_string(differing) + " pixels differ by more than " +
                        std::to_string(tolerance.perPixel) + " (" + std::to_string(share * 100) +
                        " % of the image, " + std::to_string(tolerance.area * 100) + " % allowed)",
                    diff);
    }
    return ::testing::AssertionSuccess();
}

void pinFonts(int pixelSize) {
    // Set after the last file has loaded, so a call that throws leaves it false and the next call
    // tries the files again.
    static bool loaded = false;
    if (!loaded) {
        // The font packages scripts/setup installs.
        const char* files[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                               "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                               "/usr/share/fonts/truetype/vlgothic/VL-Gothic-Regular.ttf"};
        for (const char* file : files) {
            if (QFontDatabase::addApplicationFont(QString::fromUtf8(file)) < 0) {
                throw std::runtime_error(std::string("cannot load the font ") + file +
                                         " (run scripts/setup)");
            }
        }
        loaded = true;
    }
    QFont font;
    // Order matters: Qt tries the first family and turns to the second for characters the first
    // lacks.
    font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("VL Gothic")});
    // A size in pixels, unlike one in points, does not depend on the screen's resolution.
    font.setPixelSize(pixelSize);
    font.setHintingPreference(QFont::PreferNoHinting);
    QApplication::setFont(font);
}

} // namespace qv
