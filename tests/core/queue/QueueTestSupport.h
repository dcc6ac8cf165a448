#pragma once

#include "core/queue/SQLiteService.h"
#include "platform/async/Clock.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/ManualExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/Random.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::testing {

/// A random source that always yields the same bits: 0 gives a jitter fraction of 0, kMaxJitterBits the full
/// 0.1.
class FixedRandom final : public RandomSource {
public:
    static constexpr std::uint64_t kMaxJitterBits = std::uint64_t{1} << 53;
    explicit FixedRandom(std::uint64_t bits = 0) : bits_(bits) {}
    void set(std::uint64_t bits) { bits_ = bits; }
    std::uint64_t nextUInt64() override { return bits_; }

private:
    std::atomic<std::uint64_t> bits_;
};

/// Counts "build.tarsel.Quorvia.uploadQueueChanged" posts and whether each came on the main executor.
class QueueChangedCounter {
public:
    QueueChangedCounter();
    int count() const { return count_; }
    bool allOnMain() const { return allOnMain_; }

private:
    std::atomic<int> count_{0};
    std::atomic<bool> allOnMain_{true};
    ObserverToken token_;
};

/// A part row with the values a test cares about; insertPart() writes it directly (bypassing the service).
struct PartRow {
    std::string filepath{};
    std::string uuid = "REC";
    std::string type = "screen";
    std::int64_t sequence = 1;
    UploadPartStatus status = UploadPartStatus::pending;
    std::optional<double> duration = 2.0;
    std::optional<double> startTime{};
    std::int64_t failedUploads = 0;
    std::optional<Date> backoffUntil{};
    std::optional<Date> createdAt{}; // the clock's now when absent
};

/// An in-memory queue whose every executor (main, background, database) is one ManualExecutor driven by the
/// test, on a ManualClock, with a fixed random source and log capture.
class QueueTest : public ::testing::Test {
public:
    LogCapture logs;
    ManualExecutor executor;
    MainExecutor::Scope mainScope{executor};
    ManualClock clock;
    FixedRandom random;
    std::shared_ptr<SQLiteService> service;

    void SetUp() override;
    void TearDown() override;

    SQLiteService::Options options();

    /// Runs a task on the executor until everything it started has run; returns its value or rethrows.
    template <class T> T run(Task<T> task) {
        auto handle = spawn(executor, std::move(task));
        executor.runUntilIdle();
        if (!handle.isDone()) {
            throw std::logic_error("task did not finish");
        }
        return handle.get();
    }

    Date now() const { return Date::fromTimePoint(clock.wallNow()); }
    void advance(double seconds) { clock.setWallTime(clock.wallNow() + secondsToDuration(seconds)); }

    db::DatabaseWriter& database() { return service->db().dbPool(); }
    /// Every access of the database fails with SQLite's "disk I/O error" while set.
    void failDatabase(bool fail);

    void insertPart(const PartRow& row);
    std::optional<UploadPart> part(const std::string& filepath);
    std::vector<UploadPart> allParts();
    void insertUpload(const std::string& uuid, std::optional<std::string> shareId = std::nullopt,
                      std::optional<Date> createdAt = std::nullopt,
                      std::optional<std::string> recordingId = std::nullopt);
    std::int64_t count(const std::string& sql);
};

} // namespace qv::testing
