#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qv {

// The level of a log entry, as the system log sees it. The logger maps its operations onto these (for example
// both its warning and error operations write `error` entries, and its plain log operation writes `notice`,
// the default type). In journald they become the syslog priorities of the same names (fault = critical).
enum class LogLevel {
    debug,
    info,
    notice, // the default type; `log` is the same level
    log = notice,
    warning,
    error,
    fault,
};

// "debug", "info", "notice", "warning", "error", "fault".
std::string_view logLevelName(LogLevel level);

// One entry: the program's subsystem (the lowercased bundle identifier), the component's category and the
// message as the caller wrote it with its control characters escaped (escapeControlCharacters; nothing
// else added, nothing cut; may be empty).
struct LogRecord {
    LogLevel level = LogLevel::notice;
    std::string_view subsystem;
    std::string_view category;
    std::string_view message;
};

// Where log entries go. Implementations must be safe to call from any thread at once; write() must not throw
// and must not log through the global sink itself.
class LogSink {
public:
    virtual ~LogSink() = default;
    // Whether entries of this level are kept; the logger skips formatting when false.
    virtual bool isEnabled(LogLevel level) const = 0;
    virtual void write(const LogRecord& record) = 0;
};

// The production sink: every entry to standard error as one line
//   "<yyyy-MM-dd HH:mm:ss.SSS> <subsystem>[<category>] <level>: <message>"
// and, when the journal socket (/run/systemd/journal/socket) exists, also to journald through sd_journal_send
// with MESSAGE, PRIORITY, SYSLOG_IDENTIFIER ("quorvia"), QUORVIA_SUBSYSTEM and QUORVIA_CATEGORY. All levels
// are enabled.
class SystemLogSink final : public LogSink {
public:
    SystemLogSink();
    // For tests of the sink itself: journald on or off regardless of the socket.
    explicit SystemLogSink(bool useJournal);
    bool isEnabled(LogLevel level) const override;
    void write(const LogRecord& record) override;
    bool usesJournal() const { return useJournal_; }

private:
    bool useJournal_;
};

// The one process-wide sink. It starts as a SystemLogSink. The returned pointer keeps the sink alive even
// when it is replaced meanwhile, so a writer never races a replacement.
std::shared_ptr<LogSink> logSink();
// Installs sink as the process-wide sink and returns the previous one (null restores a fresh SystemLogSink).
std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink);

// `text` as one line of plain characters: every control character (C0, DEL and, in UTF-8, C1) is written as
// an escape, "\n", "\r", "\t" or "\x1b" / "\u0085". Logged values come from outside (links, replies,
// file names); unescaped, a newline in one would start a line of its own that reads as a genuine entry.
// Every other byte, a backslash included, is kept as it is.
std::string escapeControlCharacters(std::string_view text);

// Writes one entry to the current process-wide sink if its level is enabled there, its message escaped by
// escapeControlCharacters.
void writeLog(LogLevel level, std::string_view subsystem, std::string_view category,
              std::string_view message);

} // namespace qv
