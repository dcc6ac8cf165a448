#pragma once

// The texts a user reads when a take fails, a source stays silent or a take is slow to start. Pure functions
// of their arguments, safe on any thread. Paragraphs are separated by one blank line; no text ends with a
// line feed, and no slow-start text ends with a full stop.

#include "core/foundation/InstallLocation.h"
#include "widget/session/RecordingExpectations.h"

#include <string>
#include <vector>

namespace qv {

/// "" for no words, the word itself for one, else "a, b and c": commas between all but the last two.
std::string joinedList(const std::vector<std::string>& words);

/// The advice for a source that sent nothing: one paragraph, or for the screen at a `location` where the app
/// cannot update itself (a read-only disk, a temporary copy), that paragraph and the one about moving it.
std::string startupSourceTip(RecordingStartupSource source, InstallLocation location);

/// The one-line slow-start text for the display names still awaited (`waitingOn`): the screen before the
/// camera before the microphone; with none of them, the camera for a camera-only take, else the screen.
std::string slowStartTitle(const std::vector<std::string>& waitingOn, bool cameraOnly);

/// The longer slow-start text that replaces the title: the screen's when the screen is awaited or nothing is
/// known, else the names joined by " and " alone.
std::string slowStartDetail(const std::vector<std::string>& waitingOn);

/// The alert text of a take that stopped with `kind`; `location` matters only for the screen.
std::string failureMessage(RecordingFailType kind, InstallLocation location);

/// The alert text of a take whose `sources` delivered nothing: one paragraph naming them, then one tip per
/// source in the same order. No sources gives the text of a take that received no video at all.
std::string missingSourcesMessage(const std::vector<RecordingStartupSource>& sources,
                                  InstallLocation location);

} // namespace qv
