#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/foundation/QuorviaLogger.h"
#include "platform/async/Clock.h"
#include "platform/async/Hop.h"
#include "platform/async/SequenceChecker.h"
#include "platform/async/SerialExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/async/Task.h"

namespace qv {

/// An actor in front of a slow enumeration: per variant it keeps the last value, serves it while it is young
/// enough (or stale while a refresh runs, when the caller allows it), merges concurrent requests into one
/// fetch, and never answers a caller with a value whose fetch began before the instant the caller names.
///
/// Instants are on the clock's continuous timeline. Slow fetches, long waits and callers that keep
/// outrunning the fetch in flight are logged (to the main log, the worst also to the remote capture hook)
/// with `name` as prefix; an empty name silences every log.
///
/// Fetches run on `underlying` and are never cancelled by a caller: a caller that stops waiting leaves the
/// fetch to finish and store its value for the next one. Made with create(); running fetches keep it alive.
template <class Value>
class CoalescingStaleCache : public std::enable_shared_from_this<CoalescingStaleCache<Value>> {
public:
    using Duration = Clock::Duration;
    using Instant = Clock::ContinuousTime;
    using Fetch = std::function<Task<Value>(bool variant)>;

    static std::shared_ptr<CoalescingStaleCache> create(std::string name, Fetch fetch, Executor& underlying,
                                                        Clock& clock) {
        return std::shared_ptr<CoalescingStaleCache>(
            new CoalescingStaleCache(std::move(name), std::move(fetch), underlying, clock));
    }

    /// A value of `variant` no older than `maxAge`, fetched from `notBefore` on when given. With
    /// `allowStale`, an expired value is returned at once while a refresh runs. Throws the fetch's error.
    Task<Value> value(bool variant, Duration maxAge, bool allowStale, std::optional<Instant> notBefore) {
        co_await hop(executor_);
        if (auto entry = entries_.find(variant); entry != entries_.end()) {
            bool usable = !notBefore || entry->second.startedAt >= *notBefore;
            if (usable) {
                if (clock_.continuousNow() - entry->second.fetchedAt < maxAge) {
                    co_return entry->second.value;
                }
                if (allowStale) {
                    (void)runningFetch(variant, std::nullopt);
                    co_return entry->second.value;
                }
            }
        }
        if (auto running = inFlight_.find(variant);
            running != inFlight_.end() && notBefore && running->second.startedAt < *notBefore) {
            // Wait the too-early fetch out rather than run two enumerations side by side.
            markSuperseded(running->second.id, variant);
            TaskHandle<Value> tooEarly = running->second.handle;
            try {
                (void)co_await tooEarly.value();
            } catch (...) {
            }
        }
        Instant waitStart = clock_.continuousNow();
        TaskHandle<Value> handle = runningFetch(variant, notBefore).handle;
        std::exception_ptr error;
        std::optional<Value> result;
        try {
            result = co_await handle.value();
        } catch (...) {
            error = std::current_exception();
        }
        logWait(waitStart, variant);
        if (error) {
            std::rethrow_exception(error);
        }
        co_return std::move(*result);
    }

private:
    struct Entry {
        Value value;
        Instant startedAt;
        Instant fetchedAt;
    };
    struct InFlight {
        TaskHandle<Value> handle;
        Instant startedAt;
        std::uint64_t id = 0;
    };

    CoalescingStaleCache(std::string name, Fetch fetch, Executor& underlying, Clock& clock)
        : name_(std::move(name)), fetch_(std::move(fetch)), underlying_(underlying), clock_(clock),
          executor_(underlying, "CoalescingStaleCache." + name_) {}

    static const char* variantText(bool variant) { return variant ? "true" : "false"; }
    static long long milliseconds(Duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    }

    // On the strand: joins the fetch of `variant` when it started late enough for `notBefore`, else starts
    // one.
    InFlight runningFetch(bool variant, std::optional<Instant> notBefore) {
        onStrand_.check();
        if (auto running = inFlight_.find(variant); running != inFlight_.end()) {
            if (!notBefore || running->second.startedAt >= *notBefore) {
                ++joinCounts_[running->second.id];
                return running->second;
            }
            markSuperseded(running->second.id, variant);
        }
        std::uint64_t id = ++nextFetchID_;
        Instant startedAt = clock_.continuousNow();
        auto self = this->shared_from_this();
        TaskHandle<Value> handle = spawn(underlying_, [self, variant, id, startedAt]() -> Task<Value> {
            std::optional<Value> value;
            std::exception_ptr error;
            try {
                value = co_await self->fetch_(variant);
            } catch (...) {
                error = std::current_exception();
            }
            co_await hop(self->executor_);
            self->completeFetch(variant, id, startedAt, value);
            if (error) {
                std::rethrow_exception(error);
            }
            co_return std::move(*value);
        });
        InFlight fetch{handle, startedAt, id};
        inFlight_[variant] = fetch;
        return fetch;
    }

    void completeFetch(bool variant, std::uint64_t id, Instant startedAt, const std::optional<Value>& value) {
        onStrand_.check();
        Instant now = clock_.continuousNow();
        Duration elapsed = now - startedAt;
        const char* outcome = value ? "ok" : "failed";
        int joiners = 0;
        if (auto count = joinCounts_.find(id); count != joinCounts_.end()) {
            joiners = count->second;
            joinCounts_.erase(count);
        }
        supersededFetchIDs_.erase(id);
        if (!name_.empty()) {
            std::string tail = "fetch#" + std::to_string(id) + " variant=" + variantText(variant) + " " +
                               outcome + " in " + std::to_string(milliseconds(elapsed)) +
                               "ms joiners=" + std::to_string(joiners);
            if (elapsed >= std::chrono::seconds(3)) {
                std::string line = "[" + name_ + "] SLOW " + tail;
                QuorviaLogger::logMain(line);
                QuorviaLogger::remoteLogCapture(line);
            } else if (!value || elapsed >= std::chrono::seconds(1)) {
                QuorviaLogger::logMain("[" + name_ + "] " + tail);
            }
        }
        if (auto running = inFlight_.find(variant); running != inFlight_.end() && running->second.id == id) {
            inFlight_.erase(running);
        }
        if (!value) {
            return;
        }
        // An older enumeration never overwrites a newer one.
        if (auto entry = entries_.find(variant);
            entry != entries_.end() && entry->second.startedAt > startedAt) {
            return;
        }
        entries_.insert_or_assign(variant, Entry{*value, startedAt, now});
    }

    void markSuperseded(std::uint64_t id, bool variant) {
        onStrand_.check();
        if (!supersededFetchIDs_.insert(id).second || name_.empty()) {
            return;
        }
        QuorviaLogger::logMain("[" + name_ + "] waiting out too-early fetch#" + std::to_string(id) +
                               " variant=" + variantText(variant) + " before starting the one callers need");
        Instant now = clock_.continuousNow();
        churnEvents_.push_back(now);
        while (!churnEvents_.empty() && now - churnEvents_.front() > kChurnWindow) {
            churnEvents_.pop_front();
        }
        if (churnEvents_.size() <= kChurnAlarmEvents) {
            return;
        }
        if (lastChurnAlarmAt_ && now - *lastChurnAlarmAt_ < kChurnAlarmQuiet) {
            return;
        }
        lastChurnAlarmAt_ = now;
        std::string line =
            "[" + name_ + "] enumeration churn: " + std::to_string(churnEvents_.size()) +
            " superseded fetches in the last 120s — callers keep demanding enumerations fresher "
            "than the one in flight (flapping display-change notifications?)";
        QuorviaLogger::logMain(line);
        QuorviaLogger::remoteLogCapture(line);
    }

    void logWait(Instant waitStart, bool variant) {
        Duration elapsed = clock_.continuousNow() - waitStart;
        if (name_.empty() || elapsed < std::chrono::seconds(1)) {
            return;
        }
        std::string line = "[" + name_ + "] caller blocked " + std::to_string(milliseconds(elapsed)) +
                           "ms on variant=" + variantText(variant);
        QuorviaLogger::logMain(line);
        if (elapsed >= std::chrono::seconds(3)) {
            QuorviaLogger::remoteLogCapture(line);
        }
    }

    static constexpr Duration kChurnWindow = std::chrono::seconds(120);
    static constexpr std::size_t kChurnAlarmEvents = 5;
    static constexpr Duration kChurnAlarmQuiet = std::chrono::seconds(600);

    const std::string name_;
    const Fetch fetch_;
    Executor& underlying_;
    Clock& clock_;
    SerialExecutor executor_;
    // Debug builds stop when the state below is touched off the strand.
    SequenceChecker onStrand_{executor_};

    // Confined to executor_.
    std::map<bool, Entry> entries_;
    std::map<bool, InFlight> inFlight_;
    std::uint64_t nextFetchID_ = 0;
    std::map<std::uint64_t, int> joinCounts_;
    std::set<std::uint64_t> supersededFetchIDs_;
    std::deque<Instant> churnEvents_;
    std::optional<Instant> lastChurnAlarmAt_;
};

} // namespace qv
