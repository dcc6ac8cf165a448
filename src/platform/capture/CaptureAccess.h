#pragma once

// What this process can reach of the capture devices now. X11 and the sound server keep no per-application
// grants: access is whatever a client of ours is let do.

#include <string>

namespace qv {

/// Whether a 1x1 image of the root window of `displayName` (empty: $DISPLAY) can be read. One pixel keeps
/// the check cheap enough to repeat every two seconds. False when the display cannot be reached.
bool screenReadable(const std::string& displayName);

/// How the sound server answers a client.
enum class SoundServerAccess {
    /// It accepted the connection.
    accepted,
    /// It runs and refused this user.
    refused,
    /// None could be reached.
    unreachable,
};

/// Connects to the sound server at `serverAddress` (empty: the user's server) as `clientName` and leaves
/// again.
SoundServerAccess soundServerAccess(const std::string& serverAddress, const std::string& clientName);

} // namespace qv
