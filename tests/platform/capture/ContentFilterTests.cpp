/*
 * Asks five filters, one for each way of building them, whether they capture the same four
 * windows, and compares the answers with a table. Checks after the loop pick single filters out of
 * that table by position.
 */
#include <gtest/gtest.h>

#include "platform/capture/ContentFilter.h"

namespace qv {
namespace {

RunningApplication app(pid_t pid) {
    return {"org.example.app" + std::to_string(pid), "App", pid};
}
Window window(std::uint32_t id, pid_t pid) {
    return {id, Rect(0, 0, 10, 10), "w", 0, true, false, app(pid)};
}

TEST(ContentFilterTests, EachFormLetsThroughWhatItNames) {
    const Display display{7, 100, 100, Rect(0, 0, 100, 100)};
    // Window 1 and 2 belong to process 10, window 3 to process 20; window 4 has no process.
    struct Case {
        const char* name;
        ContentFilter filter;
        bool w1, w2, w3, w4;
    };
    // The two application rows mirror each other. Window 2 is the exception to process 10, so it
    // is dropped when the process is included (true, false) and kept when it is excluded (false,
    // true).
    const Case cases[] = {
        {"independent window", ContentFilter::desktopIndependentWindow(window(2, 10)), false, true, false,
         false},
        {"including windows",
         ContentFilter::display(display, std::vector<Window>{window(1, 10), window(3, 20)}), true, false,
         true, false},
        {"including applications less excepted",
         ContentFilter::display(display, std::vector<RunningApplication>{app(10)}, {window(2, 10)}), true,
         false, false, false},
        {"excluding windows", ContentFilter::displayExcludingWindows(display, {window(3, 20)}), true, true,
         false, true},
        {"excluding applications except excepted",
         ContentFilter::displayExcludingApplications(display, {app(10)}, {window(2, 10)}), false, true, true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.filter.capturesWindow(1, 10), c.w1);
        EXPECT_EQ(c.filter.capturesWindow(2, 10), c.w2);
        EXPECT_EQ(c.filter.capturesWindow(3, 20), c.w3);
        // With no process to match, window 4 passes only the excluding forms.
        EXPECT_EQ(c.filter.capturesWindow(4, std::nullopt), c.w4);
    }
    // Indexes follow row order, so a new case belongs at the end: 3 and 4 exclude, 1 includes
    // windows, 0 has no display.
    EXPECT_TRUE(cases[3].filter.showsDesktop());
    EXPECT_TRUE(cases[4].filter.showsDesktop());
    EXPECT_FALSE(cases[1].filter.showsDesktop());
    EXPECT_FALSE(cases[0].filter.display().has_value());
}

} // namespace
} // namespace qv
