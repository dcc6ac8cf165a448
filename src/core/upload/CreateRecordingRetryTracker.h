#pragma once

#include "platform/async/Task.h"
#include "platform/base/Date.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qv {

class Clock;
class RandomSource;

/// Counts the failed attempts to create each recording on the backend, spaces further attempts by an
/// exponential backoff with jitter and says when a recording has failed for good. It schedules nothing: the
/// recording creation asks it, each time a recording is offered again, whether an attempt may be made now,
/// and reports each failure.
///
/// Contract
/// - Per recording uuid a RetryState; no entry means "fresh" (no failure recorded since the last reset).
/// - recordFailure: with n the failures before this one, backoffUntil = now + min(maxDelay, baseDelay x
///   multiplier^n) x (1 + r), r uniform in [0, 0.1]. After maxAttempts failures the uuid is permanently
///   failed until reset.
/// - canAttempt: true without an entry; false when permanently failed; otherwise true exactly when now is not
/// earlier
///   than backoffUntil (equality admits the attempt).
/// - Memory only: a relaunch starts every recording fresh.
/// - Every operation is atomic (a short lock, no suspension, safe from any thread). The operations are
/// awaitable so
///   callers treat the tracker like the actor it stands for; two separate calls see two separate snapshots.
/// - Time is the wall time of the given clock (Clock::current() at each call when none), jitter from the
/// given
///   random source (RandomSource::system() when none).
class CreateRecordingRetryTracker {
public:
    struct RetryState {
        std::int64_t failedAttempts = 0;
        std::optional<Date> backoffUntil;
        friend bool operator==(const RetryState&, const RetryState&) = default;
    };

    CreateRecordingRetryTracker(std::int64_t maxAttempts, double baseDelay, double multiplier,
                                double maxDelay, Clock* clock = nullptr, RandomSource* random = nullptr);
    CreateRecordingRetryTracker(const CreateRecordingRetryTracker&) = delete;
    CreateRecordingRetryTracker& operator=(const CreateRecordingRetryTracker&) = delete;

    std::int64_t maxAttempts() const noexcept { return maxAttempts_; }
    double baseDelay() const noexcept { return baseDelay_; }
    double multiplier() const noexcept { return multiplier_; }
    double maxDelay() const noexcept { return maxDelay_; }

    Task<bool> canAttempt(std::string uuid);
    Task<void> recordFailure(std::string uuid);
    Task<void> reset(std::string uuid);
    Task<std::int64_t> failedAttempts(std::string uuid);
    Task<std::optional<Date>> backoffUntil(std::string uuid);
    Task<bool> isPermanentlyFailed(std::string uuid);

    /// The entry of the uuid, if any (one snapshot; diagnostics and tests).
    std::optional<RetryState> retryState(const std::string& uuid) const;

private:
    Date now() const;

    const std::int64_t maxAttempts_;
    const double baseDelay_;
    const double multiplier_;
    const double maxDelay_;
    Clock* clock_;
    RandomSource* random_;

    mutable std::mutex mutex_;
    std::map<std::string, RetryState> retryStates_;
};

} // namespace qv
