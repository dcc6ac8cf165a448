/*
 * Takes one update through a real download, a folder swap and a child process. The manager
 * prepares a signed release, the user dismisses it, and installOnQuit then swaps it in and
 * launches the new program, which leaves its findings in a marker file. A second updater made from
 * the same options then stands for the next start and clears the old version's folder. The test's
 * own main runs all this on a private X display.
 */
#include "UpdateFeedServer.h"
#include "UpdateTestSupport.h"
#include "platform/base/Subprocess.h"
#include "platform/desktop/FeedUpdater.h"
#include "support/TempDir.h"
#include "support/ui/QtTestApp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace qv::test {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(InstallOnQuit, TheQuitSwapsTheInstallFolderAndRelaunchesTheVerifiedProgramOnTheDisplay) {
    TempDir root{"qv-install"};
    const fs::path install = root / "Quorvia";
    const fs::path marker = root / "relaunched";
    fs::create_directories(install / "bundle");
    fs::copy_file(QV_UPDATE_PROBE, install / "quorvia");
    std::ofstream(install / "bundle" / "VERSION") << "1.0\n";
    // Both versions hold the same program bytes, so bundle/VERSION is what tells the old tree from
    // the new one.
    const std::string program = readFile(QV_UPDATE_PROBE);

    UpdateFeedServer server;
    ReleaseKey key;
    auto critical = server.item("2.0.tar.gz", "2.0",
                                makeTarGz({{ArchiveEntry::Kind::file, "quorvia", program, 0755},
                                           {ArchiveEntry::Kind::directory, "bundle", "", 0755},
                                           {ArchiveEntry::Kind::file, "bundle/VERSION", "2.0\n"}}),
                                key);
    critical["critical"] = true;
    server.serveFeed({critical});

    auto defaults = UserDefaults::inMemory();
    NotificationCenter notifications;
    ScriptedAlertPresenter alerts;
    LogCapture logs;
    // Keeps the launched process at hand, so the test can wait for it before reading what it
    // wrote.
    std::vector<std::unique_ptr<Subprocess>> started;
    int terminations = 0;
    ::setenv("QV_UPDATE_PROBE_MARKER", marker.c_str(), 1);
    // A function, because each updater takes its options by move: one set goes to the manager's
    // updater and a fresh one to the updater for the next start.
    auto options = [&] {
        FeedUpdaterOptions o;
        o.feedUrl = server.url("/feed.json");
        o.publicKey = key.publicKey;
        o.currentVersion = "1.0";
        o.installFolder = install;
        o.executable = "quorvia";
        o.defaults = defaults.get();
        o.relaunch = [&](const fs::path& executable) {
            started.push_back(Subprocess::launch(executable, {}));
        };
        o.terminateApplication = [&] {
            ++terminations;
        };
        return o;
    };
    UpdateManager::Dependencies d;
    d.makeUpdater = [&](std::shared_ptr<SoftwareUpdaterDelegate> delegate,
                        std::shared_ptr<SoftwareUserDriver> driver) -> std::shared_ptr<SoftwareUpdater> {
        return FeedUpdater::create(options(), std::move(delegate), std::move(driver));
    };
    d.defaults = defaults.get();
    d.notifications = &notifications;
    d.alerts = &alerts;
    auto manager = UpdateManager::create(std::move(d));

    manager->downloadAndInstall();
    ASSERT_TRUE(runUntil([&] { return manager->isReadyToInstall().get(); }, std::chrono::seconds(30)))
        << logs.dump();
    ASSERT_TRUE(runUntil([&] { return manager->isCriticalUpdate().get(); }));
    // Dismissing closes the matter for the user but does not throw the prepared release away: the
    // folder stays at 1.0 now, and the quit below still installs 2.0.
    manager->dismissUpdate();
    EXPECT_EQ(readFile(install / "bundle" / "VERSION"), "1.0\n");

    manager->installOnQuit();
    EXPECT_EQ(terminations, 0) << "already quitting: no second request to quit";
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(readFile(install / "bundle" / "VERSION"), "2.0\n");
    EXPECT_TRUE(logs.contains("[SilentUserDriver] 📦 Installing update on quit"));
    EXPECT_TRUE(logs.contains("[SilentUserDriver] Installing update (app terminated: true)"));
    // The child writes the marker, so it must have ended before the file is read. The expected
    // text is two lines, the path of the program in the install folder and the version 2.0, which
    // shows that it ran from the swapped tree.
    const auto status = started[0]->waitForExit();
    EXPECT_TRUE(status.success());
    EXPECT_EQ(readFile(marker), (install / "quorvia").string() + "\n2.0\n");

    // The next start clears the folder the old version was swapped into.
    bool leftover = false;
    for (const auto& entry : fs::directory_iterator(root.path())) {
        leftover = leftover || entry.path().filename().string().starts_with(".Quorvia.update-");
    }
    EXPECT_TRUE(leftover);
    // Only start is called on this updater, so it is made without a delegate or driver. The folder
    // must be gone as soon as start returns, since no event loop runs in between.
    auto next = FeedUpdater::create(options(), nullptr, nullptr);
    next->start();
    for (const auto& entry : fs::directory_iterator(root.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".Quorvia.update-")) << entry.path();
    }
    ::unsetenv("QV_UPDATE_PROBE_MARKER");
}

} // namespace
} // namespace qv::test

int main(int argc, char** argv) {
    return qv::runTestsOnPrivateX(argc, argv);
}
