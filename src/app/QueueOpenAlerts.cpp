#include "app/QueueOpenAlerts.h"

#include <string>

namespace qv {

Alert queueUnavailableAlert(const DatabaseOpenFailure& failure) {
    Alert alert;
    alert.style = Alert::Style::critical;
    alert.messageText = "Quorvia can't open its upload queue";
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
    alert.buttons = {"Try Again", "Quit"};
    return alert;
}

Alert queueSetAsideAlert(const DatabaseSetAside& setAside, const std::string& recordingsFolder,
                         const RequeuedRecordings& requeued) {
    Alert alert;
    alert.style = Alert::Style::warning;
    alert.messageText = "Quorvia started a new upload queue";
    std::string kept = "Your recordings in " + recordingsFolder + " are kept";
    if (requeued.recordings == 1) {
        kept += ", and the recording found there was queued again to upload";
    } else if (requeued.recordings > 1) {
        kept += ", and the " + std::to_string(requeued.recordings) +
                " recordings found there were queued again to upload";
    }
    alert.informativeText = "Its upload queue was damaged and could not be read (" + setAside.reason +
                            "). Quorvia moved the old file, unchanged, to " + setAside.movedTo.string() +
                            " and started a new queue. " + kept + ".";
    alert.buttons = {"OK"};
    return alert;
}

Task<bool> askToRetryOpeningQueue(DatabaseOpenFailure failure, AlertPresenter& alerts) {
    const Alert alert = queueUnavailableAlert(failure);
    const int answer = co_await alerts.ask(alert);
    co_return answer == kAlertFirstButtonReturn;
}

} // namespace qv
