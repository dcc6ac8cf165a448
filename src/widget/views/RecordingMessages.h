#pragma once

// The texts a user reads when a take fails or a source stays silent. Pure functions of their arguments,
// safe on any thread. Paragraphs are separated by one blank line; no text ends with a line feed.

#include "core/foundation/InstallLocation.h"
#include "widget/session/RecordingExpectations.h"

#include <string>
#include <vector>

namespace qv {

/// "" for no words, the word itself for one, else "a, b and c": commas between all but the last two.
std::string joinedList(const std::vector<std::string>& words);

/// The alert text of a take that stopped with `kind`; `location` matters only for the screen.
std::string failureMessage(RecordingFailType kind, InstallLocation location);

/// The alert text of a take whose `sources` delivered nothing: one paragraph naming them, then one tip per
/// source in the same order. No sources gives the text of a take that received no video at all.
std::string missingSourcesMessage(const std::vector<RecordingStartupSource>& sources,
                                  InstallLocation location);

} // namespace qv
