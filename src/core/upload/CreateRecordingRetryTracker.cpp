/*
 * Keeps a failure count and the earliest time of the next attempt for each uuid, in one map
 * guarded by mutex_. recordFailure creates or updates an entry, reset erases it and the queries
 * read it. canAttempt only reads: it does not mark an attempt as started, so the count moves only
 * when a failure is reported.
 */
#include "core/upload/CreateRecordingRetryTracker.h"

#include "platform/async/Clock.h"
#include "platform/base/Random.h"

#include <algorithm>
#include <cmath>

namespace qv {

CreateRecordingRetryTracker::CreateRecordingRetryTracker(std::int64_t maxAttempts, double baseDelay,
                                                         double multiplier, double maxDelay, Clock* clock,
                                                         RandomSource* random)
    : maxAttempts_(maxAttempts), baseDelay_(baseDelay), multiplier_(multiplier), maxDelay_(maxDelay),
      clock_(clock), random_(random) {}

Date CreateRecordingRetryTracker::now() const {
    return Date::now(clock_ != nullptr ? *clock_ : Clock::current());
}

Task<bool> CreateRecordingRetryTracker::canAttempt(std::string uuid) {
    const Date current = now();
    // The lock may be held in this coroutine because nothing is awaited under it; a suspension
    // could resume on another thread, which must not unlock this mutex.
    std::lock_guard lock(mutex_);
    const auto it = retryStates_.find(uuid);
    if (it == retryStates_.end()) {
        co_return true;
    }
    // Tested before the backoff, so a uuid that has used up its attempts stays refused even after
    // backoffUntil has passed.
    if (it->second.failedAttempts >= maxAttempts_) {
        co_return false;
    }
    if (!it->second.backoffUntil) {
        co_return true;
    }
    co_return current >= *it->second.backoffUntil;
}

Task<void> CreateRecordingRetryTracker::recordFailure(std::string uuid) {
    const Date current = now();
    RandomSource& random = random_ != nullptr ? *random_ : RandomSource::system();
    const double jitter = random.uniform(0.0, 0.1);
    std::lock_guard lock(mutex_);
    RetryState& state = retryStates_[uuid];
    const auto previous = state.failedAttempts;
    state.failedAttempts = previous + 1;
    // The exponent is the count before this failure, so the first wait is baseDelay_ itself. With
    // base 2, multiplier 2 and maximum 10 the waits are 2, 4, 8, 10, 10 seconds before jitter.
    const double delay =
        std::min(maxDelay_, baseDelay_ * std::pow(multiplier_, static_cast<double>(previous)));
    // Jitter is applied after the cap, so a wait may exceed maxDelay_ by up to a tenth.
    state.backoffUntil = current.addingSeconds(delay * (1.0 + jitter));
    co_return;
}

Task<void> CreateRecordingRetryTracker::reset(std::string uuid) {
    std::lock_guard lock(mutex_);
    retryStates_.erase(uuid);
    co_return;
}

Task<std::int64_t> CreateRecordingRetryTracker::failedAttempts(std::string uuid) {
    co_return retryState(uuid).value_or(RetryState{}).failedAttempts;
}

Task<std::optional<Date>> CreateRecordingRetryTracker::backoffUntil(std::string uuid) {
    const auto state = retryState(uuid);
    co_return state ? state->backoffUntil : std::nullopt;
}

Task<bool> CreateRecordingRetryTracker::isPermanentlyFailed(std::string uuid) {
    const auto state = retryState(uuid);
    co_return state && state->failedAttempts >= maxAttempts_;
}

std::optional<CreateRecordingRetryTracker::RetryState>
CreateRecordingRetryTracker::retryState(const std::string& uuid) const {
    std::lock_guard lock(mutex_);
    const auto it = retryStates_.find(uuid);
    if (it == retryStates_.end()) {
        return std::nullopt;
    }
    return it->second;
}

} // namespace qv
