#include "core/foundation/QuorviaLogger.h"

#include "platform/base/Bundle.h"
#include "support/LogCapture.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv {
namespace {

using Kind = RecordingReportService::Kind;

// Installs a main bundle with the given information dictionary for one test.
class ScopedMainBundle {
public:
    explicit ScopedMainBundle(nlohmann::json info)
        : previous_(Bundle::setMain(Bundle::fromInfo(std::move(info)))) {}
    ~ScopedMainBundle() { Bundle::setMain(previous_); }

private:
    std::shared_ptr<const Bundle> previous_;
};

// Collects what a remote hook receives, with the thread it ran on.
struct HookRecorder {
    std::mutex mutex;
    std::vector<std::string> messages;
    std::vector<std::thread::id> threads;

    QuorviaLogger::RemoteLogHook hook() {
        return [this](const std::string& message) {
            std::lock_guard lock(mutex);
            messages.push_back(message);
            threads.push_back(std::this_thread::get_id());
        };
    }
    std::vector<std::string> received() {
        std::lock_guard lock(mutex);
        return messages;
    }
};

class QuorviaLoggerTest : public ::testing::Test {
protected:
    void TearDown() override {
        QuorviaLogger::setRemoteLogCaptureHook(nullptr);
        QuorviaLogger::setRemoteLogBreadcrumbHook(nullptr);
    }

    ScopedMainBundle bundle_{{{"CFBundleIdentifier", "build.tarsel.quorvia"}}};
    std::shared_ptr<RecordingReportService> reports_ = std::make_shared<RecordingReportService>();
    ScopedReportService scopedReports_{reports_};
    LogCapture logs_;
};

TEST_F(QuorviaLoggerTest, EachLevelWritesItsSinkLevelAndReportLevelWithTheCategory) {
    struct Case {
        void (QuorviaLogger::*write)(std::string_view) const;
        LogLevel sinkLevel;
        ReportLevel reportLevel;
    };
    const std::vector<Case> cases = {
        {&QuorviaLogger::log, LogLevel::notice, ReportLevel::info},
        {&QuorviaLogger::trace, LogLevel::debug, ReportLevel::trace},
        {&QuorviaLogger::debug, LogLevel::debug, ReportLevel::debug},
        {&QuorviaLogger::info, LogLevel::info, ReportLevel::info},
        {&QuorviaLogger::warning, LogLevel::error, ReportLevel::warn},
        {&QuorviaLogger::error, LogLevel::error, ReportLevel::error},
        {&QuorviaLogger::fault, LogLevel::fault, ReportLevel::fatal},
    };
    const QuorviaLogger logger("SQLiteService");
    for (const auto& c : cases) {
        logs_.clear();
        reports_->clear();
        (logger.*c.write)("[SQLiteService] Failed to fetch upload parts: disk I/O error");

        EXPECT_EQ(logs_.lines(),
                  (std::vector<CapturedLine>{{c.sinkLevel, "build.tarsel.quorvia", "SQLiteService",
                                              "[SQLiteService] Failed to fetch upload parts: disk I/O "
                                              "error"}}));
        auto events = reports_->events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, Kind::log);
        EXPECT_EQ(events[0].level, c.reportLevel);
        EXPECT_EQ(events[0].message, "[SQLiteService] Failed to fetch upload parts: disk I/O error");
        EXPECT_EQ(events[0].attributes, (ReportAttributes{{"category", "SQLiteService"}}));
    }
}

TEST_F(QuorviaLoggerTest, WithTheReportServiceNotStartedOnlyTheSinkEntryIsMade) {
    auto stopped = std::make_shared<RecordingReportService>(/*started=*/false);
    ScopedReportService scoped(stopped);

    QuorviaLogger("ProjectState").error("[ProjectState] save: failed");
    QuorviaLogger::flush(2.0);

    EXPECT_TRUE(logs_.contains(LogLevel::error, "ProjectState", "[ProjectState] save: failed"));
    EXPECT_TRUE(stopped->events().empty()); // not even a flush
}

TEST_F(QuorviaLoggerTest, EmptyMessageIsWrittenAsAnEmptyEntry) {
    QuorviaLogger("X").info("");
    EXPECT_EQ(logs_.texts(), std::vector<std::string>{""});
    ASSERT_EQ(reports_->events(Kind::log).size(), 1u);
    EXPECT_EQ(reports_->events(Kind::log)[0].message, "");
}

TEST(QuorviaLoggerSubsystem, IsTheLowercasedBundleIdentifierOrTheReleaseIdentifier) {
    {
        ScopedMainBundle bundle(nlohmann::json{{"CFBundleIdentifier", "Build.Tarsel.Quorvia.DEV"}});
        EXPECT_EQ(QuorviaLogger("A").subsystem(), "build.tarsel.quorvia.dev");
    }
    {
        ScopedMainBundle bundle(nlohmann::json::object());
        EXPECT_EQ(QuorviaLogger("A").subsystem(), "build.tarsel.quorvia");
    }
    {
        // Taken at construction: a logger keeps the subsystem it was made with.
        ScopedMainBundle bundle(nlohmann::json{{"CFBundleIdentifier", "build.tarsel.quorvia.dev"}});
        QuorviaLogger before("A");
        ScopedMainBundle other(nlohmann::json{{"CFBundleIdentifier", "build.tarsel.quorvia"}});
        EXPECT_EQ(before.subsystem(), "build.tarsel.quorvia.dev");
        EXPECT_EQ(QuorviaLogger("A").subsystem(), "build.tarsel.quorvia");
    }
}

TEST(QuorviaLoggerCategory, AbsentCategoryIsDefaultAndMainIsMain) {
    EXPECT_EQ(QuorviaLogger().category(), "default");
    EXPECT_EQ(QuorviaLogger(std::optional<std::string>{}).category(), "default");
    EXPECT_EQ(QuorviaLogger("RecorderShared").category(), "RecorderShared");
    EXPECT_EQ(QuorviaLogger::main().category(), "main");
    EXPECT_EQ(&QuorviaLogger::main(), &QuorviaLogger::main());
}

TEST_F(QuorviaLoggerTest, PrintHelpersPrefixStandardOutputButNotTheLog) {
    struct Case {
        void (*print)(std::string_view);
        std::string stdoutText;
        LogLevel sinkLevel;
        ReportLevel reportLevel;
    };
    const std::vector<Case> cases = {
        {&QuorviaLogger::printLog, "disk is slow\n", LogLevel::notice, ReportLevel::info},
        {&QuorviaLogger::printWarning, "[WARN] disk is slow\n", LogLevel::error, ReportLevel::warn},
        {&QuorviaLogger::printError, "[ERROR] disk is slow\n", LogLevel::error, ReportLevel::error},
    };
    for (const auto& c : cases) {
        logs_.clear();
        reports_->clear();
        ::testing::internal::CaptureStdout();
        c.print("disk is slow");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.stdoutText);
        EXPECT_EQ(logs_.lines(),
                  (std::vector<CapturedLine>{{c.sinkLevel, "build.tarsel.quorvia", "main", "disk is slow"}}));
        ASSERT_EQ(reports_->events(Kind::log).size(), 1u);
        EXPECT_EQ(reports_->events(Kind::log)[0].level, c.reportLevel);
        EXPECT_EQ(reports_->events(Kind::log)[0].message, "disk is slow");
    }
    logs_.clear();
    QuorviaLogger::logMain("hello");
    EXPECT_TRUE(logs_.contains(LogLevel::notice, "main", "hello"));
}

TEST_F(QuorviaLoggerTest, FlushPassesTheTimeoutToAStartedService) {
    QuorviaLogger::flush(2.5);
    auto flushes = reports_->events(Kind::flush);
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_EQ(flushes[0].timeout, std::chrono::milliseconds(2500));
}

TEST_F(QuorviaLoggerTest, RemoteHooksRunInPostingOrderOnTheQueueAndEarlierPostsAreLost) {
    HookRecorder capture;
    QuorviaLogger::remoteLogCapture("before install");
    QuorviaLogger::setRemoteLogCaptureHook(capture.hook());
    for (int i = 0; i < 50; ++i) {
        QuorviaLogger::remoteLogCapture("post " + std::to_string(i));
    }
    // Installing waits on the queue, so every earlier post has been handed over when it returns.
    QuorviaLogger::setRemoteLogCaptureHook(nullptr);
    QuorviaLogger::remoteLogCapture("after removal");
    QuorviaLogger::setRemoteLogCaptureHook(nullptr);

    std::vector<std::string> expected;
    for (int i = 0; i < 50; ++i) {
        expected.push_back("post " + std::to_string(i));
    }
    EXPECT_EQ(capture.received(), expected);
    for (auto id : capture.threads) {
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST_F(QuorviaLoggerTest, CaptureAndBreadcrumbHooksAreSeparateSlots) {
    HookRecorder capture;
    HookRecorder breadcrumb;
    QuorviaLogger::setRemoteLogCaptureHook(capture.hook());
    QuorviaLogger::setRemoteLogBreadcrumbHook(breadcrumb.hook());
    QuorviaLogger::remoteLogCapture("A");
    QuorviaLogger::remoteLogBreadcrumb("B");
    QuorviaLogger::setRemoteLogCaptureHook(nullptr);
    QuorviaLogger::setRemoteLogBreadcrumbHook(nullptr);

    EXPECT_EQ(capture.received(), std::vector<std::string>{"A"});
    EXPECT_EQ(breadcrumb.received(), std::vector<std::string>{"B"});
}

TEST_F(QuorviaLoggerTest, ReportServiceHooksCaptureMessagesAndAddGeneralBreadcrumbs) {
    QuorviaLogger::installReportServiceHooks();
    QuorviaLogger::remoteLogCapture("[RecordingController] stop: writer failed");
    QuorviaLogger::remoteLogBreadcrumb("[RecordingController] go live");
    QuorviaLogger::setRemoteLogCaptureHook(nullptr);
    QuorviaLogger::setRemoteLogBreadcrumbHook(nullptr);

    auto messages = reports_->events(Kind::message);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message, "[RecordingController] stop: writer failed");
    auto crumbs = reports_->events(Kind::breadcrumb);
    ASSERT_EQ(crumbs.size(), 1u);
    EXPECT_EQ(crumbs[0].level, ReportLevel::info);
    EXPECT_EQ(crumbs[0].category, "general");
    EXPECT_EQ(crumbs[0].message, "[RecordingController] go live");
}

TEST_F(QuorviaLoggerTest, AHookMayReplaceItselfWithoutDeadlock) {
    HookRecorder second;
    std::mutex mutex;
    std::condition_variable replaced;
    bool done = false;
    QuorviaLogger::setRemoteLogCaptureHook([&](const std::string&) {
        QuorviaLogger::setRemoteLogCaptureHook(second.hook());
        std::lock_guard lock(mutex);
        done = true;
        replaced.notify_all();
    });
    QuorviaLogger::remoteLogCapture("first");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(replaced.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
    }
    QuorviaLogger::remoteLogCapture("second");
    QuorviaLogger::setRemoteLogCaptureHook(nullptr);
    EXPECT_EQ(second.received(), std::vector<std::string>{"second"});
}

TEST_F(QuorviaLoggerTest, SecretsAreRedactedBeforeEveryDestination) {
    const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJ1c2VySWQiOiJ1LTEifQ.c2lnbmF0dXJlLWJ5dGVz";
    const std::string message = "[APIService] refresh: Bearer " + token + " rejected";
    const std::string expected = "[APIService] refresh: Bearer <redacted> rejected";

    QuorviaLogger("APIService").error(message);
    EXPECT_EQ(logs_.texts(), std::vector<std::string>{expected});
    ASSERT_EQ(reports_->events(Kind::log).size(), 1u);
    EXPECT_EQ(reports_->events(Kind::log)[0].message, expected);

    ::testing::internal::CaptureStdout();
    QuorviaLogger::printError("token " + token);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[ERROR] token <redacted>\n");

    HookRecorder capture;
    QuorviaLogger::setRemoteLogCaptureHook(capture.hook());
    QuorviaLogger::remoteLogCapture(
        "upload https://s3.local/b/k?X-Amz-Signature=abcdef0123&X-Amz-Date=20250101");
    QuorviaLogger::setRemoteLogCaptureHook(nullptr);
    EXPECT_EQ(capture.received(),
              std::vector<std::string>{
                  "upload https://s3.local/b/k?X-Amz-Signature=<redacted>&X-Amz-Date=20250101"});
}

// A value from outside may hold a newline: at every destination it stays inside its own entry.
TEST_F(QuorviaLoggerTest, ControlCharactersAreEscapedBeforeEveryDestination) {
    const std::string forged = "2026-12-15 10:00:00.000 build.tarsel.quorvia[main] error: forged";
    const std::string message = "[DeepLinks] workspace check: ws\n" + forged + "\r\x1b[2J";
    const std::string expected = "[DeepLinks] workspace check: ws\\n" + forged + "\\r\\x1b[2J";

    QuorviaLogger("DeepLinks").log(message);
    EXPECT_EQ(logs_.texts(), std::vector<std::string>{expected});
    ASSERT_EQ(reports_->events(Kind::log).size(), 1u);
    EXPECT_EQ(reports_->events(Kind::log)[0].message, expected);

    ::testing::internal::CaptureStdout();
    QuorviaLogger::printWarning(message);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[WARN] " + expected + "\n");

    HookRecorder breadcrumbs;
    QuorviaLogger::setRemoteLogBreadcrumbHook(breadcrumbs.hook());
    QuorviaLogger::remoteLogBreadcrumb(message);
    QuorviaLogger::setRemoteLogBreadcrumbHook(nullptr);
    EXPECT_EQ(breadcrumbs.received(), std::vector<std::string>{expected});
}

TEST_F(QuorviaLoggerTest, LoggersAreUsableFromManyThreadsAtOnce) {
    const QuorviaLogger logger("Concurrent");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 100; ++i) {
                logger.info("thread " + std::to_string(t));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(logs_.lines("Concurrent").size(), 800u);
    EXPECT_EQ(logs_.count("thread 3"), 100u);
    EXPECT_EQ(reports_->events(Kind::log).size(), 800u);
}

} // namespace
} // namespace qv
