/*
 * Runs a real FeedUpdater behind a real UpdateManager against a loopback feed and checks what ends
 * up in a temporary install folder. Most tests build an archive in memory, publish it as a signed
 * feed item, call start, ask the manager for a check, and then wait for a log line or a manager
 * value that shows the outcome. The updater's callbacks are queued on a manual executor, so a test
 * only sees progress while runUntil or drain runs it. Relaunching and quitting are replaced by a
 * list and a counter, which lets an install run to its end inside the test process.
 */
#include "UpdateFeedServer.h"
#include "UpdateTestSupport.h"
#include "platform/desktop/FeedUpdater.h"
#include "support/ProcessHelpers.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// A missing or unreadable file gives an empty string, so a comparison with the expected content
// fails instead of throwing.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kProgram = "#!/bin/sh\nexit 0\n";

/// `folder` first on the PATH while it lives.
class ScopedPath {
public:
    // The old value is copied into saved_ before setenv runs, because setenv may invalidate the
    // pointer getenv returned. With PATH at /usr/bin and a folder /tmp/b the result is
    // /tmp/b:/usr/bin.
    explicit ScopedPath(const fs::path& folder) : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", (folder.string() + ":" + saved_).c_str(), 1);
    }
    ~ScopedPath() { ::setenv("PATH", saved_.c_str(), 1); }

private:
    std::string saved_;
};

/// A file that cannot be removed while this lives: immutable for root (who may remove anything else), in a
/// read-only folder for anyone else.
class LockedFile {
public:
    // Removing a file needs write permission on its folder, not on the file, so mode 0555 on the
    // parent is enough for an ordinary user. fs::permissions throws on failure, so locked_ is set
    // only once the mode has changed.
    explicit LockedFile(fs::path file) : file_(std::move(file)) {
        if (::geteuid() != 0) {
            fs::permissions(file_.parent_path(), fs::perms(0555));
            locked_ = true;
            return;
        }
        // Mode bits do not stop root, so the inode flag is used instead. Not every file system
        // supports it, hence the result is kept for the test to ask about through locked().
        locked_ = setImmutable(true);
    }
    // The lock has to be undone before the surrounding temporary folder can be cleared. A test's
    // local LockedFile is destroyed before the fixture's root, which gives that order.
    ~LockedFile() {
        if (::geteuid() != 0) {
            fs::permissions(file_.parent_path(), fs::perms(0755));
        } else if (locked_) {
            setImmutable(false);
        }
    }
    bool locked() const { return locked_; }

private:
    // Reads the flags, changes one bit and writes them back, so the file's other inode flags
    // survive. The file is opened read-only because an immutable file cannot be opened for
    // writing, which would make clearing the flag impossible. If opening or reading fails, the
    // write is skipped and the result is false.
    bool setImmutable(bool on) const {
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        return done;
    }

    fs::path file_;
    bool locked_ = false;
};

// The version is written into bundle/VERSION so that a test can tell which release is installed by
// reading one file. The link is relative and stays within bundle, so it is one the updater has to
// accept.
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
    // The install folder is a child of root rather than root itself, so that whatever the updater
    // puts beside it still lies inside the temporary folder, where expectUntouched looks.
    fs::path install = root / "app";
    UpdateFeedServer server;
    ReleaseKey key;
    std::vector<fs::path> relaunched;
    int terminations = 0;
    // Declared last so that this reference is released first, while the server, the folder and the
    // members that the updater's hooks write to still exist.
    std::shared_ptr<UpdateManager> manager;

    // The 1.0 tree has no bundle/current link, so finding one after an install shows that the new
    // tree is in place. The stream creates the program without an execute bit, which is why its
    // permissions are set separately.
    void SetUp() override {
        fs::create_directories(install / "bundle");
        std::ofstream(install / "quorvia") << kProgram;
        fs::permissions(install / "quorvia", fs::perms::owner_all);
        std::ofstream(install / "bundle" / "VERSION") << "1.0";
    }

    // The channel goes into the defaults before the manager is created, so it is already there
    // whenever the manager first reads it. The executor, clock, defaults, notifications and alerts
    // are passed as plain pointers into the fixture, which must outlive the manager.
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
            // Only records the path: launching the program here would leave a child process
            // behind, and a real quit would end the test run.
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
        // Drains before testing the condition, so callbacks already queued count in the same
        // round. After 20 seconds it gives up and returns false, which the callers turn into a
        // failure with the log attached.
        return waitUntil(std::chrono::seconds(20), [&] {
            drain();
            return done();
        });
    }

    // Waits include this so that an updater error ends them at once instead of running into the
    // time limit. It looks through the whole captured log, so a test with several rounds must
    // clear the log between them.
    bool failed() { return logs.containsSubstring("[SilentUserDriver] Updater error: "); }

    // Root may hold nothing but the install folder, so this catches a forgotten staging folder as
    // well as an archive entry that was written one level too high.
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
    // Read without running the executor again: the swap, the relaunch and the request to quit have
    // to be finished when installUpdate returns.
    EXPECT_EQ(readFile(install / "bundle" / "VERSION"), "2.0");
    // read_symlink compares the link's own text, so a link that was unpacked as a copy of the file
    // would fail here.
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

// One manager goes through the whole table, so besides refusing an archive the updater has to
// clean up and be ready for the next check. Each row names the error it expects, which keeps a
// case from passing because the archive was refused for some other reason.
TEST_F(FeedUpdaterTest, AnUnsafeOrUnverifiedReleaseNeverReachesTheInstallFolder) {
    const std::string good = makeTarGz(release("2.0"));
    std::string tampered = good;
    // Flipping one bit in the middle keeps the length the same, so the checksum is what has to
    // notice the change.
    tampered[tampered.size() / 2] ^= 0x01;
    struct Case {
        std::string name;
        // A function rather than a value, so that an archive is built and published when its row's
        // turn comes, not while the table is being set up.
        std::function<nlohmann::json()> item;
        std::string error;
        std::function<void()> check = [] {
        };
    };
    // Kept apart from root, since expectUntouched would count it as left behind. It is declared
    // before the ScopedPath, so the PATH is restored before this folder goes away.
    const TempDir bin{"qv-update-bin"};
    const fs::path started = bin / "started";
    // A decompressor the archive's first bytes would call for, where libarchive would look for it.
    std::ofstream(bin / "lrzip") << "#!/bin/sh\ntouch '" << started.string() << "'\ncat >/dev/null\n";
    fs::permissions(bin / "lrzip", fs::perms::owner_all);
    const ScopedPath path(bin.path());
    // Puts the extra entries behind a complete, valid release. The program is therefore present,
    // and the extras are the only reason left for a refusal.
    auto withRelease = [](std::vector<ArchiveEntry> extra) {
        auto entries = release("2.0");
        entries.insert(entries.end(), extra.begin(), extra.end());
        return makeTarGz(entries);
    };
    // Random bytes hardly compress, so the packed archive stays near 256 KiB. Three fifths of that
    // is about 157 KB, far beyond the small entries at the front, so the cut falls inside
    // bundle/noise, the entry named in the expected error.
    std::string noise(256 * 1024, '\0');
    randombytes_buf(noise.data(), noise.size());
    std::string damaged = withRelease({{ArchiveEntry::Kind::file, "bundle/noise", noise}});
    damaged.resize(damaged.size() * 3 / 5);
    // Two damages libarchive reports without a reason: a gzip stream short of its last byte (found when the
    // archive is opened), and a zip whose second entry's header is spoiled and cut (found at that entry).
    std::string unterminated = makeTarGz(release("2.0"));
    unterminated.pop_back();
    std::string spoiledZip = makeZip(release("2.0"));
    // The search starts at offset 4 to skip the signature of the first entry. Changing the fourth
    // byte of the second signature spoils it, and the cut leaves just the 30 bytes of a local
    // header's fixed part.
    const auto second = spoiledZip.find(std::string("PK\x03\x04", 4), 4);
    spoiledZip[second + 3] = 0x05;
    spoiledZip.resize(second + 30);
    // Many entries, each well within the bound, that together unpack past it.
    std::vector<ArchiveEntry> parts;
    constexpr std::size_t kPart = 256 * 1024;
    for (int i = 0; i < 128; ++i) {
        parts.push_back(
            {ArchiveEntry::Kind::file, "bundle/part-" + std::to_string(i), std::string(kPart, '\0')});
    }
    const std::string manyParts = withRelease(parts);
    // With the factor of 32 that the error message gives, four parts are 1 MiB and the 128 parts
    // are 32 MiB, so the packed size has to lie between 32 KiB and 1 MiB. Outside that range the
    // case would no longer show that sizes are added up across entries.
    ASSERT_LT(kPart * 4, manyParts.size() * kMaxUpdateExpansion) << "each part alone is far within the bound";
    ASSERT_GT(kPart * parts.size(), manyParts.size() * kMaxUpdateExpansion);
    const std::vector<Case> cases = {
        {"tampered",
         [&] {
             // The feed item describes the good archive and is signed for it, and only then is the
             // served file replaced. The item therefore passes when the feed is read, and the
             // mismatch appears after the download.
             auto i = server.item("t.tar.gz", "2.0", good, key);
             server.serve("/archives/t.tar.gz", tampered);
             return i;
         },
         "does not match its checksum"},
        {"longer than signed",
         [&] {
             auto i = server.item("l.tar.gz", "2.0", good, key);
             // The shorter length is signed too, so the signature holds. What remains wrong is
             // that the server sends 10 bytes more than the item announces.
             i["length"] = good.size() - 10;
             i["signature"] = key.sign("2.0", good.size() - 10, sha256Hex(good));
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
             // The target lies inside root, so an extractor that honoured the absolute path would
             // leave a file that expectUntouched finds.
             entries.push_back({ArchiveEntry::Kind::file, (root / "absolute").string(), "x"});
             return server.item("a.tar.gz", "2.0", makeTarGz(entries), key);
         },
         "path outside its folder"},
        {"a link climbing out",
         [&] {
             auto entries = release("2.0");
             // The order matters: the link comes first, so a later entry whose own path looks
             // harmless would be written through it to a place outside.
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
             // /bin/sh exists and can be executed, so merely asking whether the program is there
             // and runnable would accept this archive.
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
             // The link stays inside and leads to a runnable file, yet it is refused: the program
             // must itself be a regular file.
             return server.item("m.tar.gz", "2.0",
                                makeTarGz({{ArchiveEntry::Kind::file, "real", kProgram, 0755},
                                           {ArchiveEntry::Kind::symlink, "quorvia", "real"}}),
                                key);
         },
         "does not hold the program"},
        {"a link leaving through another link",
         [&] {
             // Read as plain text, sub/up/../.. shortens to the top folder and looks harmless. On
             // disk sub/up already is the top folder, so the two further steps end two levels
             // above it. The check has to follow the links that the archive itself brings.
             return server.item("v.tar.gz", "2.0",
                                withRelease({{ArchiveEntry::Kind::directory, "sub", "", 0755},
                                             {ArchiveEntry::Kind::symlink, "sub/up", ".."},
                                             {ArchiveEntry::Kind::symlink, "esc", "sub/up/../.."}}),
                                key);
         },
         "links outside its folder: esc"},
        {"a link made to leave by a later link",
         [&] {
             // When esc arrives, a does not exist yet and a/x/../.. reads as the top folder. Once
             // a leads through sub/up to the top, x is a name in the top folder, the first step
             // back returns to the top and the second leaves it. Judging a link only on arrival
             // would let this one pass.
             return server.item("w.tar.gz", "2.0",
                                withRelease({{ArchiveEntry::Kind::directory, "sub", "", 0755},
                                             {ArchiveEntry::Kind::symlink, "sub/up", ".."},
                                             {ArchiveEntry::Kind::symlink, "esc", "a/x/../.."},
                                             {ArchiveEntry::Kind::symlink, "a", "sub/up"}}),
                                key);
         },
         "links outside its folder: esc"},
        {"a hard link to a link that leaves from the hard link's place",
         [&] {
             // From d/e the text ../.. leads to the top folder, which is allowed. The hard link
             // gives the same link a second place at the top, and from there the same text leads
             // two levels above it.
             return server.item("j.tar.gz", "2.0",
                                withRelease({{ArchiveEntry::Kind::directory, "d", "", 0755},
                                             {ArchiveEntry::Kind::directory, "d/e", "", 0755},
                                             {ArchiveEntry::Kind::symlink, "d/e/l", "../.."},
                                             {ArchiveEntry::Kind::hardlink, "l2", "d/e/l"}}),
                                key);
         },
         "links outside its folder: l2"},
        {"far larger unpacked than packed",
         [&] {
             // Gzip packs zeros at up to about a thousand to one, so these 4 MiB shrink to a few
             // kilobytes and 32 times the packed size is far less than what comes out.
             return server.item(
                 "z.tar.gz", "2.0",
                 withRelease({{ArchiveEntry::Kind::file, "bundle/zeros", std::string(4 << 20, '\0')}}), key);
         },
         "unpacks to more than 32 times its size"},
        {"many entries far larger together unpacked than packed",
         [&] { return server.item("q.tar.gz", "2.0", manyParts, key); },
         "unpacks to more than 32 times its size"},
        {"an entry cut short", [&] { return server.item("c.tar.gz", "2.0", damaged, key); },
         "The update cannot be extracted: bundle/noise: "},
        {"a stream damaged without a reason",
         [&] { return server.item("g.tar.gz", "2.0", unterminated, key); },
         "The update archive cannot be read: no reason given"},
        {"a header damaged without a reason", [&] { return server.item("y.zip", "2.0", spoiledZip, key); },
         "The update archive is damaged: no reason given"},
        {"packed for a decompressor outside the process",
         [&] {
             // The explicit length of 6 keeps the zero byte, at which a plain literal would end.
             // The expected text is just the start shared by the "cannot be read" and "is damaged"
             // errors, since the point of this row is that the marker file does not appear.
             return server.item("r.tar.lrz", "2.0", std::string("LRZI\0\x06", 6) + std::string(64, '\0'),
                                key);
         },
         "The update archive ",
         [&] {
             EXPECT_FALSE(fs::exists(started)) << "a decompressor program was started";
         }},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, failed() would still see the previous row's error and the wait would end
        // before the new check had done anything.
        logs.clear();
        server.serveFeed({c.item()});
        manager->downloadAndInstall();
        ASSERT_TRUE(runUntil([&] { return failed() || manager->isReadyToInstall().get(); })) << logs.dump();
        EXPECT_TRUE(logs.containsSubstring(c.error)) << logs.dump();
        EXPECT_FALSE(manager->isReadyToInstall().get());
        // Asking for the install after a refusal must do nothing; the checks that follow would see
        // a swapped folder or a relaunch.
        manager->installUpdate();
        expectUntouched();
        // Looks both in root and one level above it, because where a climbing path lands depends
        // on how deep the staging folder lies.
        EXPECT_FALSE(fs::exists(root.path().parent_path() / "escaped"));
        EXPECT_FALSE(fs::exists(root / "escaped"));
        c.check();
    }
}

TEST_F(FeedUpdaterTest, AnItemTheKeyDidNotSignIsNeitherAnnouncedNorFetched) {
    // The feed's item stands for a large archive: announcing it and fetching it whole before the checksum
    // refuses it is what the signature, checked as the feed is read, spares.
    const std::string archive = makeTarGz(release("97.0"));
    // A second key pair yields a signature that is correct in form and made over the right data,
    // so only the choice of key can be the reason to refuse it.
    const ReleaseKey stranger;
    std::string noise(crypto_sign_BYTES, '\0');
    randombytes_buf(noise.data(), noise.size());
    // The size includes the terminating zero that sodium_bin2base64 writes: 64 signature bytes
    // become 88 characters plus that zero, so 89. The resize below trims the string back to its
    // text, or the zero would end up in the feed.
    std::string forged(sodium_base64_ENCODED_LEN(noise.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(forged.data(), forged.size(), reinterpret_cast<const unsigned char*>(noise.data()),
                      noise.size(), sodium_base64_VARIANT_ORIGINAL);
    forged.resize(std::strlen(forged.c_str()));
    struct Case {
        std::string name;
        std::function<void(nlohmann::json&)> spoil;
    };
    const std::vector<Case> cases = {
        {"a well-formed forged signature",
         [&](nlohmann::json& i) {
             i["signature"] = forged;
         }},
        {"signed by another key",
         [&](nlohmann::json& i) {
             i["signature"] = stranger.sign("97.0", archive);
         }},
        {"signed for an older build",
         [&](nlohmann::json& i) {
             // The signature is genuine but made for 0.9, while the item says 97.0. It is refused
             // because the version is part of what is signed, so a signature cannot be moved to
             // another release.
             i["signature"] = key.sign("0.9", archive);
         }},
        {"signed for another length",
         [&](nlohmann::json& i) {
             // The signature still covers the real length. The number is distinctive enough that
             // the check below can look for it in the download log.
             i["length"] = 31'457'280;
         }},
        {"signed for another checksum",
         [&](nlohmann::json& i) {
             i["sha256"] = sha256Hex("another archive");
         }},
        {"no signature",
         [](nlohmann::json& i) {
             i.erase("signature");
         }},
        {"a signature that is not base64",
         [](nlohmann::json& i) {
             i["signature"] = "not a signature!";
         }},
        {"a signature of the wrong size",
         [](nlohmann::json& i) {
             // Valid base64, but it decodes to 3 bytes where a signature has 64.
             i["signature"] = "AAAA";
         }},
        {"no length",
         [](nlohmann::json& i) {
             i.erase("length");
         }},
        {"a length of nothing",
         [](nlohmann::json& i) {
             i["length"] = 0;
         }},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        // Version 97.0 beats the 2.0 next to it, and the critical mark would raise its own log
        // line, so accepting the spoiled item would show up in several of the checks below.
        auto spoiled = server.item("x.tar.gz", "97.0", archive, key);
        spoiled["critical"] = true;
        c.spoil(spoiled);
        // A genuine older release beside it is still offered: the spoiled one shadows nothing.
        server.serveFeed({spoiled, server.item("good.tar.gz", "2.0", makeTarGz(release("2.0")), key)});
        // The server and its counts live through the whole table, so the count is taken just
        // before the check and must be the same afterwards.
        const int fetched = server.requests("/archives/x.tar.gz");
        manager->checkForUpdatesInBackground();
        ASSERT_TRUE(runUntil([&] { return logs.containsSubstring("Update found:") || failed(); }))
            << logs.dump();
        EXPECT_TRUE(logs.contains("[UpdateManager] Found valid update: 2.0")) << logs.dump();
        EXPECT_TRUE(logs.contains("[SilentUserDriver] Update found: 2.0")) << logs.dump();
        EXPECT_FALSE(logs.containsSubstring("CRITICAL UPDATE DETECTED"));
        // Waits for the genuine release to be fully prepared. Otherwise its late log lines would
        // fall into the next row, after the log had been cleared.
        ASSERT_TRUE(runUntil([&] {
            return logs.contains("[SilentUserDriver] ✅ Update ready to install") || failed();
        })) << logs.dump();
        EXPECT_FALSE(logs.containsSubstring("Will download update: 97.0"));
        EXPECT_FALSE(logs.containsSubstring("Download expected size: 31457280"));
        EXPECT_FALSE(failed()) << logs.dump();
        EXPECT_EQ(server.requests("/archives/x.tar.gz"), fetched) << "the spoiled archive was fetched";
        EXPECT_FALSE(manager->isCriticalUpdate().get());
    }
    // The genuine release installs as before.
    manager->installUpdate();
    EXPECT_EQ(readFile(install / "bundle" / "VERSION"), "2.0");
    EXPECT_EQ(relaunched, std::vector<fs::path>{install / "quorvia"});
}

// Folders come out as 0755 even when the archive says 0 or 0644, since their contents could not be
// reached otherwise. The files fit a mask of 0755: 07777 and 04755 both become 0755, while 0600
// stays 0600, so the special bits and write access for others are dropped and nothing is added.
TEST_F(FeedUpdaterTest, TheInstalledTreeHasPlainModesWhateverTheArchiveSays) {
    server.serveFeed({server.item("m.tar.gz", "2.0",
                                  makeTarGz({{ArchiveEntry::Kind::file, "quorvia", kProgram, 0755},
                                             {ArchiveEntry::Kind::directory, "closed", "", 0},
                                             {ArchiveEntry::Kind::file, "closed/f", "x"},
                                             {ArchiveEntry::Kind::directory, "unsearchable", "", 0644},
                                             {ArchiveEntry::Kind::file, "unsearchable/f", "x"},
                                             {ArchiveEntry::Kind::directory, "open", "", 07777},
                                             {ArchiveEntry::Kind::file, "setuid", kProgram, 04755},
                                             {ArchiveEntry::Kind::file, "setgid", kProgram, 02755},
                                             {ArchiveEntry::Kind::file, "sticky", kProgram, 01755},
                                             {ArchiveEntry::Kind::file, "wide", kProgram, 07777},
                                             {ArchiveEntry::Kind::file, "private", "x", 0600}}),
                                  key)});
    start();
    manager->downloadAndInstall();
    ASSERT_TRUE(runUntil([&] { return manager->isReadyToInstall().get() || failed(); })) << logs.dump();
    ASSERT_FALSE(failed()) << logs.dump();
    manager->installUpdate();
    // Shows that the install took place, so that the modes below are those of the new tree.
    ASSERT_EQ(relaunched.size(), 1u);
    const std::vector<std::pair<std::string, fs::perms>> expected = {
        {"closed", fs::perms(0755)}, {"unsearchable", fs::perms(0755)}, {"open", fs::perms(0755)},
        {"setuid", fs::perms(0755)}, {"setgid", fs::perms(0755)},       {"sticky", fs::perms(0755)},
        {"wide", fs::perms(0755)},   {"private", fs::perms(0600)},      {"closed/f", fs::perms(0644)}};
    for (const auto& [name, perms] : expected) {
        // symlink_status does not follow links and its permissions include the setuid, setgid and
        // sticky bits, so a surviving special bit makes the comparison fail.
        EXPECT_EQ(fs::symlink_status(install / name).permissions(), perms) << name;
    }
}

// The name is that of the install folder with a leading dot and the update suffix, which marks the
// folder as a leftover stage that start has to clear. The file inside resists, so the removal
// fails and the error must name the stage.
TEST_F(FeedUpdaterTest, AStageThatCannotBeRemovedIsReported) {
    const fs::path stage = root / ".app.update-left";
    fs::create_directories(stage / "inner");
    std::ofstream(stage / "inner" / "file") << "x";
    const LockedFile locked(stage / "inner" / "file");
    if (!locked.locked()) {
        GTEST_SKIP() << "cannot make a file that resists removal here";
    }
    start();
    drain();
    EXPECT_TRUE(
        logs.containsSubstring("[SilentUserDriver] Updater error: The update's staging folder could not "
                               "be removed: " +
                               stage.string()))
        << logs.dump();
    EXPECT_TRUE(fs::exists(stage / "inner" / "file"));
}

// Only a strictly newer version counts: 0.9 is older than the installed 1.0 and the second item
// equals it. Both items are properly signed, so the version alone rules them out.
TEST_F(FeedUpdaterTest, AnOlderOrEqualBuildIsNeverOffered) {
    server.serveFeed({server.item("old.tar.gz", "0.9", makeTarGz(release("0.9")), key),
                      server.item("same.tar.gz", "1.0", makeTarGz(release("1.0")), key)});
    start();
    manager->downloadAndInstall();
    // The alert is what ends a check the user asked for when there is nothing to offer, so it
    // serves as the signal that the check is over.
    ASSERT_TRUE(runUntil([&] { return alerts.openCount() == 1; })) << logs.dump();
    EXPECT_TRUE(logs.contains("[UpdateManager] Did not find update"));
    EXPECT_FALSE(logs.containsSubstring("Will download update"));
    EXPECT_EQ(alerts.shown().at(0).alert.messageText, "You're up to date");
    expectUntouched();
}

TEST_F(FeedUpdaterTest, TheChannelDecidesWhichReleasesAreOffered) {
    // The beta item is the newer one and stands first in the feed, so an updater that ignored
    // channels would pick 3.0 here.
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
    // The check that follows a channel change waits on the manual clock, so it does not begin
    // until the test moves the time on.
    clock.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(runUntil([&] { return logs.containsSubstring("Update found:") || failed(); })) << logs.dump();
    EXPECT_TRUE(logs.contains("[SilentUserDriver] Update found: 3.0"));
    // The log was cleared after 2.0 was prepared, so this line can only be about 3.0. The
    // manager's ready value would not tell the two apart.
    ASSERT_TRUE(runUntil([&] { return logs.contains("[SilentUserDriver] ✅ Update ready to install"); }));
    manager->installUpdate();
    EXPECT_EQ(readFile(install / "bundle" / "VERSION"), "3.0");
}

// Two things are held back during the take: the critical notice and the install the user asked
// for. Both have to happen when the take ends, without a second request.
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

    // Everything held back runs inside this call, as the checks below read the folder and the
    // counters without draining the executor.
    manager->resumeAfterRecording();
    EXPECT_TRUE(manager->isCriticalUpdate().get());
    EXPECT_EQ(criticalPosts, 1);
    EXPECT_EQ(readFile(install / "bundle" / "VERSION"), "2.0");
    EXPECT_EQ(terminations, 1);
}

// Each row lacks one thing the updater needs: an address, a key, or an https address for a remote
// host. In these cases start throws, and later calls must have no effect.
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
        // Two days on the manual clock would bring out a check that had been scheduled in spite of
        // the failed start, and the timer count shows that none is waiting.
        clock.advance(std::chrono::hours(48));
        EXPECT_FALSE(updater->isBusy());
        EXPECT_EQ(clock.pendingTimers(), 0u);
    }
}

} // namespace
} // namespace qv::test
