/*
 * Runs the inventory of displays, windows and applications against a synthetic content provider,
 * with a shared cache between the two. The manual executor runs the tasks to completion and the
 * provider counts its enumerations, so the tests can tell a cached answer from a new one. They
 * cover filtering and sorting, the different ways a failure reaches callers, and the check whether
 * a chosen window still exists.
 */
#include "widget/targets/CaptureEnvironment.h"

#include <gtest/gtest.h>

#include "platform/async/ManualExecutor.h"
#include "platform/capture/SyntheticScreenCapture.h"
#include "support/LogCapture.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Takes the name before the bundle identifier, while the structure is initialised the other way
// round; both are strings, so a swap would compile.
RunningApplication app(std::string name, std::string bundle, pid_t pid) {
    return {std::move(bundle), std::move(name), pid};
}

Window window(std::uint32_t id, std::optional<RunningApplication> owner, int layer = kNormalWindowLayer) {
    Window w;
    w.windowID = id;
    w.frame = Rect(0, 0, 100, 100);
    w.title = "w" + std::to_string(id);
    w.windowLayer = layer;
    w.isOnScreen = true;
    w.owningApplication = std::move(owner);
    return w;
}

// Keeps the order of the windows, so comparisons on the result check sorting as well as
// membership.
std::vector<std::uint32_t> ids(const std::vector<Window>& windows) {
    std::vector<std::uint32_t> out;
    for (const Window& w : windows) {
        out.push_back(w.windowID);
    }
    return out;
}

class CaptureEnvironmentTest : public ::testing::Test {
protected:
    // Windows 3, 4, 5 and 8 are the ones the environment leaves out: owned by this application,
    // without an owner, with an unnamed owner, and on the desktop layer. Windows of the editor and
    // the browser are interleaved so that sorting by owner has something to do.
    CaptureEnvironmentTest() {
        const RunningApplication editor = app("editor", "org.editor", 10);
        const RunningApplication Browser = app("Browser", "org.browser", 11);
        const RunningApplication own = app("Quorvia", "build.tarsel.quorvia", 12);
        const RunningApplication unnamed = app("", "org.unnamed", 13);
        ShareableContent content;
        content.displays.push_back(Display{1, 1920, 1080, Rect(0, 0, 1920, 1080)});
        content.windows = {
            window(1, editor),  window(2, Browser),
            window(3, own),     window(4, std::nullopt),
            window(5, unnamed), window(6, editor),
            window(7, Browser), window(8, app("Desktop", "org.desktop", 14), kDesktopWindowLayer)};
        content.applications = {editor, Browser, own, unnamed};
        provider_.setContent(content);
    }

    // Works only for tasks that finish without time passing, because the clock is not advanced
    // here. An exception from the task comes out of get().
    template <class T> T run(Task<T> task) {
        auto handle = spawn(executor_, std::move(task));
        executor_.runUntilIdle();
        return handle.get();
    }

    // The order of these members matters: the cache is built from the provider, executor and
    // clock, and the inventory from the cache.
    ManualExecutor executor_;
    ManualClock clock_;
    SyntheticShareableContent provider_;
    std::shared_ptr<ShareableContentCache> cache_ =
        makeShareableContentCache(provider_, executor_, executor_, clock_);
    CaptureInventory inventory_{cache_, "build.tarsel.quorvia", executor_};
    LogCapture logs_;
};

TEST_F(CaptureEnvironmentTest, EnvironmentSortsByOwnerNameAndDropsUnnamedAndOwnWindows) {
    CaptureEnvironment environment = run(inventory_.environment({20s, true, std::nullopt}));
    // Upper-case initials sort first; one application's windows keep their enumeration order.
    EXPECT_EQ(ids(environment.windows), (std::vector<std::uint32_t>{2, 7, 1, 6}));
    EXPECT_EQ(environment.displays.size(), 1u);
    // The application list is not filtered like the windows: this application and the unnamed one
    // are still counted.
    EXPECT_EQ(environment.apps.size(), 4u);
    // The companion fetch of the window list ran too: a 20 s window-list request is served without
    // enumerating.
    EXPECT_EQ(provider_.enumerationCount(), 2);
    std::vector<Window> all = run(inventory_.shareableWindows({20s, true, std::nullopt}));
    EXPECT_EQ(ids(all), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(provider_.enumerationCount(), 2);
}

TEST_F(CaptureEnvironmentTest, FailuresThrowFromTheEnvironmentAndEmptyTheWindowList) {
    provider_.setFailure(Error("X", 1, "display unreachable"));
    EXPECT_THROW(run(inventory_.environment({0s, false, std::nullopt})), Error);
    // The same failure reaches this caller as an empty list plus a log line, so an empty result
    // alone does not mean that there are no windows.
    EXPECT_TRUE(run(inventory_.shareableWindows({0s, false, std::nullopt})).empty());
    EXPECT_TRUE(logs_.contains(LogLevel::error, "ScreenController",
                               "[ScreenController] Windows Error display unreachable"))
        << logs_.dump();
    run(inventory_.prewarmEnvironment()); // failures are swallowed
}

TEST_F(CaptureEnvironmentTest, PresenceCheckMatchesIdAndOwnerAndSkipsNonStandAloneTargets) {
    auto listed = window(2, app("Browser", "org.browser", 11));
    EXPECT_TRUE(run(inventory_.isWindowStillPresent(CaptureTarget::window(shareable(listed)))));
    // Same window number, name and bundle, but process 99 instead of 11: a reused number must not
    // pass for the old window. A target without a recorded owner, as below, is matched by its
    // number alone.
    auto otherOwner = window(2, app("Browser", "org.browser", 99));
    EXPECT_FALSE(run(inventory_.isWindowStillPresent(CaptureTarget::window(shareable(otherOwner)))));
    EXPECT_TRUE(
        run(inventory_.isWindowStillPresent(CaptureTarget::window(shareable(window(2, std::nullopt))))));
    EXPECT_FALSE(
        run(inventory_.isWindowStillPresent(CaptureTarget::window(shareable(window(42, std::nullopt))))));

    // Displays, and windows captured through a display, are reported present without a look at the
    // window list. Window 42 is not in the content and still passes here, with the enumeration
    // count unchanged.
    int before = provider_.enumerationCount();
    auto display = shareable(Display{1, 1920, 1080, Rect(0, 0, 1920, 1080)});
    EXPECT_TRUE(run(inventory_.isWindowStillPresent(CaptureTarget::display(display))));
    EXPECT_TRUE(run(inventory_.isWindowStillPresent(CaptureTarget::display(display, Rect(0, 0, 10, 10)))));
    EXPECT_TRUE(run(inventory_.isWindowStillPresent(
        CaptureTarget::window(shareable(window(42, std::nullopt)), Rect(0, 0, 10, 10), display))));
    EXPECT_EQ(provider_.enumerationCount(), before);
}

} // namespace
} // namespace qv
