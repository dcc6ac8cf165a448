/*
 * Ends the process after printing the place of a failed executor check.
 */
#include "platform/async/SequenceChecker.h"

#include <cstdio>
#include <cstdlib>

namespace qv::detail {

void sequenceCheckFailed(const std::source_location& caller) noexcept {
    std::fprintf(stderr, "%s:%u: %s: state touched off the executor it belongs to (isCurrent() is false)\n",
                 caller.file_name(), static_cast<unsigned>(caller.line()), caller.function_name());
    // abort() need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

} // namespace qv::detail
