/*
 * Checks two ways of deriving an output size from a source size and a resolution preset.
 * fittedSize() limits the height alone, while boundedSize() limits width and height. The expected
 * sides are even, a smaller source is not enlarged, and a source with an unusable side falls back
 * to the preset size.
 */
#include "core/model/ResolutionSizing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv {
namespace {

struct SizeRow {
    Resolution resolution;
    double width;
    double height;
    Size expected;
};

TEST(ResolutionSizingTests, FittedSizeScalesToThePresetHeight) {
    // The QVGA row shows the rounding: 1280 * 240 / 720 = 426.67 becomes 426. A source below the
    // preset height keeps its scale but still loses odd pixels, so 1281 x 721 becomes 1280 x 720.
    for (const SizeRow& row : {
             SizeRow{Resolution::FHD, 1280, 720, {1280, 720}},
             SizeRow{Resolution::FHD, 3840, 2160, {1920, 1080}},
             SizeRow{Resolution::FHD, 1281, 721, {1280, 720}},
             SizeRow{Resolution::FHD, 1920, 1440, {1440, 1080}},
             SizeRow{Resolution::FHD, 5000, 4000, {1350, 1080}},
             SizeRow{Resolution::HD, 1366, 1025, {958, 720}},
             SizeRow{Resolution::SD,
                     4000,
                     1000,
                     {1920, 480}}, // wider than the SD preset: the width is not bounded
             SizeRow{Resolution::QVGA, 1280, 720, {426, 240}},
         }) {
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
        EXPECT_EQ(fittedSize(row.resolution, row.width, row.height), row.expected);
    }
}

TEST(ResolutionSizingTests, BoundedSizeFitsInsideThePresetInTwoPasses) {
    // Compare 1366 x 1025 at HD, where fittedSize() gives 958. Limiting the width first leads to
    // 1280 x 960 after rounding, and 1280 * 720 / 960 is exactly 960.
    for (const SizeRow& row : {
             SizeRow{Resolution::FHD, 5000, 4000, {1350, 1080}}, // the first pass alone gives 1920 x 1536
             SizeRow{Resolution::SD, 4000, 1000, {640, 160}},
             SizeRow{Resolution::HD, 1366, 1025, {960, 720}},
             SizeRow{Resolution::HD, 641, 361, {640, 360}},
             SizeRow{Resolution::UHD, 1000, 5000, {432, 2160}},
         }) {
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
        EXPECT_EQ(boundedSize(row.resolution, row.width, row.height), row.expected);
    }
}

TEST(ResolutionSizingTests, ASourceWithoutUsableSidesGivesThePresetSize) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    // NaN needs its own row because every ordered comparison with it is false, so a plain test for
    // sides at or below zero would let it through.
    for (auto [w, h] : {std::pair{0.0, 0.0},
                        {1280.0, 0.0},
                        {0.0, 720.0},
                        {-1280.0, 720.0},
                        {nan, 720.0},
                        {1280.0, inf},
                        {inf, inf}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        EXPECT_EQ(fittedSize(Resolution::FHD, w, h), (Size{1920, 1080}));
        EXPECT_EQ(boundedSize(Resolution::HD, w, h), (Size{1280, 720}));
    }
}

TEST(ResolutionSizingTests, PresetSizes) {
    EXPECT_EQ(presetSize(Resolution::UHD), (Size{3840, 2160}));
    EXPECT_EQ(presetSize(Resolution::QHD), (Size{2560, 1440}));
    // QVGA's preset is 320 wide, yet fittedSize() returned 426 for it above, since that function
    // ignores the preset width for a usable source.
    EXPECT_EQ(presetSize(Resolution::QVGA), (Size{320, 240}));
}

} // namespace
} // namespace qv
