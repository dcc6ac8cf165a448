/*
 * Runs the install check against a folder that really is mounted read-only. The test replaces the
 * path, process, running copies, permission, defaults and presenter, but keeps the location
 * detection that Environment::current() supplies. It skips itself without root or where mounting
 * fails.
 */
#include "coreui/InstallLocationGuard.h"

#include "platform/base/UserDefaults.h"
#include "platform/ui/AlertPresenter.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qv {
namespace {

// A folder mounted read-only (a bind mount), as a disk image or an AppImage is; needs root.
class ReadOnlyMount {
public:
    ReadOnlyMount() {
        std::filesystem::create_directories(dir_ / "source" / "Quorvia");
        std::filesystem::create_directories(dir_ / "mounted");
        // Two calls are needed because the kernel ignores the read-only flag when it creates a
        // bind mount; the remount then applies it to the mounted side.
        mounted_ =
            mount((dir_ / "source").c_str(), (dir_ / "mounted").c_str(), nullptr, MS_BIND, nullptr) == 0 &&
            mount(nullptr, (dir_ / "mounted").c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) ==
                0;
    }
    ~ReadOnlyMount() {
        if (mounted_) {
            // This body runs before dir_ is destroyed, so the folder is unmounted before the
            // temporary directory goes.
            umount((dir_ / "mounted").c_str());
        }
    }
    bool mounted() const { return mounted_; }
    std::filesystem::path bundle() const { return dir_ / "mounted" / "Quorvia"; }

private:
    TempDir dir_;
    bool mounted_ = false;
};

TEST(InstallGuardOnAMount, ARunFromAReadOnlyVolumeWithAnotherCopyAsksToMove) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting needs root";
    }
    ReadOnlyMount volume;
    if (!volume.mounted()) {
        GTEST_SKIP() << "this machine allows no mounts";
    }
    LogCapture logs;
    ScriptedAlertPresenter alerts;
    alerts.script("Continue Anyway");
    auto environment = InstallLocationGuard::Environment::current();
    environment.bundlePath = volume.bundle();
    environment.processIdentifier = 10;
    // Process 10 is the caller itself, so one of the two entries counts as a duplicate.
    environment.runningInstances = [] {
        return std::vector<RunningAppInstance>{{10, "/x"}, {11, "/home/u/Quorvia"}};
    };
    // With the permission granted, the second copy is what makes the alert appear.
    environment.screenCaptureGranted = [] {
        return true;
    };
    environment.defaults = UserDefaults::inMemory();
    environment.presenter = &alerts;
    InstallLocationGuard::check(true, environment);
    EXPECT_TRUE(logs.contains("[InstallLocation] location=read-only-volume path=" + volume.bundle().string() +
                              " duplicates=1"))
        << logs.dump();
    ASSERT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(alerts.shown()[0].alert.informativeText,
              InstallLocationGuard::alertText(InstallLocation::readOnlyVolume));
}

} // namespace
} // namespace qv
