/*
 * Exercises the image comparison and the font setup on small images painted in memory. The fixture
 * redirects the source and build trees to a temporary folder through environment variables, so
 * references and failure images never touch the real ones. The comparison test is one sequence: it
 * fails without a reference, writes one, then compares variations against it, so its steps depend
 * on their order. The font test needs a running QApplication and checks both the chosen font and
 * the pixels it draws.
 */
#include "support/ui/ReferenceImage.h"

#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>

#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Points the helper's source and build trees at a temporary folder for one test.
class ReferenceImageTest : public ::testing::Test {
protected:
    ReferenceImageTest() {
        for (const char* name : {"QV_SOURCE_DIR", "QV_BINARY_DIR"}) {
            const char* value = std::getenv(name);
            // Keeps an unset variable (nullopt) apart from one set to an empty string, so that the
            // destructor can restore either.
            previous_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        setenv("QV_SOURCE_DIR", dir.path().c_str(), 1);
        setenv("QV_BINARY_DIR", (dir.path() / "build").c_str(), 1);
    }
    ~ReferenceImageTest() override {
        // Cleared here as well as in the test, because a failed ASSERT returns before the test's
        // own unsetenv and would leave later comparisons in update mode.
        unsetenv("QV_UPDATE_REFERENCES");
        for (const auto& [name, value] : previous_) {
            value ? (void)setenv(name.c_str(), value->c_str(), 1) : (void)unsetenv(name.c_str());
        }
    }

    // An image of 40x30 = 1200 pixels with `spots` white ones at the left of the top row. On a
    // black fill each spot is one differing pixel, or about 0.083 % of the area; `spots` must not
    // exceed the width of 40.
    static QImage image(QColor fill, int spots) {
        QImage result(40, 30, QImage::Format_ARGB32);
        result.fill(fill);
        for (int i = 0; i < spots; ++i) {
            result.setPixelColor(i, 0, Qt::white);
        }
        return result;
    }

    TempDir dir;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> previous_;
};

TEST_F(ReferenceImageTest, UpdatesComparesWithinTolerancesAndWritesWhatFailed) {
    EXPECT_FALSE(matchesReference(image(Qt::black, 0), "area", "panel")) << "no reference yet";
    setenv("QV_UPDATE_REFERENCES", "1", 1);
    ASSERT_TRUE(matchesReference(image(Qt::black, 0), "area", "panel"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "tests/area/references/panel.png"));
    // Left set, the variable would make the comparisons below overwrite the reference and pass.
    unsetenv("QV_UPDATE_REFERENCES");

    EXPECT_TRUE(matchesReference(image(Qt::black, 0), "area", "panel"));
    // The fill is 10 away from black in three channels, under the default bound of 16, so no pixel
    // counts as differing.
    EXPECT_TRUE(matchesReference(image(QColor(10, 10, 10), 0), "area", "panel"))
        << "within the per-pixel bound";
    EXPECT_TRUE(matchesReference(image(Qt::black, 2), "area", "panel")) << "2 of 1200 pixels is within 0.2 %";
    // 3 of 1200 pixels is 0.25 %, just over the default 0.2 %.
    EXPECT_FALSE(matchesReference(image(Qt::black, 3), "area", "panel"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "build/test-output/area/panel.actual.png"));
    QImage diff(QString::fromStdString((dir.path() / "build/test-output/area/panel.diff.png").string()));
    ASSERT_FALSE(diff.isNull());
    // The three spots lie at x = 0 to 2, so x = 2 is the last red pixel and x = 3 the first grey
    // one.
    EXPECT_EQ(diff.pixelColor(2, 0), QColor(Qt::red));
    EXPECT_NE(diff.pixelColor(3, 0), QColor(Qt::red));

    // The pixels of this image are never filled, which does not matter: the size check returns
    // before any pixel is read.
    EXPECT_FALSE(matchesReference(QImage(41, 30, QImage::Format_ARGB32), "area", "panel")) << "another size";
    // The same 0.25 % that failed above passes once 1 % is allowed.
    EXPECT_TRUE(matchesReference(image(Qt::black, 3), "area", "panel", {16, 0.01}));
}

TEST(PinnedFontsTest, TheAppFontIsDejaVuWithKatakanaFromVLGothic) {
    pinFonts(13);
    const QFont font = QApplication::font();
    // QFontInfo describes the font Qt actually matched, whereas QFont would merely repeat the
    // requested family.
    EXPECT_EQ(QFontInfo(font).family(), "DejaVu Sans");
    EXPECT_EQ(QFontInfo(font).pixelSize(), 13);
    // U+30C4 is drawn (by the second family): the glyph has ink.
    QImage canvas(40, 40, QImage::Format_ARGB32);
    canvas.fill(Qt::white);
    {
        // The inner scope ends the painter, and so the painting, before the pixels are read.
        QPainter painter(&canvas);
        painter.setFont(font);
        painter.setPen(Qt::black);
        painter.drawText(QRect(0, 0, 40, 40), Qt::AlignCenter, QString(QChar(0x30C4)));
    }
    int ink = 0;
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 40; ++x) {
            // Adds 1 for a pixel darker than mid grey, so faint antialiased edges do not count as
            // ink.
            ink += qGray(canvas.pixel(x, y)) < 128;
        }
    }
    EXPECT_GT(ink, 10);
    EXPECT_TRUE(QFontMetrics(font).inFontUcs4(0x30C4) || QFontMetrics(QFont("VL Gothic")).inFontUcs4(0x30C4));
}

} // namespace
} // namespace qv
