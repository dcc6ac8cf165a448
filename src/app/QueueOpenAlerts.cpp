/*
 * Words the two alerts about an upload queue that would not open at launch, and shows the first of
 * them. The two builders only assemble text from the failure or the recovery result and show
 * nothing themselves; askToRetryOpeningQueue builds its alert, waits for the answer and reduces it
 * to retry or not.
 */
#include "app/QueueOpenAlerts.h"

#include <algorithm>
#include <optional>
#include <string>

namespace qv {

Alert queueUnavailableAlert(const DatabaseOpenFailure& failure) {
    Alert alert;
    alert.style = Alert::Style::critical;
    alert.messageText = "Quorvia can't open its upload queue";
    // The name goes into the middle of a sentence, so an empty path is replaced by words that
    // still read well there.
    const std::string file = failure.path.empty() ? std::string("its queue file") : failure.path.string();
    if (failure.kind == DatabaseOpenFailure::Kind::locked) {
        alert.informativeText = "Another program is using " + file +
                                ", where Quorvia keeps the recordings it still has to upload (" +
                                failure.description +
                                "). Quit any other copy of Quorvia or program that has this file open, then "
                                "try again.";
    } else {
        alert.informativeText = "Quorvia keeps the recordings it still has to upload in " + file +
                                ", and it could not be opened: " + failure.description +
                                ". Quorvia can't start without it.";
    }
    // The order matters: askToRetryOpeningQueue takes the first button as the wish to try again.
    alert.buttons = {"Try Again", "Quit"};
    return alert;
}

Alert queueSetAsideAlert(const DatabaseSetAside& setAside, const std::string& recordingsFolder,
                         const RequeuedRecordings& requeued) {
    Alert alert;
    alert.style = Alert::Style::warning;
    alert.messageText = "Quorvia started a new upload queue";
    const auto& notQueued = requeued.notQueued;
    std::string kept = "Your recordings in " + recordingsFolder + " are kept";
    // With 3 queued and 2 not, this reads "3 of the 5 recordings found there were queued again to
    // upload". The branches below apply only when nothing failed; if none was queued, the sentence
    // says just that the recordings are kept.
    if (!notQueued.empty() && requeued.recordings > 0) {
        kept += ", and " + std::to_string(requeued.recordings) + " of the " +
                std::to_string(requeued.recordings + notQueued.size()) + " recordings found there " +
                (requeued.recordings == 1 ? "was" : "were") + " queued again to upload";
    } else if (requeued.recordings == 1) {
        kept += ", and the recording found there was queued again to upload";
    } else if (requeued.recordings > 1) {
        kept += ", and the " + std::to_string(requeued.recordings) +
                " recordings found there were queued again to upload";
    }
    kept += ".";
    // What could not be queued is named, with why, so nobody waits for a link that will not fill. A long
    // list is cut: the log names every one.
    constexpr std::size_t kNamed = 5;
    if (notQueued.size() == 1) {
        kept += " The recording " + notQueued.front().package +
                " could not be queued again: " + notQueued.front().reason +
                ". Its files are left as they are.";
    } else if (notQueued.size() > 1) {
        kept += " These " + std::to_string(notQueued.size()) + " recordings could not be queued again: ";
        // With 7 failures the loop names 5, parted by semicolons, and "; and 2 more" follows; with
        // exactly 5 nothing is added.
        for (std::size_t i = 0; i < std::min(notQueued.size(), kNamed); ++i) {
            kept += (i > 0 ? "; " : "") + notQueued[i].package + " (" + notQueued[i].reason + ")";
        }
        if (notQueued.size() > kNamed) {
            kept += "; and " + std::to_string(notQueued.size() - kNamed) + " more";
        }
        kept += ". Their files are left as they are.";
    }
    alert.informativeText = "Its upload queue was damaged and could not be read (" + setAside.reason +
                            "). Quorvia moved the old file, unchanged, to " + setAside.movedTo.string() +
                            " and started a new queue. " + kept;
    alert.buttons = {"OK"};
    return alert;
}

// The failure is taken by value so the coroutine has its own copy, while `alerts` is a reference
// and must stay alive until the answer comes.
Task<bool> askToRetryOpeningQueue(DatabaseOpenFailure failure, AlertPresenter& alerts) {
    const Alert alert = queueUnavailableAlert(failure);
    const int answer = co_await alerts.ask(alert);
    co_return answer == kAlertFirstButtonReturn;
}

} // namespace qv
