/*
 * Covers the caption model itself: JSON decoding and encoding, time queries on lines and tracks,
 * word opacity and font resolution. Styles and animations fill missing fields from their defaults,
 * whereas colours, words and lines demand every key. Encoding gives sorted keys and leaves out
 * absent fields, which lets the tests compare exact text. A style also caches its resolved font
 * name, and that cache counts in equality but not in the JSON.
 */
#include "core/model/CaptionTrack.h"

#include "platform/async/SyncWait.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using Indices = std::set<std::int64_t>;

template <class T> T decode(std::string_view text) {
    return json::as<T>(json::parse(text));
}

TEST(CaptionTrackTests, EmptyObjectsDecodeToTheDefaults) {
    EXPECT_EQ(decode<CaptionStyle>("{}"), CaptionStyle::defaultStyle());
    EXPECT_EQ(decode<CaptionAnimationStyle>("{}"), CaptionAnimationStyle::defaultStyle());
    // An explicit null is treated like a missing key and gives the default.
    EXPECT_EQ(decode<CaptionAnimationStyle>(R"({"type":null,"duration":null,"easing":null})"),
              CaptionAnimationStyle::defaultStyle());

    const CaptionStyle& style = CaptionStyle::defaultStyle();
    EXPECT_EQ(style.fontName, "SF Pro Display");
    EXPECT_EQ(style.fontSize, 48);
    EXPECT_EQ(style.textColor, (CaptionColor{0.5, 0.5, 0.5, 1}));
    EXPECT_EQ(style.backgroundColor, (CaptionColor{0, 0, 0, 0.7}));
    EXPECT_EQ(style.position, CaptionPosition::bottom);
    EXPECT_FALSE(style.fontSource.has_value());
}

TEST(CaptionTrackTests, StyleJsonLeavesOutAbsentFieldsButAlwaysDecodesABackground) {
    CaptionStyle style;
    // An absent background does not survive a round trip. It is left out of the text, and decoding
    // then fills the gap with the default black at 0.7 alpha, while the absent vertical padding
    // stays absent.
    style.backgroundColor = std::nullopt;
    style.paddingHorizontal = 12;
    const std::string text = json::dump(Json(style));
    EXPECT_EQ(text, R"({"cornerRadius":8.0,"fontName":"SF Pro Display","fontSize":48.0,)"
                    R"("highlightColor":{"alpha":1.0,"blue":1.0,"green":1.0,"red":1.0},"padding":20.0,)"
                    R"("paddingHorizontal":12.0,"position":"bottom",)"
                    R"("textColor":{"alpha":1.0,"blue":0.5,"green":0.5,"red":0.5}})");
    const auto decoded = decode<CaptionStyle>(text);
    EXPECT_EQ(decoded.backgroundColor, (CaptionColor{0, 0, 0, 0.7}));
    EXPECT_EQ(decoded.paddingHorizontal, 12);
    EXPECT_FALSE(decoded.paddingVertical.has_value());
}

TEST(CaptionTrackTests, DecodingFailures) {
    // Defaults cover missing fields only. An unknown position, a number given as text, a colour
    // with missing components or a font source of the wrong type makes the whole style fail.
    for (const char* text : {R"({"position":"left"})", R"({"fontSize":"48"})", R"({"textColor":{"red":1}})",
                             R"({"fontSource":3})"})
        EXPECT_THROW(decode<CaptionStyle>(text), JsonError) << text;
    EXPECT_THROW(decode<CaptionAnimationStyle>(R"({"type":"wobble"})"), JsonError);
    // Enum names are matched with regard to case; easeIn would be accepted.
    EXPECT_THROW(decode<CaptionAnimationStyle>(R"({"easing":"EaseIn"})"), JsonError);
    EXPECT_THROW(decode<CaptionColor>(R"({"red":1,"green":1,"blue":1})"), JsonError);
    // Every key of a line is required, though the nested style and animation may be empty objects.
    EXPECT_THROW(decode<AnimatedCaption>(R"({"id":"a","fullText":"x","words":[],"lineStartTime":0,)"
                                         R"("lineEndTime":1,"style":{}})"),
                 JsonError);
    // The word number is missing here, and it is not derived from the position when a stored track
    // is decoded.
    EXPECT_THROW(decode<WordTiming>(R"({"text":"a","startTime":0,"endTime":1})"), JsonError);
}

TEST(CaptionTrackTests, TrackRoundTripsFromAFixture) {
    // The fixture is written just as the encoder writes it, with sorted keys and whole numbers
    // ending in .0, because the last check compares the re-encoded track with this text character
    // by character.
    const std::string text =
        R"({"captions":[{"animation":{"duration":0.3,"easing":"easeOut","type":"karaoke"},"fullText":"Hi there",)"
        R"("id":"L1","lineEndTime":1.5,"lineStartTime":0.0,"style":{"backgroundColor":{"alpha":0.9,"blue":0.2,)"
        R"("green":0.0,"red":0.0},"cornerRadius":8.0,"fontName":"SF Pro Display","fontSize":60.0,)"
        R"("fontSource":"/fonts/Inter.ttf","highlightColor":{"alpha":1.0,"blue":0.0,"green":0.9,"red":1.0},)"
        R"("padding":20.0,"position":"center","textColor":{"alpha":1.0,"blue":0.4,"green":0.4,"red":0.4}},)"
        R"("words":[{"endTime":0.5,"startTime":0.0,"text":"Hi","wordIndex":0},)"
        R"({"endTime":1.5,"startTime":0.5,"text":"there","wordIndex":1}]}],"id":"T1","language":"en","name":"N"})";
    const auto track = decode<CaptionTrack>(text);
    ASSERT_EQ(track.captions.size(), 1u);
    const auto& line = track.captions[0];
    EXPECT_EQ(line.animation,
              (CaptionAnimationStyle{CaptionAnimationType::karaoke, 0.3, AnimationEasing::easeOut}));
    EXPECT_EQ(line.style.fontSource, "/fonts/Inter.ttf");
    EXPECT_EQ(line.style.position, CaptionPosition::center);
    EXPECT_EQ(line.words[1], (WordTiming{"there", 0.5, 1.5, 1}));
    EXPECT_EQ(line.words[1].duration(), 1.0);
    EXPECT_EQ(json::dump(Json(track)), text);
}

TEST(CaptionTrackTests, TimeQueriesIncludeBothEnds) {
    // The word times lie before the line's own start at 2.5. The queries below still find words,
    // so activeWordIndices looks at the words alone and not at the line's range.
    AnimatedCaption line{"L",
                         "Words highlight",
                         {{"Words", 0.0, 0.5, 0}, {"highlight", 0.5, 1.2, 1}},
                         2.5,
                         6.0,
                         CaptionStyle::defaultStyle(),
                         CaptionAnimationStyle::defaultStyle()};
    EXPECT_EQ(line.activeWordIndices(0.25), (Indices{0}));
    EXPECT_EQ(line.activeWordIndices(0.5), (Indices{0, 1}));
    EXPECT_EQ(line.activeWordIndices(1.2), (Indices{1}));
    EXPECT_EQ(line.activeWordIndices(1.3), Indices{});
    // Two entries now share word number 1. At 0.75 both are active, but the result is a set, so
    // the number appears once; the word numbered 0 ended at 0.5.
    line.words.push_back({"dup", 0.0, 1.0, 1});
    EXPECT_EQ(line.activeWordIndices(0.75), (Indices{1}));

    EXPECT_TRUE(line.overlaps(6.0, 7.0));
    // A window that ends exactly where the line starts, at 2.5, still overlaps it, just as one
    // that starts at the line's end, 6.0, does. A window from 6.01 is too late.
    EXPECT_TRUE(line.overlaps(0.0, 2.5));
    EXPECT_FALSE(line.overlaps(6.01, 7.0));
    EXPECT_TRUE((AnimatedCaption{"E", "", {}, 0, 1, {}, {}}).activeWordIndices(0.5).empty());
    EXPECT_TRUE(CaptionTrack{}.captionsIn(0, 100).empty());
}

TEST(CaptionTrackTests, Opacities) {
    EXPECT_EQ(opacity(WordRenderState::pending, CaptionAnimationType::highlight), 0.5);
    EXPECT_EQ(opacity(WordRenderState::active, CaptionAnimationType::bounce), 1.0);
    EXPECT_EQ(opacity(WordRenderState::completed, CaptionAnimationType::highlight), 1.0);
    // Highlight is the one type that keeps completed words at full opacity; the other four dim
    // them to 0.7.
    for (auto type : {CaptionAnimationType::karaoke, CaptionAnimationType::fadeIn,
                      CaptionAnimationType::typewriter, CaptionAnimationType::bounce})
        EXPECT_EQ(opacity(WordRenderState::completed, type), 0.7);
}

TEST(CaptionTrackTests, StyleWithoutSourceResolvesToItsFontNameAndCachesIt) {
    CaptionStyle style;
    style.fontName = "Some Face";
    const CaptionStyle before = style;
    // loadFont is asynchronous, so syncWait blocks until its result is there. Without a font
    // source the answer is simply the font name.
    EXPECT_EQ(syncWait(style.loadFont()), "Some Face");
    EXPECT_EQ(style._loadedFontName, "Some Face");
    // The call changed the style by filling its cache, so it no longer equals the earlier copy.
    // The JSON of both is still the same, so the cached name is not stored with a track.
    EXPECT_NE(style, before);
    EXPECT_EQ(json::dump(Json(style)), json::dump(Json(before)));
    // Later calls answer from the cache, even when the name changes.
    style.fontName = "Other";
    EXPECT_EQ(syncWait(style.loadFont()), "Some Face");
}

} // namespace
} // namespace qv
