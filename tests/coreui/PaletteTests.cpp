/*
 * Checks the parsing of colour texts, the named palette colours and the look of the styled
 * buttons. Malformed texts have fixed results too, so the table lists them beside valid ones.
 * Buttons are rendered onto a transparent image, where the alpha of a chosen pixel tells how
 * strongly the button covers it. Hover comes from hand-made enter and leave events, and the
 * pressed state from setDown().
 */
#include "coreui/Palette.h"

#include "coreui/ButtonStyles.h"
#include "support/ui/QtTestApp.h"

#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QLabel>

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(HexColor, TextsAsTheColourInitialiserReadsThem) {
    struct Row {
        const char* text;
        int r, g, b, a;
    };
    // Three digits are doubled, so "a" becomes AA, or 170. Eight digits start with alpha: 80FF0000
    // is red at alpha 128. Signs around the digits are dropped, and other lengths give 1, 1, 0, 1.
    // Reading stops at the first character that is no hex digit, so 12GG00 yields the number 0x12,
    // which lands in blue.
    for (const Row& row : std::vector<Row>{{"#FFF", 255, 255, 255, 255},
                                           {"390B13", 57, 11, 19, 255},
                                           {"000000", 0, 0, 0, 255},
                                           {"80FF0000", 255, 0, 0, 128},
                                           {"#abc", 170, 187, 204, 255},
                                           {"  #390b13;", 57, 11, 19, 255},
                                           {"12345", 1, 1, 0, 1},
                                           {"1234567", 1, 1, 0, 1},
                                           {"", 1, 1, 0, 1},
                                           {"GG0000", 0, 0, 0, 255},
                                           {"12GG00", 0, 0, 0x12, 255}}) {
        const QColor color = hexColor(row.text);
        // The colour must be held as RGB, so that the channels below are the stored ones and not
        // converted from another model.
        EXPECT_EQ(color.spec(), QColor::Rgb);
        EXPECT_EQ((std::vector<int>{color.red(), color.green(), color.blue(), color.alpha()}),
                  (std::vector<int>{row.r, row.g, row.b, row.a}))
            << '"' << row.text << '"';
    }
}

TEST(PaletteNames, EveryNameResolvesToOneColourAndTheFaceIconExists) {
    for (const char* name : {"CustomRed", "CustomGreen", "MainFont", "Section", "Warning"}) {
        EXPECT_TRUE(Palette::color(name).isValid()) << name;
    }
    EXPECT_FALSE(Palette::color("TabImage").isValid()) << "the application's catalogue, not the kit's";
    EXPECT_FALSE(Palette::faceIcon().isNull());
    // A name that is not found gives the fallback passed by the caller.
    EXPECT_EQ(Palette::appColor("TabImage", Qt::blue), QColor(Qt::blue))
        << "no application catalogue in tests";
}

// The button drawn over a transparent background.
QImage render(StyledButton& button) {
    QImage image(button.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // The flags leave out DrawWindowBackground, which render() would otherwise include, so pixels
    // the button does not paint keep alpha 0.
    button.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

class Buttons : public ::testing::Test {
protected:
};

TEST_F(Buttons, SmallMiniControlIsACircleAndTheOtherARoundedSquare) {
    StyledButton circle(ButtonStyle::miniControlButtonSmall(Qt::red, Qt::white, 28));
    StyledButton square(ButtonStyle::miniControlButton(Qt::red, Qt::white, 28));
    EXPECT_EQ(circle.size(), QSize(28, 28));
    EXPECT_EQ(square.size(), QSize(28, 28));
    const QImage round = render(circle);
    const QImage rounded = render(square);
    // Pixel (3,3) lies wholly outside a circle of radius 14 and half inside a square with 12-point corners;
    // (4,4) lies wholly inside that square.
    EXPECT_EQ(qAlpha(round.pixel(3, 3)), 0);
    EXPECT_GT(qAlpha(rounded.pixel(3, 3)), 100);
    EXPECT_EQ(qAlpha(rounded.pixel(4, 4)), 255);
    // Near the top of the vertical middle line the circle covers the pixel fully: its farthest
    // corner is about 13 from the centre, within the radius of 14.
    EXPECT_EQ(qAlpha(round.pixel(14, 1)), 255);
    EXPECT_EQ(qAlpha(round.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(rounded.pixel(0, 0)), 0);
}

TEST_F(Buttons, UpdateResShowsItsPlateOnlyUnderThePointerAndPressedIsLighter) {
    StyledButton button(ButtonStyle::updateResButton(), "1080p");
    button.resize(button.sizeHint());
    EXPECT_EQ(button.height(), 21);
    // In the middle near the top edge, where the plate alone, and not the text, sets the alpha.
    const QPoint inside(button.width() / 2, 2);
    EXPECT_EQ(qAlpha(render(button).pixel(inside)), 0);
    QEnterEvent enter(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
    QApplication::sendEvent(&button, &enter);
    EXPECT_TRUE(button.buttonStyle().hover);
    // 0.3 of 255 is 76.5; the tolerance of 2 allows for rounding while drawing.
    EXPECT_NEAR(qAlpha(render(button).pixel(inside)), 77, 2); // black at 0.3
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&button, &leave);
    EXPECT_EQ(qAlpha(render(button).pixel(inside)), 0);

    StyledButton record(ButtonStyle::recordButton(), "Record");
    record.resize(200, 44);
    const QPoint middle(100, 3);
    EXPECT_EQ(qAlpha(render(record).pixel(middle)), 255);
    // Sets the pressed look directly, with no mouse event and no click.
    record.setDown(true);
    EXPECT_NEAR(qAlpha(render(record).pixel(middle)), 204, 2); // the whole button at 0.8
}

TEST_F(Buttons, OverlayGetsLighterUnderThePointerAndSizesToItsLabel) {
    StyledButton button(ButtonStyle::overlayButton(QColor(0, 0, 255), Qt::white), "Start recording");
    button.resize(button.sizeHint());
    EXPECT_EQ(button.height(), 32);
    // The width follows the label: its advance in the button's own font plus 30 in all.
    EXPECT_EQ(button.width(), QFontMetrics(button.font()).horizontalAdvance("Start recording") + 30);
    // Three pixels from the left edge at half the height, within the room beside the text, so the
    // plate's alpha is read.
    const QPoint edge(3, 16);
    EXPECT_EQ(qAlpha(render(button).pixel(edge)), 255);
    QEnterEvent enter(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
    QApplication::sendEvent(&button, &enter);
    // About 0.7 of 255, down from the full 255 before the pointer entered.
    EXPECT_NEAR(qAlpha(render(button).pixel(edge)), 178, 2);
}

} // namespace
} // namespace qv
