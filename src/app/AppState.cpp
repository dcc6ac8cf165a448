/*
 * Pure functions that turn sign-in, permission and take flags into the screen to show.
 */
#include "app/AppState.h"

namespace qv {

std::string_view appStateName(AppState state) {
    switch (state) {
    case AppState::requestingPermissions:
        return "requestingPermissions";
    case AppState::requestingAuthentication:
        return "requestingAuthentication";
    case AppState::widget:
        return "widget";
    }
    // Reached only by a value outside the three enumerators, such as a cast integer.
    return "widget";
}

AppState AppStateGate::resolve(bool signedIn, bool requiredPermissionsGranted, bool takeActive) {
    if (!signedIn) {
        return AppState::requestingAuthentication;
    }
    // Signed in, permission missing, take paused: false || true gives widget.
    return requiredPermissionsGranted || takeActive ? AppState::widget : AppState::requestingPermissions;
}

bool takeCountsAsActive(TakeActivity activity) {
    return activity.sessionActive || activity.paused;
}

} // namespace qv
