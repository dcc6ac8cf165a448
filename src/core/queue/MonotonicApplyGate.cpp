/*
 * Counts tickets up under one mutex and turns away results that arrive out of order.
 */
#include "core/queue/MonotonicApplyGate.h"

namespace qv {

std::uint64_t MonotonicApplyGate::issueTicket() {
    std::lock_guard lock(lock_);
    return ++latestTicket_;
}

bool MonotonicApplyGate::tryApply(std::uint64_t ticket) {
    std::lock_guard lock(lock_);
    // Once 3 is applied, a late 2 or a repeated 3 is refused.
    if (appliedTicket_ >= ticket) {
        return false;
    }
    appliedTicket_ = ticket;
    return true;
}

} // namespace qv
