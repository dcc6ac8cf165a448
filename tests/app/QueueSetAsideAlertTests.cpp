// What the person is told after a damaged queue was replaced and the takes on disk queued again: how many
// were, and which could not be, each with why.

#include "app/QueueOpenAlerts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// The alert text is one fixed opening followed by an ending that depends on two numbers: how many
// recordings were queued again and how many could not be.
TEST(QueueSetAsideAlertTests, NamesTheRecordingsThatCouldNotBeQueuedAgainWithWhy) {
    const DatabaseSetAside setAside{"/home/ann/.local/share/Quorvia/queue.damaged-1.sqlite",
                                    "file is not a database"};
    // Stops without punctuation because each case continues the sentence, with a full stop when
    // nothing was queued again and with a comma when something was.
    const std::string opening =
        "Its upload queue was damaged and could not be read (file is not a database). "
        "Quorvia moved the old file, unchanged, to "
        "/home/ann/.local/share/Quorvia/queue.damaged-1.sqlite and started a new queue. "
        "Your recordings in /home/ann/Videos/Quorvia are kept";
    const UnqueuedRecording cut{"2026-12-01_100000.quorvia", "screen-3.mp4 is cut short"};
    const UnqueuedRecording nameless{"2026-12-02_100000.quorvia", "its project.json names no recording"};
    struct Case {
        // The text never receives a total: it is queued plus the size of notQueued, so 7 with one
        // failure reads "7 of the 8" and 1 with two failures reads "1 of the 3". The verb follows
        // queued, hence "1 of the 3 recordings found there was".
        std::size_t queued;
        std::vector<UnqueuedRecording> notQueued;
        std::string text;
    };
    // Seven failures go past what is spelled out: the expected text names the first five and sums
    // up the rest as "and 2 more".
    std::vector<UnqueuedRecording> seven;
    for (int i = 1; i <= 7; ++i) {
        seven.push_back({"take-" + std::to_string(i) + ".quorvia", "audio-1.m4a is damaged"});
    }
    const std::vector<Case> cases = {
        {0, {}, "."},
        {1, {}, ", and the recording found there was queued again to upload."},
        {7, {}, ", and the 7 recordings found there were queued again to upload."},
        {7,
         {cut},
         ", and 7 of the 8 recordings found there were queued again to upload. The recording "
         "2026-12-01_100000.quorvia could not be queued again: screen-3.mp4 is cut short. Its files are left "
         "as "
         "they are."},
        {1,
         {cut, nameless},
         ", and 1 of the 3 recordings found there was queued again to upload. These 2 recordings could not "
         "be "
         "queued again: 2026-12-01_100000.quorvia (screen-3.mp4 is cut short); 2026-12-02_100000.quorvia "
         "(its "
         "project.json names no recording). Their files are left as they are."},
        {0, seven,
         ". These 7 recordings could not be queued again: take-1.quorvia (audio-1.m4a is damaged); "
         "take-2.quorvia (audio-1.m4a is damaged); take-3.quorvia (audio-1.m4a is damaged); take-4.quorvia "
         "(audio-1.m4a is damaged); take-5.quorvia (audio-1.m4a is damaged); and 2 more. Their files are "
         "left "
         "as they are."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Alert alert =
            queueSetAsideAlert(setAside, "/home/ann/Videos/Quorvia", {c.queued, c.queued * 10, c.notQueued});
        EXPECT_EQ(alert.messageText, "Quorvia started a new upload queue");
        EXPECT_EQ(alert.informativeText, opening + c.text);
        EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
    }
}

} // namespace
} // namespace qv
