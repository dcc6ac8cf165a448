// The queue keeps its published counters, its ready selection and its clean-up choice without re-reading
// every part; these tests hold each against a plain recount of the rows, over randomised queues in real
// SQLite files, after every kind of change (including changes made by SQL from another connection).

#include "core/queue/SQLiteService.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Bundle.h"
#include "platform/base/DateText.h"
#include "platform/base/UserFolders.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace qv {
namespace {

using S = UploadPartStatus;

// A plain connection to the queue's file, for recounts and for changes made behind the service's back.
class Raw {
public:
    // The file is opened by path beside the service's own connections, so SQLite treats this as an
    // independent user of the queue.
    explicit Raw(const std::filesystem::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
            throw std::runtime_error("cannot open the queue file");
        }
        // Waits up to five seconds for a lock held by the service instead of failing at once with
        // a busy error.
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Raw() { sqlite3_close(db_); }
    // A copy would close the same handle a second time in its destructor.
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            // SQLite allocates the message, so it is copied into a string before being freed and
            // thrown.
            const std::string message = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(message + " in " + sql);
        }
    }
    // Every row, each column as text ("NULL" for NULL).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> result;
        sqlite3_stmt* statement = nullptr;
        // Compiles one statement only; exec() is the one that takes several.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const auto* text = sqlite3_column_text(statement, i);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            result.push_back(std::move(row));
        }
        sqlite3_finalize(statement);
        return result;
    }
    // Reads the first column of the first row as a number. A query without rows, or with NULL in
    // that place, throws.
    std::int64_t count(const std::string& sql) { return std::stoll(rows(sql).at(0).at(0)); }

private:
    sqlite3* db_ = nullptr;
};

// Runs a service and a raw connection on one file under a clock that stands still. The test
// parameter seeds the generator, so the choices made with pick() repeat for a seed, but rows
// chosen by ORDER BY random() inside SQLite do not.
class QueueEquivalenceIntegrationTests : public ::testing::TestWithParam<unsigned> {
protected:
    TempDir dir{"qv-queue-equivalence"};
    std::optional<UserFolders::ScopedOverride> folders;
    std::shared_ptr<const Bundle> previousBundle;
    LogCapture logs;
    ManualClock clock;
    // Like the process-wide pools, these live until the program exits.
    static ThreadPool& pool(bool mainThread) {
        // This pool has a single thread, so its jobs run one after another in the order posted;
        // drainMain() depends on that.
        static auto* main = new ThreadPool(1, "qv.test.main");
        static auto* work = new ThreadPool(3, "qv.test.work");
        return mainThread ? *main : *work;
    }
    ThreadPool& main = pool(true);
    ThreadPool& work = pool(false);
    std::optional<MainExecutor::Scope> mainScope;
    std::shared_ptr<SQLiteService> service;
    std::optional<Raw> raw;
    std::mt19937 random{GetParam()};

    // Folders, bundle, main executor and clock are in place before the service is created, as it
    // opens its file during create(). The raw connection comes last because it asks the service
    // for the path.
    void SetUp() override {
        UserFolderPaths paths;
        paths.home = dir.path();
        paths.library = dir / "share";
        folders.emplace(paths);
        previousBundle =
            Bundle::setMain(Bundle::fromInfo({{"CFBundleIdentifier", "build.tarsel.quorvia.equivalence"}}));
        mainScope.emplace(main);
        // A fixed instant that no test moves on, so now() gives the same value throughout and no
        // backoff runs out halfway.
        clock.setWallTime(Clock::WallTime(std::chrono::seconds(1760000000)));
        service = SQLiteService::create(false, options());
        raw.emplace(service->db().path());
    }
    // The service gets a pointer to the fixture's clock, so it must be gone before the fixture is;
    // TearDown resets it.
    SQLiteService::Options options() {
        SQLiteService::Options options;
        options.clock = &clock;
        options.backgroundExecutor = &work;
        options.database.blockingExecutor = &work;
        return options;
    }
    void TearDown() override {
        // Both connections are closed here, ahead of the temporary folder's removal when the
        // members are destroyed.
        raw.reset();
        service.reset();
        Bundle::setMain(previousBundle);
    }

    // Starts the task on the work pool and blocks the test thread until its result is there. The
    // test thread belongs to neither pool, so blocking it takes no worker away.
    template <class T> T await(Task<T> task) { return spawn(work, std::move(task)).get(); }
    // Waits until what was posted to the main executor so far has run (the counters are applied there).
    void drainMain() {
        // The job queues up behind those already posted, so once it has run they have too. The
        // promise may live on the stack because this function does not return before it is
        // fulfilled.
        std::promise<void> done;
        main.post([&done] { done.set_value(); });
        done.get_future().wait();
    }
    Date now() const { return Date::fromTimePoint(clock.wallNow()); }
    // The text form the database stores, with milliseconds, so that comparing strings in SQL
    // orders dates correctly.
    std::string text(Date date) const { return formatDate(date, DateTextForm::databaseMillis); }
    // Evenly distributed from 0 to n - 1; n must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }

    std::string uuidOf(int recording) const { return "REC-" + std::to_string(recording); }
    // Different for each recording, type and sequence, as filepath is unique in the table.
    // Recording 2, "screen" and 5 give /takes/REC-2/screen-5.m4s.
    std::string pathOf(int recording, const std::string& type, int sequence) const {
        return "/takes/" + uuidOf(recording) + "/" + type + "-" + std::to_string(sequence) + ".m4s";
    }

    // The counters recounted by plain reads over the rows as they are.
    std::pair<std::int64_t, double> recountedCounters() {
        // A recording is active while at least one of its parts is pending (0) or uploading (1);
        // parts of other recordings play no role in the percentage.
        const auto active = raw->count("SELECT COUNT(*) FROM (SELECT uuid FROM upload_parts "
                                       "WHERE status = 0 OR status = 1 GROUP BY uuid)");
        if (active == 0) {
            return {0, 0.0};
        }
        const std::string set = "(SELECT uuid FROM upload_parts WHERE status = 0 OR status = 1)";
        // Failed parts (5) are left out of the total. An active recording with 10 parts, 2 of them
        // failed and 3 still active, has 8 live parts and stands at (8 - 3) / 8, or 62.5 percent.
        const auto live =
            raw->count("SELECT COUNT(*) FROM upload_parts WHERE uuid IN " + set + " AND status != 5");
        const auto activeParts = raw->count("SELECT COUNT(*) FROM upload_parts WHERE uuid IN " + set +
                                            " AND (status = 0 OR status = 1)");
        double percentage = 0.0;
        if (live >= 1) {
            // Capped at 99 while anything is active: 200 live parts with 1 still active would give
            // 99.5 and are shown as 99.
            percentage =
                std::min(static_cast<double>(live - activeParts) / static_cast<double>(live) * 100.0, 99.0);
        }
        return {active, percentage};
    }

    void expectCountersMatchARecount(const std::string& after) {
        // Changes made by SQL on the raw connection do not pass through the service, so it is told
        // to work out its counters before they are compared.
        await(service->updateUploadStatus());
        drainMain();
        const auto [count, percentage] = recountedCounters();
        EXPECT_EQ(service->pendingCount().get(), count) << after;
        EXPECT_DOUBLE_EQ(service->pendingPercentage().get(), percentage) << after;
    }

    // One random change, through the service or (now and then) by SQL on another connection.
    std::string randomChange(int recordings, int& nextSequence) {
        const int recording = pick(recordings);
        const std::string uuid = uuidOf(recording);
        const std::string type = std::vector<std::string>{"screen", "camera", "audio"}[pick(3)];
        // The path may name a part that does not exist, for instance a camera part before any was
        // added, so calls on unknown paths are exercised too.
        const std::string path = pathOf(recording, type, 1 + pick(nextSequence));
        const auto statuses =
            std::vector<S>{S::pending, S::uploading, S::uploaded, S::removed, S::manuallyRemoved, S::failed};
        // Adding and changing a status have two chances in eleven each, the other kinds one.
        switch (pick(11)) {
        case 0:
        case 1:
            // Raised before use, so each added part gets a sequence that no earlier part has and
            // the unique path cannot clash. The callers start it at the number of parts they
            // filled in.
            ++nextSequence;
            await(
                service->addUploadPart(pathOf(recording, type, nextSequence), uuid, 2.0, nextSequence, type));
            return "add";
        case 2:
        case 3:
            await(service->setFileUploadStatus(path, statuses[pick(6)]));
            return "status";
        case 4:
            try {
                await(service->fileUploadFailed(path, pick(2) == 0)); // the file is gone: manuallyRemoved
            } catch (const SQLiteService::UploadError&) {
            }
            return "failed";
        case 5:
            await(service->markAllPartsFailed(uuid));
            return "all failed";
        case 6:
            await(service->retryFailedRecording(uuid));
            return "retry";
        case 7:
            await(service->deleteRecordingPart(path));
            return "delete part";
        case 8:
            // Deletes in one case out of four only, so that the queue is not emptied early;
            // otherwise this step changes nothing.
            if (pick(4) == 0) {
                await(service->deleteRecording(uuid));
            }
            return "delete recording";
        case 9:
            // Can move parts to another recording as well as change their status, so the stored
            // counts of both recordings have to follow.
            raw->exec("UPDATE upload_parts SET status = " + std::to_string(pick(6)) + ", uuid = '" +
                      uuidOf(pick(recordings)) +
                      "' WHERE id IN (SELECT id FROM upload_parts ORDER BY random() "
                      "LIMIT 3)");
            return "sql update";
        default:
            raw->exec("DELETE FROM upload_parts WHERE id IN (SELECT id FROM upload_parts ORDER BY random() "
                      "LIMIT 2)");
            return "sql delete";
        }
    }

    // A random queue: parts of several recordings in every status, many created at the same instant, with
    // backoffs in the past, the future, exactly now, or none.
    void fillRandomly(int parts, int recordings) {
        // Creation times fall on 20 steps of half a second, from 100 to 90.5 seconds ago. Hundreds
        // of parts therefore share them, and the order among equals gets tested.
        const Date base = now().addingSeconds(-100.0);
        // All parts go in through one write, directly into the table and not through
        // addUploadPart().
        service->db().dbPool().write([&](db::Connection& c) {
            for (int i = 0; i < parts; ++i) {
                UploadPart part;
                const int recording = pick(recordings);
                part.uuid = uuidOf(recording);
                part.type = "screen";
                part.sequence = i;
                part.filepath = pathOf(recording, part.type, i);
                // Two thirds are pending outright and the rest take any of the six statuses, so
                // about 72 percent are pending and the selections have plenty to choose from.
                part.status = pick(3) == 0 ? pick(6) : rawValue(S::pending);
                part.createdAt = base.addingSeconds(pick(20) * 0.5); // many equal creation times
                switch (pick(4)) {
                case 0:
                    part.backoffUntil = now().addingSeconds(-5.0);
                    break;
                case 1:
                    part.backoffUntil = now().addingSeconds(5.0);
                    break;
                case 2:
                    // A backoff that ends exactly now counts as passed, as the plain query
                    // compares with <=.
                    part.backoffUntil = now();
                    break;
                default:
                    break;
                }
                part.insert(c);
            }
        });
    }

    // The ready selection by plain SQL: pending, backoff passed, oldest first, ties in the order added.
    std::vector<std::string> plainReadyIds(const std::string& extraCondition, int limit) {
        // extraCondition is appended as it stands and so has to begin with " AND". A limit of -1
        // means no limit in SQLite.
        std::vector<std::string> ids;
        for (const auto& row :
             raw->rows("SELECT id FROM upload_parts WHERE status = 0 AND (backoffUntil IS NULL "
                       "OR backoffUntil <= '" +
                       text(now()) + "')" + extraCondition + " ORDER BY createdAt, id LIMIT " +
                       std::to_string(limit))) {
            ids.push_back(row[0]);
        }
        return ids;
    }
    static std::vector<std::string> idsOf(const std::vector<UploadPart>& parts) {
        std::vector<std::string> ids;
        for (const auto& part : parts) {
            // A part without an id becomes -1, which matches no row and so shows up as a
            // difference.
            ids.push_back(std::to_string(part.id.value_or(-1)));
        }
        return ids;
    }
};

TEST_P(QueueEquivalenceIntegrationTests, PublishedCountersMatchARecountAfterEveryChange) {
    fillRandomly(200, 6);
    expectCountersMatchARecount("start");
    int nextSequence = 200;
    for (int step = 0; step < 120; ++step) {
        const std::string change = randomChange(6, nextSequence);
        expectCountersMatchARecount("step " + std::to_string(step) + ": " + change);
        // Stops at the first mismatch; later steps would repeat the same error and bury the change
        // that caused it.
        if (HasFailure()) {
            break;
        }
    }
    // The per-recording counts behind the counters equal a grouping of the rows.
    EXPECT_EQ(
        raw->rows("SELECT uuid, status, count FROM upload_part_counts ORDER BY uuid, status"),
        raw->rows("SELECT uuid, status, COUNT(*) FROM upload_parts WHERE uuid IS NOT NULL AND status IS NOT "
                  "NULL GROUP BY uuid, status ORDER BY uuid, status"));
}

TEST_P(QueueEquivalenceIntegrationTests, ChosenBatchesAreTheFirstRowsOfThePlainSelection) {
    fillRandomly(400, 4);
    // From a single part up to more than the 400 in the queue, where the limit no longer cuts
    // anything off.
    for (int limit : {1, 5, 10, 20, 1000}) {
        EXPECT_EQ(idsOf(await(service->fetchFirstPendingUploads(limit))), plainReadyIds("", limit)) << limit;
        EXPECT_EQ(idsOf(await(service->fetchFirstPendingUploads(uuidOf(2), limit))),
                  plainReadyIds(" AND uuid = '" + uuidOf(2) + "'", limit))
            << limit;
    }
    // The calls without a limit are held against the plain query with -1, which returns every
    // ready part.
    EXPECT_EQ(idsOf(await(service->fetchPendingUploads())), plainReadyIds("", -1));
    EXPECT_EQ(idsOf(await(service->fetchPendingUploads(uuidOf(1)))),
              plainReadyIds(" AND uuid = '" + uuidOf(1) + "'", -1));
}

// The uploads window's three lists, against the same questions asked of the whole table: every recording's
// parts aggregated, then filtered, ordered and cut.
TEST_P(QueueEquivalenceIntegrationTests, WindowListsEqualTheQueriesOverTheWholeTable) {
    constexpr int kRecordings = 10;
    fillRandomly(300, kRecordings);
    // Most recordings have a row (some without a share id, one pair created at the same instant); parts
    // without a status count only as parts.
    service->db().dbPool().write([&](db::Connection& c) {
        // Recordings 0 to 7 get a row in uploads, while 8 and 9 have parts only and test the lists
        // where there is nothing to join.
        for (int recording = 0; recording < kRecordings - 2; ++recording) {
            // Leaves recordings 3 and 7 without a share id, which keeps them out of the completed
            // list whatever their parts.
            const std::optional<std::string> share =
                recording % 4 == 3 ? std::nullopt : std::optional<std::string>("share-" + uuidOf(recording));
            // The remainder by 7 gives recordings 0 and 7 the same creation time.
            Upload{std::nullopt, uuidOf(recording), now().addingSeconds(-10.0 * (recording % 7)), "{}", share}
                .insert(c);
        }
    });
    service->db().dbPool().write([&](db::Connection& c) {
        for (const auto& [path, uuid] :
             {std::pair{"/takes/null-1", uuidOf(1)}, {"/takes/null-2", "REC-only-null"}}) {
            UploadPart part;
            part.filepath = path;
            part.uuid = uuid;
            part.type = "audio";
            part.createdAt = now();
            part.insert(c);
        }
    });
    // Set to NULL by SQL after the insert. REC-1 has such a part among ordinary ones,
    // REC-only-null has nothing else.
    raw->exec("UPDATE upload_parts SET status = NULL WHERE filepath LIKE '/takes/null-%'");
    raw->exec("INSERT INTO uploads (uuid, createdAt, shareId, projectJson) VALUES ('REC-only-null', '" +
              text(now()) + "', 'share-only-null', '{}')");

    const std::string at = text(now());
    // For each type the sums are active, uploaded and total, in the order camera, screen, audio. A
    // recording whose parts all have a NULL status gets a NULL sum, which is not above 0, so it is
    // left out.
    const auto plainInProgress = [&] {
        std::string sums;
        for (const char* type : {"camera", "screen", "audio"}) {
            sums += std::string(", SUM(p.type = '") + type + "' AND p.status IN (0, 1)), SUM(p.type = '" +
                    type + "' AND p.status = 2), SUM(p.type = '" + type + "')";
        }
        return raw->rows("SELECT p.uuid, COALESCE(u.shareId, 'NULL'), COALESCE(u.createdAt, 'NULL'), "
                         "SUM(p.status = 0) AS pending, SUM(p.status = 1) AS uploading, SUM(p.status = 2), "
                         "COUNT(*), SUM(COALESCE(p.backoffUntil, '1970-01-01') > '" +
                         at + "')" + sums +
                         " FROM upload_parts p LEFT JOIN uploads u ON p.uuid = u.uuid GROUP BY p.uuid "
                         "HAVING (pending + uploading) > 0 ORDER BY COALESCE(u.createdAt, '1970-01-01') DESC "
                         "LIMIT 100");
    };
    const auto plainFailed = [&] {
        return raw->rows("SELECT p.uuid, COALESCE(u.shareId, 'NULL'), COALESCE(u.createdAt, 'NULL'), "
                         "SUM(p.status = 5) AS failed, COUNT(*) FROM upload_parts p LEFT JOIN uploads u "
                         "ON p.uuid = u.uuid GROUP BY p.uuid HAVING failed > 0 "
                         "ORDER BY COALESCE(u.createdAt, '1970-01-01') DESC LIMIT 100");
    };
    // Asks for recordings with no part outside the statuses 2, 3 and 4. NULL NOT IN (2, 3, 4) is
    // not true in SQL, so a part without a status does not keep its recording out, and
    // REC-only-null starts out in this list.
    const auto plainCompleted = [&] {
        return raw->rows(
            "SELECT uploads.uuid FROM uploads JOIN upload_parts ON upload_parts.uuid = uploads.uuid "
            "WHERE uploads.shareId IS NOT NULL AND NOT EXISTS (SELECT 1 FROM upload_parts p "
            "WHERE p.uuid = uploads.uuid AND p.status NOT IN (2, 3, 4)) GROUP BY uploads.uuid "
            "ORDER BY uploads.createdAt DESC LIMIT 50");
    };
    // Writes a missing date as NULL, as the COALESCE in the plain queries does.
    const auto dateText = [this](const std::optional<Date>& date) {
        return date ? text(*date) : std::string("NULL");
    };
    const auto inProgress = [&] {
        std::vector<std::vector<std::string>> rows;
        for (const auto& s : await(service->fetchInProgressRecordingSummaries())) {
            std::vector<std::string> row{s.uuid, s.shareId.value_or("NULL"), dateText(s.createdAt)};
            // The numbers have to stand in the column order of plainInProgress, since rows are
            // compared position by position.
            for (std::int64_t n :
                 {s.pendingCount, s.uploadingCount, s.uploadedCount, s.totalCount, s.backoffCount,
                  s.cameraPending, s.cameraUploaded, s.cameraTotal, s.screenPending, s.screenUploaded,
                  s.screenTotal, s.audioPending, s.audioUploaded, s.audioTotal}) {
                row.push_back(std::to_string(n));
            }
            rows.push_back(std::move(row));
        }
        return rows;
    };
    const auto failed = [&] {
        std::vector<std::vector<std::string>> rows;
        for (const auto& s : await(service->fetchFailedRecordingSummaries())) {
            rows.push_back({s.uuid, s.shareId.value_or("NULL"), dateText(s.createdAt),
                            std::to_string(s.failedCount), std::to_string(s.totalCount)});
        }
        return rows;
    };
    const auto completed = [&] {
        std::vector<std::vector<std::string>> rows;
        for (const auto& upload : await(service->fetchRecentlyCompletedUploads(50))) {
            rows.push_back({upload.uuid});
        }
        return rows;
    };

    // The parts filled in above used the sequences 0 to 299.
    int nextSequence = 300;
    bool sawCompleted = false;
    for (int step = 0; step < 60; ++step) {
        // Step 0 compares the queue as it was filled, before any change.
        const std::string change = step == 0 ? "start" : randomChange(kRecordings, nextSequence);
        if (step % 15 == 14) { // now and then a recording finishes
            // Happens at steps 14, 29, 44 and 59. The id decides between 2, 3 and 4, so a finished
            // recording usually has a mix of the three.
            raw->exec("UPDATE upload_parts SET status = 2 + (id % 3) WHERE uuid = '" +
                      uuidOf(pick(kRecordings)) + "'");
        }
        EXPECT_EQ(inProgress(), plainInProgress()) << step << ": " << change;
        EXPECT_EQ(failed(), plainFailed()) << step << ": " << change;
        const auto expectedCompleted = plainCompleted();
        sawCompleted = sawCompleted || !expectedCompleted.empty();
        EXPECT_EQ(completed(), expectedCompleted) << step << ": " << change;
        if (HasFailure()) {
            break;
        }
    }
    // Makes sure that the completed lists were compared at least once with something in them.
    EXPECT_TRUE(sawCompleted) << "no step had a completed recording";
}

TEST_P(QueueEquivalenceIntegrationTests, TheCleanUpDeletesWhatThePlainQueryFinds) {
    // Recordings whose parts end in every mix of statuses and ages around the 72-hour line.
    const Date cutoff = now().addingSeconds(-SQLiteService::kCleanupAgeSeconds);
    service->db().dbPool().write([&](db::Connection& c) {
        for (int recording = 0; recording < 40; ++recording) {
            // One to four parts for each recording, so some depend on a single part and others on
            // several agreeing.
            const int parts = 1 + pick(4);
            for (int i = 0; i < parts; ++i) {
                UploadPart part;
                part.uuid = uuidOf(recording);
                part.type = "screen";
                part.sequence = i;
                part.filepath = pathOf(recording, part.type, i);
                // Three parts out of four are removed (3) or manuallyRemoved (4) and the rest take
                // any status. That leaves some recordings fully finished and others spoilt by one
                // part.
                part.status = pick(4) == 0 ? pick(6) : 3 + pick(2);
                // The ages come within a millisecond of the line, the finest step the stored text
                // can hold. A part created exactly at the cutoff is not older than it and keeps
                // its recording.
                part.createdAt =
                    cutoff.addingSeconds(std::vector<double>{-3600.0, -0.001, 0.0, 0.001, 60.0}[pick(5)]);
                part.insert(c);
            }
        }
    });
    // Lowest and highest status both being 3 or 4 means that all of them are: 3, 4, 3 qualifies,
    // while 2, 4 fails on its lowest. The newest part must be older than the cutoff as well.
    const auto finished = raw->rows("SELECT uuid FROM upload_parts GROUP BY uuid "
                                    "HAVING MIN(status) IN (3, 4) AND MAX(status) IN (3, 4) "
                                    "AND MAX(createdAt) < '" +
                                    text(cutoff) + "'");
    std::string inList;
    for (const auto& row : finished) {
        inList += (inList.empty() ? "'" : ", '") + row[0] + "'";
    }
    // Worked out before the clean-up runs, as the ids that should be left.
    const auto expected = raw->rows("SELECT id FROM upload_parts WHERE NOT (uuid IN (" + inList +
                                    ") AND status IN (3, 4)) ORDER BY id");
    // With nothing to delete, the comparison below would also hold for a clean-up that does
    // nothing.
    ASSERT_FALSE(finished.empty());

    await(service->deleteUploads());

    EXPECT_EQ(raw->rows("SELECT id FROM upload_parts ORDER BY id"), expected);
}

TEST_P(QueueEquivalenceIntegrationTests, AQueueFromBeforeTheCountsGetsThemWhenItIsUpgraded) {
    fillRandomly(300, 5);
    // Takes away all that the fourth migration added, along with its entry, so the next start
    // applies it again. The entry of the fifth stays, so a missing migration has to be found by
    // its identifier and not by the last one recorded.
    raw->exec("DROP TRIGGER upload_part_counts_insert; DROP TRIGGER upload_part_counts_delete; "
              "DROP TRIGGER upload_part_counts_update; DROP TABLE upload_part_counts; "
              "DROP INDEX idx_upload_parts_status_createdAt; "
              "DELETE FROM quorvia_migrations WHERE identifier = 'v4_status_counts'");
    // Changes statuses while no trigger is there to count them, so the upgrade can only get the
    // numbers right by reading the rows.
    raw->exec("UPDATE upload_parts SET status = 1 WHERE id % 7 = 0");
    // Closes both connections, so that the service below opens the file as a new start would.
    raw.reset();
    service.reset();

    service = SQLiteService::create(false, options());
    raw.emplace(service->db().path());

    // No filter for NULL is needed here, since fillRandomly gives every part a recording and a
    // status.
    EXPECT_EQ(
        raw->rows("SELECT uuid, status, count FROM upload_part_counts ORDER BY uuid, status"),
        raw->rows(
            "SELECT uuid, status, COUNT(*) FROM upload_parts GROUP BY uuid, status ORDER BY uuid, status"));
    // The counters published after the upgrade rest on the rebuilt counts, so they are checked
    // once more from the outside.
    expectCountersMatchARecount("after the upgrade");
}

// Runs every test of the suite three times, each seed giving a different queue and sequence of
// changes.
INSTANTIATE_TEST_SUITE_P(Seeds, QueueEquivalenceIntegrationTests, ::testing::Values(1u, 2u, 3u));

} // namespace
} // namespace qv
