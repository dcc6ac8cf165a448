/*
 * Turns plain caption input into the animated caption model. buildTrackFromJSON decodes the input
 * and hands it to buildTrack, which uses buildCaptions and, for each line, buildCaption; the
 * converters at the end define the JSON form of the input. Ids and word indexes are produced here,
 * while style and animation come from the caller and are the same for every caption of a call.
 */
#include "core/model/CaptionBuilder.h"

#include "platform/base/Uuid.h"

namespace qv::CaptionBuilder {

AnimatedCaption buildCaption(const CaptionInput& input, const CaptionStyle& style,
                             CaptionAnimationType animationType, AnimationEasing easing, double duration) {
    std::vector<WordTiming> words;
    words.reserve(input.words.size());
    for (std::size_t i = 0; i < input.words.size(); ++i) {
        const auto& word = input.words[i];
        // The index is the word's zero-based position in its own line and restarts with each
        // caption, so it tells repeated words apart: in "the more the better", "the" has indexes 0
        // and 2. Times are carried over unchanged.
        words.push_back({word.text, word.startTime, word.endTime, static_cast<std::int64_t>(i)});
    }
    // Filled by position. The animation's inner braces take type, duration, easing, whereas the
    // function's parameters end with easing, duration.
    return AnimatedCaption{
        makeUUIDString(),
        input.text,
        std::move(words),
        input.startTime,
        input.endTime,
        style,
        {animationType, duration, easing},
    };
}

std::vector<AnimatedCaption> buildCaptions(const std::vector<CaptionInput>& inputs, const CaptionStyle& style,
                                           CaptionAnimationType animationType, AnimationEasing easing,
                                           double duration) {
    std::vector<AnimatedCaption> captions;
    captions.reserve(inputs.size());
    // Input order is kept and nothing is sorted by time. An empty input gives an empty list.
    for (const auto& input : inputs)
        captions.push_back(buildCaption(input, style, animationType, easing, duration));
    return captions;
}

CaptionTrack buildTrack(const std::string& name, const std::string& language,
                        const std::vector<CaptionInput>& captions, const CaptionStyle& style,
                        CaptionAnimationType animationType, AnimationEasing easing, double duration) {
    auto lines = buildCaptions(captions, style, animationType, easing, duration);
    // The track gets an id of its own, so building the same input twice gives tracks with
    // different ids.
    return CaptionTrack{makeUUIDString(), name, language, std::move(lines)};
}

CaptionTrack buildTrackFromJSON(const Bytes& bytes, const CaptionStyle& style,
                                CaptionAnimationType animationType, AnimationEasing easing, double duration) {
    // Decoding finishes before anything is built, so a missing required key yields no partial
    // track. The JSON supplies only name, language and captions.
    const auto input = json::as<CaptionTrackInput>(json::parse(toString(bytes)));
    return buildTrack(input.name, input.language, input.captions, style, animationType, easing, duration);
}

void to_json(Json& out, const WordTimingInput& value) {
    out = Json::object();
    json::write(out, "text", value.text);
    json::write(out, "startTime", value.startTime);
    json::write(out, "endTime", value.endTime);
}

void from_json(const Json& in, WordTimingInput& value) {
    // Both times must be present; none is derived from the neighbouring words.
    value = WordTimingInput{json::require<std::string>(in, "text"), json::require<double>(in, "startTime"),
                            json::require<double>(in, "endTime")};
}

void to_json(Json& out, const CaptionInput& value) {
    out = Json::object();
    json::write(out, "text", value.text);
    json::write(out, "startTime", value.startTime);
    json::write(out, "endTime", value.endTime);
    json::write(out, "words", value.words);
}

void from_json(const Json& in, CaptionInput& value) {
    // "words" is required even for a line without word timings, which needs an empty array.
    value = CaptionInput{json::require<std::string>(in, "text"), json::require<double>(in, "startTime"),
                         json::require<double>(in, "endTime"),
                         json::require<std::vector<WordTimingInput>>(in, "words")};
}

void to_json(Json& out, const CaptionTrackInput& value) {
    out = Json::object();
    json::write(out, "name", value.name);
    json::write(out, "language", value.language);
    json::write(out, "captions", value.captions);
}

void from_json(const Json& in, CaptionTrackInput& value) {
    // Reads the captions through the CaptionInput converter above, which in turn reads the words.
    value =
        CaptionTrackInput{json::require<std::string>(in, "name"), json::require<std::string>(in, "language"),
                          json::require<std::vector<CaptionInput>>(in, "captions")};
}

} // namespace qv::CaptionBuilder
