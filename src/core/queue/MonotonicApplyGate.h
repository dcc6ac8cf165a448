#pragma once

#include <cstdint>
#include <mutex>

namespace qv {

/// Orders the publication of results of asynchronous reads: a caller takes a ticket before it starts a read
/// and asks tryApply(ticket) when the result is about to be published. A result is applied only when its
/// ticket is newer than the last applied one, so a published result is never replaced by that of a read
/// started earlier.
///
/// Tickets start at 1; the last applied ticket starts at 0, so the first result applies. Both operations are
/// thread-safe and run entirely under one lock.
class MonotonicApplyGate {
public:
    std::uint64_t issueTicket();
    /// True (and the ticket is recorded as applied) when the ticket is newer than the last applied one.
    bool tryApply(std::uint64_t ticket);

private:
    std::mutex lock_;
    std::uint64_t latestTicket_ = 0;
    std::uint64_t appliedTicket_ = 0;
};

} // namespace qv
