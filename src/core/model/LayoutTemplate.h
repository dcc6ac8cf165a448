/*
 * Defines the layout enums, the string tables that tie them to text, and the structures that carry
 * them. A LayoutContainer holds a legacy kind, layoutTemplate turns such a kind into a
 * LayoutTemplate, and a LayoutInput stores one of three forms and resolves it only when asked. The
 * table of legacy kinds does more than name them: layoutTemplate picks modifiers by searching its
 * strings, and std::hash hashes them. Changing a raw value there can therefore change the composed
 * layout as well as the JSON text.
 */
#pragma once

// The layout vocabulary of a take: how the camera picture and the screen picture are to be composed. Three
// forms of a layout (a legacy kind, a base template with default modifiers, a custom template) resolve to one
// concrete LayoutTemplate. Nothing here draws; the values are produced and carried only.

#include "core/model/RawValue.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qv {

// One camera variant of the cut-out and split-screen templates. JSON form: the raw value as a string.
enum class CameraVariant {
    // The first three belong to the cut-out template and the last three to the split screen.
    // supportedCameraVariants lists them in this same order, and supportsCameraVariants matches
    // against that order.
    cutOutStandard,
    cutOutPadded,
    cutOutOffsetPadded,
    splitScreenSideBySide,
    splitScreenOverlap,
    splitScreenFull,
};

// Each entry holds the enumerator, its snake-case raw value and its case name. The specialisation
// must be declared before any code that would instantiate the table for this enum.
template <> struct RawValueTable<CameraVariant> {
    static constexpr std::array<RawValueEntry<CameraVariant, std::string_view>, 6> entries{{
        {CameraVariant::cutOutStandard, "cut_out_standard", "cutOutStandard"},
        {CameraVariant::cutOutPadded, "cut_out_padded", "cutOutPadded"},
        {CameraVariant::cutOutOffsetPadded, "cut_out_offset_padded", "cutOutOffsetPadded"},
        {CameraVariant::splitScreenSideBySide, "split_screen_side_by_side", "splitScreenSideBySide"},
        {CameraVariant::splitScreenOverlap, "split_screen_overlap", "splitScreenOverlap"},
        {CameraVariant::splitScreenFull, "split_screen_full", "splitScreenFull"},
    }};
};
QV_RAW_VALUE_JSON(CameraVariant)

constexpr bool isCutOut(CameraVariant variant) {
    return variant == CameraVariant::cutOutStandard || variant == CameraVariant::cutOutPadded ||
           variant == CameraVariant::cutOutOffsetPadded;
}
constexpr bool isSplitScreen(CameraVariant variant) {
    // Defined as the complement of isCutOut, so a new variant counts as split screen until it is
    // added to the test there.
    return !isCutOut(variant);
}

// layoutTemplate below is declared with this type as its result before the struct is defined; the
// declaration alone accepts an incomplete type.
struct LayoutTemplate;

// A named legacy layout, as a CaptureSpec carries it. JSON keys "id" and "layout_key", both required.
struct LayoutContainer {
    // The 48 legacy layouts; raw values are the snake-case forms of the case names. Compared and hashed by
    // raw value.
    enum class Kind {
        // layoutTemplate recognises the corner and split kinds by fragments of their raw values,
        // not by enumerator. A new kind whose raw value has no such fragment and which has no case
        // in the switch there ends up with the cut-out settings.
        camBottomRightFullScreen,
        camBottomLeftFullScreen,
        camTopLeftFullScreen,
        camTopRightFullScreen,
        camBottomLeftFullScreenSmall,
        camBottomRightFullScreenSmall,
        camTopLeftFullScreenSmall,
        camTopRightFullScreenSmall,
        camBottomRightPaddedScreen,
        camBottomLeftPaddedScreen,
        camTopRightPaddedScreen,
        camTopLeftPaddedScreen,
        splitCamLeft,
        splitCamRight,
        splitCamRightOverlap,
        splitCamLeftOverlap,
        splitCamLeftFull,
        splitCamRightFull,
        // This kind and the four after it have neither a corner nor a "split_" fragment in their
        // raw values, so layoutTemplate handles them with explicit cases.
        camFull,
        camPadded,
        screenFull,
        screenPadded,
        screenCenterCircle,
        // These six have no unsegmented counterpart in the list. They are the ones that resolve to
        // the cutOut base template.
        segmentedBottomLeftFullScreen,
        segmentedBottomRightFullScreen,
        segmentedBottomLeftPaddedScreen,
        segmentedBottomRightPaddedScreen,
        segmentedBottomRightLargePaddedScreen,
        segmentedBottomLeftLargePaddedScreen,
        // Shares its case with camFull in layoutTemplate; the two resulting templates differ only
        // in isSegmented.
        segmentedCamFull,
        segmentedCamBottomLeftFullScreen,
        segmentedCamBottomRightFullScreen,
        segmentedCamTopLeftFullScreen,
        segmentedCamTopRightFullScreen,
        segmentedCamBottomLeftFullScreenSmall,
        segmentedCamBottomRightFullScreenSmall,
        segmentedCamTopLeftFullScreenSmall,
        segmentedCamTopRightFullScreenSmall,
        segmentedCamBottomRightPaddedScreen,
        segmentedCamBottomLeftPaddedScreen,
        segmentedCamTopRightPaddedScreen,
        segmentedCamTopLeftPaddedScreen,
        segmentedSplitCamLeft,
        segmentedSplitCamRight,
        segmentedSplitCamRightOverlap,
        segmentedSplitCamLeftOverlap,
        segmentedSplitCamLeftFull,
        segmentedSplitCamRightFull,
    };

    std::string id;
    // Has no default value, so a container declared without an initialiser holds an indeterminate
    // kind until one is assigned.
    Kind layout_key;

    // Compares the id too: two containers with the same kind but different ids are unequal.
    bool operator==(const LayoutContainer&) const = default;
};

// The concrete template of one legacy kind (the kind's `template`), derived from its raw value.
LayoutTemplate layoutTemplate(LayoutContainer::Kind kind);

// A concrete, fully parameterised layout.
struct LayoutTemplate {
    // The base template alone decides which camera variants are offered: three for cutOut, three
    // for splitScreen and none for the other four.
    enum class BaseTemplate { camOverlay, splitScreen, camOnly, screenOnly, screenCenterCircle, cutOut };

    // The defaults are what a bare base template resolves to, and also the starting point of
    // layoutTemplate, which overwrites only some fields. Changing a default therefore changes
    // legacy layouts as well.
    struct LayoutModifiers {
        enum class Shape { circle, squircle, rectangle };
        enum class Position { topLeft, topRight, bottomLeft, bottomRight, left, right };

        // Legacy kinds set it for overlays, split screens and cut-outs; it stays empty for
        // camOnly, screenOnly and screenCenterCircle. Overlays and cut-outs use the corner values,
        // split screens use left or right.
        std::optional<Position> position;
        // Legacy kinds range from 0.12 for the small corner cameras to 1.0 for camFull. The
        // screenOnly kinds leave the default in place, so the value alone does not tell whether a
        // camera is part of the layout.
        double cameraScale = 0.18;
        double screenScale = 1.0;
        double padding = 0.05;
        Shape cameraShape = Shape::squircle;
        // Stays at 0.28 for legacy kinds whose shape is a circle or a rectangle, so it has to be
        // read together with cameraShape.
        double cameraCornerRadius = 0.28;
        // Legacy kinds all end up with 18.0, either by this default or by an assignment of the
        // same number. The value is on a different scale from cameraCornerRadius.
        double screenCornerRadius = 18.0;
        bool hasShadow = true;
        // Not reset when hasShadow is false: the legacy cut-outs turn the shadow off and still
        // carry 0.4 here.
        float shadowOpacity = 0.4f;
        // For legacy kinds this is true exactly when the raw value contains "segmented".
        bool isSegmented = false;
        bool hasOverlap = false;
        bool cropToSegment = false;
        // Among the legacy kinds it is true for the overlap and full variants of the split screen,
        // so it follows from hasOverlap and isFull there. A custom template can set the three
        // independently.
        bool isTracking = false;
        // layoutTemplate leaves this field, blurBackground, the two background colours and
        // cameraVariant at their defaults, so other values come from a custom template.
        bool mirrorCamera = false;
        bool blurBackground = false;
        std::optional<std::string> cameraBackgroundColor;
        std::optional<std::string> screenBackgroundColor;
        bool isFull = false;
        // Empty even for legacy kinds that resemble a variant, such as splitCamLeftOverlap.
        // Nothing in this type ties it to baseTemplate, so a cut-out variant can be stored with a
        // split-screen base.
        std::optional<CameraVariant> cameraVariant;

        // Compares the floating-point fields exactly, without a tolerance: a padding of 0.0133
        // differs from the 0.013333333333333327 of the plain split screens.
        bool operator==(const LayoutModifiers&) const = default;
    };

    // Has no default, unlike the modifiers, so it must be given whenever a template is built.
    BaseTemplate baseTemplate;
    LayoutModifiers modifiers{};

    bool operator==(const LayoutTemplate&) const = default;
};

// The camera variants a base template offers, in order (empty for templates without variants).
std::vector<CameraVariant> supportedCameraVariants(LayoutTemplate::BaseTemplate base);

template <> struct RawValueTable<LayoutTemplate::BaseTemplate> {
    using B = LayoutTemplate::BaseTemplate;
    // "screen_center_circle" is also the raw value of a legacy kind, and LayoutInput::fromString
    // resolves that clash in favour of the kind.
    static constexpr std::array<RawValueEntry<B, std::string_view>, 6> entries{{
        {B::camOverlay, "cam_overlay", "camOverlay"},
        {B::splitScreen, "split_screen", "splitScreen"},
        {B::camOnly, "cam_only", "camOnly"},
        {B::screenOnly, "screen_only", "screenOnly"},
        {B::screenCenterCircle, "screen_center_circle", "screenCenterCircle"},
        {B::cutOut, "cut_out", "cutOut"},
    }};
};

template <> struct RawValueTable<LayoutTemplate::LayoutModifiers::Position> {
    using P = LayoutTemplate::LayoutModifiers::Position;
    // The raw values here are written in camel case, unlike those of the other tables, and the
    // entries give no separate case name.
    static constexpr std::array<RawValueEntry<P, std::string_view>, 6> entries{{
        {P::topLeft, "topLeft"},
        {P::topRight, "topRight"},
        {P::bottomLeft, "bottomLeft"},
        {P::bottomRight, "bottomRight"},
        {P::left, "left"},
        {P::right, "right"},
    }};
};

template <> struct RawValueTable<LayoutContainer::Kind> {
    using K = LayoutContainer::Kind;
    // The size is written out, so it has to change together with the enum and the entries. The
    // strings are also input to layoutTemplate: a raw value without "padded", for example, would
    // give a corner kind screen scale 1.0 instead of 0.9.
    static constexpr std::array<RawValueEntry<K, std::string_view>, 48> entries{{
        {K::camBottomRightFullScreen, "cam_bottom_right_full_screen", "camBottomRightFullScreen"},
        {K::camBottomLeftFullScreen, "cam_bottom_left_full_screen", "camBottomLeftFullScreen"},
        {K::camTopLeftFullScreen, "cam_top_left_full_screen", "camTopLeftFullScreen"},
        {K::camTopRightFullScreen, "cam_top_right_full_screen", "camTopRightFullScreen"},
        {K::camBottomLeftFullScreenSmall, "cam_bottom_left_full_screen_small",
         "camBottomLeftFullScreenSmall"},
        {K::camBottomRightFullScreenSmall, "cam_bottom_right_full_screen_small",
         "camBottomRightFullScreenSmall"},
        {K::camTopLeftFullScreenSmall, "cam_top_left_full_screen_small", "camTopLeftFullScreenSmall"},
        {K::camTopRightFullScreenSmall, "cam_top_right_full_screen_small", "camTopRightFullScreenSmall"},
        {K::camBottomRightPaddedScreen, "cam_bottom_right_padded_screen", "camBottomRightPaddedScreen"},
        {K::camBottomLeftPaddedScreen, "cam_bottom_left_padded_screen", "camBottomLeftPaddedScreen"},
        {K::camTopRightPaddedScreen, "cam_top_right_padded_screen", "camTopRightPaddedScreen"},
        {K::camTopLeftPaddedScreen, "cam_top_left_padded_screen", "camTopLeftPaddedScreen"},
        {K::splitCamLeft, "split_cam_left", "splitCamLeft"},
        {K::splitCamRight, "split_cam_right", "splitCamRight"},
        {K::splitCamRightOverlap, "split_cam_right_overlap", "splitCamRightOverlap"},
        {K::splitCamLeftOverlap, "split_cam_left_overlap", "splitCamLeftOverlap"},
        {K::splitCamLeftFull, "split_cam_left_full", "splitCamLeftFull"},
        {K::splitCamRightFull, "split_cam_right_full", "splitCamRightFull"},
        {K::camFull, "cam_full", "camFull"},
        {K::camPadded, "cam_padded", "camPadded"},
        {K::screenFull, "screen_full", "screenFull"},
        {K::screenPadded, "screen_padded", "screenPadded"},
        {K::screenCenterCircle, "screen_center_circle", "screenCenterCircle"},
        {K::segmentedBottomLeftFullScreen, "segmented_bottom_left_full_screen",
         "segmentedBottomLeftFullScreen"},
        {K::segmentedBottomRightFullScreen, "segmented_bottom_right_full_screen",
         "segmentedBottomRightFullScreen"},
        {K::segmentedBottomLeftPaddedScreen, "segmented_bottom_left_padded_screen",
         "segmentedBottomLeftPaddedScreen"},
        {K::segmentedBottomRightPaddedScreen, "segmented_bottom_right_padded_screen",
         "segmentedBottomRightPaddedScreen"},
        {K::segmentedBottomRightLargePaddedScreen, "segmented_bottom_right_large_padded_screen",
         "segmentedBottomRightLargePaddedScreen"},
        {K::segmentedBottomLeftLargePaddedScreen, "segmented_bottom_left_large_padded_screen",
         "segmentedBottomLeftLargePaddedScreen"},
        {K::segmentedCamFull, "segmented_cam_full", "segmentedCamFull"},
        {K::segmentedCamBottomLeftFullScreen, "segmented_cam_bottom_left_full_screen",
         "segmentedCamBottomLeftFullScreen"},
        {K::segmentedCamBottomRightFullScreen, "segmented_cam_bottom_right_full_screen",
         "segmentedCamBottomRightFullScreen"},
        {K::segmentedCamTopLeftFullScreen, "segmented_cam_top_left_full_screen",
         "segmentedCamTopLeftFullScreen"},
        {K::segmentedCamTopRightFullScreen, "segmented_cam_top_right_full_screen",
         "segmentedCamTopRightFullScreen"},
        {K::segmentedCamBottomLeftFullScreenSmall, "segmented_cam_bottom_left_full_screen_small",
         "segmentedCamBottomLeftFullScreenSmall"},
        {K::segmentedCamBottomRightFullScreenSmall, "segmented_cam_bottom_right_full_screen_small",
         "segmentedCamBottomRightFullScreenSmall"},
        {K::segmentedCamTopLeftFullScreenSmall, "segmented_cam_top_left_full_screen_small",
         "segmentedCamTopLeftFullScreenSmall"},
        {K::segmentedCamTopRightFullScreenSmall, "segmented_cam_top_right_full_screen_small",
         "segmentedCamTopRightFullScreenSmall"},
        {K::segmentedCamBottomRightPaddedScreen, "segmented_cam_bottom_right_padded_screen",
         "segmentedCamBottomRightPaddedScreen"},
        {K::segmentedCamBottomLeftPaddedScreen, "segmented_cam_bottom_left_padded_screen",
         "segmentedCamBottomLeftPaddedScreen"},
        {K::segmentedCamTopRightPaddedScreen, "segmented_cam_top_right_padded_screen",
         "segmentedCamTopRightPaddedScreen"},
        {K::segmentedCamTopLeftPaddedScreen, "segmented_cam_top_left_padded_screen",
         "segmentedCamTopLeftPaddedScreen"},
        {K::segmentedSplitCamLeft, "segmented_split_cam_left", "segmentedSplitCamLeft"},
        {K::segmentedSplitCamRight, "segmented_split_cam_right", "segmentedSplitCamRight"},
        {K::segmentedSplitCamRightOverlap, "segmented_split_cam_right_overlap",
         "segmentedSplitCamRightOverlap"},
        {K::segmentedSplitCamLeftOverlap, "segmented_split_cam_left_overlap", "segmentedSplitCamLeftOverlap"},
        {K::segmentedSplitCamLeftFull, "segmented_split_cam_left_full", "segmentedSplitCamLeftFull"},
        {K::segmentedSplitCamRightFull, "segmented_split_cam_right_full", "segmentedSplitCamRightFull"},
    }};
};
// Makes the kind readable and writable as JSON, which the LayoutContainer functions below need for
// "layout_key".
QV_RAW_VALUE_JSON(LayoutContainer::Kind)

void to_json(Json& out, const LayoutContainer& container);
void from_json(const Json& in, LayoutContainer& container);

// One of the three forms of a layout.
class LayoutInput {
public:
    using Legacy = LayoutContainer::Kind;
    using Template = LayoutTemplate::BaseTemplate;
    using Custom = LayoutTemplate;

    // The constructors are explicit, so a kind, a base template or a custom template does not turn
    // into a LayoutInput unnoticed in a call.
    explicit LayoutInput(Legacy kind) : value_(kind) {}
    explicit LayoutInput(Template base) : value_(base) {}
    explicit LayoutInput(Custom custom) : value_(std::move(custom)) {}

    // Parses a layout string: the legacy kinds are tried first, then the base templates; matching is exact
    // and case-sensitive. Each step is logged on the main logger. No string, or no match, yields nothing.
    static std::optional<LayoutInput> fromString(const std::optional<std::string>& string);

    // The reference points into this object and must not outlive it. The alternative it holds
    // tells which of the three forms was given.
    const std::variant<Legacy, Template, Custom>& value() const { return value_; }

    // The concrete template: a legacy kind's derived template, a base template with the default modifiers, or
    // the custom template unchanged.
    LayoutTemplate resolvedTemplate() const;

    // Whether `variants` occurs, in order and without gaps, within the camera variants supported by the
    // resolved template's base template.
    bool supportsCameraVariants(const std::vector<CameraVariant>& variants) const;

    // Compares the stored form, not the resolved layout: an input holding camFull is unequal to a
    // custom input holding the very template that camFull resolves to. Compare the results of
    // resolvedTemplate to ask whether two inputs give the same layout.
    bool operator==(const LayoutInput&) const = default;

private:
    std::variant<Legacy, Template, Custom> value_;
};

} // namespace qv

// Stands outside namespace qv because a specialisation of std::hash belongs to namespace std. It
// must be visible before a hashed container keyed by this enum is first used.
template <> struct std::hash<qv::LayoutContainer::Kind> {
    std::size_t operator()(qv::LayoutContainer::Kind kind) const noexcept {
        // Equal kinds share one raw string and so one hash, as hashed containers require.
        // std::hash may give other values in another run of the program, so the result is not fit
        // for storing.
        return std::hash<std::string_view>{}(qv::rawValue(kind));
    }
};
