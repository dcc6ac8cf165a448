/*
 * Pins the conversions between the capture enums and their raw values, both directly and through
 * JSON, and checks what a capture spec hands back. Raw values are matched exactly: direct
 * conversion gives an empty optional for an unlisted value, while JSON decoding throws. The final
 * test builds specs for a display and a window and reads their target and layout again.
 */
#include "core/model/CaptureSpec.h"
#include "core/model/RecordingType.h"
#include "core/model/ResolutionSizing.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(RecordingTypeTests, RawValuesConvertBackOnlyForListedValues) {
    EXPECT_EQ(fromRawValue<RecordingType>("systemSound"), RecordingType::systemSound);
    // The same text is listed in two enums, so the requested type decides the result. "microphone"
    // below belongs to RecordingType alone and gives nothing for AssetType.
    EXPECT_EQ(fromRawValue<AssetType>("systemSound"), AssetType::systemSound);
    EXPECT_EQ(fromRawValue<RecordingType>("microphone"), RecordingType::microphone);
    EXPECT_EQ(fromRawValue<AssetType>("microphone"), std::nullopt);
    // Matching is case-sensitive; the listed value is "display".
    EXPECT_EQ(fromRawValue<RecordingDisplayType>("Display"), std::nullopt);
    EXPECT_EQ(fromRawValue<RotateType>("right"), RotateType::right);

    EXPECT_EQ(fromRawValue<ResizeHandlePosition>(0), ResizeHandlePosition::none);
    EXPECT_EQ(fromRawValue<ResizeHandlePosition>(8), ResizeHandlePosition::bottomMiddle);
    // The valid positions run from 0 to 8, so 9 and -1 test one step beyond each end.
    EXPECT_EQ(fromRawValue<ResizeHandlePosition>(9), std::nullopt);
    EXPECT_EQ(fromRawValue<ResizeHandlePosition>(-1), std::nullopt);

    EXPECT_EQ(resolutionFromRawValue(240), Resolution::QVGA);
    EXPECT_EQ(resolutionFromRawValue(1000), std::nullopt);
}

TEST(RecordingTypeTests, Predicates) {
    // Expected answers for one type. The two predicates are not opposites: screen and window are
    // neither a device nor non-screen, and none counts as non-screen.
    struct Row {
        RecordingType type;
        bool device;
        bool nonScreen;
    };
    for (const Row& row :
         {Row{RecordingType::none, false, true}, Row{RecordingType::device, true, false},
          Row{RecordingType::screen, false, false}, Row{RecordingType::window, false, false},
          Row{RecordingType::camera, false, true}, Row{RecordingType::microphone, false, true},
          Row{RecordingType::systemSound, false, true}}) {
        SCOPED_TRACE(std::string(rawValue(row.type)));
        EXPECT_EQ(isDevice(row.type), row.device);
        EXPECT_EQ(isNonScreenType(row.type), row.nonScreen);
    }
    EXPECT_TRUE(isDisplay(CaptureKind::display));
    EXPECT_FALSE(isDisplay(CaptureKind::region));
    EXPECT_TRUE(isRegion(CaptureKind::region));
    EXPECT_FALSE(isRegion(CaptureKind::window));
}

TEST(RecordingTypeTests, JsonFormsAreRawValues) {
    EXPECT_EQ(Json(RecordingDisplayType::area).dump(), "\"area\"");
    // Resolution is written as a number, the other two enums here as strings.
    EXPECT_EQ(Json(Resolution::FHD).dump(), "1080");
    EXPECT_EQ(Json(RotateType::up).dump(), "\"up\"");

    EXPECT_EQ(json::parse("\"display\"").get<RecordingDisplayType>(), RecordingDisplayType::display);
    EXPECT_EQ(json::parse("1080").get<Resolution>(), Resolution::FHD);
    EXPECT_EQ(json::parse("\"right\"").get<RotateType>(), RotateType::right);
}

TEST(RecordingTypeTests, JsonDecodingRejectsUnknownValuesAndWrongTypes) {
    for (const char* text : {"\"Display\"", "\"\"", "1", "null", "{}"})
        EXPECT_THROW(json::as<RecordingDisplayType>(json::parse(text)), JsonError) << text;
    // Conversions that JSON libraries often allow must fail here: 1080.5 may not be cut down to
    // 1080, a quoted number is not a number, and true may not pass as 1.
    for (const char* text : {"1000", "\"1080\"", "1080.5", "true"})
        EXPECT_THROW(json::as<Resolution>(json::parse(text)), JsonError) << text;
    EXPECT_THROW(json::as<RotateType>(json::parse("\"down\"")), JsonError);
}

TEST(RecordingTypeTests, CaptureSpecCarriesTargetAndLayout) {
    const Rect crop(10, 20, 300, 200);
    const CaptureSpec area(CaptureTarget::display(nullptr, crop),
                           LayoutContainer{"l1", LayoutContainer::Kind::camFull});
    ASSERT_TRUE(area.target().isDisplay());
    EXPECT_EQ(area.target().asDisplay()->crop, crop);
    // Asking for the other kind of target yields a null pointer, so callers can test the result
    // instead of checking the kind first.
    EXPECT_EQ(area.target().asWindow(), nullptr);
    ASSERT_TRUE(area.layout().has_value());
    EXPECT_EQ(area.layout()->layout_key, LayoutContainer::Kind::camFull);

    const CaptureSpec window(CaptureTarget::window(nullptr), std::nullopt);
    ASSERT_TRUE(window.target().isWindow());
    // A window target made without a crop reports none, rather than an empty rectangle.
    EXPECT_FALSE(window.target().asWindow()->crop.has_value());
    EXPECT_FALSE(window.layout().has_value());
}

} // namespace
} // namespace qv
