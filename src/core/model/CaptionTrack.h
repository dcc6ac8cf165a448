#pragma once

// Animated, word-timed captions: a track of lines, each with its timed words, a visual style and an animation
// style. Plain values with JSON coding, the time queries a caption renderer needs, and the resolution of a
// style's font through FontLoader. Times are seconds on the track's timeline.

#include "core/model/RawValue.h"
#include "platform/async/Task.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qv {

// One spoken word; `wordIndex` is its number within its line (from 0).
struct WordTiming {
    std::string text;
    double startTime = 0;
    double endTime = 0;
    std::int64_t wordIndex = 0;

    double duration() const { return endTime - startTime; }
    friend bool operator==(const WordTiming&, const WordTiming&) = default;
};

enum class CaptionAnimationType { highlight, karaoke, fadeIn, typewriter, bounce };

template <> struct RawValueTable<CaptionAnimationType> {
    static constexpr std::array<RawValueEntry<CaptionAnimationType, std::string_view>, 5> entries{{
        {CaptionAnimationType::highlight, "highlight"},
        {CaptionAnimationType::karaoke, "karaoke"},
        {CaptionAnimationType::fadeIn, "fadeIn"},
        {CaptionAnimationType::typewriter, "typewriter"},
        {CaptionAnimationType::bounce, "bounce"},
    }};
};
QV_RAW_VALUE_JSON(CaptionAnimationType)

// Names an easing curve; nothing here evaluates one.
enum class AnimationEasing { linear, easeIn, easeOut, easeInOut };

template <> struct RawValueTable<AnimationEasing> {
    static constexpr std::array<RawValueEntry<AnimationEasing, std::string_view>, 4> entries{{
        {AnimationEasing::linear, "linear"},
        {AnimationEasing::easeIn, "easeIn"},
        {AnimationEasing::easeOut, "easeOut"},
        {AnimationEasing::easeInOut, "easeInOut"},
    }};
};
QV_RAW_VALUE_JSON(AnimationEasing)

// How the words of a line animate. On decoding each absent or null key takes the default's value; encoding
// always writes all three keys.
struct CaptionAnimationStyle {
    CaptionAnimationType type = CaptionAnimationType::highlight;
    double duration = 0.2;
    AnimationEasing easing = AnimationEasing::easeInOut;

    // {highlight, 0.2, easeInOut}.
    static CaptionAnimationStyle defaultStyle() { return {}; }
    friend bool operator==(const CaptionAnimationStyle&, const CaptionAnimationStyle&) = default;
};

// An RGBA colour; components are 0 to 1 by convention and never clamped. All four keys are required.
struct CaptionColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 0;
    friend bool operator==(const CaptionColor&, const CaptionColor&) = default;
};

enum class CaptionPosition { top, center, bottom, custom };

template <> struct RawValueTable<CaptionPosition> {
    static constexpr std::array<RawValueEntry<CaptionPosition, std::string_view>, 4> entries{{
        {CaptionPosition::top, "top"},
        {CaptionPosition::center, "center"},
        {CaptionPosition::bottom, "bottom"},
        {CaptionPosition::custom, "custom"},
    }};
};
QV_RAW_VALUE_JSON(CaptionPosition)

// How a caption line looks. On decoding every absent or null key takes the default style's value (so a
// decoded style always has a background colour); encoding leaves out the absent optional fields.
// `_loadedFontName` caches the result of loadFont(): it is never coded, but it takes part in equality.
struct CaptionStyle {
    std::string fontName = "SF Pro Display";
    std::optional<std::string> fontSource;
    double fontSize = 48;
    CaptionColor textColor{0.5, 0.5, 0.5, 1};
    CaptionColor highlightColor{1, 1, 1, 1};
    std::optional<CaptionColor> backgroundColor = CaptionColor{0, 0, 0, 0.7};
    CaptionPosition position = CaptionPosition::bottom;
    double padding = 20;
    std::optional<double> paddingHorizontal;
    std::optional<double> paddingVertical;
    double cornerRadius = 8;
    std::optional<std::string> _loadedFontName;

    // "SF Pro Display", no font source, 48 pt, grey text, white highlight, background (0, 0, 0, 0.7), bottom,
    // padding 20, corner radius 8.
    static const CaptionStyle& defaultStyle();

    // The font name to draw with; never fails. Returns the cached name when there is one; otherwise resolves
    // `fontSource` through FontLoader::loadFont (or takes `fontName` when there is no source), caches the
    // result in this style and returns it. A loader error prints "Failed to load custom font from <source>:
    // <error>" to standard output and falls back to `fontName`. The caller must keep the style alive and to
    // itself for the whole call.
    Task<std::string> loadFont();

    friend bool operator==(const CaptionStyle&, const CaptionStyle&) = default;
};

// One caption line.
struct AnimatedCaption {
    std::string id;
    std::string fullText;
    std::vector<WordTiming> words;
    double lineStartTime = 0;
    double lineEndTime = 0;
    CaptionStyle style;
    CaptionAnimationStyle animation;

    // Whether the line is on screen at some time of [from, to] (both ends inclusive).
    bool overlaps(double from, double to) const;
    // The indices of the words being spoken at `time` (start and end inclusive, so two words sharing a
    // boundary are both active there).
    std::set<std::int64_t> activeWordIndices(double time) const;

    friend bool operator==(const AnimatedCaption&, const AnimatedCaption&) = default;
};

// A named track of caption lines in timeline order.
struct CaptionTrack {
    std::string id;
    std::string name;
    std::string language;
    std::vector<AnimatedCaption> captions;

    // Copies of the lines that overlap [from, to], in track order.
    std::vector<AnimatedCaption> captionsIn(double from, double to) const;

    friend bool operator==(const CaptionTrack&, const CaptionTrack&) = default;
};

enum class WordRenderState { pending, active, completed };

// Opacity of a word in a render state: pending 0.5, active 1.0, completed 1.0 for highlight and 0.7
// otherwise.
double opacity(WordRenderState state, CaptionAnimationType type);

void to_json(Json& out, const WordTiming& value);
void from_json(const Json& in, WordTiming& value);
void to_json(Json& out, const CaptionAnimationStyle& value);
void from_json(const Json& in, CaptionAnimationStyle& value);
void to_json(Json& out, const CaptionColor& value);
void from_json(const Json& in, CaptionColor& value);
void to_json(Json& out, const CaptionStyle& value);
void from_json(const Json& in, CaptionStyle& value);
void to_json(Json& out, const AnimatedCaption& value);
void from_json(const Json& in, AnimatedCaption& value);
void to_json(Json& out, const CaptionTrack& value);
void from_json(const Json& in, CaptionTrack& value);

} // namespace qv

template <> struct std::hash<qv::CaptionColor> {
    std::size_t operator()(const qv::CaptionColor& c) const noexcept {
        std::size_t h = 0;
        for (double v : {c.red, c.green, c.blue, c.alpha})
            h = h * 1000003u ^ std::hash<double>{}(v);
        return h;
    }
};
