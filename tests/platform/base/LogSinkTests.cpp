/*
 * Tests the path from writeLog to the installed sink, and the report service beside it. writeLog
 * hands entries to a process-wide sink; LogCapture takes that place for its lifetime and then puts
 * the previous sink back, and ScopedReportService does the same for the shared report service.
 * Since both are global, such scopes have to nest. Other cases cover logging from several threads
 * and during exit, the layout of a stderr line and the escaping of control characters.
 */
#include "platform/base/Error.h"
#include "platform/base/LogSink.h"
#include "platform/base/ReportService.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

namespace qv {
namespace {

TEST(LogCaptureTest, CapturesExactLinesAndRestoresThePreviousSink) {
    // Taken before the capture starts, so the last check can show that the very same sink is back.
    auto before = logSink();
    {
        LogCapture logs;
        writeLog(LogLevel::error, "build.tarsel.quorvia.dev", "SQLiteService",
                 "[SQLiteService] Failed to fetch upload parts: disk I/O error");
        writeLog(LogLevel::notice, "build.tarsel.quorvia.dev", "main", "");
        // Arrives as LogLevel::notice in the list below: the two names stand for one level.
        writeLog(LogLevel::log, "build.tarsel.quorvia.dev", "main", "same level as notice");

        EXPECT_EQ(logs.lines(),
                  (std::vector<CapturedLine>{
                      {LogLevel::error, "build.tarsel.quorvia.dev", "SQLiteService",
                       "[SQLiteService] Failed to fetch upload parts: disk I/O error"},
                      {LogLevel::notice, "build.tarsel.quorvia.dev", "main", ""},
                      {LogLevel::notice, "build.tarsel.quorvia.dev", "main", "same level as notice"},
                  }));
        EXPECT_TRUE(logs.contains("[SQLiteService] Failed to fetch upload parts: disk I/O error"));
        // contains compares the whole text, so a mere beginning does not match; containsSubstring
        // is the one that accepts a part.
        EXPECT_FALSE(logs.contains("[SQLiteService] Failed to fetch upload parts"));
        EXPECT_TRUE(logs.containsSubstring("disk I/O"));
        EXPECT_TRUE(logs.contains(LogLevel::error, "SQLiteService",
                                  "[SQLiteService] Failed to fetch upload parts: disk I/O error"));
        EXPECT_FALSE(logs.contains(LogLevel::warning, "SQLiteService",
                                   "[SQLiteService] Failed to fetch upload parts: disk I/O error"));
        EXPECT_EQ(logs.lines("main").size(), 2u);
        // Counts texts that are exactly empty; a substring match would give 3.
        EXPECT_EQ(logs.count(""), 1u);
        EXPECT_EQ(logs.dump(), "error [SQLiteService] [SQLiteService] Failed to fetch upload parts: disk I/O "
                               "error\nnotice [main] \nnotice [main] same level as notice\n");
        logs.clear();
        EXPECT_EQ(logs.size(), 0u);
        {
            // While the inner capture lives it is the sink, so the outer one, cleared just above,
            // misses "inner only" and later holds just "outer again".
            LogCapture inner;
            writeLog(LogLevel::info, "s", "c", "inner only");
            EXPECT_EQ(inner.texts(), std::vector<std::string>{"inner only"});
        }
        writeLog(LogLevel::info, "s", "c", "outer again");
        EXPECT_EQ(logs.texts(), std::vector<std::string>{"outer again"});
    }
    EXPECT_EQ(logSink(), before);
}

TEST(LogCaptureTest, KeepsEntriesFromManyThreads) {
    LogCapture logs;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i) {
                // Each thread has its own category, so the total of 4 * 100 shows that no entry
                // was lost, and the count for "c2" that none ended up under another thread's name.
                writeLog(LogLevel::debug, "s", "c" + std::to_string(t), "m");
            }
        });
    }
    for (auto& thread : threads) {
        // All threads must finish before the counts are read and before the capture they write to
        // is destroyed.
        thread.join();
    }
    EXPECT_EQ(logs.count("m"), 400u);
    EXPECT_EQ(logs.lines("c2").size(), 100u);
}

// Jobs on the shared pools can still log (and report) while exit tears static objects down; the sink and the
// report service must outlive them.
TEST(LogSinkDeathTest, LoggingAndReportingFromAnotherThreadDuringExitIsSafe) {
    // This style runs the test binary anew for the child process instead of continuing from a bare
    // fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct QuietSink final : LogSink {
        bool isEnabled(LogLevel) const override { return true; }
        void write(const LogRecord&) override {}
    };
    EXPECT_EXIT(
        {
            setLogSink(std::make_shared<QuietSink>());
            std::atomic<bool> logging = false;
            std::thread([&logging] {
                // The loop has no end and the thread is detached, so it is still logging and
                // reporting while std::exit destroys static objects.
                for (;;) {
                    writeLog(LogLevel::info, "s", "c", "still here");
                    ReportService::shared()->isStarted();
                    logging = true;
                }
            }).detach();
            while (!logging) {
                // Waits for one full round of logging and reporting, so that exit cannot begin
                // before the thread is at work. std::exit does not unwind this stack, so the flag
                // captured by reference stays valid.
                std::this_thread::yield();
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(SystemLogSinkTest, WritesOneStderrLinePerEntry) {
    SystemLogSink sink(false);
    EXPECT_TRUE(sink.isEnabled(LogLevel::debug));
    testing::internal::CaptureStderr();
    // The "%" in the message has to come out unchanged, so the text must not be used as a format
    // string.
    sink.write({LogLevel::warning, "build.tarsel.quorvia", "ProjectState", "[ProjectState] save: 100% done"});
    sink.write({LogLevel::fault, "build.tarsel.quorvia", "main", ""});
    auto err = testing::internal::GetCapturedStderr();
    // regex_match has to cover the whole output, so a stray extra line fails too. The time is
    // checked for its shape only, and an empty message still leaves the space after "fault: ".
    std::regex line(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} build\.tarsel\.quorvia\[ProjectState\] warning: )"
        R"(\[ProjectState\] save: 100% done\n)"
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} build\.tarsel\.quorvia\[main\] fault: \n)");
    EXPECT_TRUE(std::regex_match(err, line)) << err;
}

TEST(LogSinkTest, ControlCharactersAreEscapedSoAnEntryStaysOneLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text, 100% ok", "plain text, 100% ok"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("nul\0esc\x1b del\x7f", 13), "nul\\x00esc\\x1b del\\x7f"},
        {"next line\xc2\x85 C1\xc2\x9f", "next line\\u0085 C1\\u009f"},
        {"kept: \\n ü \xc2\xa0 名前 \xe2\x80\xa8", "kept: \\n ü \xc2\xa0 名前 \xe2\x80\xa8"},
        {"cut \xc2", "cut \xc2"},
    };
    for (const auto& [text, escaped] : cases) {
        EXPECT_EQ(escapeControlCharacters(text), escaped) << text;
    }
    LogCapture logs;
    // The text captured by way of writeLog is already escaped, so a newline inside a key cannot
    // start what looks like a second entry.
    writeLog(LogLevel::error, "s", "UserDefaults", "[UserDefaults] bad key: a\nforged entry");
    EXPECT_EQ(logs.texts(), std::vector<std::string>{"[UserDefaults] bad key: a\\nforged entry"});
}

TEST(SystemLogSinkTest, LevelNames) {
    const std::pair<LogLevel, std::string_view> names[] = {
        {LogLevel::debug, "debug"},     {LogLevel::info, "info"},   {LogLevel::notice, "notice"},
        {LogLevel::warning, "warning"}, {LogLevel::error, "error"}, {LogLevel::fault, "fault"},
    };
    for (auto [level, name] : names) {
        EXPECT_EQ(logLevelName(level), name);
    }
}

TEST(ReportServiceTest, TheSharedServiceIsOffUntilOneIsInstalled) {
    // Holds only if no earlier test has left a started service installed.
    EXPECT_FALSE(ReportService::shared()->isStarted());
    auto recording = std::make_shared<RecordingReportService>();
    {
        // The inner block ends this scope before the final check, which then sees the service that
        // is off again.
        ScopedReportService scoped(recording);
        EXPECT_EQ(ReportService::shared(), recording);
        EXPECT_TRUE(ReportService::shared()->isStarted());
    }
    EXPECT_FALSE(ReportService::shared()->isStarted());
}

TEST(ReportServiceTest, TheRecordingServiceKeepsCallsInOrder) {
    using Kind = RecordingReportService::Kind;
    RecordingReportService service;
    service.log(ReportLevel::warn, "[APIService] retry", {{"category", "APIService"}});
    service.addBreadcrumb(ReportLevel::info, "general", "take started");
    service.captureMessage("[RecordingController] stream stalled");
    service.captureError(Error("NSURLErrorDomain", -1001, "The request timed out."));
    service.setUser(ReportUser{.id = "u1", .email = "a@example.test"});
    EXPECT_TRUE(service.flush(std::chrono::seconds(2)));

    auto events = service.events();
    // setUser and flush are recorded as well, which makes six events and puts the flush at index
    // 5. ASSERT, since the lines below index the list.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].kind, Kind::log);
    EXPECT_EQ(events[0].level, ReportLevel::warn);
    EXPECT_EQ(events[0].attributes, (ReportAttributes{{"category", "APIService"}}));
    EXPECT_EQ(events[1].category, "general");
    EXPECT_EQ(events[2].message, "[RecordingController] stream stalled");
    // An error is stored in parts: its domain, its code, and its description as the message.
    EXPECT_EQ(events[3].errorDomain, "NSURLErrorDomain");
    EXPECT_EQ(events[3].errorCode, -1001);
    EXPECT_EQ(events[3].message, "The request timed out.");
    EXPECT_EQ(service.user(), (ReportUser{.id = "u1", .email = "a@example.test"}));
    EXPECT_EQ(events[5].timeout, std::chrono::seconds(2));
    EXPECT_EQ(service.events(Kind::breadcrumb).size(), 1u);
    EXPECT_EQ(reportLevelName(ReportLevel::fatal), "fatal");
}

TEST(ReportServiceTest, AServiceNotStartedRecordsNothingButFlushes) {
    // Passing false creates the service in its not-started state: the message and the log entry
    // are dropped, and the flush is the single event left.
    RecordingReportService service(false);
    service.captureMessage("lost");
    service.log(ReportLevel::info, "lost", {});
    service.flush(std::chrono::milliseconds(100));
    ASSERT_EQ(service.events().size(), 1u);
    EXPECT_EQ(service.events()[0].kind, RecordingReportService::Kind::flush);
}

} // namespace
} // namespace qv
