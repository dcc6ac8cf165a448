/*
 * Checks how running uploads are counted and how a finished one wakes the upload loop. A ticket
 * stands for one count and gives it back on release or destruction; a slot joins such a count with
 * the part's entry in the in-flight set. The tests watch the queue-changed notice next to the
 * count, because the order of the two decides what the loop sees. The uuid tracker at the end is
 * tested on its own.
 */
#include "core/upload/UploadTracker.h"

#include "core/queue/UploadQueueNotifications.h"
#include "core/upload/UploadSlot.h"
#include "core/upload/UploadUUIDTracker.h"
#include "platform/base/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qv {
namespace {

class UploadTrackerTest : public ::testing::Test {
protected:
    UploadTracker tracker;
    std::atomic<int> posts{0};
    // The tests read `posts` right after the call, so they rely on the notice being delivered
    // before that call returns.
    ObserverToken token = NotificationCenter::defaultCenter().addObserver(
        std::string(kUploadQueueChanged), [this](const Notification&) { ++posts; });

    // The caller must keep the tickets: dropping the vector gives all the counts back.
    std::vector<UploadTracker::Ticket> raiseTo(int count) {
        std::vector<UploadTracker::Ticket> tickets;
        for (int i = 0; i < count; ++i) {
            tickets.push_back(tracker.increment());
        }
        return tickets;
    }
};

TEST_F(UploadTrackerTest, DecrementPostsWheneverRoomIsLeftAndNeverGoesBelowZero) {
    struct Case {
        int before;
        int after;
        bool posted;
    };
    // The notice depends on the count after the decrement: 11 to 10 leaves no room and is silent,
    // 10 to 9 posts. At 0 the count stays 0 but the notice is still sent.
    for (const Case& c : {Case{11, 10, false}, Case{10, 9, true}, Case{3, 2, true}, Case{0, 0, true}}) {
        tracker.reset();
        auto tickets = raiseTo(c.before);
        // Cleared after raising the count, so that only the notice of the decrement below is seen.
        posts = 0;
        tracker.decrement();
        EXPECT_EQ(tracker.activeUploads(), c.after) << c.before;
        EXPECT_EQ(posts.load(), c.posted ? 1 : 0) << c.before;
        tracker.reset();
        tickets.clear(); // their late returns clamp at 0
    }
}

TEST_F(UploadTrackerTest, TicketGivesItsCountBackExactlyOnce) {
    auto a = tracker.increment();
    auto b = tracker.increment();
    EXPECT_EQ(tracker.activeUploads(), 2);
    a.release();
    // The second release changes nothing; otherwise the count would drop from 2 to 0 and not to 1.
    a.release();
    EXPECT_EQ(tracker.activeUploads(), 1);
    UploadTracker::Ticket moved = std::move(b);
    // The moved-from ticket no longer holds a count, so only the last owner in the chain gives it
    // back.
    EXPECT_FALSE(b.active());
    { auto gone = std::move(moved); }
    EXPECT_EQ(tracker.activeUploads(), 0);
}

TEST_F(UploadTrackerTest, ResetWhileUploadsRunClampsTheirLaterReturns) {
    auto tickets = raiseTo(3);
    tracker.reset();
    auto fresh = tracker.increment();
    // The count goes from 1 to 0 with the first return, and the other two stay at 0. The count of
    // `fresh` is used up by then, so its own release must not go below zero either.
    tickets.clear(); // three late returns
    EXPECT_EQ(tracker.activeUploads(), 0);
    fresh.release();
    EXPECT_EQ(tracker.activeUploads(), 0);
}

TEST_F(UploadTrackerTest, ConcurrentTicketsBalance) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < 1000; ++i) {
                // The ticket dies at the end of each round, so 8 threads make 8000 pairs of
                // increment and return.
                auto ticket = tracker.increment();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(tracker.activeUploads(), 0);
}

TEST_F(UploadTrackerTest, SlotHoldsThePartInFlightAndTheCountUntilReleased) {
    auto inFlight = std::make_shared<UploadsInFlight>();
    auto slot = UploadSlot::claim(inFlight, tracker, "/rec/screen-1.m4s");
    ASSERT_TRUE(slot.has_value());
    // A refused claim must leave the count alone, which the next line checks: it is still 1.
    EXPECT_FALSE(UploadSlot::claim(inFlight, tracker, "/rec/screen-1.m4s").has_value());
    EXPECT_EQ(tracker.activeUploads(), 1);
    {
        auto moved = std::move(*slot);
        // Destroys the moved-from slot, which must free neither the part nor the count.
        slot.reset();
        EXPECT_EQ(tracker.activeUploads(), 1);
    }
    EXPECT_EQ(tracker.activeUploads(), 0);
    EXPECT_TRUE(inFlight->get().empty());
    EXPECT_TRUE(UploadSlot::claim(inFlight, tracker, "/rec/screen-1.m4s").has_value());
}

// The released count wakes the loop: by then the part must be out of the in-flight set, or the pass it
// starts would skip the part as still uploading.
TEST_F(UploadTrackerTest, TheQueueChangedNoticeOfAReleasedSlotFindsThePartNoLongerInFlight) {
    auto inFlight = std::make_shared<UploadsInFlight>();
    std::vector<bool> inFlightAtNotice;
    ObserverToken watch = NotificationCenter::defaultCenter().addObserver(
        std::string(kUploadQueueChanged), [&](const Notification&) {
            inFlightAtNotice.push_back(inFlight->get().contains("/rec/screen-1.m4s"));
        });
    auto released = UploadSlot::claim(inFlight, tracker, "/rec/screen-1.m4s");
    ASSERT_TRUE(released.has_value());
    // The explicit release and the destructor in the next block are two ways out of a slot; each
    // sends one notice, hence two entries in the expected list.
    released->release();
    { auto destroyed = UploadSlot::claim(inFlight, tracker, "/rec/screen-1.m4s"); }
    EXPECT_EQ(inFlightAtNotice, (std::vector<bool>{false, false}));
}

TEST(UploadUUIDTrackerTest, InsertIsRefusedForAUuidAlreadyIn) {
    UploadUUIDTracker tracker;
    EXPECT_TRUE(tracker.insert("A"));
    EXPECT_FALSE(tracker.insert("A"));
    EXPECT_TRUE(tracker.insert("B"));
    EXPECT_EQ(tracker.uuids(), (std::vector<std::string>{"A", "B"}));
    tracker.remove("A");
    EXPECT_TRUE(tracker.insert("A"));
    // The list keeps the order of insertion, so a uuid removed and added again moves to the end:
    // A, B becomes B, A.
    EXPECT_EQ(tracker.uuids(), (std::vector<std::string>{"B", "A"}));
}

} // namespace
} // namespace qv
