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
    EXPECT_TRUE(converter.convert(reinterpret_cast<const std::uint8_t*>(image.data()), width, height,
                                  width * 4, *buffer, matrix));
    const std::uint8_t* chroma = buffer->baseAddress(1) + (height / 4) * buffer->bytesPerRow(1) + (width / 2);
    return {buffer->baseAddress(0)[(height / 2) * buffer->bytesPerRow(0) + width / 2], chroma[0], chroma[1]};
}

TEST(FrameConverterTests, SolidColoursLandOnTheirStudioRangeValues) {
    // Expected values of the BT.709 and BT.601 matrices, video and full range (+-2 for rounding).
    struct Case {
        const char* name;
        std::uint32_t bgrx;
        PixelFormat format;
        std::string matrix;
        Yuv expected;
    };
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
    // A 100x100 red square into 200x100: a black band of 50 pixels on each side.
    std::vector<std::uint32_t> image(100 * 100, 0x00FF0000);
    auto buffer = PixelBuffer::create(PixelFormat::nv12VideoRange, 200, 100);
    FrameConverter converter;
    Rect content;
    ASSERT_TRUE(converter.convert(reinterpret_cast<const std::uint8_t*>(image.data()), 100, 100, 400, *buffer,
                                  kColorMatrixITU_R_709_2, &content));
    EXPECT_EQ(content, Rect(50, 0, 100, 100));
    const std::uint8_t* luma = buffer->baseAddress(0) + 50 * buffer->bytesPerRow(0);
    EXPECT_EQ(luma[10], 16);
    EXPECT_NEAR(luma[100], 63, 2);
    EXPECT_EQ(luma[190], 16);
}

TEST(FrameConverterTests, BgraOutputIsOpaqueAndScaled) {
    std::vector<std::uint32_t> image(40 * 20, 0x000000FF); // blue, no alpha from X
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{40, 20}, {20, 10}}) {
        auto buffer = PixelBuffer::create(PixelFormat::bgra, w, h);
        FrameConverter converter;
        ASSERT_TRUE(converter.convert(reinterpret_cast<const std::uint8_t*>(image.data()), 40, 20, 160,
                                      *buffer, kColorMatrixITU_R_709_2));
        const auto* pixel = reinterpret_cast<const std::uint32_t*>(buffer->baseAddress(0) +
                                                                   (h / 2) * buffer->bytesPerRow(0)) +
                            w / 2;
        EXPECT_EQ(*pixel, 0xFF0000FFu) << w << "x" << h;
    }
}

TEST(FrameConverterTests, FitRectKeepsAspectAndEvenOrigins) {
    EXPECT_EQ(FrameConverter::fitRect(1920, 1080, 1920, 1080, true), Rect(0, 0, 1920, 1080));
    EXPECT_EQ(FrameConverter::fitRect(1080, 1920, 1920, 1080, true), Rect(656, 0, 608, 1080));
    EXPECT_EQ(FrameConverter::fitRect(101, 51, 101, 51, true), Rect(0, 0, 101, 51));
    EXPECT_EQ(FrameConverter::fitRect(0, 10, 100, 100, true), Rect());
}

} // namespace
} // namespace qv
