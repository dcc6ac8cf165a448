#pragma once

// Returning the program to its first-run state: signed out, upload queue empty, no stored preference, the
// desktop's privacy permissions forgotten, and the process ended.

#include "core/foundation/QuorviaLogger.h"
#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/async/Task.h"
#include "platform/base/UserDefaults.h"

#include <functional>
#include <optional>
#include <string>

namespace qv {

class APIService;
class SQLiteService;

/// What the reset works on. Every hook runs on the main executor unless said.
struct SettingsResetSteps {
    std::function<Task<void>()> clearToken;       // APIService::clearToken
    std::function<Task<void>()> deleteAllUploads; // SQLiteService::deleteAll
    UserDefaults* defaults = nullptr;             // null: the standard store
    /// The main bundle's identifier; none: no permission reset.
    std::optional<std::string> bundleIdentifier;
    /// Forgets the desktop's privacy permissions of the identifier; blocking, run on a pool thread (default:
    /// PrivacyPermissions::reset).
    std::function<void(const std::string& bundleIdentifier)> resetPrivacyPermissions;
    /// The pause after the permission reset (default: one second of the system clock's continuous time).
    Clock* clock = nullptr;
    Clock::Duration settleDelay = std::chrono::seconds(1);
    /// Tells the user which steps failed, and resumes once the user has seen it.
    std::function<Task<void>(std::string title, std::string detail)> showFailure;
    /// The program's termination without the quit question (its will-terminate work included).
    std::function<Task<void>()> terminate;
    /// Ends the process with the status (default: flushes stdio and _exit).
    std::function<void(int status)> exit;
};

/// The hooks of the real services: clearToken and deleteAll of `api` and `queue`, the standard store, the
/// main bundle's identifier, the desktop's permission reset, the system clock and exit; `showFailure` and
/// `terminate` stay to be set by the caller.
SettingsResetSteps settingsResetSteps(std::shared_ptr<APIService> api, std::shared_ptr<SQLiteService> queue);

/// The title of the alert that tells which steps of the reset failed.
inline constexpr const char* kResetFailedTitle = "Quorvia could not clear everything";

/// The reset, in this order: deletes the session token (a failure is logged at error level as
/// "[SettingsView] clear failed <error>", and the upload queue is then left as it is, so a user still signed
/// in keeps the uploads); empties the upload queue (a failure logged the same way); removes every stored
/// preference and synchronises the store; forgets the privacy permissions; waits settleDelay. When a step
/// failed the user is told which before the program goes. Then the program terminates without asking, the
/// preferences are removed and synchronised once more (termination work may have written some), and the
/// process exits with status 0. Runs on the main executor; does not return.
Task<void> clearAppState(SettingsResetSteps steps, QuorviaLogger logger);

} // namespace qv
