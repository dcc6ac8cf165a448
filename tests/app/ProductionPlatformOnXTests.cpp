#include "app/ProductionPlatform.h"

#include "platform/async/MainExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/capture/ScreenCapture.h"
#include "support/PulseSession.h"
#include "support/XvfbSession.h"
#include "support/ui/QtTestApp.h"
#include "widget/targets/WindowPicker.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

class ProductionPlatformOnX : public testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // The platform's display refreshes still run on the pool when the test program's main executor is
        // destroyed at its end, and its content watcher thread is never joined because the platform is kept
        // for the program's life; ThreadSanitizer reports both. Until the platform can be torn down after its
        // background work, these run in the default and address-sanitizer builds only.
        GTEST_SKIP() << "the platform's background work outlives the test program's main executor";
#endif
        platform = &shared();
    }

    /// One platform for the whole program, kept to its end as the application keeps its own: background
    /// enumerations and display refreshes hold parts of it. The sound server stops when the program ends.
    static ProductionPlatform& shared() {
        static PulseSession pulse;
        static ProductionPlatform* platform = [] {
            ProductionPlatformOptions options;
            options.soundServer = pulse.server();
            options.bundleIdentifier = "build.tarsel.quorvia";
            return new ProductionPlatform(std::move(options));
        }();
        return *platform;
    }

    void xdotool(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "xdotool");
        ASSERT_EQ(privateX().run(arguments), 0);
    }

    ProductionPlatform* platform = nullptr;
};

TEST_F(ProductionPlatformOnX, FillsEveryFacilityTheWidgetNeedsWithOnePickerForBothSeams) {
    WidgetPlatform filled = platform->widgetPlatform();
    EXPECT_NE(filled.powerAssertion, nullptr);
    ASSERT_NE(filled.screenCapture, nullptr);
    EXPECT_TRUE(filled.screenCapture->preflightAccess());
    EXPECT_NE(filled.cameras, nullptr);
    EXPECT_NE(filled.microphones, nullptr);
    EXPECT_NE(filled.inventory, nullptr);
    EXPECT_NE(filled.windowLayer, nullptr);
    EXPECT_FALSE(filled.windowLayer->screens().empty());
    ASSERT_NE(filled.selection, nullptr);
    ASSERT_NE(filled.viewModel.targetPicker, nullptr);
    EXPECT_EQ(dynamic_cast<PickerSeams*>(filled.selection.get()),
              dynamic_cast<PickerSeams*>(filled.viewModel.targetPicker.get()));
    EXPECT_NE(filled.viewModel.displays, nullptr);
    // The view model draws on and clears these at every stop.
    EXPECT_NE(filled.viewModel.annotationState, nullptr);
    EXPECT_NE(filled.viewModel.annotationOverlays, nullptr);
}

TEST_F(ProductionPlatformOnX, TheDisplayUnderThePointerIsFoundOnTheServer) {
    auto displays = platform->widgetPlatform().viewModel.displays;
    xdotool({"mousemove", "300", "200"});
    const Point pointer = displays->pointerLocation();
    EXPECT_EQ(pointer.x, 300);
    EXPECT_EQ(pointer.y, 200);
    auto found = spawn(MainExecutor::get(), [&]() -> Task<std::optional<Display>> {
        co_await displays->updateDisplayCache();
        co_return co_await displays->display(pointer);
    });
    ASSERT_TRUE(runUntil([&] { return found.isDone(); }));
    const std::optional<Display> display = found.get();
    ASSERT_TRUE(display.has_value());
    EXPECT_EQ(display->frame, Rect(0, 0, 1280, 800));
}

TEST_F(ProductionPlatformOnX, AClickPicksTheDisplayAndTheSelectionKnowsItsKind) {
    WidgetPlatform filled = platform->widgetPlatform();
    EXPECT_EQ(filled.selection->selectedKind(), std::nullopt);
    xdotool({"mousemove", "640", "400"});
    auto pick =
        spawn(MainExecutor::get(),
              filled.viewModel.targetPicker->selectTarget(CaptureKind::display, false, false, nullptr));
    ASSERT_TRUE(runUntil([&] { return platform->picker()->isPicking(); }));
    EXPECT_EQ(filled.selection->selectedKind(), CaptureKind::display);
    // The outline follows the pointer before a click picks what lies under it.
    ASSERT_TRUE(runUntil([&] {
        xdotool({"mousemove", "641", "401"});
        xdotool({"mousemove", "640", "400"});
        return platform->picker()->currentTarget().has_value();
    }));
    xdotool({"click", "1"});
    ASSERT_TRUE(runUntil([&] { return pick.isDone(); }));
    const CaptureSpec spec = pick.get();
    ASSERT_TRUE(spec.target().isDisplay());
    filled.viewModel.targetPicker->cleanup();
    EXPECT_FALSE(platform->picker()->isPicking());
}

} // namespace
} // namespace qv
