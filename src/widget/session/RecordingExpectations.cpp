/*
 * Translates capture sources and failure kinds into text and into each other, and compares what a
 * take expects with what has arrived. The functions share no state and depend on their inputs
 * alone. The lookup from text goes through rawValue and the list builders through displayName, so
 * each spelling has one place. A new source needs a case in each switch over sources and an entry
 * in the lookup's list.
 */
#include "widget/session/RecordingExpectations.h"

namespace qv {

std::string_view rawValue(RecordingStartupSource source) {
    switch (source) {
    case RecordingStartupSource::screen:
        return "screen";
    case RecordingStartupSource::camera:
        return "camera";
    case RecordingStartupSource::mic:
        return "mic";
    case RecordingStartupSource::systemAudio:
        return "systemAudio";
    }
    return "screen";
}

// Differs from rawValue for mic and systemAudio, so a display name cannot stand in for a raw
// value: recordingStartupSource("microphone") gives none.
std::string_view displayName(RecordingStartupSource source) {
    switch (source) {
    case RecordingStartupSource::screen:
        return "screen";
    case RecordingStartupSource::camera:
        return "camera";
    case RecordingStartupSource::mic:
        return "microphone";
    case RecordingStartupSource::systemAudio:
        return "system audio";
    }
    return "screen";
}

std::optional<RecordingStartupSource> recordingStartupSource(std::string_view raw) {
    for (auto source : {RecordingStartupSource::screen, RecordingStartupSource::camera,
                        RecordingStartupSource::mic, RecordingStartupSource::systemAudio}) {
        if (rawValue(source) == raw) {
            return source;
        }
    }
    return std::nullopt;
}

std::string joinedDisplayNames(const std::vector<RecordingStartupSource>& sources) {
    std::string text;
    for (auto source : sources) {
        // Empty text marks the first name, which works because no display name is empty: screen
        // and mic give "screen, microphone", and an empty list gives an empty string.
        if (!text.empty()) {
            text += ", ";
        }
        text += displayName(source);
    }
    return text;
}

std::vector<std::string> displayNames(const std::vector<RecordingStartupSource>& sources) {
    std::vector<std::string> names;
    names.reserve(sources.size());
    for (auto source : sources) {
        names.emplace_back(displayName(source));
    }
    return names;
}

// A source received but not expected is ignored: with screen and mic expected, and screen and
// camera received, the result is mic alone.
std::vector<RecordingStartupSource> pendingStartupSources(StartupFlags expected, StartupFlags received) {
    std::vector<RecordingStartupSource> pending;
    if (expected.screen && !received.screen) {
        pending.push_back(RecordingStartupSource::screen);
    }
    if (expected.camera && !received.camera) {
        pending.push_back(RecordingStartupSource::camera);
    }
    if (expected.mic && !received.mic) {
        pending.push_back(RecordingStartupSource::mic);
    }
    if (expected.systemAudio && !received.systemAudio) {
        pending.push_back(RecordingStartupSource::systemAudio);
    }
    return pending;
}

std::string_view caseName(RecordingFailType type) {
    switch (type) {
    case RecordingFailType::audioInput:
        return "audioInput";
    case RecordingFailType::audio:
        return "audio";
    case RecordingFailType::camera:
        return "camera";
    case RecordingFailType::video:
        return "video";
    case RecordingFailType::screen:
        return "screen";
    case RecordingFailType::systemSound:
        return "systemSound";
    }
    return "video";
}

// No source maps to audioInput; video is the fallback for a value outside the enumerators.
RecordingFailType failType(RecordingStartupSource source) {
    switch (source) {
    case RecordingStartupSource::screen:
        return RecordingFailType::screen;
    case RecordingStartupSource::camera:
        return RecordingFailType::camera;
    case RecordingStartupSource::mic:
        return RecordingFailType::audio;
    case RecordingStartupSource::systemAudio:
        return RecordingFailType::systemSound;
    }
    return RecordingFailType::video;
}

bool RecordingExpectations::isSatisfied(const ProjectJson& project) const {
    // Tests whether each expectation is decided, not its value; the dereferences below rely on
    // this. With camera and systemSound false, and audio and screen true, just the audio and
    // screen stamps are needed. Four times false is satisfied without a stamp.
    if (!camera || !audio || !systemSound || !screen) {
        return false;
    }
    if (*camera && !project.cameraTimestamp) {
        return false;
    }
    if (*audio && !project.audioTimestamp) {
        return false;
    }
    if (*systemSound && !project.systemTimestamp) {
        return false;
    }
    if (*screen && !project.screenTimestamp) {
        return false;
    }
    return true;
}

} // namespace qv
