/*
 * Checks the queue's value types and their way into and out of the database. Status numbers are
 * converted in both directions, and equality and hashing are compared for parts, uploads and
 * summaries, which follow different rules. The row tests then write through a fresh in-memory
 * database and read back with the types' own decoders, covering stored formats, updates by id,
 * refused duplicates and rows that cannot be decoded.
 */
#include "core/queue/DatabaseManager.h"
#include "core/queue/RecordingUploadSummary.h"
#include "core/queue/Upload.h"
#include "core/queue/UploadPart.h"
#include "platform/sqlite/DatabaseError.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace qv {
namespace {

TEST(UploadPartStatusTests, RawValuesConvertBothWays) {
    // The values -1 and 6 lie just outside the known range and must give no status instead of a
    // wrong one.
    const std::pair<std::int64_t, std::optional<UploadPartStatus>> cases[] = {
        {-1, std::nullopt},
        {0, UploadPartStatus::pending},
        {1, UploadPartStatus::uploading},
        {2, UploadPartStatus::uploaded},
        {3, UploadPartStatus::removed},
        {4, UploadPartStatus::manuallyRemoved},
        {5, UploadPartStatus::failed},
        {6, std::nullopt},
    };
    for (const auto& [raw, status] : cases) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(uploadPartStatus(raw), status);
        if (status) {
            EXPECT_EQ(rawValue(*status), raw);
        }
    }
}

TEST(UploadPartTests, IdentityFollowsTheRowIdOrTheRecordingUuid) {
    UploadPart a;
    a.filepath = "/a.m4s";
    UploadPart b;
    b.filepath = "/b.m4s";
    EXPECT_EQ(a, b); // neither has been read from the database
    // Parts without an id are all equal, so a set keeps just one of them. Use sets of parts only
    // after they have been read from the database.
    EXPECT_EQ(std::unordered_set<UploadPart>({a, b}).size(), 1u);
    a.id = 1;
    b.id = 2;
    EXPECT_NE(a, b);
    // The same id makes two parts equal even though their paths differ.
    b.id = 1;
    b.filepath = "/other";
    EXPECT_EQ(a, b);

    // These uploads share only the uuid. Since they are equal, their hashes must be equal too, or
    // hashed containers would treat them as two entries.
    Upload first{std::nullopt, "U", Date(1.0), "{}", "s1"};
    Upload second{"rid", "U", Date(2.0), "{\"a\":1}", "s2"};
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::hash<Upload>{}(first), std::hash<Upload>{}(second));

    RecordingUploadSummary one;
    one.uuid = "U";
    one.pendingCount = 1;
    RecordingUploadSummary other = one;
    other.pendingCount = 2;
    EXPECT_NE(one, other); // summaries compare every field
    EXPECT_NE(std::hash<RecordingUploadSummary>{}(one), std::hash<RecordingUploadSummary>{}(other));
}

// The order of the members matters: the log capture exists before the manager is created, and db
// refers to the pool inside manager, so manager must come first and outlive it.
class UploadPartRowTests : public ::testing::Test {
protected:
    LogCapture logs;
    DatabaseManager manager{true};
    db::DatabaseWriter& db = manager.dbPool();

    // Sets every field except the id, optional ones included, so that a column lost on the way to
    // the table or back shows up in the round trip.
    static UploadPart sample(std::string path) {
        UploadPart part;
        part.filepath = std::move(path);
        part.status = 1;
        part.createdAt = Date::fromUnix(1741100767.089);
        part.lastUploadAttemptAt = Date::fromUnix(1741100768.5);
        part.failedUploads = 3;
        part.uuid = "REC";
        part.backoffUntil = Date::fromUnix(1741100800.25);
        part.sequence = 7;
        part.duration = 2.002;
        part.type = "camera";
        part.isFinalised = true;
        part.startTime = 12.533;
        return part;
    }
};

TEST_F(UploadPartRowTests, InsertAssignsAnIdTheValueDoesNotKeepAndEveryFieldRoundTrips) {
    const UploadPart part = sample("/p/camera-7.m4s");
    // The part is const, so the new row id cannot be written back into it; the id has to be read
    // from the table.
    db.write([&](db::Connection& c) { part.insert(c); });
    EXPECT_FALSE(part.id);

    auto stored = db.read(
        [](db::Connection& c) { return c.fetchOne("SELECT * FROM upload_parts", UploadPart::Decoder{}); });
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->id);
    EXPECT_EQ(stored->filepath, part.filepath);
    EXPECT_EQ(stored->status, 1);
    // Dates are stored as text with milliseconds and converted back, so they are compared with a
    // tolerance. The plain numbers below must come back exactly.
    EXPECT_NEAR(stored->createdAt.toUnix(), 1741100767.089, 1e-6);
    EXPECT_NEAR(stored->lastUploadAttemptAt->toUnix(), 1741100768.5, 1e-6);
    EXPECT_EQ(stored->failedUploads, 3);
    EXPECT_EQ(stored->uuid, "REC");
    EXPECT_NEAR(stored->backoffUntil->toUnix(), 1741100800.25, 1e-6);
    EXPECT_EQ(stored->sequence, 7);
    EXPECT_EQ(stored->duration, 2.002);
    EXPECT_EQ(stored->type, "camera");
    EXPECT_EQ(stored->isFinalised, true);
    EXPECT_EQ(stored->startTime, 12.533);

    // The stored forms of the file format: date text, Boolean integer.
    db.read([](db::Connection& c) {
        EXPECT_EQ(c.fetchValue<std::string>("SELECT createdAt FROM upload_parts"), "2025-03-04 15:06:07.089");
        EXPECT_EQ(
            c.fetchValue<std::string>("SELECT typeof(isFinalised) || '/' || isFinalised FROM upload_parts"),
            "integer/1");
    });

    // An update rewrites the row by id; absent optionals become NULL.
    UploadPart changed = *stored;
    // The copy carries the id that was read back, and the update needs it to find the row.
    changed.backoffUntil.reset();
    changed.isFinalised.reset();
    changed.status = 2;
    db.write([&](db::Connection& c) { EXPECT_TRUE(changed.update(c)); });
    auto reread = db.read(
        [](db::Connection& c) { return c.fetchOne("SELECT * FROM upload_parts", UploadPart::Decoder{}); });
    EXPECT_EQ(reread->status, 2);
    EXPECT_FALSE(reread->backoffUntil);
    EXPECT_FALSE(reread->isFinalised);
}

TEST_F(UploadPartRowTests, DuplicatesAreRefusedAndTheFirstRowStays) {
    db.write([&](db::Connection& c) { sample("/same").insert(c); });
    UploadPart second = sample("/same");
    second.type = "screen";
    try {
        // Only the path is the same; the type differs. The insert must fail rather than replace
        // the row, which is why the type is still "camera" afterwards.
        db.write([&](db::Connection& c) { second.insert(c); });
        FAIL() << "duplicate path inserted";
    } catch (const db::DatabaseError& error) {
        EXPECT_TRUE(error.isUniqueViolation());
    }
    EXPECT_EQ(db.read([](db::Connection& c) {
        return c.fetchColumn<std::string>("SELECT type FROM upload_parts");
    }),
              std::vector<std::string>{"camera"});

    Upload upload{std::nullopt, "U", Date(0), "{}", std::nullopt};
    db.write([&](db::Connection& c) { upload.insert(c); });
    // Inserting the same upload again is refused as well.
    EXPECT_THROW(db.write([&](db::Connection& c) { upload.insert(c); }), db::DatabaseError);
}

TEST_F(UploadPartRowTests, AMissingRequiredColumnFailsTheFetch) {
    db.write([](db::Connection& c) {
        // The table itself accepts the NULL type, so the error has to come from the decoder when
        // the row is fetched.
        c.execute(
            "INSERT INTO upload_parts (filepath, status, createdAt, failedUploads, uuid, sequence, type) "
            "VALUES ('/x', 0, '2025-03-04 15:06:07.089', 0, 'U', 1, NULL)");
        // SQLite stores this text in the date column without complaint; the fetch fails when it is
        // turned into a date.
        c.execute("INSERT INTO uploads (uuid, createdAt, projectJson) VALUES ('U', 'not a date', '{}')");
    });
    EXPECT_THROW(db.read([](db::Connection& c) {
        return c.fetchAll("SELECT * FROM upload_parts", UploadPart::Decoder{});
    }),
                 db::DatabaseError);
    EXPECT_THROW(
        db.read([](db::Connection& c) { return c.fetchAll("SELECT * FROM uploads", &Upload::fromRow); }),
        db::DatabaseError);
}

} // namespace
} // namespace qv
