/*
 * Hands out upload policies from two maps, one of results and one of running fetches, both touched
 * only after a hop onto the strand. A caller that finds no usable result awaits a shared spawned
 * fetch, which calls the backend, returns to the strand, removes its own entry and stores the
 * policy. Invalidation drops both entries, and a fetch tells by its id whether it is still the
 * current one.
 */
#include "core/upload/UploadPolicyManager.h"

#include "core/api/APIService.h"
#include "core/api/UploadPolicy.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Hop.h"
#include "platform/base/DateText.h"

#include <exception>
#include <optional>

namespace qv {

UploadPolicyManager::UploadPolicyManager(Clock& clock, Executor& underlying)
    : clock_(clock), executor_(underlying, "build.tarsel.Quorvia.UploadPolicyManager") {}

bool UploadPolicyManager::isValid(const std::string& expiresAt, Date now) {
    auto expiry = parseDate(expiresAt, DateTextForm::iso8601Fractional);
    if (!expiry) {
        // The backend may write the expiry with whole seconds; that instant is just as valid.
        expiry = parseDate(expiresAt, DateTextForm::iso8601);
    }
    // The comparison is strict: an expiry exactly 10 s ahead is refused, and text that neither
    // form parses counts as expired.
    return expiry && expiry->timeIntervalSince(now) > kValidityMargin;
}

Task<UploadPolicy> UploadPolicyManager::getPolicy(std::string recordingId, std::string uuid,
                                                  std::shared_ptr<APIService> apiService) {
    co_await hop(executor_);
    if (auto cached = cachedPolicies_.find(recordingId);
        cached != cachedPolicies_.end() && isValid(cached->second.expiresAt, Date::now(clock_))) {
        co_return cached->second;
    }
    auto running = policyFetchTasks_.find(recordingId);
    if (running == policyFetchTasks_.end()) {
        const auto id = ++nextFetchId_;
        auto task = spawn(executor_, fetch(shared_from_this(), id, recordingId, uuid, std::move(apiService)));
        running = policyFetchTasks_.emplace(recordingId, Fetch{id, std::move(task)}).first;
    }
    // The handle is copied out because the map entry may be erased, by the fetch or by an
    // invalidation, while this caller is suspended.
    const auto task = running->second.task;
    co_return co_await task.value();
}

Task<UploadPolicy> UploadPolicyManager::fetch(std::shared_ptr<UploadPolicyManager> self, std::uint64_t id,
                                              std::string recordingId, std::string uuid,
                                              std::shared_ptr<APIService> apiService) {
    std::optional<UploadPolicy> policy;
    std::exception_ptr error;
    try {
        policy = co_await apiService->getUploadPolicy(recordingId, uuid);
    } catch (...) {
        // A catch handler cannot co_await, so the error is held until the hop is done and the
        // entry is removed on failure too.
        error = std::current_exception();
    }
    co_await hop(self->executor_);
    const auto entry = self->policyFetchTasks_.find(recordingId);
    // If fetch 1 is invalidated and fetch 2 starts for the same recording, the entry holds id 2,
    // so fetch 1 leaves it in place and caches nothing.
    const bool current = entry != self->policyFetchTasks_.end() && entry->second.id == id;
    if (current) {
        self->policyFetchTasks_.erase(entry);
    }
    if (error) {
        std::rethrow_exception(error);
    }
    if (current && !isCancelled()) {
        self->cachedPolicies_.insert_or_assign(recordingId, *policy);
    }
    co_return std::move(*policy);
}

Task<void> UploadPolicyManager::invalidatePolicy(std::string recordingId) {
    co_await hop(executor_);
    cachedPolicies_.erase(recordingId);
    if (auto running = policyFetchTasks_.find(recordingId); running != policyFetchTasks_.end()) {
        running->second.task.cancel();
        policyFetchTasks_.erase(running);
    }
}

Task<void> UploadPolicyManager::clearAll() {
    co_await hop(executor_);
    cachedPolicies_.clear();
    for (auto& [id, running] : policyFetchTasks_) {
        running.task.cancel();
    }
    policyFetchTasks_.clear();
}

Task<std::size_t> UploadPolicyManager::cachedPolicyCount() {
    co_await hop(executor_);
    co_return cachedPolicies_.size();
}

Task<std::size_t> UploadPolicyManager::fetchesInFlight() {
    co_await hop(executor_);
    co_return policyFetchTasks_.size();
}

} // namespace qv
