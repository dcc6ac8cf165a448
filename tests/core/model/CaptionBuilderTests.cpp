/*
 * Checks how CaptionBuilder turns plain timed lines into a CaptionTrack, either from values or
 * from JSON bytes. The builder adds the identifiers and word numbers and gives every line the same
 * style and animation, while texts and times pass through unchanged.
 */
#include "core/model/CaptionBuilder.h"

#include "platform/base/Uuid.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(CaptionBuilderTests, NumbersWordsPerLineAndSharesOneStyle) {
    CaptionStyle style;
    // The cached font name is part of style equality, so the comparison in the loop below also
    // proves that it is copied to each line.
    style._loadedFontName = "Resolved";
    const std::vector<CaptionBuilder::CaptionInput> lines = {
        {"a b c", 0, 1, {{"a", 0, 0.3}, {"b", 0.3, 0.6}, {"c", 0.6, 1}}},
        {"d e", 2, 3, {{"d", 5, 6}, {"e", -1, -2}}}, // times outside the line are copied as given
    };
    // The builder takes easing before duration, whereas CaptionAnimationStyle lists duration
    // before easing. Keep the two orders apart when changing either call.
    const auto track = CaptionBuilder::buildTrack("T", "de", lines, style, CaptionAnimationType::bounce,
                                                  AnimationEasing::linear, 0.4);
    EXPECT_TRUE(isUUIDString(track.id));
    EXPECT_EQ(track.name, "T");
    EXPECT_EQ(track.language, "de");
    ASSERT_EQ(track.captions.size(), 2u);
    EXPECT_EQ(track.captions[0].words[2], (WordTiming{"c", 0.6, 1, 2}));
    // Word numbers restart at 0 on each line: c is 2 on the first line, d is 0 on the second.
    EXPECT_EQ(track.captions[1].words[0], (WordTiming{"d", 5, 6, 0}));
    // An end before its start is also kept, as the builder neither sorts nor rejects times.
    EXPECT_EQ(track.captions[1].words[1], (WordTiming{"e", -1, -2, 1}));
    for (const auto& line : track.captions) {
        EXPECT_TRUE(isUUIDString(line.id));
        EXPECT_EQ(line.style, style);
        EXPECT_EQ(line.animation,
                  (CaptionAnimationStyle{CaptionAnimationType::bounce, 0.4, AnimationEasing::linear}));
    }
    EXPECT_EQ(track.captions[0].lineStartTime, 0);
    EXPECT_EQ(track.captions[1].lineEndTime, 3);
}

TEST(CaptionBuilderTests, BuildingTwiceDiffersOnlyInIdentifiers) {
    // The second line has no words, which is accepted and gives a caption with an empty word list.
    const std::vector<CaptionBuilder::CaptionInput> lines = {{"x", 0, 1, {{"x", 0, 1}}}, {"y", 1, 2, {}}};
    auto first = CaptionBuilder::buildTrack("T", "en", lines, {}, CaptionAnimationType::highlight,
                                            AnimationEasing::easeIn, 0.2);
    auto second = CaptionBuilder::buildTrack("T", "en", lines, {}, CaptionAnimationType::highlight,
                                             AnimationEasing::easeIn, 0.2);
    EXPECT_NE(first.id, second.id);
    for (std::size_t i = 0; i < first.captions.size(); ++i) {
        EXPECT_NE(first.captions[i].id, second.captions[i].id);
        second.captions[i].id = first.captions[i].id;
    }
    second.id = first.id;
    EXPECT_EQ(first, second);

    // No lines at all still gives a valid track with its own identifier.
    const auto empty = CaptionBuilder::buildTrack("E", "en", {}, {}, CaptionAnimationType::highlight,
                                                  AnimationEasing::easeIn, 0.2);
    EXPECT_TRUE(empty.captions.empty());
    EXPECT_TRUE(isUUIDString(empty.id));
}

TEST(CaptionBuilderTests, BuildsFromStrictJson) {
    const auto track = CaptionBuilder::buildTrackFromJSON(
        toBytes(
            R"({"name":"J","language":"en","captions":[{"text":"Hi you","startTime":0,"endTime":1,)"
            R"("words":[{"text":"Hi","startTime":0,"endTime":0.5},{"text":"you","startTime":0.5,"endTime":1}]}]})"),
        {}, CaptionAnimationType::fadeIn, AnimationEasing::easeOut, 0.5);
    ASSERT_EQ(track.captions.size(), 1u);
    EXPECT_EQ(track.captions[0].fullText, "Hi you");
    // The JSON carries no word numbers; they come from the position in the array, so the second
    // word gets 1.
    EXPECT_EQ(track.captions[0].words[1].wordIndex, 1);

    // In order: a line without words, a start time given as text, a track without a language, a
    // word without an end time, and text that is not JSON. Each must throw JsonError, so a caller
    // sees one error type for bad syntax and bad structure alike.
    for (const char* text :
         {R"({"name":"J","language":"en","captions":[{"text":"a","startTime":0,"endTime":1}]})",
          R"({"name":"J","language":"en","captions":[{"text":"a","startTime":"0","endTime":1,"words":[]}]})",
          R"({"name":"J","captions":[]})",
          R"({"name":"J","language":"en","captions":[{"text":"a","startTime":0,)"
          R"("endTime":1,"words":[{"text":"a","startTime":0}]}]})",
          "not json"})
        EXPECT_THROW(CaptionBuilder::buildTrackFromJSON(toBytes(text), {}, CaptionAnimationType::fadeIn,
                                                        AnimationEasing::easeOut, 0.5),
                     JsonError)
            << text;
}

} // namespace
} // namespace qv
