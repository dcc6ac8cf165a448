#pragma once

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Levels of the crash and usage report service (structured logs and breadcrumbs).
enum class ReportLevel { trace, debug, info, warn, error, fatal };

// "trace", "debug", "info", "warn", "error", "fatal".
std::string_view reportLevelName(ReportLevel level);

// Attributes of a structured log entry, e.g. {"category": "SQLiteService"}.
using ReportAttributes = std::map<std::string, std::string>;

// The user the reports are attributed to.
struct ReportUser {
    std::string id{};
    std::optional<std::string> email{};
    std::optional<std::string> username{};
    friend bool operator==(const ReportUser&, const ReportUser&) = default;
};

// The crash and usage report service. Off unless a destination is configured: the process-wide instance is a
// NullReportService until the application shell installs a started one. All operations are safe from any
// thread, never throw and never block for long (flush waits at most its time-out).
class ReportService {
public:
    virtual ~ReportService() = default;

    // True once the service was started with a destination; when false every other operation does nothing.
    virtual bool isStarted() const = 0;
    // Captures a message event.
    virtual void captureMessage(std::string_view message) = 0;
    // Captures an error event (domain, code and description of a qv::Error; what() of any other exception).
    virtual void captureError(const std::exception& error) = 0;
    virtual void addBreadcrumb(ReportLevel level, std::string_view category, std::string_view message) = 0;
    // A structured log entry.
    virtual void log(ReportLevel level, std::string_view message, const ReportAttributes& attributes) = 0;
    // Sets (or with nullopt clears) the user of later events.
    virtual void setUser(std::optional<ReportUser> user) = 0;
    // Sends what is held, waiting at most timeout; returns true when everything was sent.
    virtual bool flush(std::chrono::milliseconds timeout) = 0;

    // The process-wide service (never null). The returned pointer stays valid even if it is replaced
    // meanwhile.
    static std::shared_ptr<ReportService> shared();
    // Installs service as the process-wide one and returns the previous (null installs a NullReportService).
    static std::shared_ptr<ReportService> setShared(std::shared_ptr<ReportService> service);
};

// The service of a build or run without a destination: never started, does nothing.
class NullReportService final : public ReportService {
public:
    bool isStarted() const override { return false; }
    void captureMessage(std::string_view) override {}
    void captureError(const std::exception&) override {}
    void addBreadcrumb(ReportLevel, std::string_view, std::string_view) override {}
    void log(ReportLevel, std::string_view, const ReportAttributes&) override {}
    void setUser(std::optional<ReportUser>) override {}
    bool flush(std::chrono::milliseconds) override { return true; }
};

// A test double that records every call in order. It starts as started (pass false to model a service that
// was never started: then, like the real one, it records nothing except flush calls).
class RecordingReportService final : public ReportService {
public:
    enum class Kind { message, error, breadcrumb, log, setUser, flush };
    struct Event {
        Kind kind;
        std::optional<ReportLevel> level{};   // breadcrumb, log
        std::string category{};               // breadcrumb
        std::string message{};                // message, breadcrumb, log; the error's description for error
        ReportAttributes attributes{};        // log
        std::string errorDomain{};            // error (empty for a non-qv::Error exception)
        std::int64_t errorCode = 0;           // error
        std::optional<ReportUser> user{};     // setUser
        std::chrono::milliseconds timeout{0}; // flush
    };

    explicit RecordingReportService(bool started = true) : started_(started) {}

    void setStarted(bool started);
    bool isStarted() const override;
    void captureMessage(std::string_view message) override;
    void captureError(const std::exception& error) override;
    void addBreadcrumb(ReportLevel level, std::string_view category, std::string_view message) override;
    void log(ReportLevel level, std::string_view message, const ReportAttributes& attributes) override;
    void setUser(std::optional<ReportUser> user) override;
    bool flush(std::chrono::milliseconds timeout) override;

    // All events so far, in call order.
    std::vector<Event> events() const;
    // The events of one kind, in call order.
    std::vector<Event> events(Kind kind) const;
    // The current user (the last setUser).
    std::optional<ReportUser> user() const;
    void clear();

private:
    void record(Event event, bool evenWhenStopped = false);

    mutable std::mutex mutex_;
    bool started_;
    std::vector<Event> events_;
    std::optional<ReportUser> user_;
};

// Installs a service as the process-wide one for the lifetime of this object, then restores the previous one.
class ScopedReportService {
public:
    explicit ScopedReportService(std::shared_ptr<ReportService> service)
        : previous_(ReportService::setShared(std::move(service))) {}
    ~ScopedReportService() { ReportService::setShared(std::move(previous_)); }
    ScopedReportService(const ScopedReportService&) = delete;
    ScopedReportService& operator=(const ScopedReportService&) = delete;

private:
    std::shared_ptr<ReportService> previous_;
};

} // namespace qv
