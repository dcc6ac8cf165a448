/*
 * Swaps the process-wide log sink for one that stores each record, and answers queries from that
 * store. Writers and readers share one mutex in the sink, and queries hand back copies, so results
 * stay valid while other threads go on logging. The previous sink is kept to be put back at the
 * end and, if asked for, to receive the records as well.
 */
#include "support/LogCapture.h"

#include <algorithm>

#include <fmt/format.h>

namespace qv {

class LogCapture::Sink final : public LogSink {
public:
    explicit Sink(std::shared_ptr<LogSink> passThrough) : passThrough_(std::move(passThrough)) {}

    bool isEnabled(LogLevel) const override { return true; }
    void write(const LogRecord& record) override {
        {
            std::lock_guard lock(mutex);
            // Copies the texts into strings of its own, so a captured line does not depend on the
            // record after write() returns.
            lines.push_back(CapturedLine{record.level, std::string(record.subsystem),
                                         std::string(record.category), std::string(record.message)});
        }
        // Forwarding happens after the lock is released, so a slow sink does not hold up readers.
        // The level is checked here because this sink accepts every level, while the one behind it
        // may not.
        if (passThrough_ && passThrough_->isEnabled(record.level)) {
            passThrough_->write(record);
        }
    }

    mutable std::mutex mutex;
    std::vector<CapturedLine> lines;

private:
    std::shared_ptr<LogSink> passThrough_;
};

std::string describe(const CapturedLine& line) {
    return fmt::format("{} [{}] {}", logLevelName(line.level), line.category, line.text);
}

std::ostream& operator<<(std::ostream& out, const CapturedLine& line) {
    return out << describe(line);
}

LogCapture::LogCapture(bool passThrough) {
    auto current = logSink();
    // A null sink here means capture only; write() then skips forwarding.
    sink_ = std::make_shared<Sink>(passThrough ? current : nullptr);
    previous_ = setLogSink(sink_);
}

// Puts back the sink found at construction, whatever is installed now, so nested captures must end
// in reverse order.
LogCapture::~LogCapture() {
    setLogSink(previous_);
}

std::vector<CapturedLine> LogCapture::lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
}

std::vector<std::string> LogCapture::texts() const {
    std::lock_guard lock(sink_->mutex);
    std::vector<std::string> texts;
    for (const auto& line : sink_->lines) {
        texts.push_back(line.text);
    }
    return texts;
}

std::vector<CapturedLine> LogCapture::lines(std::string_view category) const {
    std::lock_guard lock(sink_->mutex);
    std::vector<CapturedLine> result;
    for (const auto& line : sink_->lines) {
        if (line.category == category) {
            result.push_back(line);
        }
    }
    return result;
}

// Takes no lock itself: count() does, and std::mutex must not be locked twice by one thread.
bool LogCapture::contains(std::string_view text) const {
    return count(text) > 0;
}

bool LogCapture::contains(LogLevel level, std::string_view category, std::string_view text) const {
    std::lock_guard lock(sink_->mutex);
    return std::any_of(sink_->lines.begin(), sink_->lines.end(), [&](const CapturedLine& line) {
        return line.level == level && line.category == category && line.text == text;
    });
}

bool LogCapture::containsSubstring(std::string_view fragment) const {
    std::lock_guard lock(sink_->mutex);
    return std::any_of(sink_->lines.begin(), sink_->lines.end(), [&](const CapturedLine& line) {
        return line.text.find(fragment) != std::string::npos;
    });
}

std::size_t LogCapture::count(std::string_view text) const {
    std::lock_guard lock(sink_->mutex);
    return static_cast<std::size_t>(
        std::count_if(sink_->lines.begin(), sink_->lines.end(),
                      [&](const CapturedLine& line) { return line.text == text; }));
}

std::optional<CapturedLine> LogCapture::find(std::string_view text) const {
    std::lock_guard lock(sink_->mutex);
    for (const auto& line : sink_->lines) {
        if (line.text == text) {
            return line;
        }
    }
    return std::nullopt;
}

std::size_t LogCapture::size() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines.size();
}

void LogCapture::clear() {
    std::lock_guard lock(sink_->mutex);
    sink_->lines.clear();
}

std::string LogCapture::dump() const {
    std::string out;
    // Works on the copy from lines(), so the formatting runs without the lock.
    for (const auto& line : lines()) {
        out += describe(line);
        out += '\n';
    }
    return out;
}

} // namespace qv
