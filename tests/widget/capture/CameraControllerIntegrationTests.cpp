/*
 * Runs the camera controller on the real V4L2 provider, with a temporary folder in place of the
 * device directory and a probe function that describes each file as a camera. Creating or removing
 * a file is the hot-plug event; the provider notices it and the controller then lists devices,
 * selects one and tries to start it. Since no file can stream, each attempt ends in the set-up
 * error with None selected. The tests pump the executor until the expected state appears, because
 * the folder events arrive in their own time.
 */
#include "widget/capture/CameraController.h"

#include "ControllerTestSupport.h"
#include "platform/capture/CameraFrameConverter.h"
#include "platform/capture/V4L2Cameras.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

// The controller on the V4L2 provider over a folder of plain files standing in for device nodes (this machine
// has no camera): a file's content is its card name. The provider follows the folder through inotify; a plain
// file opens but refuses every camera request, as a broken camera would.
class CameraControllerIntegrationTests : public testing::Test {
protected:
    CameraControllerIntegrationTests() {
        // The stream is a temporary that closes at the end of this statement, so the name is on
        // disk before the provider first looks at the folder.
        std::ofstream(folder / "video0") << "Desk Cam\n";
        provider = std::make_unique<V4L2CameraProvider>(center, folder.path(), probe);
        controller =
            CameraController::make(CameraControllerEnvironment{*provider, executor, executor, Clock::system(),
                                                               *defaults, center, workspace},
                                   recordingState);
    }

    ~CameraControllerIntegrationTests() override {
        // The stop needs a live controller and a pumped executor, so it runs first; the last pump
        // lets jobs left over from the release finish while the members still exist.
        executor.drive(controller->stopCamera());
        controller.reset();
        executor.runUntilIdle();
    }

    static std::optional<V4L2NodeInfo> probe(const std::filesystem::path& path) {
        std::ifstream in(path);
        std::string name;
        // A file exists for a moment before its name is written. Probed in that gap it has no
        // first line and counts as no camera.
        if (!std::getline(in, name) || name.empty()) {
            return std::nullopt;
        }
        V4L2NodeInfo info;
        info.path = path;
        info.uniqueID = "usb-" + name;
        info.name = name;
        info.formats = {
            {CameraFrameConverter::kYUYV, {{1280, 720, {{1, 30, 1, 30}}}, {640, 480, {{1, 30, 1, 30}}}}}};
        return info;
    }

    std::vector<std::string> listedIDs() {
        std::vector<std::string> ids;
        for (const auto& device : executor.drive(controller->devices())) {
            ids.push_back(device.id);
        }
        return ids;
    }
    bool failedAndIdle() {
        // The error alone could be seen while the failed set-up is still being undone; the guard
        // must be free and the published session gone as well.
        return controller->state().error.get() ==
                   CameraError::setupFailed(CameraController::kSetupFailedMessage) &&
               !controller->state().isConfiguring.get() && !recordingState->cameraSession;
    }

    LogCapture logs{getenv("QV_TEST_LOGS") != nullptr};
    TempDir folder{"qv-dev"};
    PumpedExecutor executor;
    NotificationCenter center;
    NotificationCenter workspace;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::unique_ptr<V4L2CameraProvider> provider;
    std::shared_ptr<RecordingStateProbe> recordingState = std::make_shared<RecordingStateProbe>(executor);
    std::shared_ptr<CameraController> controller;
};

TEST_F(CameraControllerIntegrationTests, ACameraThatCannotStreamIsReportedAndHotPlugIsFollowed) {
    executor.drive(controller->setUp());
    executor.runUntil(
        [&] { return failedAndIdle() && logs.contains("[CameraController] Camera selected none"); });
    EXPECT_EQ(listedIDs(), (std::vector<std::string>{"usb-Desk Cam", "none"}));
    EXPECT_TRUE(logs.contains("[CameraController] Using selected camera: Desk Cam"));
    EXPECT_TRUE(logs.contains("[CameraController] Camera setup failed: Session not running"));
    EXPECT_EQ(executor.drive(controller->selectedDevice()).id, "none");
    EXPECT_FALSE(executor.drive(controller->captureSession()));
    EXPECT_FALSE(defaults->stringValue(CameraController::kPreferredCameraKey));

    // Unplugged: only None is left.
    controller->state().error.set(std::nullopt);
    std::filesystem::remove(folder / "video0");
    executor.runUntil([&] { return listedIDs() == std::vector<std::string>{"none"}; });

    // Another camera plugged in becomes the default and is tried in its turn.
    std::ofstream(folder / "video1") << "Laptop Cam\n";
    executor.runUntil([&] { return listedIDs().size() == 2 && failedAndIdle(); });
    EXPECT_EQ(listedIDs().front(), "usb-Laptop Cam");
    EXPECT_TRUE(logs.contains("[CameraController] Using selected camera: Laptop Cam"));
    EXPECT_TRUE(recordingState->allOnMain);
}

} // namespace
} // namespace qv
