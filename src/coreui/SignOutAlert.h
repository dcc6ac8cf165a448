#pragma once

#include "platform/base/Error.h"
#include "platform/ui/AlertPresenter.h"

namespace qv {

/// What the user is told when a sign-out ended the session in the program but the keyring kept the sign-in
/// (`failure` says why): the next start may sign them in again.
Alert incompleteSignOutAlert(const Error& failure);

} // namespace qv
