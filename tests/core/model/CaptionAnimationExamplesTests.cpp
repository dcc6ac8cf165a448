/*
 * Checks the built-in caption example tracks: their fixed texts, timings, styles and animations,
 * and that each call builds a new track with new identifiers. The tests read the tracks through
 * the same time queries a renderer could use, activeWordIndices for a line and captionsIn for a
 * track.
 */
#include "core/model/CaptionAnimationExamples.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using Indices = std::set<std::int64_t>;

TEST(CaptionAnimationExamplesTests, TracksAreBuiltAfreshWithTheirFixedData) {
    auto first = CaptionAnimationExamples::multiStyleExample();
    auto second = CaptionAnimationExamples::multiStyleExample();
    EXPECT_NE(first.id, second.id);
    EXPECT_NE(first.captions[0].id, second.captions[0].id);
    // Identifiers take part in equality, so they are copied across first. If the tracks then
    // compare equal, the ids were the only difference.
    second.id = first.id;
    for (std::size_t i = 0; i < first.captions.size(); ++i)
        second.captions[i].id = first.captions[i].id;
    EXPECT_EQ(first, second);

    EXPECT_EQ(first.name, "Multi-Style Example");
    EXPECT_EQ(first.language, "en");
    ASSERT_EQ(first.captions.size(), 3u);
    EXPECT_EQ(first.captions[1].fullText, "Then... slower... more... dramatic");
    EXPECT_EQ(first.captions[1].words[0], (WordTiming{"Then...", 2.5, 3.5, 0}));
    // The second caption is over and the third has not begun at 6.2, so an instant in that pause
    // finds nothing. The wider window from 6.0 to 6.5 touches both neighbours and returns them in
    // track order.
    EXPECT_TRUE(first.captionsIn(6.2, 6.2).empty());
    const auto window = first.captionsIn(6.0, 6.5);
    ASSERT_EQ(window.size(), 2u);
    EXPECT_EQ(window[0].id, first.captions[1].id);
    EXPECT_EQ(window[1].id, first.captions[2].id);
}

TEST(CaptionAnimationExamplesTests, StylesAndAnimations) {
    const auto highlight = CaptionAnimationExamples::highlightExample();
    EXPECT_EQ(highlight.name, "Highlight Example");
    const auto& line = highlight.captions.at(0);
    // At 0.5 the first word ends and the second starts. Both ends of a word count as inside, so
    // both indices are active.
    EXPECT_EQ(line.activeWordIndices(0.5), (Indices{0, 1}));
    EXPECT_EQ(line.activeWordIndices(2.5), (Indices{5}));
    EXPECT_EQ(line.style.fontSize, 56);
    EXPECT_EQ(line.style.backgroundColor, (CaptionColor{0, 0, 0, 0.8}));
    EXPECT_EQ(line.animation,
              (CaptionAnimationStyle{CaptionAnimationType::highlight, 0.2, AnimationEasing::easeInOut}));

    // The track is a temporary, so the caption is copied out of it; a reference to its element
    // would dangle after this statement. The highlight line above can be a reference because its
    // track has a name.
    const auto karaoke = CaptionAnimationExamples::karaokeExample().captions.at(0);
    ASSERT_TRUE(karaoke.style.fontSource.has_value());
    EXPECT_TRUE(karaoke.style.fontSource->starts_with("https://"));
    EXPECT_TRUE(karaoke.style.fontSource->ends_with("/css2?family=Inter:wght@700"));
    EXPECT_EQ(karaoke.words.size(), 4u);
    EXPECT_EQ(karaoke.animation.type, CaptionAnimationType::karaoke);

    const auto fade = CaptionAnimationExamples::fadeInExample().captions.at(0);
    EXPECT_FALSE(fade.style.backgroundColor.has_value());
    EXPECT_EQ(fade.style.position, CaptionPosition::center);
    // The fourth component is alpha, so this text colour is fully transparent.
    EXPECT_EQ(fade.style.textColor, (CaptionColor{0, 0, 0, 0}));

    const auto bounce = CaptionAnimationExamples::bounceExample().captions.at(0);
    EXPECT_EQ(bounce.style.padding, 40);
    EXPECT_EQ(bounce.style.cornerRadius, 16);
    EXPECT_EQ(bounce.animation,
              (CaptionAnimationStyle{CaptionAnimationType::bounce, 0.4, AnimationEasing::easeOut}));

    const auto tutorial = CaptionAnimationExamples::tutorialStyleExample();
    EXPECT_EQ(tutorial.name, "Tutorial Style");
    ASSERT_EQ(tutorial.captions.size(), 2u);
    EXPECT_EQ(tutorial.captions[0].style.fontName, "SF Mono");
    EXPECT_EQ(tutorial.captions[0].words[0].text, "First,");
    EXPECT_EQ(tutorial.captions[1].words[4], (WordTiming{"carefully", 5.5, 6.5, 4}));
    EXPECT_EQ(tutorial.captions[1].animation.duration, 0.15);

    // These three tracks have words that follow each other without gaps. The times are compared
    // exactly, so neighbouring words must carry the very same value, not merely a close one.
    for (const auto& track : {highlight, CaptionAnimationExamples::karaokeExample(), tutorial}) {
        for (const auto& caption : track.captions) {
            EXPECT_FALSE(caption.style.paddingHorizontal.has_value());
            // The cached font name stays empty because building an example does not resolve its
            // font.
            EXPECT_FALSE(caption.style._loadedFontName.has_value());
            // Every word ends where the next begins.
            for (std::size_t i = 1; i < caption.words.size(); ++i)
                EXPECT_EQ(caption.words[i - 1].endTime, caption.words[i].startTime);
        }
    }
}

} // namespace
} // namespace qv
