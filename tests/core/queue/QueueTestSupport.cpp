/*
 * Implements the shared fixture for queue tests: it builds the service on the test's own clock,
 * random source and executor, then reads and writes rows through the database directly. SetUp must
 * run first, because the row helpers and the failure switch reach the database through the
 * service. Work queued on the executor advances only when the test drives it, so results are
 * deterministic.
 */
#include "QueueTestSupport.h"

#include "platform/sqlite/DatabaseError.h"

namespace qv::testing {

// The observer captures this, and token_ is declared last so both atomics are initialized before a
// notification can arrive. One post off the main executor clears allOnMain_ for good.
QueueChangedCounter::QueueChangedCounter()
    : token_(NotificationCenter::defaultCenter().addObserver(std::string(kUploadQueueChanged),
                                                             [this](const Notification&) {
                                                                 ++count_;
                                                                 if (!MainExecutor::isCurrent()) {
                                                                     allOnMain_ = false;
                                                                 }
                                                             })) {}

SQLiteService::Options QueueTest::options() {
    SQLiteService::Options options;
    options.clock = &clock;
    options.random = &random;
    options.backgroundExecutor = &executor;
    // Database work shares the executor with background work, so one runUntilIdle() drains both.
    options.database.blockingExecutor = &executor;
    return options;
}

void QueueTest::SetUp() {
    service = SQLiteService::create(true, options());
}

void QueueTest::TearDown() {
    // Queued work is drained while the service still exists, since it may still use it.
    executor.runUntilIdle();
    service.reset();
}

void QueueTest::failDatabase(bool fail) {
    if (fail) {
        // The hook throws on each access, before any SQL can give a result; 10 is SQLite's I/O
        // error code.
        database().setAccessHook([](db::DatabaseAccess) { throw db::DatabaseError(10, "disk I/O error"); });
    } else {
        database().setAccessHook(nullptr);
    }
}

void QueueTest::insertPart(const PartRow& row) {
    UploadPart part;
    part.filepath = row.filepath;
    part.status = rawValue(row.status);
    // Without an explicit date the part is stamped from the manual clock, so ages follow
    // advance().
    part.createdAt = row.createdAt.value_or(now());
    part.failedUploads = row.failedUploads;
    part.uuid = row.uuid;
    part.backoffUntil = row.backoffUntil;
    part.sequence = row.sequence;
    part.duration = row.duration;
    part.type = row.type;
    part.startTime = row.startTime;
    database().write([&](db::Connection& c) { part.insert(c); });
}

std::optional<UploadPart> QueueTest::part(const std::string& filepath) {
    return database().read([&](db::Connection& c) {
        return c.fetchOne("SELECT * FROM upload_parts WHERE filepath = ?", UploadPart::Decoder{}, filepath);
    });
}

std::vector<UploadPart> QueueTest::allParts() {
    return database().read([](db::Connection& c) {
        return c.fetchAll("SELECT * FROM upload_parts ORDER BY id", UploadPart::Decoder{});
    });
}

void QueueTest::insertUpload(const std::string& uuid, std::optional<std::string> shareId,
                             std::optional<Date> createdAt, std::optional<std::string> recordingId) {
    // The field order differs from the parameter order: recordingId comes first and shareId last.
    Upload upload{recordingId, uuid, createdAt.value_or(now()), "{}", shareId};
    database().write([&](db::Connection& c) { upload.insert(c); });
}

std::int64_t QueueTest::count(const std::string& sql) {
    // A query that yields no value gives -1, which a real count of 0 can't be confused with.
    return database().read([&](db::Connection& c) { return c.fetchValue<std::int64_t>(sql).value_or(-1); });
}

} // namespace qv::testing
