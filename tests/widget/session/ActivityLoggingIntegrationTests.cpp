#include "ActivityLoggingTestSupport.h"

#include "core/recording/MasterClock.h"
#include "platform/async/SyncWait.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"
#include "support/TempDir.h"
#include "support/XvfbSession.h"
#include "widget/session/KeyboardLogging.h"
#include "widget/session/MouseLogging.h"

#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <regex>

namespace qv::session_test {
namespace {

// A locale whose decimal mark is a comma, compiled into a private folder (the machine need not have it).
class CommaLocale {
public:
    CommaLocale() {
        const int status = test::runWithEnvironment(
            {}, {"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", (folder_ / "de_DE.UTF-8").string()});
        // localedef warns (exit status 1) about harmless things; the locale is usable when it was written.
        if (status > 1 || !std::filesystem::exists(folder_ / "de_DE.UTF-8")) {
            throw std::runtime_error("localedef failed");
        }
        setenv("LOCPATH", folder_.path().c_str(), 1);
        // Only the numeric category: the decimal mark is the point.
        if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
            throw std::runtime_error("the comma locale cannot be set");
        }
    }
    ~CommaLocale() {
        std::setlocale(LC_NUMERIC, "C");
        unsetenv("LOCPATH");
    }

private:
    TempDir folder_{"qv-locale"};
};

TEST(ActivityLoggingIntegrationTest, TypingAndClickingOnTheDesktopAreLoggedWithFullStopsInACommaLocale) {
    LogCapture logs;
    XvfbSession xvfb({1920, 1080, false});
    ScopedDisplay display(xvfb.display());
    CommaLocale comma;
    ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");

    TempDir folder("qv-activity");
    auto masterClock = std::make_shared<MasterClock>();
    auto bounds = std::make_shared<RectBounds>(Rect{0, 0, 1920, 1080}, Rect{0, 0, 1920, 1080}, 1.0);
    auto mouse = MouseLogging::make();
    auto keyboard = KeyboardLogging::make();
    syncWait(mouse->start(folder.path(), masterClock, bounds));
    syncWait(keyboard->start(folder.path(), masterClock, bounds));

    ASSERT_EQ(xvfb.run({"xdotool", "mousemove", "400", "300"}), 0);
    ASSERT_EQ(xvfb.run({"xdotool", "click", "1"}), 0);
    ASSERT_EQ(xvfb.run({"xdotool", "type", "--delay", "120", "abcdefghijklmnop"}), 0);
    // One question per button press and release, and per key press and release: wait until the loggers saw
    // them. (The move warps the pointer, which is no input event.)
    ASSERT_TRUE(bounds->waitForQuestions(2 + 32)) << bounds->questions();

    syncWait(mouse->stop());
    syncWait(keyboard->stop());

    const auto mouseRows = lines(folder / "mouse_activity.csv");
    ASSERT_GE(mouseRows.size(), 3u);
    EXPECT_EQ(mouseRows[0], "event_type,x,y,cursor_type,timestamp");
    const std::regex click(R"(LeftMouseDown,400\.0,300\.0,[A-Za-z_]+,\d+\.\d{3})");
    const std::regex release(R"(LeftMouseUp,400\.0,300\.0,[A-Za-z_]+,\d+\.\d{3})");
    int clicks = 0;
    int releases = 0;
    for (const auto& row : mouseRows) {
        clicks += std::regex_match(row, click) ? 1 : 0;
        releases += std::regex_match(row, release) ? 1 : 0;
    }
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(releases, 1);

    const auto keyRows = lines(folder / "keyboard_activity.csv");
    ASSERT_EQ(keyRows.size(), 2u);
    EXPECT_EQ(keyRows[0], "start_time,end_time,duration");
    // Three numbers with full stops; a comma as the decimal mark would make more fields.
    const std::regex span(R"(([0-9.e-]+),([0-9.e-]+),([0-9.e-]+))");
    std::smatch fields;
    ASSERT_TRUE(std::regex_match(keyRows[1], fields, span)) << keyRows[1];
    const std::string durationText = fields[3].str();
    double duration = 0;
    std::from_chars(durationText.data(), durationText.data() + durationText.size(), duration);
    EXPECT_GE(duration, 0.5) << keyRows[1];
    // No key is ever written: only numbers.
    for (const char* typed : {"a", "b", "g"}) {
        EXPECT_EQ(keyRows[1].find(typed), std::string::npos);
    }
}

} // namespace
} // namespace qv::session_test
