/*
 * Keeps the lists, running marks and error text of the uploads window as observable values.
 * loadTab and loadAll lock the weak queue pointer, await its queries, hop to the main executor and
 * only then assign. The three user actions differ in queue call, mark set and message but share
 * runMarked, which marks the recording, runs the call, reloads and unmarks. Cancellation is kept
 * apart from failure: the loads swallow it, runMarked passes on one from its queue call, and
 * neither reports it. setServices has to come first, since without a queue the loads and actions
 * return at once.
 */
#include "uploads/UploadViewDataSource.h"

#include "core/queue/SQLiteService.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Combinators.h"
#include "platform/async/Hop.h"
#include "uploads/RelativeDateFormatter.h"

#include <exception>

namespace qv {
namespace {

// The queue operations behind the user actions, as coroutines that own their arguments; true on success.
Task<bool> retryFailed(std::shared_ptr<SQLiteService> queue, std::string uuid) {
    // No result is read from this call, so reaching the next line is the success; a failure
    // arrives as an exception, which runMarked catches.
    co_await queue->retryFailedRecording(std::move(uuid));
    co_return true;
}

Task<bool> clearBackoff(std::shared_ptr<SQLiteService> queue, std::string uuid) {
    co_await queue->clearBackoff(std::move(uuid));
    co_return true;
}

Task<bool> deleteFromQueue(std::shared_ptr<SQLiteService> queue, std::string uuid) {
    // The queue's own bool decides success here, so a delete can fail without an exception.
    co_return co_await queue->deleteRecording(std::move(uuid));
}

// Whether `error` is a cancellation, which the window never reports.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "An unknown error occurred";
    }
}

void setMark(Observable<std::set<std::string>>& running, const std::string& uuid, bool on) {
    std::set<std::string> marks = running.get();
    if (on) {
        marks.insert(uuid);
    } else {
        marks.erase(uuid);
    }
    running.set(std::move(marks));
}

} // namespace

std::optional<UploadTab> uploadTab(int rawValue) {
    // The cast below would accept any int, so the range is checked first: 3 gives failed, while 4
    // and -1 give nothing. A further tab needs this bound raised too.
    if (rawValue < 0 || rawValue > 3) {
        return std::nullopt;
    }
    return static_cast<UploadTab>(rawValue);
}

std::string_view title(UploadTab tab) {
    switch (tab) {
    case UploadTab::information:
        return "Information";
    case UploadTab::inProgress:
        return "In Progress";
    case UploadTab::completed:
        return "Completed";
    case UploadTab::failed:
        return "Failed";
    }
    return {};
}

std::string_view symbolName(UploadTab tab) {
    switch (tab) {
    case UploadTab::information:
        return "info.circle.fill";
    case UploadTab::inProgress:
        return "arrow.up.circle.fill";
    case UploadTab::completed:
        return "checkmark.circle.fill";
    case UploadTab::failed:
        return "exclamationmark.circle.fill";
    }
    return {};
}

std::shared_ptr<UploadViewDataSource> UploadViewDataSource::create(Clock* clock) {
    // The constructor is private, so std::make_shared cannot call it. The shared_ptr made here
    // also sets up shared_from_this(), which the loads and runMarked rely on.
    return std::shared_ptr<UploadViewDataSource>(new UploadViewDataSource(clock));
}

void UploadViewDataSource::setServices(std::weak_ptr<SQLiteService> sqlite,
                                       std::weak_ptr<NetworkMonitor> network, std::weak_ptr<APIService> api) {
    sqliteService_ = std::move(sqlite);
    networkMonitor_ = std::move(network);
    apiService_ = std::move(api);
}

void UploadViewDataSource::setError(std::string message) {
    errorMessage.set(std::move(message));
}

Task<void> UploadViewDataSource::loadTab(UploadTab tab) {
    const auto self = shared_from_this();
    const std::shared_ptr<SQLiteService> queue = sqliteService_.lock();
    if (!queue || tab == UploadTab::information) {
        co_return;
    }
    std::exception_ptr error;
    try {
        switch (tab) {
        case UploadTab::inProgress: {
            auto list = co_await queue->fetchInProgressRecordingSummaries();
            // The query may resume on another executor, so the hop comes before the observable is
            // touched.
            co_await onMain();
            inProgressRecordings.set(std::move(list));
            break;
        }
        case UploadTab::completed: {
            auto list = co_await queue->fetchRecentlyCompletedUploads(kCompletedLimit);
            co_await onMain();
            completedUploads.set(std::move(list));
            break;
        }
        case UploadTab::failed: {
            auto list = co_await queue->fetchFailedRecordingSummaries();
            co_await onMain();
            failedRecordings.set(std::move(list));
            break;
        }
        case UploadTab::information:
            break;
        }
    } catch (...) {
        // co_await is not allowed inside a catch handler, so the exception is stored and the hop
        // to the main executor follows below.
        error = std::current_exception();
    }
    if (error && !isCancellation(error)) {
        co_await onMain();
        setError(describe(error));
    }
}

Task<void> UploadViewDataSource::loadAll() {
    const auto self = shared_from_this();
    const std::shared_ptr<SQLiteService> queue = sqliteService_.lock();
    if (!queue) {
        co_return;
    }
    std::exception_ptr error;
    try {
        // The names bind by position, so they must keep the order of the three queries: in
        // progress, failed, completed.
        auto [inProgress, failed, completed] = co_await whenAll(
            queue->fetchInProgressRecordingSummaries(), queue->fetchFailedRecordingSummaries(),
            queue->fetchRecentlyCompletedUploads(kCompletedLimit));
        co_await onMain();
        inProgressRecordings.set(std::move(inProgress));
        failedRecordings.set(std::move(failed));
        completedUploads.set(std::move(completed));
    } catch (...) {
        error = std::current_exception();
    }
    if (error && !isCancellation(error)) {
        co_await onMain();
        setError(describe(error));
    }
}

// `failureMessage` is a view read after suspensions, so it must point at text that outlives the
// task, as the class's constants do. `running` refers to a field of this model, which `self` keeps
// alive.
Task<void>
UploadViewDataSource::runMarked(Observable<std::set<std::string>>& running, std::string uuid,
                                std::function<Task<bool>(std::shared_ptr<SQLiteService>)> operation,
                                std::string_view failureMessage, bool reloadAfterFailure) {
    const auto self = shared_from_this();
    std::shared_ptr<SQLiteService> queue = sqliteService_.lock();
    // A second run for a marked recording would drop the mark when the first of the two ends, while the
    // other still runs.
    if (!queue || running.get().contains(uuid)) {
        co_return;
    }
    // Set before the first suspension, so a second call on the main executor already finds the
    // mark.
    setMark(running, uuid, true);
    std::exception_ptr cancelled;
    try {
        bool succeeded = false;
        std::exception_ptr error;
        try {
            succeeded = co_await operation(std::move(queue));
        } catch (...) {
            // An exception leaves `succeeded` false, so it ends in the same fixed message as a
            // call that returned false; its own text is not shown.
            error = std::current_exception();
        }
        co_await onMain();
        if (error && isCancellation(error)) {
            // Goes to the outer handler, past the message and the reload, and is thrown on to the
            // caller once the mark is gone.
            std::rethrow_exception(error);
        }
        if (!succeeded) {
            setError(std::string(failureMessage));
        }
        // A delete that returned false, for instance, sets its message, reloads the lists and then
        // loses its mark; a failed retry skips the reload.
        if (succeeded || reloadAfterFailure) {
            co_await loadAll();
        }
    } catch (...) {
        cancelled = std::current_exception();
    }
    co_await onMain();
    setMark(running, uuid, false);
    if (cancelled) {
        std::rethrow_exception(cancelled);
    }
}

Task<void> UploadViewDataSource::retryRecording(std::string uuid) {
    // The lambda only builds the task: retryFailed takes the uuid by value into its own coroutine
    // frame, so the running task does not refer to the lambda's capture.
    return runMarked(
        retryingRecordings, uuid,
        [uuid](std::shared_ptr<SQLiteService> queue) { return retryFailed(queue, uuid); },
        kRetryFailedMessage, false);
}

Task<void> UploadViewDataSource::deleteRecording(std::string uuid) {
    return runMarked(
        deletingRecordings, uuid,
        [uuid](std::shared_ptr<SQLiteService> queue) { return deleteFromQueue(queue, uuid); },
        kDeleteFailedMessage, true);
}

Task<void> UploadViewDataSource::retryDelayedParts(std::string uuid) {
    return runMarked(
        retryingDelayed, uuid,
        [uuid](std::shared_ptr<SQLiteService> queue) { return clearBackoff(queue, uuid); },
        kRetryDelayedFailedMessage, false);
}

std::string UploadViewDataSource::relativeDateString(std::optional<Date> date) const {
    if (!date) {
        return "Unknown";
    }
    Clock& clock = clock_ ? *clock_ : Clock::current();
    return RelativeDateFormatter::text(*date, Date::now(clock));
}

} // namespace qv
