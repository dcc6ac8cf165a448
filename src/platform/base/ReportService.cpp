/*
 * Holds the process-wide report service behind a mutex and implements the in-memory service that
 * records calls for later inspection. shared() and setShared() read and swap one global pointer,
 * which starts as a NullReportService and is kept non-null. In the recording service each
 * reporting call builds an Event and passes it to record(), which alone decides whether it is
 * kept; the readers return copies taken under the same mutex.
 */
#include "platform/base/ReportService.h"

#include "platform/base/Error.h"

namespace qv {

namespace {

struct GlobalService {
    std::mutex mutex;
    std::shared_ptr<ReportService> service = std::make_shared<NullReportService>();
};

GlobalService& globalService() {
    // Never destroyed, like the log sink: jobs of the shared pools log (and so report) while exit tears static
    // objects down.
    static auto* global = new GlobalService;
    return *global;
}

} // namespace

std::string_view reportLevelName(ReportLevel level) {
    switch (level) {
    case ReportLevel::trace:
        return "trace";
    case ReportLevel::debug:
        return "debug";
    case ReportLevel::info:
        return "info";
    case ReportLevel::warn:
        return "warn";
    case ReportLevel::error:
        return "error";
    case ReportLevel::fatal:
        return "fatal";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "info";
}

// The pointer is copied under the lock, so the caller shares ownership and a later setShared()
// cannot destroy the service while it is in use.
std::shared_ptr<ReportService> ReportService::shared() {
    auto& global = globalService();
    std::lock_guard lock(global.mutex);
    return global.service;
}

std::shared_ptr<ReportService> ReportService::setShared(std::shared_ptr<ReportService> service) {
    if (!service) {
        service = std::make_shared<NullReportService>();
    }
    auto& global = globalService();
    std::lock_guard lock(global.mutex);
    // After the swap the parameter holds the previous service. It is handed to the caller, so its
    // destructor does not run under the global lock.
    std::swap(global.service, service);
    return service;
}

void RecordingReportService::setStarted(bool started) {
    std::lock_guard lock(mutex_);
    started_ = started;
}

bool RecordingReportService::isStarted() const {
    std::lock_guard lock(mutex_);
    return started_;
}

// A stopped service drops the event before user_ is touched, so a setUser() made while stopped
// changes neither the list nor user(). Only flush() passes evenWhenStopped.
void RecordingReportService::record(Event event, bool evenWhenStopped) {
    std::lock_guard lock(mutex_);
    if (!started_ && !evenWhenStopped) {
        return;
    }
    if (event.kind == Kind::setUser) {
        user_ = event.user;
    }
    events_.push_back(std::move(event));
}

void RecordingReportService::captureMessage(std::string_view message) {
    record(Event{.kind = Kind::message, .message = std::string(message)});
}

void RecordingReportService::captureError(const std::exception& error) {
    Event event{.kind = Kind::error, .message = describeError(error)};
    // Any other exception type keeps the empty domain and code 0, and only its description is
    // recorded.
    if (auto* e = dynamic_cast<const Error*>(&error)) {
        event.errorDomain = e->domain();
        event.errorCode = e->code();
    }
    record(std::move(event));
}

void RecordingReportService::addBreadcrumb(ReportLevel level, std::string_view category,
                                           std::string_view message) {
    record(Event{.kind = Kind::breadcrumb,
                 .level = level,
                 .category = std::string(category),
                 .message = std::string(message)});
}

void RecordingReportService::log(ReportLevel level, std::string_view message,
                                 const ReportAttributes& attributes) {
    record(
        Event{.kind = Kind::log, .level = level, .message = std::string(message), .attributes = attributes});
}

void RecordingReportService::setUser(std::optional<ReportUser> user) {
    record(Event{.kind = Kind::setUser, .user = std::move(user)});
}

// Nothing is sent or waited for: the time-out is only stored in the event, and the result is true
// even when stopped.
bool RecordingReportService::flush(std::chrono::milliseconds timeout) {
    record(Event{.kind = Kind::flush, .timeout = timeout}, true);
    return true;
}

std::vector<RecordingReportService::Event> RecordingReportService::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<RecordingReportService::Event> RecordingReportService::events(Kind kind) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> result;
    for (const auto& e : events_) {
        if (e.kind == kind) {
            result.push_back(e);
        }
    }
    return result;
}

std::optional<ReportUser> RecordingReportService::user() const {
    std::lock_guard lock(mutex_);
    return user_;
}

// Only the events go; user_ and the started state stay as they were.
void RecordingReportService::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

} // namespace qv
