#include "UpdateFeedServer.h"
#include "UpdateTestSupport.h"
#include "platform/desktop/FeedUpdater.h"
#include "support/ProcessHelpers.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv::test {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kProgram = "#!/bin/sh\nexit 0\n";

std::vector<ArchiveEntry> release(const std::string& version) {
    return {{ArchiveEntry::Kind::file, "quorvia", kProgram, 0755},
            {ArchiveEntry::Kind::directory, "bundle", "", 0755},
            {ArchiveEntry::Kind::file, "bundle/VERSION", version},
            {ArchiveEntry::Kind::symlink, "bundle/current", "VERSION"}};
}

/// The updater of an installed program at version 1.0 in a private folder, reading a loopback feed.
class FeedUpdaterTest : public ::testing::Test, public ManagerFixture {
protected:
    TempDir root{"qv-update"};
    fs::path install = root / "app";
    UpdateFeedServer server;
    ReleaseKey key;
    std::vector<fs::path> relaunched;
    int terminations = 0;
    std::shared_ptr<UpdateManager> manager;

    void SetUp() override {
        fs::create_directories(install / "bundle");
        std::ofstream(install / "quorvia") << kProgram;
        fs::permissions(install / "quorvia", fs::perms::owner_all);
        std::ofstream(install / "bundle" / "VERSION") << "1.0";
    }

    void start(std::string channel = "release") {
        defaults->set("updateChannel", channel);
        UpdateManager::Dependencies d;
        d.makeUpdater =
            [this](std::shared_ptr<SoftwareUpdaterDelegate> delegate,
                   std::shared_ptr<SoftwareUserDriver> driver) -> std::shared_ptr<SoftwareUpdater> {
            FeedUpdaterOptions o;
            o.feedUrl = server.url("/feed.json");
            o.publicKey = key.publicKey;
            o.currentVersion = "1.0";
            o.installFolder = install;
            o.executable = "quorvia";
            o.mainExecutor = &main;
            o.clock = &clock;
            o.defaults = defaults.get();
            o.relaunch = [this](const fs::path& program) {
                relaunched.push_back(program);
            };
            o.terminateApplication = [this] {
                ++terminations;
            };
            return FeedUpdater::create(std::move(o), std::move(delegate), std::move(driver));
        };
        d.mainExecutor = &main;
        d.clock = &clock;
        d.defaults = defaults.get();
        d.notifications = &notifications;
        d.alerts = &alerts;
        manager = UpdateManager::create(std::move(d));
    }

    /// Runs the main executor until `done` holds (the worker thread's network and disk work in between).
    bool runUntil(const std::function<bool()>& done) {
        return waitUntil(std::chrono::seconds(20), [&] {
            drain();
            return done();
        });
    }

    bool failed() { return logs.containsSubstring("[SilentUserDriver] Updater error: "); }

    void expectUntouched() {
        EXPECT_EQ(readFile(install / "bundle" / "VERSION"), "1.0");
        EXPECT_TRUE(relaunched.empty());
        for (const auto& entry : fs::directory_iterator(root.path())) {
            EXPECT_EQ(entry.path(), install) << "left behind: " << entry.path();
        }
    }
};

TEST_F(FeedUpdaterTest, AGoodSignedReleaseIsVerifiedSwappedInAndRelaunched) {
    server.serveFeed({server.item("good.tar.gz", "2.0", makeTarGz(release("2.0")), key)});
    start();
    manager->downloadAndInstall();
    ASSERT_TRUE(runUntil([&] { return manager->isReadyToInstall().get() || failed(); })) << logs.dump();
    ASSERT_FALSE(failed()) << logs.dump();
    EXPECT_EQ(readFile(install / "bundle" / "VERSION"), "1.0");        // nothing changes before the go-ahead
    EXPECT_TRUE(manager->lastUpdateCheckDate().get() == std::nullopt); // copied at start only

    manager->installUpdate();
    EXPECT_EQ(readFile(install / "bundle" / "VERSION"), "2.0");
    EXPECT_EQ(fs::read_symlink(install / "bundle" / "current"), "VERSION");
    EXPECT_EQ(relaunched, std::vector<fs::path>{install / "quorvia"});
    EXPECT_EQ(terminations, 1);
    EXPECT_FALSE(manager->isReadyToInstall().get());
    // The quit that follows installs nothing more.
    manager->installOnQuit();
    EXPECT_EQ(relaunched.size(), 1u);
    for (const auto* line :
         {"[UpdateManager] 📥 Will download update: 2.0", "[UpdateManager] ✅ Did download update: 2.0",
          "[SilentUserDriver] Extracting update...", "[UpdateManager] Will install update: 2.0",
          "[UpdateManager] Will relaunch application",
          "[SilentUserDriver] Installing update (app terminated: false)"}) {
        EXPECT_TRUE(logs.contains(line)) << line;
    }
}

TEST_F(FeedUpdaterTest, AnUnsafeOrUnverifiedReleaseNeverReachesTheInstallFolder) {
    const ReleaseKey stranger;
    const std::string good = makeTarGz(release("2.0"));
    std::string tampered = good;
    tampered[tampered.size() / 2] ^= 0x01;
    struct Case {
        std::string name;
        std::function<nlohmann::json()> item;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"tampered",
         [&] {
             auto i = server.item("t.tar.gz", "2.0", good, key);
             server.serve("/archives/t.tar.gz", tampered);
             return i;
         },
         "does not match its checksum"},
        {"unsigned",
         [&] {
             auto i = server.item("u.tar.gz", "2.0", good, key);
             i.erase("signature");
             return i;
         },
         "is not signed"},
        {"signed by another key", [&] { return server.item("s.tar.gz", "2.0", good, stranger); },
         "signature is not valid"},
        {"an older build labelled newer",
         [&] { return server.item("d.tar.gz", "2.0", makeTarGz(release("0.9")), key, "0.9"); },
         "signature is not valid"},
        {"longer than announced",
         [&] {
             auto i = server.item("l.tar.gz", "2.0", good, key);
             i["length"] = good.size() - 10;
             return i;
         },
         "longer than announced"},
        {"a path climbing out",
         [&] {
             auto entries = release("2.0");
             entries.push_back({ArchiveEntry::Kind::file, "bundle/../../escaped", "x"});
             return server.item("p.tar.gz", "2.0", makeTarGz(entries), key);
         },
         "path outside its folder"},
        {"an absolute path",
         [&] {
             auto entries = release("2.0");
             entries.push_back({ArchiveEntry::Kind::file, (root / "absolute").string(), "x"});
             return server.item("a.tar.gz", "2.0", makeTarGz(entries), key);
         },
         "path outside its folder"},
        {"a link climbing out",
         [&] {
             auto entries = release("2.0");
             entries.push_back({ArchiveEntry::Kind::symlink, "bundle/out", "../../.."});
             entries.push_back({ArchiveEntry::Kind::file, "bundle/out/escaped", "x"});
             return server.item("k.tar.gz", "2.0", makeTarGz(entries), key);
         },
         "links outside its folder"},
        {"an absolute link",
         [&] {
             auto entries = release("2.0");
             entries.push_back({ArchiveEntry::Kind::symlink, "etc", "/etc"});
             return server.item("e.tar.gz", "2.0", makeTarGz(entries), key);
         },
         "links outside its folder"},
        {"a hard link climbing out",
         [&] {
             auto entries = release("2.0");
             entries.push_back({ArchiveEntry::Kind::hardlink, "passwd", "../../etc/passwd"});
             return server.item("h.tar.gz", "2.0", makeTarGz(entries), key);
         },
         "links outside its folder"},
        {"the program linking out",
         [&] {
             return server.item("o.tar.gz", "2.0",
                                makeTarGz({{ArchiveEntry::Kind::symlink, "quorvia", "/bin/sh"}}), key);
         },
         "links outside its folder"},
        {"no program",
         [&] {
             return server.item("n.tar.gz", "2.0", makeTarGz({{ArchiveEntry::Kind::file, "VERSION", "2.0"}}),
                                key);
         },
         "does not hold the program"},
        {"the program as a link",
         [&] {
             return server.item("m.tar.gz", "2.0",
                                makeTarGz({{ArchiveEntry::Kind::file, "real", kProgram, 0755},
                                           {ArchiveEntry::Kind::symlink, "quorvia", "real"}}),
                                key);
         },
         "does not hold the program"},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        server.serveFeed({c.item()});
        manager->downloadAndInstall();
        ASSERT_TRUE(runUntil([&] { return failed() || manager->isReadyToInstall().get(); })) << logs.dump();
        EXPECT_TRUE(logs.containsSubstring(c.error)) << logs.dump();
        EXPECT_FALSE(manager->isReadyToInstall().get());
        manager->installUpdate();
        expectUntouched();
        EXPECT_FALSE(fs::exists(root.path().parent_path() / "escaped"));
        EXPECT_FALSE(fs::exists(root / "escaped"));
    }
}

TEST_F(FeedUpdaterTest, AnOlderOrEqualBuildIsNeverOffered) {
    server.serveFeed({server.item("old.tar.gz", "0.9", makeTarGz(release("0.9")), key),
                      server.item("same.tar.gz", "1.0", makeTarGz(release("1.0")), key)});
    start();
    manager->downloadAndInstall();
    ASSERT_TRUE(runUntil([&] { return alerts.openCount() == 1; })) << logs.dump();
    EXPECT_TRUE(logs.contains("[UpdateManager] Did not find update"));
    EXPECT_FALSE(logs.containsSubstring("Will download update"));
    EXPECT_EQ(alerts.shown().at(0).alert.messageText, "You're up to date");
    expectUntouched();
}

TEST_F(FeedUpdaterTest, TheChannelDecidesWhichReleasesAreOffered) {
    auto beta = server.item("beta.tar.gz", "3.0", makeTarGz(release("3.0")), key);
    beta["channel"] = "beta";
    auto stable = server.item("stable.tar.gz", "2.0", makeTarGz(release("2.0")), key);
    stable["channel"] = "release";
    server.serveFeed({beta, stable});
    start("release");
    manager->checkForUpdates();
    ASSERT_TRUE(runUntil([&] { return manager->isReadyToInstall().get() || failed(); })) << logs.dump();
    EXPECT_TRUE(logs.contains("[SilentUserDriver] Update found: 2.0"));
    EXPECT_TRUE(logs.contains("[UpdateManager] Allowed channels: [\"release\"]"));

    logs.clear();
    manager->setUpdateChannel("beta");
    clock.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(runUntil([&] { return logs.containsSubstring("Update found:") || failed(); })) << logs.dump();
    EXPECT_TRUE(logs.contains("[SilentUserDriver] Update found: 3.0"));
    ASSERT_TRUE(runUntil([&] { return logs.contains("[SilentUserDriver] ✅ Update ready to install"); }));
    manager->installUpdate();
    EXPECT_EQ(readFile(install / "bundle" / "VERSION"), "3.0");
}

TEST_F(FeedUpdaterTest, ACriticalReleaseFoundDuringATakeIsHeldAndItsInstallWaitsForTheTakeToEnd) {
    auto critical = server.item("c.tar.gz", "2.0", makeTarGz(release("2.0")), key);
    critical["critical"] = true;
    server.serveFeed({critical});
    start();
    manager->pauseForRecording();
    // A channel change during the take still checks; what it finds is prepared, not shown.
    manager->setUpdateChannel("release");
    clock.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(runUntil([&] { return manager->isReadyToInstall().get() || failed(); })) << logs.dump();
    EXPECT_FALSE(manager->isCriticalUpdate().get());
    EXPECT_EQ(criticalPosts, 0);
    manager->installUpdate(); // "Install Update" pressed in the menu during the take
    EXPECT_EQ(readFile(install / "bundle" / "VERSION"), "1.0");
    EXPECT_EQ(terminations, 0);

    manager->resumeAfterRecording();
    EXPECT_TRUE(manager->isCriticalUpdate().get());
    EXPECT_EQ(criticalPosts, 1);
    EXPECT_EQ(readFile(install / "bundle" / "VERSION"), "2.0");
    EXPECT_EQ(terminations, 1);
}

TEST(FeedUpdaterConfiguration, WithoutAFeedOrAKeyTheUpdaterNeverChecks) {
    ManualExecutor main;
    ManualClock clock;
    auto defaults = UserDefaults::inMemory();
    for (const auto& [url, hasKey] :
         std::vector<std::pair<std::string, bool>>{{"", true},
                                                   {"https://updates.example/feed.json", false},
                                                   {"http://updates.example/feed.json", true}}) {
        FeedUpdaterOptions o;
        o.feedUrl = url;
        if (hasKey) {
            o.publicKey = ReleaseKey().publicKey;
        }
        o.mainExecutor = &main;
        o.clock = &clock;
        o.defaults = defaults.get();
        auto updater = FeedUpdater::create(std::move(o), nullptr, nullptr);
        EXPECT_THROW(updater->start(), Error) << url;
        EXPECT_FALSE(updater->canCheckForUpdates());
        updater->checkForUpdates(); // no delegate or driver: any call would crash
        updater->checkForUpdatesInBackground();
        clock.advance(std::chrono::hours(48));
        EXPECT_FALSE(updater->isBusy());
        EXPECT_EQ(clock.pendingTimers(), 0u);
    }
}

} // namespace
} // namespace qv::test
