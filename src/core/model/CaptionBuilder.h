#pragma once

// Turns plain timed text into caption lines and tracks: every line gets a fresh identifier, its words are
// numbered from 0, and one style and animation is shared by every line of the result. Nothing is validated:
// times and texts are copied as given.

#include "core/model/CaptionTrack.h"
#include "platform/base/Bytes.h"

#include <string>
#include <vector>

namespace qv::CaptionBuilder {

// One word of the input. Every key ("text", "startTime", "endTime") is required when decoding.
struct WordTimingInput {
    std::string text;
    double startTime = 0;
    double endTime = 0;
    friend bool operator==(const WordTimingInput&, const WordTimingInput&) = default;
};

// One line of the input ("text", "startTime", "endTime", "words"; all required).
struct CaptionInput {
    std::string text;
    double startTime = 0;
    double endTime = 0;
    std::vector<WordTimingInput> words;
    friend bool operator==(const CaptionInput&, const CaptionInput&) = default;
};

// One track of input ("name", "language", "captions"; all required).
struct CaptionTrackInput {
    std::string name;
    std::string language;
    std::vector<CaptionInput> captions;
    friend bool operator==(const CaptionTrackInput&, const CaptionTrackInput&) = default;
};

// One line: a new upper-case UUID as id, the words numbered from 0, a copy of style, and the animation
// {animationType, duration, easing}.
AnimatedCaption buildCaption(const CaptionInput& input, const CaptionStyle& style,
                             CaptionAnimationType animationType, AnimationEasing easing, double duration);

// One line per input line, in input order.
std::vector<AnimatedCaption> buildCaptions(const std::vector<CaptionInput>& inputs, const CaptionStyle& style,
                                           CaptionAnimationType animationType, AnimationEasing easing,
                                           double duration);

// The lines first, then the track with a new id.
CaptionTrack buildTrack(const std::string& name, const std::string& language,
                        const std::vector<CaptionInput>& captions, const CaptionStyle& style,
                        CaptionAnimationType animationType, AnimationEasing easing, double duration);

// Decodes one CaptionTrackInput from JSON bytes (strictly: every key required and typed) and builds its
// track. Throws JsonError and builds nothing when the bytes do not decode.
CaptionTrack buildTrackFromJSON(const Bytes& json, const CaptionStyle& style,
                                CaptionAnimationType animationType, AnimationEasing easing, double duration);

void to_json(Json& out, const WordTimingInput& value);
void from_json(const Json& in, WordTimingInput& value);
void to_json(Json& out, const CaptionInput& value);
void from_json(const Json& in, CaptionInput& value);
void to_json(Json& out, const CaptionTrackInput& value);
void from_json(const Json& in, CaptionTrackInput& value);

} // namespace qv::CaptionBuilder
