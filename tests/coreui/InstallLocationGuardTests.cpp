/*
 * Checks what an install check logs, stores, sends to the remote hook and asks the user, with
 * detection, process list, permission, defaults and presenter replaced through its Environment. A
 * table covers the combinations of location, permission, other copies and showAlert, and separate
 * tests cover a changed path, a path that is not UTF-8 and the alert texts. The stored bundle path
 * links one check to the next: a differing value is reported, and the current path then takes its
 * place.
 */
#include "coreui/InstallLocationGuard.h"

#include "core/foundation/QuorviaLogger.h"
#include "platform/base/UserDefaults.h"
#include "platform/ui/AlertPresenter.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/ui/QtTestApp.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Collects what reaches the remote capture hook; a sentinel post marks the end of what a check sent.
class RemoteCapture {
public:
    RemoteCapture() {
        // The hook may be called on another thread than the test's, hence the lock and the
        // condition variable. It holds this, so the destructor has to remove it.
        QuorviaLogger::setRemoteLogCaptureHook([this](const std::string& message) {
            std::lock_guard lock(mutex_);
            messages_.push_back(message);
            arrived_.notify_all();
        });
    }
    ~RemoteCapture() { QuorviaLogger::setRemoteLogCaptureHook(nullptr); }

    std::vector<std::string> drain() {
        QuorviaLogger::remoteLogCapture("sentinel");
        std::unique_lock lock(mutex_);
        // Waits until the sentinel is the newest message. This relies on messages arriving in the
        // order they were posted: all that the check sent is then already in the list.
        arrived_.wait(lock, [this] { return !messages_.empty() && messages_.back() == "sentinel"; });
        // Leaves out the sentinel itself: a list of one line and the sentinel gives that line, and
        // the sentinel alone gives an empty result.
        std::vector<std::string> result(messages_.begin(), messages_.end() - 1);
        messages_.clear();
        return result;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> messages_;
};

// One row of the table: the inputs first, then the expected results. Rows are filled by position,
// so a change in the order of fields must be made in all of them.
struct Case {
    std::string name;
    InstallLocation location;
    bool granted;
    // Copies other than the process under test, which environment() adds itself.
    std::vector<RunningAppInstance> others;
    // The path left by an earlier launch; nullopt stands for a first launch.
    std::optional<std::string> stored;
    bool showAlert;
    // Where the app was originally installed. With nullopt there is nothing to reveal, so the
    // alert lacks the "Show Me the App" button.
    std::optional<std::filesystem::path> original;
    // Expected:
    bool alert;
    std::vector<std::string> buttons;
    // Whether the location line is expected at the remote hook as well as in the local log.
    bool remoteLocationLine;
};

class InstallGuard : public ::testing::Test {
protected:
    // Builds an Environment whose callbacks hold copies of the case's values, so they stay valid
    // without the case. The reveal callback, defaults and presenter belong to the fixture, where
    // tests read the results.
    InstallLocationGuard::Environment environment(const Case& c) {
        InstallLocationGuard::Environment env;
        env.bundlePath = "/Applications/Quorvia";
        env.processIdentifier = 100;
        env.detect = [location = c.location](const std::filesystem::path&) {
            return location;
        };
        env.runningInstances = [others = c.others] {
            auto all = others;
            // The list includes the process itself, as a real one would, so the guard has to leave
            // itself out by process number. Its index is half the size: 0 for no or one other
            // copy, between the two for two.
            all.insert(all.begin() + static_cast<long>(all.size() / 2),
                       RunningAppInstance{100, "/Applications/Quorvia"});
            return all;
        };
        env.screenCaptureGranted = [granted = c.granted] {
            return granted;
        };
        env.originalBundleURL = [original = c.original](const std::filesystem::path&) {
            return original;
        };
        env.reveal = [this](const std::filesystem::path& path) {
            revealed.push_back(path);
            return true;
        };
        env.defaults = defaults;
        env.presenter = &alerts;
        if (c.stored) {
            // Written before the check runs, so that the check finds it as the previous launch's
            // path.
            defaults->set(InstallLocationGuard::kLastObservedBundlePathKey, *c.stored);
        }
        return env;
    }

    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    ScriptedAlertPresenter alerts;
    std::vector<std::filesystem::path> revealed;
};

TEST_F(InstallGuard, LogsStoresAndWarnsAsTheTableSays) {
    const RunningAppInstance downloads{200, "/home/u/Downloads/Quorvia"};
    // In these rows an alert needs a translocated or read-only location, showAlert set, and either
    // a missing permission or another copy. The location line is sent remotely for those two
    // locations or when another copy runs, whether or not an alert appears.
    const std::vector<Case> cases{
        {"first launch from Applications",
         InstallLocation::applications,
         true,
         {},
         std::nullopt,
         true,
         "/x",
         false,
         {},
         false},
        {"Applications with a second copy",
         InstallLocation::applications,
         false,
         {downloads},
         "/Applications/Quorvia",
         true,
         "/x",
         false,
         {},
         true},
        {"translocated, granted, alone",
         InstallLocation::translocated,
         true,
         {},
         std::nullopt,
         true,
         "/home/u/Downloads/Quorvia",
         false,
         {},
         true},
        {"translocated, not granted",
         InstallLocation::translocated,
         false,
         {},
         std::nullopt,
         true,
         "/home/u/Downloads/Quorvia",
         true,
         {"Show Me the App", "Continue Anyway"},
         true},
        {"translocated, origin unknown",
         InstallLocation::translocated,
         false,
         {},
         std::nullopt,
         true,
         std::nullopt,
         true,
         {"Continue Anyway"},
         true},
        {"disk image, granted, another copy",
         InstallLocation::readOnlyVolume,
         true,
         {downloads},
         std::nullopt,
         true,
         "/media/Quorvia",
         true,
         {"Show Me the App", "Continue Anyway"},
         true},
        {"disk image, showAlert false",
         InstallLocation::readOnlyVolume,
         false,
         {},
         std::nullopt,
         false,
         "/media/Quorvia",
         false,
         {},
         true},
        {"elsewhere, not granted",
         InstallLocation::elsewhere,
         false,
         {},
         std::nullopt,
         true,
         "/x",
         false,
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture per row, so that a line logged for an earlier row cannot satisfy this one.
        LogCapture logs;
        RemoteCapture remote;
        // The presenter keeps its alerts across rows, so the new ones are counted from here.
        const std::size_t before = alerts.shown().size();
        InstallLocationGuard::check(c.showAlert, environment(c));

        // The duplicates number leaves out the process itself: one other copy gives duplicates=1
        // although the list has two entries.
        const std::string line = "[InstallLocation] location=" + InstallLocation(c.location).logName() +
                                 " path=/Applications/Quorvia duplicates=" + std::to_string(c.others.size());
        EXPECT_TRUE(logs.contains(LogLevel::notice, "main", line)) << logs.dump();
        for (const auto& other : c.others) {
            EXPECT_TRUE(logs.contains("[InstallLocation] other instance pid=" +
                                      std::to_string(other.processIdentifier) + " path=" + other.bundlePath));
        }
        // Holds for the whole table, as the one row with a stored path has the current one.
        EXPECT_FALSE(logs.containsSubstring("bundle path changed")) << "nothing stored, or the same path";
        EXPECT_EQ(defaults->stringValue(InstallLocationGuard::kLastObservedBundlePathKey),
                  "/Applications/Quorvia");
        const auto sent = remote.drain();
        // Compares the full list, so a line about another instance reaching the hook would fail
        // the row too.
        EXPECT_EQ(sent, c.remoteLocationLine ? std::vector<std::string>{line} : std::vector<std::string>{});

        const auto shown = alerts.shown();
        // An assertion that stops the test, because shown.back() below needs at least one alert.
        ASSERT_EQ(shown.size() - before, c.alert ? 1u : 0u);
        if (c.alert) {
            const Alert& alert = shown.back().alert;
            EXPECT_EQ(alert.messageText, "Move Quorvia to a writable folder");
            EXPECT_EQ(alert.informativeText, InstallLocationGuard::alertText(c.location));
            EXPECT_EQ(alert.buttons, c.buttons);
            // The alert is still open when check() returns, so it is answered here before the next
            // row.
            alerts.answer("Continue Anyway");
        }
        // The check has just stored its path; removing it lets the next row begin as a first
        // launch.
        defaults->remove(InstallLocationGuard::kLastObservedBundlePathKey);
    }
    EXPECT_TRUE(revealed.empty()) << "Continue Anyway does nothing";
}

TEST_F(InstallGuard, PathChangeIsLoggedAndSentAndShowMeTheAppRevealsTheOriginal) {
    LogCapture logs;
    RemoteCapture remote;
    // The answer is set up before the check, so the reveal follows from the alert without a later
    // call to answer().
    alerts.script("Show Me the App");
    const Case c{"moved and translocated",
                 InstallLocation::translocated,
                 false,
                 {{300, ""}},
                 "/Volumes/Quorvia/Quorvia",
                 true,
                 "/home/u/Downloads/Quorvia",
                 true,
                 {},
                 true};
    InstallLocationGuard::check(true, environment(c));
    const std::string changed =
        "[InstallLocation] bundle path changed since last launch: /Volumes/Quorvia/Quorvia -> "
        "/Applications/Quorvia \xE2\x80\x94 screen-recording permission may need granting again";
    EXPECT_TRUE(logs.contains(changed));
    // This instance has an empty bundle path, which is logged as "unknown".
    EXPECT_TRUE(logs.contains("[InstallLocation] other instance pid=300 path=unknown"));
    const auto sent = remote.drain();
    // The path change and one more message are sent, the change first.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], changed);
    EXPECT_EQ(revealed, std::vector<std::filesystem::path>{"/home/u/Downloads/Quorvia"});
}

TEST_F(InstallGuard, AnInstallFolderNamedInBytesThatAreNotUtf8IsTheSameOnTheNextLaunch) {
    TempDir dir;
    // Not valid UTF-8: the byte E9 announces a three-byte sequence, but the letter t follows. A
    // store that replaced such bytes would give back another path and report a change that never
    // happened.
    const std::filesystem::path folder = "/opt/Quorvia-\xe9t\xe9/Quorvia";
    const Case c{
        "installed", InstallLocation::applications, true, {}, std::nullopt, false, std::nullopt, false, {},
        false};
    LogCapture logs;
    // The first round stores the path, the second compares with it.
    for (int launch = 0; launch < 2; ++launch) {
        // Each launch reads the preferences file afresh.
        defaults = UserDefaults::atPath(dir / "prefs.json");
        auto env = environment(c);
        env.bundlePath = folder;
        InstallLocationGuard::check(false, env);
        EXPECT_EQ(defaults->stringValue(InstallLocationGuard::kLastObservedBundlePathKey), folder.string());
        // Together with the end of env this lets go of the store, so the next round depends on
        // what reached the file.
        defaults.reset();
    }
    // Shows that the checks did log, without which the absence of the line below would prove
    // nothing.
    EXPECT_TRUE(logs.containsSubstring("[InstallLocation] location=")) << logs.dump();
    EXPECT_FALSE(logs.containsSubstring("bundle path changed")) << logs.dump();
}

TEST(InstallGuardText, ParagraphsPerLocation) {
    // Both texts end with these paragraphs; the first paragraph alone depends on the location.
    const std::string move =
        "\n\nQuit Quorvia, copy it to a folder on a writable disk, and open it from "
        "there.\n\nYour settings and recordings aren't kept in Quorvia's folder, so they "
        "stay as they are after the move.";
    EXPECT_EQ(InstallLocationGuard::alertText(InstallLocation::translocated),
              "Quorvia is running from a temporary copy rather than from the folder you installed it in. In "
              "this state an update would change only the copy, not the Quorvia you installed." +
                  move);
    EXPECT_EQ(InstallLocationGuard::alertText(InstallLocation::readOnlyVolume),
              "Quorvia is running from a read-only disk. In this state Quorvia can't update itself, and "
              "unmounting the disk will close it." +
                  move);
}

} // namespace
} // namespace qv
