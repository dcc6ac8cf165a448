/*
 * Feeds generated solid-colour images through the converter and reads single pixels back from the
 * output planes. The NV12 tests compare luma and chroma with values worked out from the colour
 * matrices, first for images that fill the output, then for ones that need black bands. The BGRA
 * test checks alpha and scaling, and the last test checks the placement arithmetic alone, without
 * any pixels.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/capture/FrameConverter.h"
#include "platform/capture/StreamConfiguration.h"

namespace qv {
namespace {

struct Yuv {
    int y, cb, cr;
};

// Converts a solid BGRX image and reads the centre pixel of the result.
Yuv convertSolid(std::uint32_t bgrx, PixelFormat format,
                 const std::string& matrix = kColorMatrixITU_R_709_2) {
    const int width = 64;
    const int height = 32;
    std::vector<std::uint32_t> image(width * height, bgrx);
    auto buffer = PixelBuffer::create(format, width, height);
    FrameConverter converter;
    // A fatal assertion cannot be used in a function that returns a value, so a failed conversion
    // is recorded and the pixel is still read.
    EXPECT_TRUE(converter.convert(reinterpret_cast<const std::uint8_t*>(image.data()), width, height,
                                  width * 4, *buffer, matrix));
    // NV12 keeps one interleaved Cb, Cr pair for each 2x2 block of luma, so the row is halved
    // while the byte offset equals the luma column. For 64x32 this is chroma row 8, byte 32, the
    // pair that covers luma pixel (32, 16) read below. The offset lands on Cb only while width / 2
    // is even.
    const std::uint8_t* chroma = buffer->baseAddress(1) + (height / 4) * buffer->bytesPerRow(1) + (width / 2);
    return {buffer->baseAddress(0)[(height / 2) * buffer->bytesPerRow(0) + width / 2], chroma[0], chroma[1]};
}

TEST(FrameConverterTests, SolidColoursLandOnTheirStudioRangeValues) {
    // Expected values of the BT.709 and BT.601 matrices, video and full range (+-2 for rounding).
    struct Case {
        const char* name;
        // Read as 0x00RRGGBB, which little-endian memory lays out as B, G, R and an unused byte.
        std::uint32_t bgrx;
        PixelFormat format;
        std::string matrix;
        Yuv expected;
    };
    // Red in BT.709 video range, for example: Y = 16 + 219 * 0.2126 = 62.6, Cb = 128 - 224 *
    // 0.2126 / 1.8556 = 102.3, and Cr reaches its upper limit, 240.
    const Case cases[] = {
        {"white 709 video",
         0x00FFFFFF,
         PixelFormat::nv12VideoRange,
         kColorMatrixITU_R_709_2,
         {235, 128, 128}},
        {"black 709 video", 0x00000000, PixelFormat::nv12VideoRange, kColorMatrixITU_R_709_2, {16, 128, 128}},
        {"red 709 video", 0x00FF0000, PixelFormat::nv12VideoRange, kColorMatrixITU_R_709_2, {63, 102, 240}},
        {"green 709 video", 0x0000FF00, PixelFormat::nv12VideoRange, kColorMatrixITU_R_709_2, {173, 42, 26}},
        {"blue 709 video", 0x000000FF, PixelFormat::nv12VideoRange, kColorMatrixITU_R_709_2, {32, 240, 118}},
        {"red 601 video", 0x00FF0000, PixelFormat::nv12VideoRange, kColorMatrixITU_R_601_4, {81, 90, 240}},
        {"white 709 full", 0x00FFFFFF, PixelFormat::nv12FullRange, kColorMatrixITU_R_709_2, {255, 128, 128}},
        {"black 709 full", 0x00000000, PixelFormat::nv12FullRange, kColorMatrixITU_R_709_2, {0, 128, 128}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Yuv got = convertSolid(c.bgrx, c.format, c.matrix);
        EXPECT_NEAR(got.y, c.expected.y, 2);
        EXPECT_NEAR(got.cb, c.expected.cb, 2);
        EXPECT_NEAR(got.cr, c.expected.cr, 2);
    }
}

TEST(FrameConverterTests, AnImageOfAnotherShapeIsCentredOverBlack) {
    // A red image into an output of another shape: black bands at the sides (pillarbox) or above and below
    // (letterbox), in both planes. Points are luma pixels; the chroma sample covering each is read too.
    struct Point {
        int x, y;
    };
    struct Case {
        const char* name;
        int width, height, targetWidth, targetHeight;
        Rect content;
        // Points keep at least two pixels away from the border between picture and band, where
        // scaling may blend the two. In the pillarbox case the picture covers columns 50 to 149,
        // so red is read from 52 to 146 and black at 46 and 152.
        std::vector<Point> red, black;
    };
    // The letterboxed picture is 100x50, and exact centring would put it at y = 25. The expected
    // 24 is the even row below, so the border does not cut through a 2x2 chroma block.
    const Case cases[] = {
        {"pillarbox: 100x100 into 200x100",
         100,
         100,
         200,
         100,
         Rect(50, 0, 100, 100),
         {{52, 50}, {100, 0}, {146, 98}},
         {{10, 50}, {46, 50}, {152, 50}, {190, 99}}},
        {"letterbox: 200x100 into 100x100",
         200,
         100,
         100,
         100,
         Rect(0, 24, 100, 50),
         {{50, 26}, {10, 30}, {90, 70}},
         {{50, 10}, {50, 20}, {50, 76}, {50, 80}, {50, 98}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint32_t> image(static_cast<std::size_t>(c.width) * c.height, 0x00FF0000);
        auto buffer = PixelBuffer::create(PixelFormat::nv12VideoRange, c.targetWidth, c.targetHeight);
        FrameConverter converter;
        Rect content;
        ASSERT_TRUE(converter.convert(reinterpret_cast<const std::uint8_t*>(image.data()), c.width, c.height,
                                      c.width * 4, *buffer, kColorMatrixITU_R_709_2, &content));
        EXPECT_EQ(content, c.content);
        const auto at = [&](Point p) {
            // Halving and then doubling x gives the Cb byte of the pair for odd columns too; y =
            // 99 reads chroma row 49.
            const std::uint8_t* chroma =
                buffer->baseAddress(1) + (p.y / 2) * buffer->bytesPerRow(1) + (p.x / 2) * 2;
            return Yuv{buffer->baseAddress(0)[p.y * buffer->bytesPerRow(0) + p.x], chroma[0], chroma[1]};
        };
        for (const Point p : c.red) {
            const Yuv got = at(p);
            EXPECT_NEAR(got.y, 63, 2) << p.x << "," << p.y;
            EXPECT_NEAR(got.cb, 102, 2) << p.x << "," << p.y;
            EXPECT_NEAR(got.cr, 240, 2) << p.x << "," << p.y;
        }
        // Bands get no tolerance, unlike the converted red. Chroma has to be the neutral 128,
        // since zeroed chroma would show as green.
        for (const Point p : c.black) {
            const Yuv got = at(p);
            EXPECT_EQ(got.y, 16) << p.x << "," << p.y;
            EXPECT_EQ(got.cb, 128) << p.x << "," << p.y;
            EXPECT_EQ(got.cr, 128) << p.x << "," << p.y;
        }
    }
}

TEST(FrameConverterTests, BgraOutputIsOpaqueAndScaled) {
    std::vector<std::uint32_t> image(40 * 20, 0x000000FF); // blue, no alpha from X
    // The first size is a plain copy, the second halves both sides; the source stride stays 160,
    // 40 pixels of 4 bytes.
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{40, 20}, {20, 10}}) {
        auto buffer = PixelBuffer::create(PixelFormat::bgra, w, h);
        FrameConverter converter;
        ASSERT_TRUE(converter.convert(reinterpret_cast<const std::uint8_t*>(image.data()), 40, 20, 160,
                                      *buffer, kColorMatrixITU_R_709_2));
        const auto* pixel = reinterpret_cast<const std::uint32_t*>(buffer->baseAddress(0) +
                                                                   (h / 2) * buffer->bytesPerRow(0)) +
                            w / 2;
        // The source's top byte is 0, so the FF here shows that the converter fills in alpha
        // itself.
        EXPECT_EQ(*pixel, 0xFF0000FFu) << w << "x" << h;
    }
}

TEST(FrameConverterTests, FitRectKeepsAspectAndEvenOrigins) {
    EXPECT_EQ(FrameConverter::fitRect(1920, 1080, 1920, 1080, true), Rect(0, 0, 1920, 1080));
    // Full height gives a width of 1080 * 1080 / 1920 = 607.5, expected as 608, and (1920 - 608) /
    // 2 = 656 is already even.
    EXPECT_EQ(FrameConverter::fitRect(1080, 1920, 1920, 1080, true), Rect(656, 0, 608, 1080));
    // An exact fit keeps its odd size; nothing is trimmed to even.
    EXPECT_EQ(FrameConverter::fitRect(101, 51, 101, 51, true), Rect(0, 0, 101, 51));
    // A source with no width has no aspect ratio, and the result is an empty rectangle.
    EXPECT_EQ(FrameConverter::fitRect(0, 10, 100, 100, true), Rect());
}

} // namespace
} // namespace qv
