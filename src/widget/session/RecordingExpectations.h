#pragma once

// The small values with which the recording controller talks about the capture sources of a take: which
// source a starting take still waits for, which kind of failure ended or refused a take, and which sources a
// take records.

#include "core/model/ProjectJson.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

/// A capture source that must deliver a first frame before a take goes live. The declaration order is the
/// order of every list of sources that is built or shown.
enum class RecordingStartupSource { screen, camera, mic, systemAudio };

/// "screen", "camera", "mic", "systemAudio".
std::string_view rawValue(RecordingStartupSource source);
/// "screen", "camera", "microphone", "system audio": the names shown and logged.
std::string_view displayName(RecordingStartupSource source);
/// The source of exactly one of the four raw values; any other text gives none.
std::optional<RecordingStartupSource> recordingStartupSource(std::string_view raw);
/// The display names joined by ", ".
std::string joinedDisplayNames(const std::vector<RecordingStartupSource>& sources);
/// The display names, one per source.
std::vector<std::string> displayNames(const std::vector<RecordingStartupSource>& sources);

/// The expected sources whose first frame has not been received, in source order. Both arguments are flags in
/// the order screen, camera, mic, systemAudio.
struct StartupFlags {
    bool screen = false;
    bool camera = false;
    bool mic = false;
    bool systemAudio = false;
};
std::vector<RecordingStartupSource> pendingStartupSources(StartupFlags expected, StartupFlags received);

/// The kind of failure with which the recording controller ends or refuses a take; it selects the text the
/// widget shows.
enum class RecordingFailType { audioInput, audio, camera, video, screen, systemSound };

/// The case name ("audioInput" ... "systemSound"), as the logs print it.
std::string_view caseName(RecordingFailType type);
/// The failure kind of a source that stayed silent: screen -> screen, camera -> camera, mic -> audio,
/// systemAudio -> systemSound.
RecordingFailType failType(RecordingStartupSource source);

/// Which sources the current take records: true records it, false does not, none is not decided yet. A start
/// resets all four to none and sets each once its sources are set up.
struct RecordingExpectations {
    std::optional<bool> camera;
    std::optional<bool> audio;
    std::optional<bool> systemSound;
    std::optional<bool> screen;

    /// Every expectation is decided and every expected stream has its start stamp in `project` (the stamps
    /// are set when each stream's first segment is handed over): every source the take expects has produced a
    /// segment.
    bool isSatisfied(const ProjectJson& project) const;

    friend bool operator==(const RecordingExpectations&, const RecordingExpectations&) = default;
};

} // namespace qv
