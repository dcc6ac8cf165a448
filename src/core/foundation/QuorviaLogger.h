#pragma once

#include "platform/base/LogSink.h"
#include "platform/base/ReportService.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

/// The one logging facility of the program. Every component keeps a `logger_` made with its own category (as
/// a rule its type name, "SQLiteService") and writes every diagnostic message through it:
///
///   QuorviaLogger logger_{"SQLiteService"};
///   logger_.error("[SQLiteService] Failed to fetch upload parts: " + describeError(e));
///
/// A message goes to the process-wide log sink (stderr and journald; LogCapture in tests) under the program's
/// subsystem and the logger's category, and, when the report service has been started, to its structured log
/// with the attribute "category". The levels map as follows:
///
///   operation  sink level  report level
///   log        notice      info
///   trace      debug       trace
///   debug      debug       debug
///   info       info        info
///   warning    error       warn
///   error      error       error
///   fault      fault       fatal
///
/// Messages are the caller's plain text; the logger adds nothing and cuts nothing, except that secrets
/// (session tokens, bearer credentials, presigned-request signatures; see redactSecrets) are replaced by
/// "<redacted>" and control characters are escaped (escapeControlCharacters: a newline from a logged value
/// cannot start a forged entry) before the text reaches the sink, standard output, the report service or
/// a remote hook.
///
/// Values are small, immutable and copyable; use them from any thread at once. Nothing here throws.
class QuorviaLogger {
public:
    /// A remote hook: receives one message text, on the remote-log queue.
    using RemoteLogHook = std::function<void(const std::string& message)>;

    /// The handle of the system log: the subsystem and category every entry of this logger carries.
    struct OsLogger {
        std::string subsystem;
        std::string category;
    };

    /// A logger of `category`; no category gives the category "default". The subsystem is the main bundle's
    /// identifier lowercased (the release bundle identifier when the bundle has none), taken at construction.
    explicit QuorviaLogger(std::optional<std::string> category = std::nullopt);

    const OsLogger& osLogger() const noexcept { return osLogger_; }
    const std::string& category() const noexcept { return category_; }
    const std::string& subsystem() const noexcept { return osLogger_.subsystem; }

    void log(std::string_view message) const;
    void trace(std::string_view message) const;
    void debug(std::string_view message) const;
    void info(std::string_view message) const;
    void warning(std::string_view message) const;
    void error(std::string_view message) const;
    void fault(std::string_view message) const;

    /// The shared logger of category "main", made on first use.
    static const QuorviaLogger& main();
    /// `log` on the main logger.
    static void logMain(std::string_view message);
    /// Prints the message as one line to standard output, then `log` on the main logger.
    static void printLog(std::string_view message);
    /// Prints "[WARN] " + message as one line to standard output, then `warning` on the main logger with the
    /// message alone.
    static void printWarning(std::string_view message);
    /// Prints "[ERROR] " + message as one line to standard output, then `error` on the main logger with the
    /// message alone.
    static void printError(std::string_view message);

    /// Makes `hook` the capture hook (null means a hook that does nothing), releasing the previous one.
    /// Returns once the slot holds it: posts made before this call still reach the old hook, later posts the
    /// new one.
    static void setRemoteLogCaptureHook(RemoteLogHook hook);
    /// Same for the breadcrumb hook.
    static void setRemoteLogBreadcrumbHook(RemoteLogHook hook);
    /// Hands the message, asynchronously, to the current capture hook on the serial queue
    /// "build.tarsel.Quorvia.remoteLog"; returns at once. Until a hook is installed a post is lost (no
    /// buffering).
    static void remoteLogCapture(std::string_view message);
    /// Same for the breadcrumb hook.
    static void remoteLogBreadcrumb(std::string_view message);
    /// Asks the report service, when started, to send what it holds within `timeoutSeconds`; else does
    /// nothing.
    static void flush(double timeoutSeconds);

    /// What the application shell installs at launch: a capture hook that captures the message as a message
    /// event of the (then current) report service, and a breadcrumb hook that adds a breadcrumb of level
    /// info, category "general" and the message.
    static void installReportServiceHooks();

    /// The label of the remote-log queue.
    static constexpr std::string_view kRemoteLogQueueLabel = "build.tarsel.Quorvia.remoteLog";

private:
    void write(LogLevel sinkLevel, ReportLevel reportLevel, std::string_view message) const;

    OsLogger osLogger_;
    std::string category_;
};

} // namespace qv
