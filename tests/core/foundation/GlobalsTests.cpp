/*
 * Covers the settings that come from the main bundle's property list, along with the bitrate
 * tables. Env looks its keys up at each call and ends the process when one is missing; Globals
 * keeps the website endpoint after its first use, and treats the crash report destinations as
 * optional. Tests swap the main bundle through ScopedBundle. Where a call ends the process or
 * fixes the kept value, the test runs it in a child process so that the others are not affected.
 */
#include "core/foundation/Env.h"
#include "core/foundation/Globals.h"

#include "platform/base/Bundle.h"
#include "support/LogCapture.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Holds the bundle that setMain hands back and reinstalls it at the end of the scope. The JSON
// constructor builds a bundle and passes it to the other constructor, so both restore in the same
// way.
class ScopedBundle {
public:
    explicit ScopedBundle(std::shared_ptr<const Bundle> bundle)
        : previous_(Bundle::setMain(std::move(bundle))) {}
    explicit ScopedBundle(nlohmann::json info) : ScopedBundle(Bundle::fromInfo(std::move(info))) {}
    ~ScopedBundle() { Bundle::setMain(previous_); }

private:
    std::shared_ptr<const Bundle> previous_;
};

TEST(Env, ReadsTheEndpointsAnewAtEveryCall) {
    {
        ScopedBundle bundle(
            nlohmann::json{{"api_endpoint", "https://api.one"}, {"website_endpoint", "https://w.one"}});
        EXPECT_EQ(Env::value(InfoPlistKey::ApiEndpoint), "https://api.one");
        EXPECT_EQ(Env::value(InfoPlistKey::WebsiteEndpoint), "https://w.one");
    }
    // The first bundle was taken out at the end of the inner scope. An endpoint remembered from it
    // would still read api.one here.
    ScopedBundle bundle(
        nlohmann::json{{"api_endpoint", "https://api.two"}, {"website_endpoint", "https://w.two"}});
    EXPECT_EQ(Env::value(InfoPlistKey::ApiEndpoint), "https://api.two");
}

TEST(EnvDeathTest, StopsWithoutThePropertyListOrAnEndpoint) {
    // The threadsafe style starts the test program anew for the child instead of continuing from a
    // bare fork, which matters once threads exist. The child's setMain calls do not reach the
    // parent, so no ScopedBundle is needed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Info that is not a dictionary counts as having no property list, which has its own message.
    EXPECT_DEATH(
        {
            Bundle::setMain(Bundle::fromInfo(nlohmann::json("not a dictionary")));
            Env::value(InfoPlistKey::ApiEndpoint);
        },
        "Something went wrong, plist is not found");
    EXPECT_DEATH(
        {
            Bundle::setMain(Bundle::fromInfo(nlohmann::json{{"api_endpoint", "https://api"}}));
            Env::value(InfoPlistKey::WebsiteEndpoint);
        },
        "Something went wrong, website_endpoint is not found in plist");
    // A value of the wrong type is reported just like a missing key.
    EXPECT_DEATH(
        {
            Bundle::setMain(Bundle::fromInfo(nlohmann::json{{"api_endpoint", 42}}));
            Env::value(InfoPlistKey::ApiEndpoint);
        },
        "api_endpoint is not found in plist");
}

TEST(GlobalsDeathTest, WebsiteEndpointStopsOnlyWhenFirstUsedWithoutTheKey) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The message names the missing key, so a failure of the first read could not match it. If
    // that read gave another text, the child would not die at all and the test would fail too.
    EXPECT_DEATH(
        {
            Bundle::setMain(Bundle::fromInfo(nlohmann::json{{"api_endpoint", "https://api"}}));
            // The backend client's endpoint still reads fine.
            if (Env::value(InfoPlistKey::ApiEndpoint) == "https://api")
                (void)Globals::websiteEndpoint();
        },
        "website_endpoint is not found in plist");
}

TEST(Globals, WebsiteEndpointIsReadOnceForTheProcess) {
    // Runs in a child so the process-wide value starts unread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child can report back only through its exit code, so three results are folded into it:
    // the first read, the same text after the bundle changed, and Env seeing the new one. If any
    // is wrong the code is 1.
    EXPECT_EXIT(
        {
            Bundle::setMain(Bundle::fromInfo(nlohmann::json{{"website_endpoint", "https://first"}}));
            const std::string first = Globals::websiteEndpoint();
            Bundle::setMain(Bundle::fromInfo(nlohmann::json{{"website_endpoint", "https://second"}}));
            bool keptFirst = Globals::websiteEndpoint() == "https://first";
            bool envChanged = Env::value(InfoPlistKey::WebsiteEndpoint) == "https://second";
            std::exit(first == "https://first" && keptFirst && envChanged ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Globals, BitrateTables) {
    struct Row {
        Resolution resolution;
        std::int64_t standard;
        std::int64_t high;
    };
    // The high rate is no fixed multiple of the standard one: UHD goes from 7'000'000 to
    // 18'000'000, about 2.6 times, but QVGA from 200'000 to 300'000, 1.5 times. Each pair is
    // therefore checked on its own.
    const std::vector<Row> rows = {
        {Resolution::UHD, 7'000'000, 18'000'000}, {Resolution::QHD, 3'500'000, 9'000'000},
        {Resolution::FHD, 1'800'000, 4'500'000},  {Resolution::HD, 900'000, 2'000'000},
        {Resolution::SD, 400'000, 800'000},       {Resolution::QVGA, 200'000, 300'000},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Globals::standardBitrate(row.resolution), row.standard) << caseName(row.resolution);
        EXPECT_EQ(Globals::highBitrate(row.resolution), row.high) << caseName(row.resolution);
    }
}

TEST(Globals, CrashReportDestinationsComeFromConfigurationAndAreOffWhenUnset) {
    const std::string release = "https://0123456789abcdef0123456789abcdef@reports.example.net/12345";
    const std::string dev = "https://fedcba9876543210fedcba9876543210@reports.example.net/678";
    {
        // An empty dictionary is still a property list. The absent keys give no value here, where
        // Env would end the process.
        ScopedBundle bundle(nlohmann::json::object());
        EXPECT_EQ(Globals::crashReportEndpoint(), std::nullopt);
        EXPECT_EQ(Globals::crashReportEndpointDev(), std::nullopt);
    }
    {
        ScopedBundle bundle(
            nlohmann::json{{"crash_report_endpoint", release}, {"crash_report_endpoint_dev", dev}});
        // Both destinations follow the new bundle within the same process, unlike the website
        // endpoint, which stays at its first value.
        EXPECT_EQ(Globals::crashReportEndpoint(), release);
        EXPECT_EQ(Globals::crashReportEndpointDev(), dev);
    }
    {
        // A malformed destination keeps reporting off and is not written to the log.
        LogCapture logs;
        // The form is right except for http in place of https. The log may say that something was
        // wrong, in one entry, but must not contain the hexadecimal part.
        const std::string leaked = "http://0123456789abcdef0123456789abcdef@reports.example.net/1";
        ScopedBundle bundle(
            nlohmann::json{{"crash_report_endpoint", leaked}, {"crash_report_endpoint_dev", ""}});
        EXPECT_EQ(Globals::crashReportEndpoint(), std::nullopt);
        EXPECT_EQ(Globals::crashReportEndpointDev(), std::nullopt);
        EXPECT_FALSE(logs.containsSubstring("0123456789abcdef"));
        EXPECT_EQ(logs.size(), 1u);
    }
}

TEST(Globals, CrashReportDestinationForm) {
    // Accepted are https, exactly 32 lowercase hexadecimal digits, an @, a host that is not empty,
    // a slash and a project made of digits alone. Each refused row breaks one of these parts.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://0123456789abcdef0123456789abcdef@o1.ingest.example.io/4507", true},
        {"https://0123456789ABCDEF0123456789abcdef@h/1", false}, // capitals
        {"https://0123456789abcdef0123456789abcde@h/1", false},  // 31 digits
        {"https://0123456789abcdef0123456789abcdef@h/", false},  // no project
        {"https://0123456789abcdef0123456789abcdef@h/12a", false},
        {"https://0123456789abcdef0123456789abcdef@/1", false},
        {"https://h/1", false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(Globals::isValidCrashReportEndpoint(text), valid) << text;
    }
}

} // namespace
} // namespace qv
