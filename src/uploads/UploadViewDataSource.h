#pragma once

#include "core/queue/RecordingUploadSummary.h"
#include "core/queue/Upload.h"
#include "platform/async/Clock.h"
#include "platform/async/Task.h"
#include "platform/base/Date.h"
#include "platform/base/Observable.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class APIService;
class NetworkMonitor;
class SQLiteService;

/// The tabs of the uploads window, in the order of its tab bar.
enum class UploadTab { information = 0, inProgress = 1, completed = 2, failed = 3 };

/// The tab of a raw value 0 to 3; nothing for any other value.
std::optional<UploadTab> uploadTab(int rawValue);
/// "Information", "In Progress", "Completed", "Failed".
std::string_view title(UploadTab tab);
/// The tab's symbol image name.
std::string_view symbolName(UploadTab tab);
inline constexpr std::array<UploadTab, 4> kUploadTabs{UploadTab::information, UploadTab::inProgress,
                                                      UploadTab::completed, UploadTab::failed};

/// The uploads window's model: the lists its tabs show, the recordings on which a user action runs, and the
/// text of its error alert. It reads and changes the upload queue only through SQLiteService and never calls
/// the backend.
///
/// Threads: every field is read and written on the main executor only, and every operation runs there. The
/// queue's queries run on its database readers, off the main thread; an operation suspends meanwhile, so the
/// window stays responsive. Operations may interleave at their suspensions (the last assignment wins).
///
/// Lifetime: the three services are held weakly (the container owns them); an operation whose queue service
/// is gone returns at once without changing anything. Create the model with create(): each operation keeps it
/// alive until it ends.
///
/// Running marks: a recording's uuid stays in `retryingRecordings`, `retryingDelayed` or `deletingRecordings`
/// while that operation runs for it. A second start of the same operation for a marked recording is refused
/// (returns at once), so the mark is only removed once no such operation runs any more.
class UploadViewDataSource : public std::enable_shared_from_this<UploadViewDataSource> {
public:
    static constexpr std::int64_t kCompletedLimit = 50;
    static constexpr std::string_view kRetryFailedMessage = "Failed to retry recording. Please try again.";
    static constexpr std::string_view kRetryDelayedFailedMessage =
        "Failed to retry delayed parts. Please try again.";
    static constexpr std::string_view kDeleteFailedMessage = "Failed to delete recording. Please try again.";

    /// `clock` gives the current time of relativeDateString (Clock::current() when null; must outlive the
    /// model).
    static std::shared_ptr<UploadViewDataSource> create(Clock* clock = nullptr);

    void setServices(std::weak_ptr<SQLiteService> sqlite, std::weak_ptr<NetworkMonitor> network,
                     std::weak_ptr<APIService> api);
    std::shared_ptr<SQLiteService> sqliteService() const { return sqliteService_.lock(); }
    std::shared_ptr<NetworkMonitor> networkMonitor() const { return networkMonitor_.lock(); }
    std::shared_ptr<APIService> apiService() const { return apiService_.lock(); }

    Observable<std::vector<RecordingUploadSummary>> inProgressRecordings;
    Observable<std::vector<FailedRecordingSummary>> failedRecordings;
    Observable<std::vector<Upload>> completedUploads;
    Observable<std::set<std::string>> retryingRecordings;
    Observable<std::set<std::string>> retryingDelayed;
    Observable<std::set<std::string>> deletingRecordings;
    Observable<std::optional<std::string>> errorMessage;

    /// Reloads the one list of `tab` (nothing for information). A failure other than a cancellation sets
    /// errorMessage; the list keeps its value.
    Task<void> loadTab(UploadTab tab);
    /// Runs the three queries concurrently and assigns the three lists only when all succeeded.
    Task<void> loadAll();
    /// Puts the recording's failed parts back into the queue, then reloads; a failure sets
    /// kRetryFailedMessage and reloads nothing.
    Task<void> retryRecording(std::string uuid);
    /// Removes the recording from the local queue, then reloads; a failure of the queue sets
    /// kDeleteFailedMessage.
    Task<void> deleteRecording(std::string uuid);
    /// Lets the recording's delayed parts go at once, then reloads; a failure sets kRetryDelayedFailedMessage
    /// and reloads nothing.
    Task<void> retryDelayedParts(std::string uuid);

    /// "Unknown" without a date, else the date relative to now ("5 minutes ago").
    std::string relativeDateString(std::optional<Date> date) const;

private:
    explicit UploadViewDataSource(Clock* clock) : clock_(clock) {}
    Task<void> runMarked(Observable<std::set<std::string>>& running, std::string uuid,
                         std::function<Task<bool>(std::shared_ptr<SQLiteService>)> operation,
                         std::string_view failureMessage, bool reloadAfterFailure);
    void setError(std::string message);

    Clock* clock_;
    std::weak_ptr<SQLiteService> sqliteService_;
    std::weak_ptr<NetworkMonitor> networkMonitor_;
    std::weak_ptr<APIService> apiService_;
};

} // namespace qv
