#pragma once

#include <exception>
#include <functional>

namespace qv::detail {

/// Reports on stderr an exception that nobody can receive any more: one escaping a posted job, a timer
/// callback or a cancellation handler, or the failure of a task whose outcome nobody will read. `where` names
/// the place ("a cancellation handler").
void reportEscapedException(const char* where, std::exception_ptr error) noexcept;

/// Runs a posted job of the executor labelled `label`, reporting an exception escaping it.
void runJobReportingErrors(const std::function<void()>& job, const char* label) noexcept;

/// Reports the failure of a task nobody waits for; ending on cancellation is an expected way for such a task
/// to stop and stays silent.
void reportDetachedFailure(std::exception_ptr error) noexcept;

} // namespace qv::detail
