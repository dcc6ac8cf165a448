/*
 * Turns a camera error's kind into the title and text shown to the user, passing the payload
 * through or building a sentence around it.
 */
#include "widget/capture/CameraState.h"

namespace qv {

std::string CameraError::title() const {
    switch (kind_) {
    case Kind::setupFailed:
        return "Camera Setup Failed";
    case Kind::deviceUnavailable:
        return "Camera Unavailable";
    case Kind::deviceDisconnected:
        return "Camera Disconnected";
    case Kind::permissionDenied:
        return "Camera Permission Required";
    }
    // Every listed kind has returned by now; this covers a value outside them.
    return {};
}

std::string CameraError::errorDescription() const {
    switch (kind_) {
    case Kind::setupFailed:
    case Kind::deviceUnavailable:
        return payload_;
    case Kind::deviceDisconnected:
        return payload_ + " was disconnected";
    case Kind::permissionDenied:
        return "Camera access denied. Please grant permission in System Settings.";
    }
    return {};
}

} // namespace qv
