/*
 * Supplies the title and the description shown for each kind of microphone failure. The payload is
 * the whole description for two kinds and the subject of the sentence for a disconnection.
 */
#include "widget/capture/AudioState.h"

namespace qv {

std::string AudioError::title() const {
    switch (kind_) {
    case Kind::setupFailed:
        return "Microphone Setup Failed";
    case Kind::deviceUnavailable:
        return "Microphone Unavailable";
    case Kind::deviceDisconnected:
        return "Microphone Disconnected";
    case Kind::permissionDenied:
        return "Microphone Permission Required";
    }
    // Reached only if kind_ holds none of the listed values.
    return {};
}

std::string AudioError::errorDescription() const {
    switch (kind_) {
    case Kind::setupFailed:
    case Kind::deviceUnavailable:
        return payload_;
    case Kind::deviceDisconnected:
        return payload_ + " was disconnected";
    case Kind::permissionDenied:
        return "Microphone access denied. Please grant permission in System Settings.";
    }
    return {};
}

} // namespace qv
