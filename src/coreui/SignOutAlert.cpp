/*
 * Builds the warning alert for a partly failed sign-out, quoting the failure's own description in
 * brackets within the message.
 */
#include "coreui/SignOutAlert.h"

namespace qv {

Alert incompleteSignOutAlert(const Error& failure) {
    return Alert{
        "Could not sign out completely",
        "You are signed out of Quorvia for now, but your sign-in could not be removed from the keyring (" +
            failure.description() + "). Quorvia may sign you in again the next time it starts.",
        Alert::Style::warning,
        {"OK"}};
}

} // namespace qv
