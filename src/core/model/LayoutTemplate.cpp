/*
 * Turns layout names into concrete templates. The raw string of a legacy kind is searched for
 * fragments such as "split_" or "padded", and these choose most of the base templates and
 * modifiers, so the spelling in the header's raw-value table decides the result.
 * LayoutInput::fromString leads from a string to a legacy kind or a base template,
 * resolvedTemplate leads from there to a LayoutTemplate, and supportsCameraVariants checks a list
 * against the base of that template.
 */
#include "core/model/LayoutTemplate.h"

#include "core/foundation/QuorviaLogger.h"

#include <algorithm>

namespace qv {

namespace {

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

using Base = LayoutTemplate::BaseTemplate;
using Shape = LayoutTemplate::LayoutModifiers::Shape;
using Position = LayoutTemplate::LayoutModifiers::Position;
using Kind = LayoutContainer::Kind;

} // namespace

LayoutTemplate layoutTemplate(LayoutContainer::Kind kind) {
    const std::string_view r = rawValue(kind);
    const bool segmented = contains(r, "segmented");
    const bool small = contains(r, "small");
    const bool padded = contains(r, "padded");
    // "full_screen" is ruled out because it is part of corner and cut-out names:
    // split_cam_left_full gives true, cam_bottom_left_full_screen gives false.
    const bool fullOnly = contains(r, "full") && !contains(r, "full_screen");
    const bool overlap = contains(r, "overlap");
    const bool large = contains(r, "large");

    LayoutTemplate::LayoutModifiers m;
    m.isSegmented = segmented;

    // The "cam_" prefix keeps out the segmented_bottom_ kinds, which also name a corner but take
    // the cut-out settings at the end.
    if (contains(r, "cam_bottom_right") || contains(r, "cam_bottom_left") || contains(r, "cam_top_right") ||
        contains(r, "cam_top_left")) {
        if (contains(r, "bottom_right"))
            m.position = Position::bottomRight;
        else if (contains(r, "bottom_left"))
            m.position = Position::bottomLeft;
        else if (contains(r, "top_right"))
            m.position = Position::topRight;
        else
            m.position = Position::topLeft;
        if (small) {
            m.cameraShape = Shape::circle;
            m.cameraScale = 0.12;
            m.padding = 0.02;
        } else {
            // Example: cam_top_left_padded_screen gets padding 0.02 and screen scale 0.9, while
            // cam_top_left_full_screen gets 0.05 and 1.0.
            m.cameraShape = Shape::squircle;
            m.cameraScale = 0.18;
            m.cameraCornerRadius = 0.28;
            m.padding = padded ? 0.02 : 0.05;
        }
        m.screenScale = padded ? 0.9 : 1.0;
        return {Base::camOverlay, m};
    }

    if (contains(r, "split_")) {
        m.position = contains(r, "left") ? Position::left : Position::right;
        m.hasOverlap = overlap;
        m.isFull = fullOnly;
        // Example: split_cam_right_overlap is tracking with screen scale 0.71,
        // split_cam_right_full is tracking with 0.66, and plain split_cam_right is not tracking,
        // also with 0.66.
        m.isTracking = overlap || fullOnly;
        m.screenScale = overlap ? 0.71 : 0.66;
        m.padding = overlap ? 0.02 : 0.013333333333333327;
        m.cameraScale = 0.3;
        m.cameraShape = Shape::rectangle;
        m.screenCornerRadius = 18.0;
        return {Base::splitScreen, m};
    }

    // Fields that a case does not assign keep the LayoutModifiers defaults; camPadded, for
    // instance, keeps padding 0.05.
    switch (kind) {
    case Kind::camFull:
    case Kind::segmentedCamFull:
        m.cameraShape = Shape::rectangle;
        m.padding = 0;
        m.cameraScale = 1.0;
        return {Base::camOnly, m};
    case Kind::camPadded:
        m.cameraShape = Shape::squircle;
        m.cameraScale = 0.9;
        m.screenCornerRadius = 18.0;
        return {Base::camOnly, m};
    case Kind::screenFull:
        m.screenScale = 1.0;
        return {Base::screenOnly, m};
    case Kind::screenPadded:
        m.screenScale = 0.9;
        m.screenCornerRadius = 18.0;
        return {Base::screenOnly, m};
    case Kind::screenCenterCircle:
        m.cameraShape = Shape::squircle;
        m.cameraScale = 0.4;
        m.cameraCornerRadius = 0.4;
        return {Base::screenCenterCircle, m};
    default:
        break;
    }

    // The remaining kinds are the six segmented_bottom_ cut-outs.
    m.position = contains(r, "left") ? Position::bottomLeft : Position::bottomRight;
    m.hasShadow = false;
    m.cropToSegment = true;
    m.cameraShape = Shape::rectangle;
    // `large` is tested before `padded` because both large names also contain "padded":
    // segmented_bottom_left_large_padded_screen gets screen scale 0.7, not 0.9.
    m.cameraScale = large ? 0.8 : 0.45;
    m.screenScale = large ? 0.7 : (padded ? 0.9 : 1.0);
    return {Base::cutOut, m};
}

std::vector<CameraVariant> supportedCameraVariants(LayoutTemplate::BaseTemplate base) {
    switch (base) {
    case Base::cutOut:
        return {CameraVariant::cutOutStandard, CameraVariant::cutOutPadded,
                CameraVariant::cutOutOffsetPadded};
    case Base::splitScreen:
        return {CameraVariant::splitScreenSideBySide, CameraVariant::splitScreenOverlap,
                CameraVariant::splitScreenFull};
    default:
        return {};
    }
}

void to_json(Json& out, const LayoutContainer& container) {
    out = Json::object();
    json::write(out, "id", container.id);
    json::write(out, "layout_key", container.layout_key);
}

void from_json(const Json& in, LayoutContainer& container) {
    // Both values are read before the assignment, so a read that throws leaves `container` as it
    // was.
    container = LayoutContainer{
        json::require<std::string>(in, "id"),
        json::require<LayoutContainer::Kind>(in, "layout_key"),
    };
}

std::optional<LayoutInput> LayoutInput::fromString(const std::optional<std::string>& string) {
    auto& logger = QuorviaLogger::main();
    if (!string) {
        logger.log("⚠️ LayoutInput: No string provided");
        return std::nullopt;
    }
    logger.log("🔍 LayoutInput: Parsing layout string: '" + *string + "'");
    // The order matters for "screen_center_circle", which names both a kind and a base template.
    // As a kind it resolves to camera scale 0.4; as a base template it would get the default 0.18.
    if (auto kind = fromRawValue<LayoutContainer::Kind>(*string)) {
        logger.log("✅ LayoutInput: Matched legacy layout: " + std::string(caseName(*kind)));
        return LayoutInput(*kind);
    }
    if (auto base = fromRawValue<LayoutTemplate::BaseTemplate>(*string)) {
        logger.log("✅ LayoutInput: Matched base template: " + std::string(caseName(*base)));
        return LayoutInput(*base);
    }
    logger.log("❌ LayoutInput: NO MATCH for '" + *string + "' - returning nil");
    return std::nullopt;
}

LayoutTemplate LayoutInput::resolvedTemplate() const {
    return std::visit(
        [](const auto& value) -> LayoutTemplate {
            using T = std::decay_t<decltype(value)>;
            // The branches must be `if constexpr`, because the lambda is compiled once per
            // alternative and layoutTemplate(value) does not compile for the other two types.
            if constexpr (std::is_same_v<T, Legacy>)
                return layoutTemplate(value);
            else if constexpr (std::is_same_v<T, Template>)
                return LayoutTemplate{value, {}};
            else
                return value;
        },
        value_);
}

bool LayoutInput::supportsCameraVariants(const std::vector<CameraVariant>& variants) const {
    const auto supported = supportedCameraVariants(resolvedTemplate().baseTemplate);
    // For a cut-out template, {cutOutPadded, cutOutOffsetPadded} is found, but {cutOutStandard,
    // cutOutOffsetPadded} is not, as it skips one. An empty `variants` gives true for cut-out and
    // split-screen templates and false for the others, whose supported list is empty.
    return std::search(supported.begin(), supported.end(), variants.begin(), variants.end()) !=
           supported.end();
}

} // namespace qv
