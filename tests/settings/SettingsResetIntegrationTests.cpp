// The reset in a process of its own: a temporary home, a private session bus with gnome-keyring holding the
// session token, the upload queue file, and a stand-in reset program on PATH that writes more than a pipe
// holds.

#include "platform/base/AtomicFile.h"
#include "settings/UserSettings.h"
#include "support/DBusDaemon.h"
#include "support/ProcessHelpers.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ResetProcess : public ::testing::Test {
protected:
    TempDir home{"qv-reset-home"};
    DBusDaemon bus;
    std::vector<std::string> environment;

    void SetUp() override {
        fs::create_directories(home / "bin");
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        environment = {"HOME=" + home.path().string(),
                       "XDG_CONFIG_HOME=" + (home / ".config").string(),
                       "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
                       "XDG_RUNTIME_DIR=" + (home / "run").string(),
                       "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                       "PATH=" + (home / "bin").string() + ":/usr/bin:/bin"};
        // A login keyring unlocked with a password (an empty one would ask a prompter that cannot run here).
        ASSERT_EQ(
            test::runWithEnvironment(environment, {"/bin/sh", "-c",
                                                   "printf qv-reset-test | gnome-keyring-daemon --unlock "
                                                   "--components=secrets >/dev/null"}),
            0);
        // The stand-in reset program: records its arguments, then writes 1 MiB.
        writeFileAtomically(
            home / "bin" / "tccutil",
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$HOME/reset-args\"; done\n"
            "head -c 1048576 /dev/zero\n");
        fs::permissions(home / "bin" / "tccutil", fs::perms::owner_all);
    }

    int harness(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), QV_RESET_HARNESS);
        return test::runWithEnvironment(environment, arguments);
    }

    std::string state() {
        const fs::path file = home / "state";
        EXPECT_EQ(harness({"state", file.string()}), 0);
        return toString(readFile(file));
    }
};

TEST_F(ResetProcess, AfterTheResetTheUserIsSignedOutTheQueueIsEmptyAndEveryKeyReadsItsFirstRunDefault) {
    // The keyring's secrets service comes up in the background.
    ASSERT_TRUE(test::waitUntil(10s, [&] { return harness({"seed"}) == 0; }));
    ASSERT_EQ(state(), "token=present parts=1 keys=3");

    const fs::path preferences = home / ".config" / "Quorvia" / "build.tarsel.quorvia.json";
    ASSERT_TRUE(fs::exists(preferences));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(harness({"reset"}), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_FALSE(fs::exists(preferences)) << "the preferences file is removed, not left empty";

    // One run per service, each with the identifier as its own argument.
    EXPECT_EQ(toString(readFile(home / "reset-args")),
              "reset\nAll\nbuild.tarsel.quorvia\nreset\nScreenCapture\nbuild.tarsel.quorvia\n"
              "reset\nAccessibility\nbuild.tarsel.quorvia\n");
    EXPECT_EQ(state(), "token=absent parts=0 keys=0") << "what termination wrote is gone too";

    auto defaults = UserDefaults::atPath(preferences);
    ASSERT_TRUE(defaults->keys().empty());
    UserSettingsEnvironment over;
    over.defaults = defaults.get();
    over.isLoginItemEnabled = [] {
        return false;
    };
    over.applyCenterStage = [] {
    };
    UserSettings settings(over);
    EXPECT_EQ(settings.countIn.get(), 3);
    EXPECT_FALSE(settings.hideCursor.get());
    EXPECT_EQ(settings.cameraBubbleShape.get(), "circle");
    EXPECT_TRUE(settings.disableCenterStage.get());
}

} // namespace
} // namespace qv
