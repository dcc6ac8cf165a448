#pragma once

#include "core/api/UploadPolicy.h"
#include "platform/async/Clock.h"
#include "platform/async/SerialExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/async/Task.h"
#include "platform/base/Date.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace qv {

class APIService;

/// The engine's cache of backend-issued upload policies, one per backend recording id, with at most one fetch
/// in flight per recording. An actor: every operation runs on its own strand.
///
/// - getPolicy() returns the cached policy while it is valid: its `expiresAt` is an ISO 8601 internet
///   date-time (with or without fractional seconds) more than 10 s ahead of now. Otherwise it joins the
///   recording's fetch in flight or starts one (APIService::getUploadPolicy); concurrent callers share one
///   backend call and all get its policy or its error. A successful fetch replaces the cached policy; a
///   failed one caches nothing, so the next call fetches again at once.
/// - invalidatePolicy() drops the recording's policy and cancels its fetch in flight (callers already waiting
///   get whatever that fetch ends with); clearAll() does so for every recording. A fetch that was invalidated
///   never refills the cache, and never touches the entry of a newer fetch.
class UploadPolicyManager : public std::enable_shared_from_this<UploadPolicyManager> {
public:
    /// A policy counts as valid while its expiry lies more than this far ahead.
    static constexpr double kValidityMargin = 10.0;

    /// `clock` gives "now" for the validity check; the strand runs on `underlying`.
    UploadPolicyManager(Clock& clock, Executor& underlying);

    Task<UploadPolicy> getPolicy(std::string recordingId, std::string uuid,
                                 std::shared_ptr<APIService> apiService);
    Task<void> invalidatePolicy(std::string recordingId);
    Task<void> clearAll();

    /// Diagnostics: the number of cached policies and of fetches in flight.
    Task<std::size_t> cachedPolicyCount();
    Task<std::size_t> fetchesInFlight();

    /// Whether `expiresAt` (ISO 8601, whole or fractional seconds) lies more than kValidityMargin after
    /// `now`.
    static bool isValid(const std::string& expiresAt, Date now);

private:
    struct Fetch {
        std::uint64_t id = 0;
        TaskHandle<UploadPolicy> task;
    };

    static Task<UploadPolicy> fetch(std::shared_ptr<UploadPolicyManager> self, std::uint64_t id,
                                    std::string recordingId, std::string uuid,
                                    std::shared_ptr<APIService> apiService);

    Clock& clock_;
    SerialExecutor executor_;
    std::map<std::string, UploadPolicy> cachedPolicies_;
    std::map<std::string, Fetch> policyFetchTasks_;
    std::uint64_t nextFetchId_ = 0;
};

} // namespace qv
