/*
 * Builds sample caption tracks from literal text, word timings and styles. Each example passes its
 * lines and a style from makeStyle to makeTrack, which has CaptionBuilder turn them into captions
 * and wraps these in a track with a new id. In every line the words joined by spaces give the
 * line's text, and each word starts where the one before it ends, from the line's start to its
 * end. No animation duration exceeds the shortest word of its track.
 */
#include "core/model/CaptionAnimationExamples.h"

#include "core/model/CaptionBuilder.h"
#include "core/model/FontLoader.h"
#include "platform/base/Uuid.h"

namespace qv::CaptionAnimationExamples {

namespace {

using CaptionBuilder::CaptionInput;

// A style of the examples: no horizontal or vertical padding, no resolved font.
CaptionStyle makeStyle(std::string fontName, std::optional<std::string> fontSource, double fontSize,
                       CaptionColor textColor, CaptionColor highlightColor,
                       std::optional<CaptionColor> backgroundColor, CaptionPosition position, double padding,
                       double cornerRadius) {
    // Fields are set by name, so this does not depend on the order in which CaptionStyle declares
    // them.
    CaptionStyle style;
    style.fontName = std::move(fontName);
    style.fontSource = std::move(fontSource);
    style.fontSize = fontSize;
    style.textColor = textColor;
    style.highlightColor = highlightColor;
    style.backgroundColor = backgroundColor;
    style.position = position;
    style.padding = padding;
    // Left empty so that these examples set the single padding value alone.
    style.paddingHorizontal = std::nullopt;
    style.paddingVertical = std::nullopt;
    style.cornerRadius = cornerRadius;
    return style;
}

CaptionTrack makeTrack(const std::string& name, const std::vector<CaptionInput>& lines,
                       const CaptionStyle& style, CaptionAnimationType type, AnimationEasing easing,
                       double duration) {
    // One style, animation type, easing and duration serve all lines of a track; an example cannot
    // vary them from line to line.
    auto captions = CaptionBuilder::buildCaptions(lines, style, type, easing, duration);
    // The language is fixed to "en", as all the sample texts are English. The track's id is
    // separate from the ids the builder gives its captions.
    return CaptionTrack{makeUUIDString(), name, "en", std::move(captions)};
}

} // namespace

CaptionTrack highlightExample() {
    // The outer braces are the list of lines, the next pair is one line with its text, start and
    // end, and the innermost list holds its words. The shortest word, "as", runs from 1.2 to 1.4,
    // exactly the 0.2 of the animation.
    return makeTrack("Highlight Example",
                     {{"Words highlight as they are spoken",
                       0.0,
                       3.0,
                       {{"Words", 0.0, 0.5},
                        {"highlight", 0.5, 1.2},
                        {"as", 1.2, 1.4},
                        {"they", 1.4, 1.7},
                        {"are", 1.7, 2.0},
                        {"spoken", 2.0, 3.0}}}},
                     makeStyle("SF Pro Display", std::nullopt, 56, {0.5, 0.5, 0.5, 1}, {1, 1, 1, 1},
                               CaptionColor{0, 0, 0, 0.8}, CaptionPosition::bottom, 20, 8),
                     CaptionAnimationType::highlight, AnimationEasing::easeInOut, 0.2);
}

CaptionTrack karaokeExample() {
    // The host is read from the FontLoader options at each call rather than written here, so the
    // address follows whatever host is configured. This is the only example with a font source;
    // the others pass none.
    const std::string source =
        "https://" + FontLoader::options().webFontStylesheetHost + "/css2?family=Inter:wght@700";
    return makeTrack(
        "Karaoke Example",
        {{"Smooth karaoke-style word filling",
          0.0,
          3.0,
          {{"Smooth", 0.0, 0.6}, {"karaoke-style", 0.6, 1.5}, {"word", 1.5, 2.0}, {"filling", 2.0, 3.0}}}},
        makeStyle("SF Pro Display", source, 60, {0.4, 0.4, 0.4, 1}, {1, 0.9, 0, 1},
                  CaptionColor{0, 0, 0.2, 0.9}, CaptionPosition::bottom, 20, 8),
        CaptionAnimationType::karaoke, AnimationEasing::easeOut, 0.3);
}

CaptionTrack fadeInExample() {
    // The base text colour has all four components at zero and the highlight colour has them all
    // at one, so the words' visible colour comes from the highlight. The 0.5 duration is the
    // longest of the examples and equals the length of each of the first four words.
    return makeTrack("Fade In Example",
                     {{"Each word fades in smoothly",
                       0.0,
                       3.0,
                       {{"Each", 0.0, 0.5},
                        {"word", 0.5, 1.0},
                        {"fades", 1.0, 1.5},
                        {"in", 1.5, 2.0},
                        {"smoothly", 2.0, 3.0}}}},
                     makeStyle("SF Pro Display", std::nullopt, 52, {0, 0, 0, 0}, {1, 1, 1, 1}, std::nullopt,
                               CaptionPosition::center, 20, 8),
                     CaptionAnimationType::fadeIn, AnimationEasing::easeIn, 0.5);
}

CaptionTrack bounceExample() {
    // Padding 40 and corner radius 16 are twice the 20 and 8 that most of the other examples use.
    // The shortest word, "when", lasts 0.6, which leaves room for the 0.4 animation.
    return makeTrack(
        "Bounce Example",
        {{"Words bounce when highlighted",
          0.0,
          3.0,
          {{"Words", 0.0, 0.7}, {"bounce", 0.7, 1.4}, {"when", 1.4, 2.0}, {"highlighted", 2.0, 3.0}}}},
        makeStyle("SF Pro Display", std::nullopt, 48, {0.6, 0.6, 0.6, 1}, {1, 0.4, 0.4, 1},
                  CaptionColor{0.1, 0.1, 0.1, 0.9}, CaptionPosition::bottom, 40, 16),
        CaptionAnimationType::bounce, AnimationEasing::easeOut, 0.4);
}

CaptionTrack multiStyleExample() {
    // All three lines share one style and animation; only the word lengths change the pace, from
    // 0.3 for "Quick" to 1.0 for "slower...". Times count from the start of the track, not of the
    // line, so the second line's first word starts at 2.5. Gaps of 0.5 separate the lines, during
    // which no caption is active.
    return makeTrack(
        "Multi-Style Example",
        {
            {"Quick rapid-fire words here",
             0.0,
             2.0,
             {{"Quick", 0.0, 0.3}, {"rapid-fire", 0.3, 0.8}, {"words", 0.8, 1.2}, {"here", 1.2, 2.0}}},
            {"Then... slower... more... dramatic",
             2.5,
             6.0,
             {{"Then...", 2.5, 3.5}, {"slower...", 3.5, 4.5}, {"more...", 4.5, 5.2}, {"dramatic", 5.2, 6.0}}},
            {"Back to normal speaking pace",
             6.5,
             8.5,
             {{"Back", 6.5, 6.8},
              {"to", 6.8, 7.0},
              {"normal", 7.0, 7.5},
              {"speaking", 7.5, 8.0},
              {"pace", 8.0, 8.5}}},
        },
        makeStyle("SF Pro Display", std::nullopt, 54, {0.7, 0.7, 0.7, 1}, {1, 1, 1, 1},
                  CaptionColor{0, 0, 0, 0.75}, CaptionPosition::bottom, 20, 8),
        CaptionAnimationType::highlight, AnimationEasing::easeInOut, 0.2);
}

CaptionTrack tutorialStyleExample() {
    // Two lines with a pause from 3.0 to 3.5 between them. The duration of 0.15 is the shortest of
    // the examples and stays below the shortest word, "the", which runs from 3.9 to 4.1.
    return makeTrack("Tutorial Style",
                     {
                         {"First, open your terminal application",
                          0.0,
                          3.0,
                          {{"First,", 0.0, 0.4},
                           {"open", 0.4, 0.8},
                           {"your", 0.8, 1.2},
                           {"terminal", 1.2, 2.0},
                           {"application", 2.0, 3.0}}},
                         {"Type the following command carefully",
                          3.5,
                          6.5,
                          {{"Type", 3.5, 3.9},
                           {"the", 3.9, 4.1},
                           {"following", 4.1, 4.8},
                           {"command", 4.8, 5.5},
                           {"carefully", 5.5, 6.5}}},
                     },
                     makeStyle("SF Mono", std::nullopt, 44, {0.6, 0.6, 0.6, 1}, {0, 1, 0.5, 1},
                               CaptionColor{0.05, 0.05, 0.05, 0.95}, CaptionPosition::bottom, 25, 8),
                     CaptionAnimationType::highlight, AnimationEasing::easeInOut, 0.15);
}

} // namespace qv::CaptionAnimationExamples
