// The uploads window's model over a real queue database file, on the manual clock and executor.

#include "uploads/UploadsWorld.h"

#include "platform/async/Cancellation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

namespace qv::uploads_test {
namespace {

using S = UploadPartStatus;

// Keeps the order of the list it is given, so comparing its result checks the sort order of the
// rows as well as which ones are there.
std::vector<std::string> uuidsOf(const auto& list) {
    std::vector<std::string> uuids;
    for (const auto& row : list) {
        uuids.push_back(row.uuid);
    }
    return uuids;
}

// Filling the queue is a call the tests make themselves rather than part of set-up, so the cap and
// date tests can start from an empty queue.
class UploadViewDataSourceTest : public UploadsWorld {
protected:
    // Recordings in every state, oldest first: one uploaded and shared, one uploaded without a share id, one
    // with failed parts, one whose pending parts all wait out a backoff, and one uploading.
    void fillQueue() {
        // Measured on the manual clock, so a backoff stays in the future until a test advances
        // past 600 seconds.
        const Date later = now().addingSeconds(600);
        addRecording("DONE", "share-done");
        addPart("DONE", "screen", 1, S::uploaded);
        addPart("DONE", "screen", 2, S::removed);
        // Fully uploaded but without a share id: the completed list is expected to leave it out,
        // while DONE gets in even though one of its parts is already removed.
        addRecording("UNSHARED");
        addPart("UNSHARED", "screen", 1, S::uploaded);
        addRecording("FAIL", "share-fail");
        addPart("FAIL", "screen", 1, S::failed, std::nullopt, 16);
        // A failed part that still carries a future backoff. It has to count as failed like its
        // neighbour, and a retry has to clear the date along with the failure count.
        addPart("FAIL", "screen", 2, S::failed, now().addingSeconds(60), 16);
        addPart("FAIL", "audio", 1, S::uploaded);
        addRecording("DELAYED");
        // Both pending parts wait here, so the backoff count equals the pending count. Their
        // failure counts differ so that a reset to 0 is visible on each.
        addPart("DELAYED", "camera", 1, S::pending, later, 3);
        addPart("DELAYED", "camera", 2, S::pending, later, 2);
        addPart("DELAYED", "camera", 3, S::uploaded);
        // Six parts: screen 1 and audio 1 uploaded, screen 2 uploading, and screen 3, screen 4 and
        // metadata 1 pending. The metadata part belongs to none of the per-track counts, which is
        // why screen 4 plus audio 1 gives 5 and not 6.
        addRecording("BUSY", "share-busy");
        addPart("BUSY", "screen", 1, S::uploaded);
        addPart("BUSY", "screen", 2, S::uploading);
        addPart("BUSY", "screen", 3, S::pending);
        addPart("BUSY", "screen", 4, S::pending, later, 1);
        addPart("BUSY", "audio", 1, S::uploaded);
        addPart("BUSY", "metadata", 1, S::pending);
    }
};

TEST_F(UploadViewDataSourceTest, LoadAllReadsEveryListAsTheQueueSummarisesIt) {
    fillQueue();
    perform(model->loadAll());

    const auto inProgress = model->inProgressRecordings.get();
    // Newest first, the reverse of the order in which fillQueue adds them; the index lookups below
    // depend on it.
    ASSERT_EQ(uuidsOf(inProgress), (std::vector<std::string>{"BUSY", "DELAYED"}));
    const RecordingUploadSummary& busy = inProgress[0];
    EXPECT_EQ(busy.shareId, "share-busy");
    // A part in backoff is still pending, so the delayed one is counted here and again in
    // backoffCount: 3 pending + 1 uploading + 2 uploaded = 6.
    EXPECT_EQ(busy.pendingCount, 3);
    EXPECT_EQ(busy.uploadingCount, 1);
    EXPECT_EQ(busy.uploadedCount, 2);
    EXPECT_EQ(busy.totalCount, 6);
    EXPECT_EQ(busy.backoffCount, 1);
    EXPECT_EQ(std::make_pair(busy.screenUploaded, busy.screenTotal),
              std::make_pair(std::int64_t{1}, std::int64_t{4}));
    EXPECT_EQ(std::make_pair(busy.audioUploaded, busy.audioTotal),
              std::make_pair(std::int64_t{1}, std::int64_t{1}));
    EXPECT_EQ(busy.cameraTotal, 0);
    const RecordingUploadSummary& delayed = inProgress[1];
    EXPECT_FALSE(delayed.shareId);
    EXPECT_EQ(delayed.pendingCount, 2);
    EXPECT_EQ(delayed.backoffCount, 2);

    const auto failed = model->failedRecordings.get();
    ASSERT_EQ(uuidsOf(failed), (std::vector<std::string>{"FAIL"}));
    EXPECT_EQ(failed[0].failedCount, 2);
    EXPECT_EQ(failed[0].totalCount, 3);
    EXPECT_EQ(uuidsOf(model->completedUploads.get()), (std::vector<std::string>{"DONE"}));
    EXPECT_FALSE(model->errorMessage.get());

    // Once the backoff has passed, a reload of the tab no longer counts the parts as delayed.
    advance(601);
    // The 601 seconds just outrun the 600-second backoff. The count is taken against the clock
    // when the list is loaded, so without this reload the old figure would stay.
    perform(model->loadTab(UploadTab::inProgress));
    EXPECT_EQ(model->inProgressRecordings.get()[1].backoffCount, 0);
}

TEST_F(UploadViewDataSourceTest, TheInformationTabRunsNoQueryAndAnUnchangedListNotifiesNoOne) {
    fillQueue();
    perform(model->loadAll());
    std::atomic<int> reads{0};
    // Used as a counter here: returning false lets the access go ahead, and the comparison adds 1
    // for a read and 0 for anything else.
    failDatabase([&](db::DatabaseAccess access) {
        reads += access == db::DatabaseAccess::read;
        return false;
    });
    int notified = 0;
    // Observed after the first load, so filling the lists is not counted. Subscribing delivers no
    // current value, or the count would start at 3. The tokens stay alive to the end of the test.
    auto tokens = {model->inProgressRecordings.observe([&](const auto&) { ++notified; }),
                   model->failedRecordings.observe([&](const auto&) { ++notified; }),
                   model->completedUploads.observe([&](const auto&) { ++notified; })};
    perform(model->loadTab(UploadTab::information));
    EXPECT_EQ(reads, 0);
    perform(model->loadAll());
    for (UploadTab tab : kUploadTabs) {
        perform(model->loadTab(tab));
    }
    // Three reads from loadAll and one for each of the three list tabs; the information tab, which
    // the loop also visits, adds none.
    EXPECT_EQ(reads, 6);
    EXPECT_EQ(notified, 0);
}

TEST_F(UploadViewDataSourceTest, ListsAreCappedAt100And50) {
    // 110 recordings of each kind exceed both limits, 100 and 50.
    for (int i = 0; i < 110; ++i) {
        const std::string n = std::to_string(i);
        addRecording("P" + n);
        addPart("P" + n, "screen", 1, S::pending);
        addRecording("F" + n);
        addPart("F" + n, "screen", 1, S::failed);
        // The share id is needed for the recording to qualify for the completed list at all.
        addRecording("C" + n, "share-" + n);
        addPart("C" + n, "screen", 1, S::uploaded);
    }
    perform(model->loadAll());
    EXPECT_EQ(model->inProgressRecordings.get().size(), 100u);
    // The front row shows that the limit cuts off the oldest rows: taking the first 100 before
    // sorting would put P99 here.
    EXPECT_EQ(model->inProgressRecordings.get().front().uuid, "P109");
    EXPECT_EQ(model->failedRecordings.get().size(), 100u);
    EXPECT_EQ(model->completedUploads.get().size(), 50u);
    EXPECT_EQ(model->completedUploads.get().front().uuid, "C109");
}

TEST_F(UploadViewDataSourceTest, RetryReturnsFailedPartsToTheQueueAndReloads) {
    fillQueue();
    perform(model->loadAll());
    std::vector<std::set<std::string>> marks;
    // Collects every value the mark set takes, so the test sees the mark come and go and not just
    // its final state.
    auto token = model->retryingRecordings.observe([&](const auto& value) { marks.push_back(value); });

    perform(model->retryRecording("FAIL"));
    for (const UploadPart& row : allParts()) {
        // The audio part of this recording was already uploaded and is no business of the retry.
        if (row.uuid == "FAIL" && row.type == "screen") {
            EXPECT_EQ(row.partStatus(), S::pending) << row.filepath;
            EXPECT_EQ(row.failedUploads, 0);
            EXPECT_FALSE(row.backoffUntil);
        }
    }
    EXPECT_EQ(marks, (std::vector<std::set<std::string>>{{"FAIL"}, {}}));
    EXPECT_TRUE(model->failedRecordings.get().empty());
    // FAIL comes back in third place, behind the newer recordings: a retry does not make a
    // recording count as new.
    EXPECT_EQ(uuidsOf(model->inProgressRecordings.get()),
              (std::vector<std::string>{"BUSY", "DELAYED", "FAIL"}));

    // Nothing left to retry: still a success, and the lists are reloaded.
    perform(model->retryRecording("FAIL"));
    EXPECT_FALSE(model->errorMessage.get());
}

TEST_F(UploadViewDataSourceTest, RetryDelayedClearsOnlyBackoffsStillInTheFuture) {
    fillQueue();
    // Its backoff ended 5 seconds ago, so nothing holds it up any more; the retry must leave its
    // date and its 4 failures as they are.
    const std::string passed = addPart("DELAYED", "camera", 4, S::pending, now().addingSeconds(-5), 4);
    perform(model->retryDelayedParts("DELAYED"));
    for (const UploadPart& row : allParts()) {
        if (row.uuid != "DELAYED" || row.partStatus() != S::pending) {
            continue;
        }
        if (row.filepath == passed) {
            EXPECT_TRUE(row.backoffUntil);
            EXPECT_EQ(row.failedUploads, 4);
        } else {
            EXPECT_FALSE(row.backoffUntil) << row.filepath;
            EXPECT_EQ(row.failedUploads, 0);
        }
    }
    // The test never loads the lists itself, so this row can only come from the reload at the end
    // of the retry. The part with the past date is still there but does not count as delayed.
    EXPECT_EQ(model->inProgressRecordings.get()[1].backoffCount, 0);
    EXPECT_TRUE(model->retryingDelayed.get().empty());
    // Two of the recording's three pending parts: the one whose backoff has passed is left out of
    // the number.
    EXPECT_TRUE(logs.contains("[SQLiteService] Cleared backoff for 2 parts in recording DELAYED"))
        << logs.dump();
}

TEST_F(UploadViewDataSourceTest, DeleteDropsTheRecordingFromTheQueueButNotItsFiles) {
    fillQueue();
    const std::string uploading = addPart("BUSY", "camera", 1, S::uploading);
    // The queue row only names a path, so the test puts a real file there to have something the
    // delete could wrongly remove.
    std::filesystem::create_directories(std::filesystem::path(uploading).parent_path());
    std::ofstream(uploading) << "segment";
    perform(model->loadAll());

    perform(model->deleteRecording("BUSY"));
    EXPECT_FALSE(upload("BUSY"));
    EXPECT_TRUE(std::none_of(allParts().begin(), allParts().end(),
                             [](const UploadPart& p) { return p.uuid == "BUSY"; }));
    EXPECT_TRUE(std::filesystem::exists(uploading));
    EXPECT_EQ(uuidsOf(model->inProgressRecordings.get()), (std::vector<std::string>{"DELAYED"}));
    EXPECT_TRUE(model->deletingRecordings.get().empty());
    EXPECT_FALSE(model->errorMessage.get());
}

TEST_F(UploadViewDataSourceTest, FailedActionsSayWhatFailedAndLeaveTheListsAlone) {
    fillQueue();
    perform(model->loadAll());
    const auto failedBefore = model->failedRecordings.get();
    // Returning true makes the access fail. Reads still work, so unchanged lists cannot be
    // explained by a database that is down altogether.
    failDatabase([](db::DatabaseAccess access) { return access != db::DatabaseAccess::read; });

    struct Case {
        const char* name;
        // A function rather than a task, so that the operation is created when its turn comes,
        // after the error message has been reset.
        std::function<Task<void>()> action;
        Observable<std::set<std::string>>* marks;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"retry", [&] { return model->retryRecording("FAIL"); }, &model->retryingRecordings,
         UploadViewDataSource::kRetryFailedMessage},
        {"retry delayed", [&] { return model->retryDelayedParts("DELAYED"); }, &model->retryingDelayed,
         UploadViewDataSource::kRetryDelayedFailedMessage},
        // The queue reports a failed delete, so the window can say so instead of leaving the row silently.
        {"delete", [&] { return model->deleteRecording("FAIL"); }, &model->deletingRecordings,
         UploadViewDataSource::kDeleteFailedMessage},
    };
    for (const Case& c : cases) {
        // Without the reset, a message left by the previous case could pass for this one's.
        model->errorMessage.set(std::nullopt);
        perform(c.action());
        EXPECT_EQ(model->errorMessage.get(), std::string(c.message)) << c.name;
        // The mark has to go on failure too, or the row would look busy for good.
        EXPECT_TRUE(c.marks->get().empty()) << c.name;
        EXPECT_EQ(model->failedRecordings.get(), failedBefore) << c.name;
    }
    // Lifts the failure again before looking the recording up; that it is still there shows the
    // delete took nothing away.
    failDatabase(nullptr);
    EXPECT_TRUE(upload("FAIL"));
}

// A second press while the first retry of the same recording still runs would end its mark early and run the
// queue's retry twice; it is refused, and the mark holds until the running retry ends.
TEST_F(UploadViewDataSourceTest, ASecondStartOfARunningOperationIsRefused) {
    fillQueue();
    int retries = 0;
    queue->setOnBeforeRetry([&]() -> Task<void> {
        ++retries;
        co_return;
    });
    struct Case {
        const char* name;
        std::function<Task<void>()> action;
        Observable<std::set<std::string>>* marks;
        // How often the queue's retry hook should run for two presses: 1 when the second is
        // refused, 0 for a delete, which does not pass through that hook.
        int retryHooks;
    };
    const std::vector<Case> cases = {
        {"retry", [&] { return model->retryRecording("FAIL"); }, &model->retryingRecordings, 1},
        {"retry delayed", [&] { return model->retryDelayedParts("DELAYED"); }, &model->retryingDelayed, 1},
        {"delete", [&] { return model->deleteRecording("BUSY"); }, &model->deletingRecordings, 0},
    };
    for (const Case& c : cases) {
        // The hook and its counter are shared by the cases, so the count starts afresh for each.
        retries = 0;
        auto first = spawn(executor, c.action());
        auto second = spawn(executor, c.action());
        bool markLostEarly = false;
        // Runs one step at a time to look at the mark in between; running until idle would show
        // only the end, where the mark is gone either way. While either call is unfinished, the
        // set must not be empty.
        while (executor.runOne()) {
            if ((!first.isDone() || !second.isDone()) && c.marks->get().empty()) {
                markLostEarly = true;
            }
        }
        ASSERT_TRUE(first.isDone() && second.isDone()) << c.name;
        EXPECT_FALSE(markLostEarly) << c.name;
        EXPECT_TRUE(c.marks->get().empty()) << c.name;
        EXPECT_EQ(retries, c.retryHooks) << c.name;
    }
}

TEST_F(UploadViewDataSourceTest, ACancelledLoadChangesNothingAndShowsNothing) {
    fillQueue();
    auto load = spawn(executor, model->loadAll());
    // Cancelled before the test drives the executor, so the queue's rows must not reach the lists.
    // A cancellation is not a failure either, hence no message.
    load.cancel();
    executor.runUntilIdle();
    EXPECT_TRUE(model->inProgressRecordings.get().empty());
    EXPECT_FALSE(model->errorMessage.get());
}

TEST_F(UploadViewDataSourceTest, WithTheQueueGoneEveryOperationReturnsAtOnce) {
    fillQueue();
    // Given a clock but no queue, unlike the fixture's model. The operations must still run to
    // completion and leave no mark behind.
    auto orphan = UploadViewDataSource::create(&clock);
    perform(orphan->loadAll());
    perform(orphan->retryRecording("FAIL"));
    perform(orphan->deleteRecording("FAIL"));
    perform(orphan->retryDelayedParts("DELAYED"));
    EXPECT_TRUE(orphan->failedRecordings.get().empty());
    EXPECT_TRUE(orphan->retryingRecordings.get().empty());
    // Looked up in the fixture's own queue, which the orphan's delete must not have reached.
    EXPECT_TRUE(upload("FAIL"));
    EXPECT_EQ(statusOf(addPart("X", "screen", 1, S::failed)), S::failed);
}

TEST_F(UploadViewDataSourceTest, RelativeDatesFollowTheClock) {
    EXPECT_EQ(model->relativeDateString(std::nullopt), "Unknown");
    struct Case {
        double secondsAgo;
        const char* text;
    };
    // Partial units are dropped (2 days and 5 seconds reads as 2 days), a negative age is a time
    // to come, and zero is worded as the future: "in 0 seconds".
    for (const Case& c : {Case{3600, "1 hour ago"}, Case{300, "5 minutes ago"}, Case{1, "1 second ago"},
                          Case{2 * 86400 + 5, "2 days ago"}, Case{-120, "in 2 minutes"},
                          Case{0, "in 0 seconds"}, Case{400 * 86400, "1 year ago"}}) {
        EXPECT_EQ(model->relativeDateString(now().addingSeconds(-c.secondsAgo)), c.text) << c.secondsAgo;
    }
}

} // namespace
} // namespace qv::uploads_test
