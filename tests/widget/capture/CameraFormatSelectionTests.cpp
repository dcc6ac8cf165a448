/*
 * Pins down how a camera format and frame rate are picked, and how the observable camera state
 * reports changes. The selection tests build synthetic cameras from lists of sizes, pixel formats
 * and rate ranges, pass them to selectFormat or configureFrameRate, and then check the returned
 * choice, the device's active settings or the captured log text. The fixture supplies the log
 * capture, notification center and clock these cameras share. The state tests need none of that
 * and work on plain values.
 */
#include "widget/capture/CameraFormatSelection.h"

#include "platform/capture/SyntheticDevices.h"
#include "support/LogCapture.h"
#include "widget/capture/CameraState.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(CameraStateTests, StartsEmptyAndNotifiesOnlyOnChangeExceptForTheSpec) {
    CameraState state;
    EXPECT_EQ(state.selectedDevice.get().id, "none");
    EXPECT_FALSE(state.error.get());
    EXPECT_FALSE(state.cameraGranted.get());
    EXPECT_FALSE(state.isRunning.get());
    int selections = 0, errors = 0, specs = 0;
    // The counters are declared before the observers that capture them by reference, so they
    // outlive the handles. The totals below also show that subscribing does not itself call an
    // observer.
    auto a = state.selectedDevice.observe([&](const Device&) { ++selections; });
    auto b = state.error.observe([&](const auto&) { ++errors; });
    auto c = state.cameraSpec.observe([&](const auto&) { ++specs; });
    state.selectedDevice.set(Device{"cam", "Cam"});
    // Same id with a new name counts as no change, so selections stays at 1.
    state.selectedDevice.set(Device{"cam", "Cam (renamed)"});
    state.error.set(CameraError::permissionDenied());
    state.error.set(CameraError::permissionDenied());
    // setAlways skips the comparison that set makes: two equal specs still give two notifications.
    state.cameraSpec.setAlways(CameraSpec{});
    state.cameraSpec.setAlways(CameraSpec{});
    EXPECT_EQ(selections, 1);
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(specs, 2);
}

TEST(CameraStateTests, ErrorsCarryTheirTitlesAndTexts) {
    EXPECT_EQ(CameraError::deviceDisconnected("Studio Cam").title(), "Camera Disconnected");
    EXPECT_EQ(CameraError::deviceDisconnected("Studio Cam").errorDescription(),
              "Studio Cam was disconnected");
    EXPECT_EQ(CameraError::setupFailed("Camera setup failed, check it's plugged in and available").title(),
              "Camera Setup Failed");
    EXPECT_EQ(CameraError::deviceUnavailable("gone").title(), "Camera Unavailable");
    EXPECT_EQ(CameraError::permissionDenied().title(), "Camera Permission Required");
    EXPECT_EQ(
        CameraError::permissionDenied().errorDescription(),
        "Camera access denied. Please make sure your account may open the camera's device (usually the video "
        "group).");
}

// The default range of 1 to 30 contains 30 fps, so formats built without explicit rates tie on
// frame rate and differ only in shape, size and pixel format.
CaptureDeviceFormat format(std::int32_t width, std::int32_t height,
                           std::vector<std::pair<double, double>> rates = {{1, 30}}) {
    return SyntheticCamera::format(width, height, std::move(rates));
}

// Takes the format by value, so only the copy gets the new subtype.
CaptureDeviceFormat withSubtype(CaptureDeviceFormat format, std::uint32_t code) {
    format.mediaSubType = code;
    return format;
}

// GoogleTest builds a new fixture for each test, so captured logs never carry over from one test
// to another. Cameras are locals or temporaries of the test body and are released there before the
// center and clock are destroyed.
class CameraFormatSelectionTests : public testing::Test {
protected:
    std::shared_ptr<SyntheticCamera> camera(std::vector<CaptureDeviceFormat> formats,
                                            std::string name = "Test Camera") {
        auto device = SyntheticCamera::make("cam", name, std::move(formats), center, clock);
        // Tests start from a connected device; configuring one that is disconnected throws, as the
        // frame rate test shows.
        device->setConnected(true);
        return device;
    }

    LogCapture logs;
    NotificationCenter center;
    ManualClock clock;
};

TEST_F(CameraFormatSelectionTests, ChoosesByAspectThenThirtyFpsThenTargetHeight) {
    // 854x480 is about 1.779 rather than exactly 16:9 (1.778), yet it must win for target 480, so
    // the aspect comparison needs some tolerance.
    const auto standard = camera({format(1920, 1080), format(1280, 720), format(640, 480), format(854, 480)});
    struct Case {
        bool limit;
        std::int32_t target;
        VideoDimensions best;
    } cases[] = {
        // A lower quality stays below the limit; 4:3 640x480 loses to any 16:9 format.
        {false, 1080, {1920, 1080}}, {true, 1080, {1280, 720}}, {true, 2160, {1280, 720}},
        {false, 720, {1280, 720}},   {true, 480, {854, 480}},   {false, 2160, {1920, 1080}},
    };
    for (const auto& c : cases) {
        const CameraFormatChoice choice = selectFormat(c.limit, c.target, *standard);
        EXPECT_EQ(choice.best.dimensions, c.best) << c.limit << " " << c.target;
        // The largest format ignores both the limit and the target: it stays 1920x1080 even in
        // rows where best is 1280x720.
        EXPECT_EQ(choice.largest.dimensions, (VideoDimensions{1920, 1080}));
        EXPECT_EQ(choice.best.maxFrameRate, 30.0);
    }

    // 4:3 closer to the target loses to 16:9; 16:9 without 30 fps loses to 16:9 with it.
    const auto mixed =
        camera({format(1440, 1080), format(1920, 1080, {{60, 60}}), format(1280, 720, {{30, 30}})});
    // 1280x720 wins although both other formats match the target height of 1080 exactly, because
    // aspect and 30 fps support are weighed before height. Largest skips the frame rate test and
    // so reports the 60 fps format.
    EXPECT_EQ(selectFormat(false, 1080, *mixed).best.dimensions, (VideoDimensions{1280, 720}));
    EXPECT_EQ(selectFormat(false, 1080, *mixed).largest.dimensions, (VideoDimensions{1920, 1080}));
    EXPECT_EQ(selectFormat(false, 1080, *mixed).largest.maxFrameRate, 60.0);
}

TEST_F(CameraFormatSelectionTests, UnusableFormatsAreNeverChosen) {
    // Each rejected entry fails in its own way: too big, portrait, too small, wrong pixel format,
    // square. With target 2160, the 3840x2160 entry would match exactly if its subtype were
    // accepted.
    const auto device = camera({format(1280, 720), format(4096, 2304), format(2160, 3840), format(640, 360),
                                withSubtype(format(3840, 2160), fourCharCode("BGRA")), format(1080, 1080)});
    const CameraFormatChoice choice = selectFormat(false, 2160, *device);
    EXPECT_EQ(choice.best.dimensions, (VideoDimensions{1280, 720}));
    EXPECT_EQ(choice.largest.dimensions, (VideoDimensions{1280, 720}));
    // Full-range 4:2:0 counts too.
    const auto fullRange = camera({withSubtype(format(1920, 1080), fourCharCode("420f"))});
    EXPECT_EQ(selectFormat(false, 1080, *fullRange).best.dimensions, (VideoDimensions{1920, 1080}));
}

TEST_F(CameraFormatSelectionTests, WithoutAnyUsableFormatTheActiveOneIsKept) {
    const auto device = camera({format(640, 360), format(320, 240)});
    const CameraFormatChoice choice = selectFormat(false, 1080, *device);
    // With no usable candidate, best and largest both fall back to the device's active format
    // instead of coming back empty.
    const auto active = device->activeFormat();
    EXPECT_EQ(choice.best.dimensions, active.dimensions());
    EXPECT_EQ(choice.largest.dimensions, active.dimensions());
    EXPECT_TRUE(logs.contains(LogLevel::error, "CameraController",
                              "[CameraController] No valid formats found for device: Test Camera"));
    EXPECT_TRUE(
        logs.contains("[CameraController] Falling back to activeFormat: " + std::to_string(active.width) +
                      "x" + std::to_string(active.height) + ", pixelFormat: 875704438"));
}

TEST_F(CameraFormatSelectionTests, FixesThePreferredFrameRateOrTheNearestToThirty) {
    struct Case {
        std::vector<std::pair<double, double>> ranges;
        double fps;
        const char* log;
    } cases[] = {
        {{{30, 30}, {25, 25}}, 30, nullptr},
        {{{25, 25}}, 25, nullptr},
        {{{1, 60}}, 60, nullptr}, // the range's highest rate, although the aim is about 30
        {{{15, 15}, {60, 60}}, 15, "[CameraController] Set closest frame rate: 15.00 fps"},
        {{{50, 50}, {10, 10}}, 50, "[CameraController] Set closest frame rate: 50.00 fps"},
    };
    for (const auto& c : cases) {
        const auto device = camera({format(1280, 720, c.ranges)});
        configureFrameRate(*device, device->formats().front());
        EXPECT_EQ(device->activeFormat(), device->formats().front());
        // The device stores a frame duration, so the rate is its inverse; the tolerance absorbs
        // rounding. Equal minimum and maximum durations are what hold the camera at one fixed
        // rate.
        EXPECT_NEAR(1.0 / device->activeVideoMinFrameDuration().seconds(), c.fps, 0.01);
        EXPECT_EQ(device->activeVideoMaxFrameDuration(), device->activeVideoMinFrameDuration());
        // Rows with a null log make no claim about logging. Logs accumulate over the loop, so each
        // expected message carries a different rate.
        if (c.log) {
            EXPECT_TRUE(logs.contains(c.log));
        }
    }
    // Without rate ranges there is nothing to fix, so the device default stays, and selectFormat
    // reports 30 as the maximum rate.
    const auto noRanges = camera({format(1280, 720, {})});
    configureFrameRate(*noRanges, noRanges->formats().front());
    EXPECT_TRUE(logs.contains("[CameraController] Using device default frame rate"));
    EXPECT_EQ(selectFormat(false, 720, *noRanges).best.maxFrameRate, 30.0);

    // A camera that cannot be locked keeps its format.
    const auto gone = camera({format(1920, 1080), format(1280, 720)});
    // Read before disconnecting, so the comparison after the throw shows that the failed call left
    // no partial change.
    const auto before = gone->activeFormat();
    gone->setConnected(false);
    EXPECT_ANY_THROW(configureFrameRate(*gone, gone->formats().back()));
    EXPECT_EQ(gone->activeFormat(), before);
}

TEST_F(CameraFormatSelectionTests, TheOsmoPocketIsKnownByItsName) {
    // The match is a case-sensitive search for the unspaced word anywhere in the name: text around
    // it is fine, but a space inside it or lower case is not.
    EXPECT_TRUE(needsDJIWorkaround(*camera({format(1280, 720)}, "DJI OsmoPocket 2")));
    EXPECT_TRUE(needsDJIWorkaround(*camera({format(1280, 720)}, "OsmoPocket")));
    EXPECT_FALSE(needsDJIWorkaround(*camera({format(1280, 720)}, "DJI Osmo Pocket")));
    EXPECT_FALSE(needsDJIWorkaround(*camera({format(1280, 720)}, "osmopocket")));
}

} // namespace
} // namespace qv
