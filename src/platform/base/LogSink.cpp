/*
 * Delivers log entries to one process-wide sink. writeLog fetches the current sink, asks it
 * whether the level is enabled, escapes the message and hands over a LogRecord. SystemLogSink
 * writes that as a line to standard error and, if it uses journald, sends the same entry there as
 * separate fields. The sink pointer is shared state: the mutex in GlobalSink is held to create,
 * fetch or swap it, but not while an entry is written, so several threads can be inside write at
 * once.
 */
#include "platform/base/LogSink.h"

#include "platform/base/DateText.h"

#include <mutex>
#include <string>

#include <fmt/format.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace qv {

namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

int syslogPriority(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return LOG_DEBUG;
    case LogLevel::info:
        return LOG_INFO;
    case LogLevel::notice:
        return LOG_NOTICE;
    case LogLevel::warning:
        return LOG_WARNING;
    case LogLevel::error:
        return LOG_ERR;
    case LogLevel::fault:
        return LOG_CRIT;
    }
    return LOG_NOTICE;
}

void writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // write may take only part of the text, so p and left advance by what was taken. EINTR
        // means a signal arrived before any byte went out, and the same piece is tried again.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return; // nowhere left to report a failing stderr
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

struct GlobalSink {
    std::mutex mutex;
    std::shared_ptr<LogSink> sink;
};

GlobalSink& globalSink() {
    // Never destroyed, like the shared thread pools: their jobs may still log while static objects are torn
    // down at exit.
    static auto* global = new GlobalSink;
    return *global;
}

} // namespace

std::string_view logLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return "debug";
    case LogLevel::info:
        return "info";
    case LogLevel::notice:
        return "notice";
    case LogLevel::warning:
        return "warning";
    case LogLevel::error:
        return "error";
    case LogLevel::fault:
        return "fault";
    }
    return "notice";
}

// The socket is looked for once, here; one that appears later is not used until another
// SystemLogSink is built.
SystemLogSink::SystemLogSink() : useJournal_(::access(kJournalSocket, F_OK) == 0) {}

SystemLogSink::SystemLogSink(bool useJournal) : useJournal_(useJournal) {}

bool SystemLogSink::isEnabled(LogLevel) const {
    return true;
}

void SystemLogSink::write(const LogRecord& record) {
    // One write per entry so lines from several threads do not interleave.
    writeAll(STDERR_FILENO,
             fmt::format("{} {}[{}] {}: {}\n", formatDate(Date::now(), DateTextForm::databaseMillis),
                         record.subsystem, record.category, logLevelName(record.level), record.message));
    if (useJournal_) {
        std::string fields[] = {
            fmt::format("MESSAGE={}", record.message),
            fmt::format("PRIORITY={}", syslogPriority(record.level)),
            std::string("SYSLOG_IDENTIFIER=quorvia"),
            fmt::format("QUORVIA_SUBSYSTEM={}", record.subsystem),
            fmt::format("QUORVIA_CATEGORY={}", record.category),
        };
        // The vectors only point into fields, so those strings must stay alive and unchanged until
        // sd_journal_sendv returns.
        iovec vectors[std::size(fields)];
        for (std::size_t i = 0; i < std::size(fields); ++i) {
            vectors[i].iov_base = fields[i].data();
            vectors[i].iov_len = fields[i].size();
        }
        sd_journal_sendv(vectors, static_cast<int>(std::size(fields)));
    }
}

std::shared_ptr<LogSink> logSink() {
    auto& global = globalSink();
    std::lock_guard lock(global.mutex);
    if (!global.sink) {
        global.sink = std::make_shared<SystemLogSink>();
    }
    return global.sink;
}

std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink) {
    if (!sink) {
        // Built before the mutex is taken, so the file system check in the constructor does not
        // hold up threads that are logging.
        sink = std::make_shared<SystemLogSink>();
    }
    auto& global = globalSink();
    std::lock_guard lock(global.mutex);
    // sink now holds the previous one, which is null if none was fetched or set before. Passing
    // that null back later simply installs a fresh SystemLogSink.
    std::swap(global.sink, sink);
    return sink;
}

void writeLog(LogLevel level, std::string_view subsystem, std::string_view category,
              std::string_view message) {
    auto sink = logSink();
    if (sink->isEnabled(level)) {
        // The record only views text, so text has to outlive the write call, and a sink that keeps
        // entries must copy them. Disabled levels skip the cost of escaping.
        const std::string text = escapeControlCharacters(message);
        sink->write(LogRecord{level, subsystem, category, text});
    }
}

} // namespace qv
