#pragma once

#include "platform/base/LogSink.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// One captured log entry, exactly as written to the sink.
struct CapturedLine {
    LogLevel level;
    std::string subsystem;
    std::string category;
    std::string text;
    friend bool operator==(const CapturedLine&, const CapturedLine&) = default;
};

// "<level> [<category>] <text>", used in failure messages.
std::string describe(const CapturedLine& line);
std::ostream& operator<<(std::ostream& out, const CapturedLine& line);

// Captures every log entry written through the process-wide sink while alive: the constructor installs a
// capturing sink (all levels enabled), the destructor restores the previous sink. Entries written from any
// thread are kept in order of writing. Nothing reaches stderr or journald meanwhile unless passThrough is
// true.
//
//   LogCapture logs;
//   service.doSomething();
//   EXPECT_TRUE(logs.contains("[SQLiteService] Failed to fetch upload parts: disk I/O error"));
//   EXPECT_EQ(logs.lines(), (std::vector<CapturedLine>{{LogLevel::error, "build.tarsel.quorvia.dev",
//   "SQLiteService", "..."}}));
class LogCapture {
public:
    explicit LogCapture(bool passThrough = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every entry so far, in order.
    std::vector<CapturedLine> lines() const;
    // The texts of every entry so far, in order.
    std::vector<std::string> texts() const;
    // The entries of one category, in order.
    std::vector<CapturedLine> lines(std::string_view category) const;

    // True when an entry's text equals text exactly.
    bool contains(std::string_view text) const;
    // True when an entry has exactly this level, category and text.
    bool contains(LogLevel level, std::string_view category, std::string_view text) const;
    // True when some entry's text contains fragment.
    bool containsSubstring(std::string_view fragment) const;
    // How many entries have exactly this text.
    std::size_t count(std::string_view text) const;
    // The first entry whose text equals text, if any.
    std::optional<CapturedLine> find(std::string_view text) const;

    std::size_t size() const;
    void clear();
    // All entries, one per line in describe() form, for failure messages.
    std::string dump() const;

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<LogSink> previous_;
};

} // namespace qv
