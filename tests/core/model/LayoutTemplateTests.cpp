/*
 * Checks how layout strings and legacy kinds become a base template plus modifiers. A string is
 * parsed into a LayoutInput, which holds a kind, a base template or a custom template; resolving
 * it gives the LayoutTemplate that the camera-variant queries work on. The expected values in the
 * table state only what differs from default modifiers, so a changed default also changes what
 * those rows mean. The last test covers the JSON form of containers and variants.
 */
#include "core/model/LayoutTemplate.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <set>

namespace qv {
namespace {

using Base = LayoutTemplate::BaseTemplate;
using Shape = LayoutTemplate::LayoutModifiers::Shape;
using Position = LayoutTemplate::LayoutModifiers::Position;
using Kind = LayoutContainer::Kind;
using Modifiers = LayoutTemplate::LayoutModifiers;

TEST(LayoutTemplateTests, KindRawValuesAreSnakeCaseCaseNamesAndUnique) {
    const auto kinds = allCases<Kind>();
    // Pins the number of kinds, and the next two lines pin the first and last, so adding, removing
    // or moving a kind at either end shows up here.
    ASSERT_EQ(kinds.size(), 48u);
    EXPECT_EQ(rawValue(kinds.front()), "cam_bottom_right_full_screen");
    EXPECT_EQ(rawValue(kinds.back()), "segmented_split_cam_right_full");
    std::set<std::string_view> seen;
    for (Kind kind : kinds) {
        std::string snake;
        for (char c : caseName(kind)) {
            // Rebuilds the raw value from the case name: each capital becomes an underscore and
            // its small letter, so camBottomRightFullScreen gives cam_bottom_right_full_screen.
            if (c >= 'A' && c <= 'Z') {
                snake += '_';
                snake += static_cast<char>(c - 'A' + 'a');
            } else {
                snake += c;
            }
        }
        EXPECT_EQ(snake, rawValue(kind));
        // insert() reports false for a value already in the set, which catches two kinds sharing
        // one raw value.
        EXPECT_TRUE(seen.insert(rawValue(kind)).second);
        EXPECT_EQ(fromRawValue<Kind>(rawValue(kind)), kind);
    }
}

// Starts from default modifiers and lets the callback change them. The callback must take its
// argument by reference, or its changes would be lost with the copy.
Modifiers modifiers(auto&& edit) {
    Modifiers m;
    edit(m);
    return m;
}

TEST(LayoutTemplateTests, LegacyKindsResolveByTheirNames) {
    struct Row {
        Kind kind;
        LayoutTemplate expected;
    };
    const std::vector<Row> rows = {
        {Kind::camTopLeftFullScreenSmall, {Base::camOverlay, modifiers([](Modifiers& m) {
                                               m.position = Position::topLeft;
                                               // The small variant replaces the default squircle
                                               // and the default scale of 0.18 with a circle at
                                               // 0.12.
                                               m.cameraShape = Shape::circle;
                                               m.cameraScale = 0.12;
                                               m.padding = 0.02;
                                           })}},
        {Kind::camBottomRightPaddedScreen, {Base::camOverlay, modifiers([](Modifiers& m) {
                                                m.position = Position::bottomRight;
                                                m.padding = 0.02;
                                                // The padded screen shrinks to 0.9, while the camera
                                                // keeps its default scale of 0.18.
                                                m.screenScale = 0.9;
                                            })}},
        {Kind::camBottomRightFullScreen,
         {Base::camOverlay, modifiers([](Modifiers& m) { m.position = Position::bottomRight; })}},
        {Kind::segmentedSplitCamRightOverlap, {Base::splitScreen, modifiers([](Modifiers& m) {
                                                   m.position = Position::right;
                                                   m.isSegmented = true;
                                                   m.hasOverlap = true;
                                                   m.isTracking = true;
                                                   // The overlapping split gives the screen 0.71,
                                                   // against 0.66 for the full split in the next row;
                                                   // the camera stays at 0.3 in both.
                                                   m.screenScale = 0.71;
                                                   m.padding = 0.02;
                                                   m.cameraScale = 0.3;
                                                   m.cameraShape = Shape::rectangle;
                                               })}},
        {Kind::splitCamLeftFull, {Base::splitScreen, modifiers([](Modifiers& m) {
                                      m.position = Position::left;
                                      m.isFull = true;
                                      m.isTracking = true;
                                      m.screenScale = 0.66;
                                      // Written to the last digit, just below 1/75
                                      // (0.013333333333333334), because the rows are compared
                                      // without a tolerance.
                                      m.padding = 0.013333333333333327;
                                      m.cameraScale = 0.3;
                                      m.cameraShape = Shape::rectangle;
                                  })}},
        {Kind::segmentedBottomRightLargePaddedScreen, {Base::cutOut, modifiers([](Modifiers& m) {
                                                           m.position = Position::bottomRight;
                                                           m.isSegmented = true;
                                                           m.cropToSegment = true;
                                                           m.hasShadow = false;
                                                           m.cameraShape = Shape::rectangle;
                                                           // The large cut-out trades screen for camera: 0.8
                                                           // and 0.7 here, against 0.45 and 0.9 in the next
                                                           // row.
                                                           m.cameraScale = 0.8;
                                                           m.screenScale = 0.7;
                                                       })}},
        {Kind::segmentedBottomLeftPaddedScreen, {Base::cutOut, modifiers([](Modifiers& m) {
                                                     m.position = Position::bottomLeft;
                                                     m.isSegmented = true;
                                                     m.cropToSegment = true;
                                                     m.hasShadow = false;
                                                     m.cameraShape = Shape::rectangle;
                                                     m.cameraScale = 0.45;
                                                     m.screenScale = 0.9;
                                                 })}},
        {Kind::segmentedCamFull, {Base::camOnly, modifiers([](Modifiers& m) {
                                      m.isSegmented = true;
                                      // Set explicitly because the default shape is the squircle.
                                      m.cameraShape = Shape::rectangle;
                                      m.padding = 0;
                                      m.cameraScale = 1.0;
                                  })}},
        {Kind::camPadded, {Base::camOnly, modifiers([](Modifiers& m) { m.cameraScale = 0.9; })}},
        {Kind::screenPadded, {Base::screenOnly, modifiers([](Modifiers& m) { m.screenScale = 0.9; })}},
        {Kind::screenFull, {Base::screenOnly, Modifiers{}}},
        {Kind::screenCenterCircle, {Base::screenCenterCircle, modifiers([](Modifiers& m) {
                                        // This kind shares its string with a base template. The
                                        // parsing test uses this 0.4 to tell which of the two was
                                        // chosen.
                                        m.cameraScale = 0.4;
                                        m.cameraCornerRadius = 0.4;
                                    })}},
    };
    for (const Row& row : rows) {
        // Adds the kind's raw value to failure messages, which would otherwise not say which row
        // failed.
        SCOPED_TRACE(std::string(rawValue(row.kind)));
        EXPECT_EQ(layoutTemplate(row.kind), row.expected);
    }
    // Every legacy kind keeps its camera variant absent and its segmented flag equal to its name.
    for (Kind kind : allCases<Kind>()) {
        // Runs over all the kinds, so those without a row above get at least these two checks.
        const auto t = layoutTemplate(kind);
        EXPECT_FALSE(t.modifiers.cameraVariant.has_value());
        // True exactly when the raw value contains "segmented": segmented_split_cam_right_full
        // must have the flag, split_cam_left must not.
        EXPECT_EQ(t.modifiers.isSegmented, rawValue(kind).find("segmented") != std::string_view::npos);
    }
}

TEST(LayoutTemplateTests, ParsingLogsEachStepAndTriesLegacyKindsFirst) {
    {
        // Each block captures its own log, so the exact lists below hold the lines of a single
        // parse.
        LogCapture logs;
        // A missing string ends the parse at once: one warning, and no line that says parsing
        // began.
        EXPECT_FALSE(LayoutInput::fromString(std::nullopt).has_value());
        EXPECT_EQ(logs.texts(), std::vector<std::string>{"⚠️ LayoutInput: No string provided"});
        EXPECT_EQ(logs.lines()[0].category, "main");
    }
    {
        LogCapture logs;
        // An empty string is not a missing one: it goes through the matching steps and logs both
        // the start and the failed match.
        EXPECT_FALSE(LayoutInput::fromString("").has_value());
        EXPECT_EQ(logs.texts(), (std::vector<std::string>{"🔍 LayoutInput: Parsing layout string: ''",
                                                          "❌ LayoutInput: NO MATCH for '' - returning nil"}));
    }
    {
        LogCapture logs;
        EXPECT_EQ(LayoutInput::fromString("cam_bottom_right_full_screen"),
                  LayoutInput(Kind::camBottomRightFullScreen));
        EXPECT_TRUE(logs.contains("✅ LayoutInput: Matched legacy layout: camBottomRightFullScreen"));
    }
    {
        LogCapture logs;
        // "cam_only" is no legacy kind, so the parse moves on to the base templates.
        EXPECT_EQ(LayoutInput::fromString("cam_only"), LayoutInput(Base::camOnly));
        EXPECT_TRUE(logs.contains("✅ LayoutInput: Matched base template: camOnly"));
    }
    // Matching is exact: neither capitals nor a leading space are forgiven.
    EXPECT_FALSE(LayoutInput::fromString("Cam_Full").has_value());
    EXPECT_FALSE(LayoutInput::fromString(" cam_full").has_value());
    EXPECT_EQ(LayoutInput::fromString("cam_full"), LayoutInput(Kind::camFull));

    // Valid both as a legacy kind and as a base template. The kind is tried first, and the scale
    // of 0.4 confirms it, since default modifiers have 0.18.
    const auto circle = LayoutInput::fromString("screen_center_circle");
    ASSERT_TRUE(circle.has_value());
    EXPECT_EQ(*circle, LayoutInput(Kind::screenCenterCircle));
    EXPECT_EQ(circle->resolvedTemplate().modifiers.cameraScale, 0.4);
}

TEST(LayoutTemplateTests, ResolvingTemplatesAndCustomInputs) {
    // A bare base template brings no adjustments of its own, unlike a legacy kind.
    EXPECT_EQ(LayoutInput(Base::cutOut).resolvedTemplate(), (LayoutTemplate{Base::cutOut, Modifiers{}}));
    const Modifiers defaults;
    EXPECT_FALSE(defaults.position.has_value());
    EXPECT_EQ(defaults.cameraShape, Shape::squircle);
    EXPECT_EQ(defaults.cameraScale, 0.18);
    // The literal must be a float: 0.4f widened to double differs from 0.4, so a double literal
    // would not equal a float value.
    EXPECT_EQ(defaults.shadowOpacity, 0.4f);

    LayoutTemplate custom{Base::splitScreen, modifiers([](Modifiers& m) {
                              m.cameraVariant = CameraVariant::splitScreenFull;
                              m.mirrorCamera = true;
                          })};
    // A custom template comes back as it was given, with the variant and the mirroring kept.
    EXPECT_EQ(LayoutInput(custom).resolvedTemplate(), custom);
}

TEST(LayoutTemplateTests, CameraVariantSupportIsAnOrderedContiguousSublist) {
    // The requested variants must form one unbroken run, in the same order, within the list that
    // the template supports.
    EXPECT_TRUE(LayoutInput(Base::splitScreen).supportsCameraVariants({CameraVariant::splitScreenOverlap}));
    EXPECT_FALSE(LayoutInput(Base::camOverlay).supportsCameraVariants({CameraVariant::splitScreenOverlap}));
    EXPECT_TRUE(LayoutInput(Base::cutOut)
                    .supportsCameraVariants({CameraVariant::cutOutStandard, CameraVariant::cutOutPadded}));
    // Same two variants in reverse order: each is supported, but the order is not.
    EXPECT_FALSE(LayoutInput(Base::cutOut)
                     .supportsCameraVariants({CameraVariant::cutOutPadded, CameraVariant::cutOutStandard}));
    // In the right order but not adjacent, because the padded variant stands between them, so this
    // is no contiguous run.
    EXPECT_FALSE(
        LayoutInput(Base::cutOut)
            .supportsCameraVariants({CameraVariant::cutOutStandard, CameraVariant::cutOutOffsetPadded}));
    // A legacy split kind resolves to the split-screen template.
    EXPECT_TRUE(LayoutInput(Kind::splitCamLeft).supportsCameraVariants({CameraVariant::splitScreenFull}));

    EXPECT_TRUE(isCutOut(CameraVariant::cutOutOffsetPadded));
    EXPECT_TRUE(isSplitScreen(CameraVariant::splitScreenSideBySide));
    EXPECT_FALSE(isSplitScreen(CameraVariant::cutOutStandard));
}

TEST(LayoutTemplateTests, LayoutContainerAndVariantJson) {
    // Keys are in the order in which they are dumped, so this text serves as input and as expected
    // output.
    const std::string text = R"({"id":"abc","layout_key":"split_cam_left"})";
    const auto container = json::as<LayoutContainer>(json::parse(text));
    EXPECT_EQ(container, (LayoutContainer{"abc", Kind::splitCamLeft}));
    EXPECT_EQ(json::dump(Json(container)), text);
    // "split_screen" names a base template. The key accepts legacy kinds only, unlike string
    // parsing, which falls back to base templates.
    EXPECT_THROW(json::as<LayoutContainer>(json::parse(R"({"id":"abc","layout_key":"split_screen"})")),
                 JsonError);
    EXPECT_THROW(json::as<LayoutContainer>(json::parse(R"({"layout_key":"cam_full"})")), JsonError);

    EXPECT_EQ(json::dump(Json(CameraVariant::cutOutOffsetPadded)), "\"cut_out_offset_padded\"");
    EXPECT_EQ(json::as<CameraVariant>(json::parse("\"split_screen_full\"")), CameraVariant::splitScreenFull);
    // JSON uses the snake_case raw value; the case name is refused.
    EXPECT_THROW(json::as<CameraVariant>(json::parse("\"splitScreenFull\"")), JsonError);
}

} // namespace
} // namespace qv
