#include "core/foundation/QuorviaLogger.h"

#include "core/foundation/SecretRedaction.h"
#include "platform/async/SerialQueue.h"
#include "platform/base/Bundle.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>

namespace qv {
namespace {

std::string currentSubsystem() {
    auto identifier = Bundle::main()->bundleIdentifier();
    return asciiLowercased(identifier ? *identifier : kReleaseBundleId);
}

// The remote-log queue and its two hook slots. The slots are touched only on the queue, so hooks run one at a
// time, in posting order, never on the caller's thread. Made on first use and deliberately never destroyed: a
// post made while the process exits must not meet a torn-down queue.
void ignoreMessage(const std::string&) {}

struct RemoteLog {
    SerialQueue queue{std::string(QuorviaLogger::kRemoteLogQueueLabel)};
    QuorviaLogger::RemoteLogHook capture = ignoreMessage;
    QuorviaLogger::RemoteLogHook breadcrumb = ignoreMessage;
};

RemoteLog& remoteLog() {
    static RemoteLog* instance = new RemoteLog();
    return *instance;
}

void installHook(QuorviaLogger::RemoteLogHook hook, QuorviaLogger::RemoteLogHook RemoteLog::*slot) {
    if (!hook)
        hook = ignoreMessage;
    RemoteLog& log = remoteLog();
    // From inside a hook (on the queue itself) sync() runs inline rather than waiting on its own queue.
    log.queue.sync([&log, slot, &hook] {
        // The previous hook is released here, on the queue, like every other touch of the slot.
        QuorviaLogger::RemoteLogHook previous = std::exchange(log.*slot, std::move(hook));
    });
}

// What of a message may leave the process: secrets removed, then control characters escaped, so that a
// value from outside can neither leak a token nor start a line of its own. Every way out goes through it.
std::string loggableText(std::string_view message) {
    return escapeControlCharacters(redactSecrets(message));
}

void postToHook(std::string_view message, QuorviaLogger::RemoteLogHook RemoteLog::*slot) {
    RemoteLog& log = remoteLog();
    log.queue.async([&log, slot, text = loggableText(message)] {
        // Copy the hook so that a hook which replaces itself finishes running on a live object.
        QuorviaLogger::RemoteLogHook hook = log.*slot;
        hook(text);
    });
}

void printLine(std::string_view prefix, std::string_view message) {
    static std::mutex stdoutMutex;
    std::string line(prefix);
    line += loggableText(message);
    line += '\n';
    std::lock_guard lock(stdoutMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace

QuorviaLogger::QuorviaLogger(std::optional<std::string> category)
    : osLogger_{currentSubsystem(), category ? *category : std::string("default")},
      category_(category ? std::move(*category) : std::string("default")) {}

void QuorviaLogger::write(LogLevel sinkLevel, ReportLevel reportLevel, std::string_view message) const {
    std::optional<std::string> text;
    auto redacted = [&]() -> const std::string& {
        if (!text)
            text = loggableText(message);
        return *text;
    };
    auto sink = logSink();
    if (sink->isEnabled(sinkLevel)) {
        sink->write(LogRecord{sinkLevel, osLogger_.subsystem, osLogger_.category, redacted()});
    }
    auto reports = ReportService::shared();
    if (reports->isStarted()) {
        reports->log(reportLevel, redacted(), ReportAttributes{{"category", category_}});
    }
}

void QuorviaLogger::log(std::string_view message) const {
    write(LogLevel::notice, ReportLevel::info, message);
}
void QuorviaLogger::trace(std::string_view message) const {
    write(LogLevel::debug, ReportLevel::trace, message);
}
void QuorviaLogger::debug(std::string_view message) const {
    write(LogLevel::debug, ReportLevel::debug, message);
}
void QuorviaLogger::info(std::string_view message) const {
    write(LogLevel::info, ReportLevel::info, message);
}
void QuorviaLogger::warning(std::string_view message) const {
    write(LogLevel::error, ReportLevel::warn, message);
}
void QuorviaLogger::error(std::string_view message) const {
    write(LogLevel::error, ReportLevel::error, message);
}
void QuorviaLogger::fault(std::string_view message) const {
    write(LogLevel::fault, ReportLevel::fatal, message);
}

const QuorviaLogger& QuorviaLogger::main() {
    static const QuorviaLogger instance(std::string("main"));
    return instance;
}

void QuorviaLogger::logMain(std::string_view message) {
    main().log(message);
}

void QuorviaLogger::printLog(std::string_view message) {
    printLine({}, message);
    main().log(message);
}

void QuorviaLogger::printWarning(std::string_view message) {
    printLine("[WARN] ", message);
    main().warning(message);
}

void QuorviaLogger::printError(std::string_view message) {
    printLine("[ERROR] ", message);
    main().error(message);
}

void QuorviaLogger::setRemoteLogCaptureHook(RemoteLogHook hook) {
    installHook(std::move(hook), &RemoteLog::capture);
}

void QuorviaLogger::setRemoteLogBreadcrumbHook(RemoteLogHook hook) {
    installHook(std::move(hook), &RemoteLog::breadcrumb);
}

void QuorviaLogger::remoteLogCapture(std::string_view message) {
    postToHook(message, &RemoteLog::capture);
}

void QuorviaLogger::remoteLogBreadcrumb(std::string_view message) {
    postToHook(message, &RemoteLog::breadcrumb);
}

void QuorviaLogger::flush(double timeoutSeconds) {
    auto reports = ReportService::shared();
    if (!reports->isStarted())
        return;
    double millis = std::isfinite(timeoutSeconds) ? std::max(0.0, timeoutSeconds * 1000.0) : 0.0;
    reports->flush(std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(millis))));
}

void QuorviaLogger::installReportServiceHooks() {
    setRemoteLogCaptureHook(
        [](const std::string& message) { ReportService::shared()->captureMessage(message); });
    setRemoteLogBreadcrumbHook([](const std::string& message) {
        ReportService::shared()->addBreadcrumb(ReportLevel::info, "general", message);
    });
}

} // namespace qv
