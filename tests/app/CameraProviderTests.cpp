// The cameras the program offers: the development build adds its test-pattern camera after the machine's
// cameras and keeps it there through their hot-plug; the release build offers only the machine's.

#include "app/ProductionPlatform.h"
#include "platform/async/SyncWait.h"
#include "platform/base/Bundle.h"
#include "platform/capture/SyntheticDevices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// Keeps the provider's order, so comparing the result with an expected list checks where a camera
// stands as well as whether it is there.
std::vector<std::string> ids(const CaptureDeviceList& devices) {
    std::vector<std::string> list;
    for (const auto& device : devices) {
        list.push_back(device->uniqueID());
    }
    return list;
}

// A bundle whose info holds nothing but the identifier, so the identifier alone tells the cases
// apart.
std::shared_ptr<const Bundle> bundleOf(std::string_view identifier) {
    return Bundle::fromInfo({{"CFBundleIdentifier", std::string(identifier)}});
}

TEST(CameraProviderTests, OnlyTheDevelopmentBuildOffersTheTestPatternCameraAfterTheMachinesCameras) {
    struct Case {
        std::string_view identifier;
        std::vector<std::string> withoutCameras;
        std::vector<std::string> withACamera;
    };
    const std::vector<Case> cases{
        {kDevelopmentBundleId, {kTestPatternCameraID}, {"usb", kTestPatternCameraID}},
        {kReleaseBundleId, {}, {"usb"}},
        // Only the exact development identifier counts.
        {"build.tarsel.quorvia.other.dev", {}, {"usb"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.identifier));
        NotificationCenter center;
        auto system = std::make_unique<SyntheticCaptureDeviceProvider>(MediaType::video, center);
        // Taken before ownership moves into the camera provider, because the test goes on plugging
        // and unplugging on this same object underneath it.
        auto& machine = *system;
        const auto cameras = makeCameraProvider(*bundleOf(c.identifier), std::move(system));
        // Collects each list the observer is handed, in order, for the comparison after the
        // unplug.
        std::vector<std::vector<std::string>> seen;
        auto token =
            cameras->observeDevices([&](const CaptureDeviceList& list) { seen.push_back(ids(list)); });
        EXPECT_EQ(ids(cameras->devices()), c.withoutCameras);

        auto usb = SyntheticCamera::make("usb", "USB Camera", SyntheticCamera::standardFormats(), center);
        machine.plugIn(usb);
        EXPECT_EQ(ids(cameras->devices()), c.withACamera);
        // The machine's camera stays the default where there is one.
        EXPECT_EQ(cameras->defaultDevice(), usb);
        machine.unplug("usb");
        EXPECT_FALSE(usb->isConnected());
        // Three reports are expected: the current list on subscribing, one for the plug and one
        // for the unplug. For the development identifier that is {pattern}, {usb, pattern},
        // {pattern}; for the others {}, {usb}, {}. A repeated or missing report fails the
        // comparison too.
        EXPECT_EQ(seen,
                  (std::vector<std::vector<std::string>>{c.withoutCameras, c.withACamera, c.withoutCameras}));
        // Only the development case has a camera left once the USB one is gone, so the default
        // falls back to the test pattern there and to null in the other cases.
        if (!c.withoutCameras.empty()) {
            const auto pattern = cameras->defaultDevice();
            ASSERT_TRUE(pattern);
            EXPECT_EQ(pattern->localizedName(), kTestPatternCameraName);
            EXPECT_TRUE(pattern->isConnected());
        } else {
            EXPECT_EQ(cameras->defaultDevice(), nullptr);
        }
    }
}

// The machine's provider refuses access in both rounds. The development provider still reports
// authorized and grants the request, while the release one passes the refusal through.
TEST(CameraProviderTests, TheTestPatternCameraNeedsNoAccessTheMachinesCamerasRefuse) {
    for (const bool development : {true, false}) {
        SCOPED_TRACE(development ? "development" : "release");
        NotificationCenter center;
        auto system = std::make_unique<SyntheticCaptureDeviceProvider>(MediaType::video, center);
        system->setAuthorizationStatus(CaptureAuthorizationStatus::denied);
        const auto cameras = makeCameraProvider(
            *bundleOf(development ? kDevelopmentBundleId : kReleaseBundleId), std::move(system));
        EXPECT_EQ(cameras->authorizationStatus(),
                  development ? CaptureAuthorizationStatus::authorized : CaptureAuthorizationStatus::denied);
        // The flag doubles as the expected answer: true for the development build, false for the
        // release build.
        EXPECT_EQ(syncWait(cameras->requestAccess()), development);
    }
}

} // namespace
} // namespace qv
