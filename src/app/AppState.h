#pragma once

#include <optional>
#include <string_view>

namespace qv {

/// What the main window shows: the permission screen, the sign-in screen or the recording widget. Never
/// stored as the truth: it is recomputed from its three inputs wherever it is needed.
enum class AppState { requestingPermissions = 0, requestingAuthentication = 1, widget = 2 };

/// "requestingPermissions", "requestingAuthentication" or "widget".
std::string_view appStateName(AppState state);

/// The flow rule, a pure function of its three inputs.
struct AppStateGate {
    /// Signed out gives requestingAuthentication whatever else holds; signed in, the widget shows when the
    /// required permissions are granted or a take is active, else the permission screen.
    static AppState resolve(bool signedIn, bool requiredPermissionsGranted, bool takeActive);
};

/// The session facts that decide whether a take holds the widget on screen.
struct TakeActivity {
    /// Recording, preparing, or a stop, restart or request under way.
    bool sessionActive = false;
    /// The take is paused.
    bool paused = false;
};

/// Whether a take counts as active for the flow state. A paused take counts: without it, pausing a take
/// while a permission is missing would swap the widget (and its resume and stop controls) for the permission
/// screen, stop the global shortcuts and let a quit go through without asking, stranding the take.
bool takeCountsAsActive(TakeActivity activity);

} // namespace qv
