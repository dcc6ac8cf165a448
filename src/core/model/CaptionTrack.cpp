/*
 * Answers time queries on caption lines, settles which font name a style draws with, and converts
 * the caption values to and from JSON. The queries read only the stored times, so nothing has to
 * be prepared before them. loadFont is the one method that changes its object: it leaves the
 * resolved name in _loadedFontName, where the next call finds it first. The JSON functions nest, a
 * track coding its lines and a line its words, style and animation, so one required key missing
 * from a single word fails the whole track.
 */
#include "core/model/CaptionTrack.h"

#include "core/model/FontLoader.h"

#include <iostream>

namespace qv {

const CaptionStyle& CaptionStyle::defaultStyle() {
    // Built on the first call and shared from then on; the decoder below reads its fallback values
    // from this same object.
    static const CaptionStyle style{};
    return style;
}

Task<std::string> CaptionStyle::loadFont() {
    // The cache is tested before fontSource, so assigning a new fontName or fontSource has no
    // effect on the result until _loadedFontName is reset.
    if (_loadedFontName)
        co_return *_loadedFontName;
    if (!fontSource) {
        _loadedFontName = fontName;
        co_return fontName;
    }
    // The copy lives in the coroutine frame, so the text passed to the loader and printed on
    // failure is the same even if fontSource changes during the wait.
    std::string source = *fontSource;
    std::optional<std::string> failure;
    try {
        std::string name = co_await FontLoader::loadFont(source);
        _loadedFontName = name;
        co_return name;
    } catch (const std::exception& error) {
        failure = describeError(error);
    }
    std::cout << "Failed to load custom font from " << source << ": " << *failure << std::endl;
    // The fallback is cached like a success, so a source that failed once is not tried again by
    // this style.
    _loadedFontName = fontName;
    co_return fontName;
}

bool AnimatedCaption::overlaps(double from, double to) const {
    // A line from 2.0 to 4.0 overlaps [4.0, 6.0] because 4.0 >= 4.0 and 2.0 <= 6.0; it does not
    // overlap [4.1, 6.0].
    return lineEndTime >= from && lineStartTime <= to;
}

std::set<std::int64_t> AnimatedCaption::activeWordIndices(double time) const {
    std::set<std::int64_t> indices;
    // Collects the stored wordIndex, not the position in `words`, so words sharing an index merge
    // into one entry. A time in the gap between two words gives an empty set.
    for (const auto& word : words)
        if (word.startTime <= time && word.endTime >= time)
            indices.insert(word.wordIndex);
    return indices;
}

std::vector<AnimatedCaption> CaptionTrack::captionsIn(double from, double to) const {
    std::vector<AnimatedCaption> result;
    // Looks at the whole list instead of stopping at the first line after `to`, so the result does
    // not depend on the lines being sorted.
    for (const auto& caption : captions)
        if (caption.overlaps(from, to))
            result.push_back(caption);
    return result;
}

double opacity(WordRenderState state, CaptionAnimationType type) {
    switch (state) {
    case WordRenderState::pending:
        return 0.5;
    case WordRenderState::active:
        return 1.0;
    case WordRenderState::completed:
        return type == CaptionAnimationType::highlight ? 1.0 : 0.7;
    }
    // Reached only by a value that is none of the enumerators; the switch has no default label,
    // which lets compilers warn when a new state is not handled.
    return 1.0;
}

void to_json(Json& out, const WordTiming& value) {
    out = Json::object();
    json::write(out, "text", value.text);
    json::write(out, "startTime", value.startTime);
    json::write(out, "endTime", value.endTime);
    json::write(out, "wordIndex", value.wordIndex);
}

void from_json(const Json& in, WordTiming& value) {
    // The initialisers follow the member order of WordTiming. startTime and endTime are both
    // doubles, so swapping them in the struct alone would still compile and exchange the times.
    value = WordTiming{json::require<std::string>(in, "text"), json::require<double>(in, "startTime"),
                       json::require<double>(in, "endTime"), json::require<std::int64_t>(in, "wordIndex")};
}

void to_json(Json& out, const CaptionAnimationStyle& value) {
    out = Json::object();
    json::write(out, "type", value.type);
    json::write(out, "duration", value.duration);
    json::write(out, "easing", value.easing);
}

void from_json(const Json& in, CaptionAnimationStyle& value) {
    const auto fallback = CaptionAnimationStyle::defaultStyle();
    value = CaptionAnimationStyle{json::valueOr(in, "type", fallback.type),
                                  json::valueOr(in, "duration", fallback.duration),
                                  json::valueOr(in, "easing", fallback.easing)};
}

void to_json(Json& out, const CaptionColor& value) {
    out = Json::object();
    json::write(out, "red", value.red);
    json::write(out, "green", value.green);
    json::write(out, "blue", value.blue);
    json::write(out, "alpha", value.alpha);
}

void from_json(const Json& in, CaptionColor& value) {
    value = CaptionColor{json::require<double>(in, "red"), json::require<double>(in, "green"),
                         json::require<double>(in, "blue"), json::require<double>(in, "alpha")};
}

void to_json(Json& out, const CaptionStyle& value) {
    out = Json::object();
    json::write(out, "fontName", value.fontName);
    json::writeOptional(out, "fontSource", value.fontSource);
    json::write(out, "fontSize", value.fontSize);
    json::write(out, "textColor", value.textColor);
    json::write(out, "highlightColor", value.highlightColor);
    json::writeOptional(out, "backgroundColor", value.backgroundColor);
    json::write(out, "position", value.position);
    json::write(out, "padding", value.padding);
    json::writeOptional(out, "paddingHorizontal", value.paddingHorizontal);
    json::writeOptional(out, "paddingVertical", value.paddingVertical);
    json::write(out, "cornerRadius", value.cornerRadius);
}

void from_json(const Json& in, CaptionStyle& value) {
    // Decodes into a local style and moves it out at the end, so a key of the wrong type that
    // throws leaves `value` untouched.
    const auto& fallback = CaptionStyle::defaultStyle();
    CaptionStyle style;
    style.fontName = json::valueOr(in, "fontName", fallback.fontName);
    style.fontSource = json::optional<std::string>(in, "fontSource");
    style.fontSize = json::valueOr(in, "fontSize", fallback.fontSize);
    style.textColor = json::valueOr(in, "textColor", fallback.textColor);
    style.highlightColor = json::valueOr(in, "highlightColor", fallback.highlightColor);
    // The dereference relies on the default style having a background. A style encoded without one
    // comes back with the default (0, 0, 0, 0.7).
    style.backgroundColor = json::valueOr(in, "backgroundColor", *fallback.backgroundColor);
    style.position = json::valueOr(in, "position", fallback.position);
    style.padding = json::valueOr(in, "padding", fallback.padding);
    // The two directional paddings stay absent when their keys are, rather than being filled from
    // `padding`.
    style.paddingHorizontal = json::optional<double>(in, "paddingHorizontal");
    style.paddingVertical = json::optional<double>(in, "paddingVertical");
    style.cornerRadius = json::valueOr(in, "cornerRadius", fallback.cornerRadius);
    value = std::move(style);
}

void to_json(Json& out, const AnimatedCaption& value) {
    out = Json::object();
    json::write(out, "id", value.id);
    json::write(out, "fullText", value.fullText);
    json::write(out, "words", value.words);
    json::write(out, "lineStartTime", value.lineStartTime);
    json::write(out, "lineEndTime", value.lineEndTime);
    json::write(out, "style", value.style);
    json::write(out, "animation", value.animation);
}

void from_json(const Json& in, AnimatedCaption& value) {
    // "style" and "animation" must be present, but an empty object is enough for either, since
    // their own decoders supply defaults.
    value = AnimatedCaption{
        json::require<std::string>(in, "id"),
        json::require<std::string>(in, "fullText"),
        json::require<std::vector<WordTiming>>(in, "words"),
        json::require<double>(in, "lineStartTime"),
        json::require<double>(in, "lineEndTime"),
        json::require<CaptionStyle>(in, "style"),
        json::require<CaptionAnimationStyle>(in, "animation"),
    };
}

void to_json(Json& out, const CaptionTrack& value) {
    out = Json::object();
    json::write(out, "id", value.id);
    json::write(out, "name", value.name);
    json::write(out, "language", value.language);
    json::write(out, "captions", value.captions);
}

void from_json(const Json& in, CaptionTrack& value) {
    value = CaptionTrack{
        json::require<std::string>(in, "id"),
        json::require<std::string>(in, "name"),
        json::require<std::string>(in, "language"),
        json::require<std::vector<AnimatedCaption>>(in, "captions"),
    };
}

} // namespace qv
