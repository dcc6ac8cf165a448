// The real program when its upload queue will not open at launch (its file damaged, or held by another
// process), with the takes a damaged queue still had to upload, and when the recordings folder fills up
// during a take. Driven as a person would through XTest; screenshots of each alert are kept in the build's
// artefacts folder.

#include "support/app/AppDriver.h"

#include "authentication/AuthenticationView.h"
#include "widget/views/RecordingWidgetViews.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A small screen keeps the encoder's share of a loaded machine small.
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 720;

fs::path queueFile(const AppDriver& driver) {
    std::string identifier = driver.bundleIdentifier();
    std::transform(identifier.begin(), identifier.end(), identifier.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return driver.home() / ".local/share/Quorvia" / (identifier + "_0.sqlite");
}

/// The program's alert: its dialog windows carry the program's name.
std::optional<AppWindow> alertWindow(const AppDriver& driver) {
    for (const auto& window : driver.windows()) {
        std::string title = window.title;
        std::transform(title.begin(), title.end(), title.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (title == "quorvia" && !window.overrideRedirect) {
            return window;
        }
    }
    return std::nullopt;
}

/// Waits for the program's alert, raises it and keeps it as a screenshot; false when none came.
bool showsAlert(AppDriver& driver, const std::string& step, std::chrono::milliseconds limit) {
    std::optional<AppWindow> alert;
    if (!driver.waitFor([&] { return (alert = alertWindow(driver)).has_value(); }, limit)) {
        return false;
    }
    driver.activate(*alert);
    driver.screenshot(step);
    return true;
}

/// Answers the alert with its default button, as a person does: brings it to the front, then presses Return.
/// A window the program shows meanwhile (the sign-in window comes up beside the alert) may take the focus
/// first, so the person looks again when the alert is still there. False while it stays.
bool answerAlert(AppDriver& driver) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto alert = alertWindow(driver);
        if (!alert) {
            return true;
        }
        if (driver.activate(*alert)) {
            driver.pressKeys("Return");
        }
        if (driver.waitFor([&] { return !alertWindow(driver); }, 10s)) {
            return true;
        }
    }
    return !alertWindow(driver);
}

/// The files beside the queue's file, by name.
std::set<std::string> queueFolder(const AppDriver& driver) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(queueFile(driver).parent_path())) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

/// The program has quit: its queue's log is copied into the file. The program leaves its log beside the
/// file; the last connection to close copies it in and removes it, so damage done to the file afterwards is
/// not hidden by pages the log still holds.
void checkpointQueue(const AppDriver& driver) {
    ASSERT_TRUE(fs::exists(queueFile(driver)));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(queueFile(driver).c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

/// The program's first launch made its queue; it has quit again.
void launchOnceAndQuit(AppDriver& driver) {
    driver.launch();
    ASSERT_TRUE(driver.waitForAppOutput("[Migration] All database migrations completed successfully", 60s))
        << driver.appOutput();
    ASSERT_TRUE(driver.quit());
    ASSERT_NO_FATAL_FAILURE(checkpointQueue(driver));
}

/// SQLite's header overwritten: "file is not a database".
void overwriteHeader(const fs::path& path) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file << std::string(100, 'x');
}

/// Whether the main window shows the widget (it shows the 512-point sign-in window while signed out).
bool showsWidget(const AppDriver& driver) {
    const auto window = driver.window("Widget");
    return window && window->width < 512;
}

/// The segment files of one track of every take, by name.
std::set<std::string> segmentsOnDisk(const AppDriver& driver, const std::string& prefix) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& package : fs::directory_iterator(driver.home() / "Videos" / "Quorvia", error)) {
        if (!package.is_directory()) {
            continue;
        }
        for (const auto& file : fs::directory_iterator(package.path(), error)) {
            const std::string name = file.path().filename().string();
            if (name.starts_with(prefix)) {
                names.insert(name);
            }
        }
    }
    return names;
}

/// The first launch's sign-in; ends once the program shows the widget.
void signIn(AppDriver& driver) {
    const bool signedIn = driver.signIn(
        {AuthenticationView::kSignInButtonCentre.x(), AuthenticationView::kSignInButtonCentre.y()});
    ASSERT_TRUE(signedIn) << "no sign-in\n" << driver.appOutput() << driver.browserLog();
    ASSERT_TRUE(driver.waitFor([&] { return showsWidget(driver); }, 30s)) << driver.appOutput();
}

/// A display take: the widget's record button, then a click on the display the picker shows. Waits until the
/// take has `segments` screen segments on disk. `pressed`: when the record button was last clicked.
void recordDisplay(AppDriver& driver, std::size_t segments,
                   std::chrono::steady_clock::time_point* pressed = nullptr) {
    ASSERT_TRUE(driver.waitForWindow("Widget", 30s, [](const AppWindow& w) {
        return w.width < 512 && w.height > RecordingWidgetViews::kRecordButtonCentre.y();
    })) << driver.appOutput();
    ASSERT_TRUE(driver.pickDisplay(
        {RecordingWidgetViews::kRecordButtonCentre.x(), RecordingWidgetViews::kRecordButtonCentre.y()},
        {kScreenWidth / 2, kScreenHeight / 2}, pressed))
        << "no display picker after the record button\n"
        << driver.appOutput();
    const bool recording = driver.waitFor(
        [&] {
            driver.continuePastWarning();
            return segmentsOnDisk(driver, "screen-").size() >= segments;
        },
        90s);
    ASSERT_TRUE(recording) << driver.appOutput();
    driver.screenshot("recording");
}

/// A tmpfs mounted over `folder` while this lives (the tests run as root).
class SmallDisk {
public:
    SmallDisk(const fs::path& folder, const std::string& size) : folder_(folder) {
        fs::create_directories(folder);
        const std::string options = "size=" + size + ",mode=0700";
        mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
        error_ = mounted_ ? 0 : errno;
    }
    ~SmallDisk() {
        if (mounted_) {
            ::umount2(folder_.c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return mounted_; }
    std::string error() const { return std::strerror(error_); }

    /// Takes every byte the disk has left with a file of its own.
    void fill() {
        const fs::path filler = folder_ / ".filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        // The last few bytes of a page.
        while (::write(fd, block.data(), 1) > 0) {
        }
        ::close(fd);
    }
    /// Gives the space back.
    void free() { fs::remove(folder_ / ".filler"); }

private:
    fs::path folder_;
    bool mounted_ = false;
    int error_ = 0;
};

// A damaged queue is moved aside whole and a new one started; the person is told so, and the program goes on.
TEST(AppQueueIntegrationTests, ADamagedQueueIsMovedAsideAndTheProgramStartsWithANewOne) {
    struct Damage {
        std::string name;
        std::function<void(const fs::path&)> apply;
        std::string reason;
    };
    const std::vector<Damage> cases = {
        {"header-overwritten", overwriteHeader, "file is not a database"},
        {"truncated", [](const fs::path& path) { fs::resize_file(path, fs::file_size(path) / 2); },
         "database disk image is malformed"},
    };
    for (const auto& damage : cases) {
        SCOPED_TRACE(damage.name);
        AppDriver driver({.artefacts = "queue-" + damage.name,
                          .permissionScreenSeen = true,
                          .screenWidth = kScreenWidth,
                          .screenHeight = kScreenHeight});
        ASSERT_NO_FATAL_FAILURE(launchOnceAndQuit(driver));
        damage.apply(queueFile(driver));

        driver.launch();
        ASSERT_TRUE(showsAlert(driver, "damaged-queue", 60s)) << driver.appOutput();
        const std::regex moved("Moved the damaged database aside to (\\S+) and started a new queue");
        std::smatch match;
        const std::string output = driver.appOutput();
        ASSERT_TRUE(std::regex_search(output, match, moved)) << output;
        const fs::path aside = match[1].str();
        EXPECT_TRUE(fs::exists(aside)) << aside;
        EXPECT_EQ(aside.parent_path(), queueFile(driver).parent_path());
        EXPECT_NE(output.find("[DatabaseManager] The database is damaged: " + damage.reason),
                  std::string::npos)
            << output;
        EXPECT_TRUE(fs::exists(queueFile(driver)));
        EXPECT_TRUE(driver.running());

        // The alert's one button lets the person on: the sign-in window stays.
        EXPECT_TRUE(answerAlert(driver)) << driver.appOutput();
        EXPECT_TRUE(driver.waitForWindow("Widget", 30s)) << driver.appOutput();
        driver.screenshot("after-damaged-queue");
        EXPECT_TRUE(driver.running());

        // The next launch opens the new queue without a word.
        ASSERT_TRUE(driver.quit());
        driver.launch();
        ASSERT_TRUE(driver.waitForWindow("Widget", 60s)) << driver.appOutput();
        EXPECT_FALSE(alertWindow(driver));
        const auto names = queueFolder(driver);
        EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                [](const std::string& n) {
                                    return n.find(".damaged-") != std::string::npos && n.ends_with(".sqlite");
                                }),
                  1);
        ASSERT_TRUE(driver.quit());
    }
}

// The damaged queue held the rows of a take still to upload. The take's files are queued again from its
// package, so the recording completes with every segment that was on disk, and the alert says so and where
// the old file is.
TEST(AppQueueIntegrationTests, ATakeOnDiskIsUploadedFromItsFilesAfterADamagedQueueIsReplaced) {
    AppDriver driver({.artefacts = "queue-requeue",
                      .permissionScreenSeen = true,
                      .screenWidth = kScreenWidth,
                      .screenHeight = kScreenHeight});
    driver.launch();
    ASSERT_NO_FATAL_FAILURE(signIn(driver));
    ASSERT_TRUE(driver.quit());

    // Without the backend nothing of the take is uploaded: all of it is still in the queue at the quit.
    driver.setBackendReachable(false);
    driver.launch();
    std::chrono::steady_clock::time_point pressed;
    ASSERT_NO_FATAL_FAILURE(recordDisplay(driver, 2, &pressed));
    const auto liveSince = std::chrono::steady_clock::now();
    ASSERT_TRUE(driver.waitFor([&] { return std::chrono::steady_clock::now() - liveSince >= 3s; }, 10s))
        << driver.appOutput();
    ASSERT_TRUE(driver.clickIn("Widget", RecordingWidgetViews::kStopButtonCentre.x(),
                               RecordingWidgetViews::kStopButtonCentre.y()));
    const auto stoppedAt = std::chrono::steady_clock::now();
    // The stop opens the website's workspace page marked delayed, or the program's uploads window.
    const std::string website =
        std::regex_replace(driver.websiteEndpoint(), std::regex(R"([.:/])"), R"(\$&)");
    const std::regex delayedPage("opening " + website + R"(/workspace(s|/\S+) \(items: status\)|://uploads)");
    ASSERT_TRUE(driver.waitFor([&] { return std::regex_search(driver.browserLog(), delayedPage); }, 30s))
        << driver.browserLog() << driver.appOutput();
    driver.screenshot("stopped");
    std::set<std::string> segments = segmentsOnDisk(driver, "screen-");
    segments.merge(segmentsOnDisk(driver, "audio-"));
    ASSERT_TRUE(driver.storedKeys().empty());
    ASSERT_TRUE(driver.quit());

    ASSERT_NO_FATAL_FAILURE(checkpointQueue(driver));
    overwriteHeader(queueFile(driver));
    driver.setBackendReachable(true);
    driver.launch();
    ASSERT_TRUE(showsAlert(driver, "damaged-queue-takes-queued-again", 60s)) << driver.appOutput();
    const std::string output = driver.appOutput();
    std::smatch match;
    ASSERT_TRUE(
        std::regex_search(output, match, std::regex("Moved the damaged database aside to (\\S+) and")))
        << output;
    const std::string aside = match[1].str();
    EXPECT_TRUE(fs::exists(aside)) << aside;
    EXPECT_NE(output.find("Quorvia started a new upload queue: Its upload queue was damaged and could not be "
                          "read (file is not a database). Quorvia moved the old file, unchanged, to " +
                          aside + " and started a new queue. Your recordings in " +
                          (driver.home() / "Videos" / "Quorvia").string() +
                          " are kept, and the recording found there was queued again to upload."),
              std::string::npos)
        << output;
    EXPECT_TRUE(answerAlert(driver)) << driver.appOutput();

    ASSERT_TRUE(driver.waitForCompletedRecordings(1, 180s)) << driver.appOutput();
    driver.screenshot("uploaded");
    const auto recordings = driver.completedRecordings();
    ASSERT_EQ(recordings.size(), 1u);
    std::set<std::string> stored;
    for (const auto& key : driver.storedKeys()) {
        stored.insert(fs::path(key).filename().string());
    }
    for (const auto& name : segments) {
        EXPECT_TRUE(stored.contains(name)) << name << " never reached storage";
    }
    // Each track plays in full, as long as the take was live, and its final marker counts its parts.
    const double live = std::chrono::duration<double>(stoppedAt - liveSince).count();
    const double sincePressed = std::chrono::duration<double>(stoppedAt - pressed).count();
    const RecordingCheck check = driver.checkRecording(recordings[0], live, sincePressed);
    EXPECT_TRUE(check.passed) << check.report;
    ASSERT_TRUE(driver.quit());
}

/// The files of the package whose take has its final markers on disk (a finished take the cleanup has not
/// reached yet), by name.
std::set<std::string> finishedPackageFiles(const AppDriver& driver) {
    std::error_code error;
    for (const auto& package : fs::directory_iterator(driver.home() / "Videos" / "Quorvia", error)) {
        std::set<std::string> names;
        for (const auto& file : fs::directory_iterator(package.path(), error)) {
            names.insert(file.path().filename().string());
        }
        if (std::any_of(names.begin(), names.end(),
                        [](const std::string& n) { return n.starts_with("final-"); })) {
            return names;
        }
    }
    return {};
}

/// A display take of a few seconds, stopped with the widget's stop button; returns the share id of the link
/// the stop opened in the browser.
std::string recordAndStop(AppDriver& driver, std::size_t segments, std::size_t recordings) {
    const std::size_t opened = driver.browserLog().size();
    recordDisplay(driver, segments);
    if (::testing::Test::HasFatalFailure()) {
        return {};
    }
    // The take runs a few seconds more, and the person clicks stop on the widget once it shows.
    const auto live = std::chrono::steady_clock::now();
    EXPECT_TRUE(driver.waitFor([&] { return std::chrono::steady_clock::now() - live >= 3s; }, 10s));
    EXPECT_TRUE(driver.waitForWindow("Widget", 30s)) << driver.appOutput();
    // The backend has the take's recording before the stop, which writes its ids into the take's
    // project.json.
    EXPECT_TRUE(driver.waitFor([&] { return driver.backendRecordings().size() >= recordings; }, 30s))
        << driver.appOutput();
    EXPECT_TRUE(driver.clickIn("Widget", RecordingWidgetViews::kStopButtonCentre.x(),
                               RecordingWidgetViews::kStopButtonCentre.y()));
    const std::regex link("opening " +
                          std::regex_replace(driver.websiteEndpoint(), std::regex(R"([.:/])"), R"(\$&)") +
                          R"(/new-upload/([^?\s]+))");
    std::smatch match;
    std::string log;
    const bool linked = driver.waitFor(
        [&] {
            log = driver.browserLog().substr(opened);
            return std::regex_search(log, match, link);
        },
        60s);
    EXPECT_TRUE(linked) << driver.browserLog() << driver.appOutput();
    return linked ? match[1].str() : std::string();
}

/// The backend's recordings as the report gives them: id, share id and the objects storage holds for each.
std::string describeRecordings(const AppDriver& driver) {
    std::string text;
    const auto keys = driver.storedKeys();
    for (const auto& recording : driver.backendRecordings()) {
        const auto objects = std::count_if(keys.begin(), keys.end(), [&](const std::string& key) {
            return key.starts_with(recording.keyPrefix);
        });
        text += recording.id + " share " + recording.shareId + ": " + std::to_string(objects) + " objects\n";
    }
    return text;
}

// The damaged queue held a take whose link the person already had, still uploading, and a finished one whose
// files were still on disk. After the replacement the first link fills (no second recording for the take),
// and the finished take is not uploaded again.
TEST(AppQueueIntegrationTests, ATakeWhoseLinkIsOutKeepsItsRecordingAndAFinishedOneIsNotSentAgain) {
    AppDriver driver({.artefacts = "queue-requeue-adopted",
                      .permissionScreenSeen = true,
                      .screenWidth = kScreenWidth,
                      .screenHeight = kScreenHeight});
    driver.launch();
    ASSERT_NO_FATAL_FAILURE(signIn(driver));
    const std::string finishedShare = recordAndStop(driver, 2, 1);
    ASSERT_FALSE(finishedShare.empty());
    ASSERT_TRUE(driver.waitForCompletedRecordings(1, 120s)) << driver.appOutput();
    ASSERT_EQ(driver.completedRecordings().front().shareId, finishedShare);
    // The program quits before its periodic cleanup: the finished take's files stay on disk.
    ASSERT_TRUE(driver.quit());

    // The next take's link is handed out, but storage takes none of its parts before the program quits.
    driver.holdStorage();
    driver.launch();
    const std::string inFlightShare = recordAndStop(driver, 2, 2);
    ASSERT_FALSE(inFlightShare.empty());
    driver.screenshot("in-flight-take-stopped");
    ASSERT_TRUE(driver.quit());
    const std::string before = describeRecordings(driver);
    ASSERT_EQ(driver.backendRecordings().size(), 2u) << before;
    // What of the finished take is sent again: its markers and activity logs, never its segments.
    const std::set<std::string> finished = finishedPackageFiles(driver);
    const auto resent = std::count_if(finished.begin(), finished.end(), [](const std::string& name) {
        return name.starts_with("final-") || name.ends_with(".csv");
    });
    ASSERT_GE(resent, 2) << "the finished take's files left the disk";

    ASSERT_NO_FATAL_FAILURE(checkpointQueue(driver));
    overwriteHeader(queueFile(driver));
    driver.releaseStorageDroppingHeld();
    const std::size_t storedBefore = driver.storedUploads();
    driver.launch();
    ASSERT_TRUE(showsAlert(driver, "damaged-queue-takes-queued-again", 60s)) << driver.appOutput();
    EXPECT_TRUE(answerAlert(driver)) << driver.appOutput();

    // The link already out fills: its recording completes with the whole take.
    ASSERT_TRUE(driver.waitFor(
        [&] {
            const auto done = driver.completedRecordings();
            return std::any_of(done.begin(), done.end(),
                               [&](const CompletedRecording& r) { return r.shareId == inFlightShare; });
        },
        180s))
        << describeRecordings(driver) << driver.appOutput();
    driver.screenshot("in-flight-take-completed");
    const std::string after = describeRecordings(driver);
    std::cout << "Backend before the damage:\n" << before << "after the relaunch:\n" << after;
    EXPECT_EQ(driver.backendRecordings().size(), 2u) << after;
    const auto completed = driver.completedRecordings();
    const auto inFlight = std::find_if(completed.begin(), completed.end(), [&](const CompletedRecording& r) {
        return r.shareId == inFlightShare;
    });
    ASSERT_NE(inFlight, completed.end());
    const RecordingCheck check = driver.checkRecording(*inFlight, 1.0, 60.0);
    EXPECT_TRUE(check.passed) << check.report;

    // Nothing is uploaded twice: storage took the in-flight take's objects, and of the finished take only its
    // markers (they vouch for its segments, not for themselves) and its activity logs, each replacing itself.
    ASSERT_TRUE(driver.waitFor(
        [&] { return driver.storedUploads() - storedBefore >= inFlight->objectKeys.size() + resent; }, 60s))
        << driver.appOutput();
    EXPECT_EQ(driver.storedUploads() - storedBefore, inFlight->objectKeys.size() + resent)
        << after << driver.appOutput();
    ASSERT_TRUE(driver.quit());
}

/// Another process takes the queue's file and keeps it (SQLite's exclusive lock), until the holder is closed.
sqlite3* holdQueue(const AppDriver& driver) {
    sqlite3* holder = nullptr;
    EXPECT_EQ(sqlite3_open(queueFile(driver).c_str(), &holder), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(holder,
                           "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                           "DELETE FROM uploads WHERE uuid = 'none'; COMMIT; BEGIN EXCLUSIVE;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(holder);
    return holder;
}

/// The held queue's question as the program puts it, for the log.
std::string heldQueueQuestion(const AppDriver& driver) {
    return "Quorvia can't open its upload queue: Another program is using " + queueFile(driver).string() +
           ", where Quorvia keeps the recordings it still has to upload (database is locked). Quit any other "
           "copy of Quorvia or program that has this file open, then try again.";
}

/// How many times the program's output holds `text`.
std::size_t occurrences(const AppDriver& driver, const std::string& text) {
    const std::string output = driver.appOutput();
    std::size_t count = 0;
    for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

constexpr const char* kMigrated = "[Migration] All database migrations completed successfully";

/// How many colours the alert shows: a drawn one its text, icon and buttons, an undrawn one a single fill.
std::size_t alertColours(const AppDriver& driver) {
    const auto alert = alertWindow(driver);
    if (!alert) {
        return 0;
    }
    const QImage image = driver.screenArea(alert->x, alert->y, alert->width, alert->height);
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            colours.insert(image.pixel(x, y));
        }
    }
    return colours.size();
}

// A queue another process holds, met signed in, where the widget and a link need the queue before it opens:
// the program waits for it a while, then asks, and goes on answering meanwhile; "Try Again" once it is free
// starts the program as usual, and a take is uploaded.
TEST(AppQueueIntegrationTests, AHeldQueueIsExplainedAndTryAgainStartsTheProgramOnceItIsFree) {
    AppDriver driver({.artefacts = "queue-held",
                      .permissionScreenSeen = true,
                      .screenWidth = kScreenWidth,
                      .screenHeight = kScreenHeight});
    driver.launch();
    ASSERT_NO_FATAL_FAILURE(signIn(driver));
    ASSERT_TRUE(driver.quit());
    ASSERT_NO_FATAL_FAILURE(checkpointQueue(driver));

    sqlite3* holder = holdQueue(driver);
    driver.launch();
    const std::size_t migrated = occurrences(driver, kMigrated);
    ASSERT_TRUE(driver.waitFor([&] { return showsWidget(driver); }, 60s)) << driver.appOutput();
    ASSERT_TRUE(showsAlert(driver, "held-queue", 90s)) << driver.appOutput();
    EXPECT_NE(
        driver.appOutput().find("[DatabaseManager] The database is held by another process (database is "
                                "locked), trying again"),
        std::string::npos)
        << driver.appOutput();
    EXPECT_TRUE(driver.waitForAppOutput(heldQueueQuestion(driver), 10s)) << driver.appOutput();
    // Drawn, not an empty frame.
    EXPECT_TRUE(driver.waitFor([&] { return alertColours(driver) > 16; }, 10s)) << alertColours(driver);

    // The program still answers: a link opens the uploads window, whose list waits for the queue.
    ASSERT_TRUE(driver.openLink("quorvia://uploads"));
    EXPECT_TRUE(driver.waitForWindow("Uploads", 30s)) << driver.appOutput();
    EXPECT_TRUE(driver.running());

    EXPECT_EQ(occurrences(driver, kMigrated), migrated);

    sqlite3_close(holder);
    ASSERT_TRUE(answerAlert(driver)) << driver.appOutput(); // "Try Again", the default button
    ASSERT_TRUE(driver.waitFor([&] { return occurrences(driver, kMigrated) > migrated; }, 60s))
        << driver.appOutput();
    EXPECT_TRUE(driver.waitFor([&] { return showsWidget(driver); }, 60s)) << driver.appOutput();
    driver.screenshot("after-held-queue");

    // As usual: a take is recorded, queued and uploaded.
    ASSERT_NO_FATAL_FAILURE(recordDisplay(driver, 2));
    ASSERT_TRUE(driver.clickIn("Widget", RecordingWidgetViews::kStopButtonCentre.x(),
                               RecordingWidgetViews::kStopButtonCentre.y()));
    ASSERT_TRUE(driver.waitForCompletedRecordings(1, 180s)) << driver.appOutput();
    EXPECT_TRUE(driver.running());
    ASSERT_TRUE(driver.quit());
}

// At the held queue's question, "Quit" (Escape) and the session's SIGTERM end the program.
TEST(AppQueueIntegrationTests, AtTheHeldQueuesQuestionQuitAndSigtermEndTheProgram) {
    AppDriver driver({.artefacts = "queue-held-quit",
                      .permissionScreenSeen = true,
                      .screenWidth = kScreenWidth,
                      .screenHeight = kScreenHeight});
    driver.launch();
    ASSERT_NO_FATAL_FAILURE(signIn(driver));
    ASSERT_TRUE(driver.quit());
    ASSERT_NO_FATAL_FAILURE(checkpointQueue(driver));
    sqlite3* holder = holdQueue(driver);

    struct Ending {
        std::string name;
        std::function<std::optional<int>(AppDriver&)> end;
        int status;
    };
    const std::vector<Ending> endings = {
        {"quit",
         [](AppDriver& d) -> std::optional<int> {
             const auto alert = alertWindow(d);
             if (!alert || !d.activate(*alert)) {
                 return std::nullopt;
             }
             d.pressKeys("Escape");
             return d.waitForExit(30s);
         },
         1},
        {"sigterm", [](AppDriver& d) { return d.quit(30s); }, 0},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        driver.launch();
        ASSERT_TRUE(showsAlert(driver, "held-queue-" + ending.name, 90s)) << driver.appOutput();
        const std::optional<int> status = ending.end(driver);
        ASSERT_TRUE(status) << driver.appOutput();
        EXPECT_TRUE(WIFEXITED(*status)) << *status;
        EXPECT_EQ(WEXITSTATUS(*status), ending.status) << driver.appOutput();
    }
    sqlite3_close(holder);
}

// The recordings folder fills up during a take: the take stops at the last whole segment of each track, the
// person is told the disk is full, and once there is room again the recording completes with every segment
// that was written.
TEST(AppQueueIntegrationTests, AFullDiskStopsTheTakeAtItsLastWholeSegmentsAndTheRecordingCompletes) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    AppDriver driver({.artefacts = "queue-full-disk",
                      .permissionScreenSeen = true,
                      .screenWidth = kScreenWidth,
                      .screenHeight = kScreenHeight});
    SmallDisk disk(driver.home() / "Videos" / "Quorvia", "256m");
    ASSERT_TRUE(disk.mounted()) << disk.error();
    driver.launch();
    ASSERT_NO_FATAL_FAILURE(signIn(driver));
    ASSERT_NO_FATAL_FAILURE(recordDisplay(driver, 3));

    disk.fill();
    ASSERT_TRUE(showsAlert(driver, "disk-full", 60s)) << driver.appOutput();
    const std::string output = driver.appOutput();
    EXPECT_NE(output.find("Error writing segment data: "), std::string::npos) << output;
    EXPECT_TRUE(driver.running());
    EXPECT_TRUE(answerAlert(driver)) << driver.appOutput();

    // Each track is numbered 1 to N on disk, without a gap and without a partial file.
    for (const std::string prefix : {"screen-", "audio-"}) {
        const auto names = segmentsOnDisk(driver, prefix);
        std::set<std::string> expected;
        for (std::size_t n = 1; n <= names.size(); ++n) {
            expected.insert(prefix + std::to_string(n) +
                            (n == 1 ? (prefix == "audio-" ? ".m4a" : ".mp4") : ".m4s"));
        }
        EXPECT_EQ(names, expected) << prefix;
    }
    const auto screen = segmentsOnDisk(driver, "screen-");

    disk.free();
    ASSERT_TRUE(driver.waitForCompletedRecordings(1, 180s)) << driver.appOutput();
    driver.screenshot("uploaded");
    const auto recordings = driver.completedRecordings();
    ASSERT_EQ(recordings.size(), 1u);
    const RecordingCheck check = driver.checkRecording(recordings[0], 0.0, 600.0);
    EXPECT_TRUE(check.passed) << check.report;
    std::set<std::string> stored;
    for (const auto& key : driver.storedKeys()) {
        stored.insert(fs::path(key).filename().string());
    }
    for (const auto& name : screen) {
        EXPECT_TRUE(stored.contains(name)) << name << " never reached storage";
    }
    ASSERT_TRUE(driver.quit());
}

/// The take packages in the recordings folder, oldest first (their names begin with the take's start).
std::vector<fs::path> takePackages(const AppDriver& driver) {
    std::vector<fs::path> packages;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(driver.home() / "Videos" / "Quorvia", error)) {
        if (entry.is_directory()) {
            packages.push_back(entry.path());
        }
    }
    std::sort(packages.begin(), packages.end());
    return packages;
}

/// Stops the take with the widget's stop button; returns once the stop has opened the website's workspace
/// page marked delayed, or the program's uploads window, for the `stops`-th time.
void stopTake(AppDriver& driver, std::size_t stops) {
    ASSERT_TRUE(driver.clickIn("Widget", RecordingWidgetViews::kStopButtonCentre.x(),
                               RecordingWidgetViews::kStopButtonCentre.y()));
    const std::string website =
        std::regex_replace(driver.websiteEndpoint(), std::regex(R"([.:/])"), R"(\$&)");
    const std::regex delayedPage("opening " + website + R"(/workspace(s|/\S+) \(items: status\)|://uploads)");
    ASSERT_TRUE(driver.waitFor(
        [&] {
            const std::string log = driver.browserLog();
            return static_cast<std::size_t>(std::distance(
                       std::sregex_iterator(log.begin(), log.end(), delayedPage), std::sregex_iterator())) >=
                   stops;
        },
        30s))
        << driver.browserLog() << driver.appOutput();
}

// Two takes on disk when the queue is damaged, one with a screen segment cut short inside a box. The whole
// take is queued again and completes; the damaged one is not queued at all (nothing of it reaches storage,
// nothing of it is called complete), its files are left as they are, and the alert names it and says why.
TEST(AppQueueIntegrationTests, ATakeWithASegmentCutShortIsNotUploadedAndThePersonIsTold) {
    AppDriver driver({.artefacts = "queue-damaged-take",
                      .permissionScreenSeen = true,
                      .screenWidth = kScreenWidth,
                      .screenHeight = kScreenHeight});
    driver.launch();
    ASSERT_NO_FATAL_FAILURE(signIn(driver));
    ASSERT_TRUE(driver.quit());

    // Without the backend nothing of either take is uploaded: all of it is still in the queue at the quit.
    driver.setBackendReachable(false);
    driver.launch();
    ASSERT_NO_FATAL_FAILURE(recordDisplay(driver, 3));
    ASSERT_NO_FATAL_FAILURE(stopTake(driver, 1));
    ASSERT_EQ(takePackages(driver).size(), 1u);
    // The widget goes after a take; a second launch from the desktop brings it back.
    ASSERT_TRUE(driver.waitUntilWindowGone("Widget")) << driver.appOutput();
    ASSERT_TRUE(driver.reopen()) << driver.appOutput();
    ASSERT_NO_FATAL_FAILURE(recordDisplay(driver, 0));
    ASSERT_TRUE(driver.waitFor(
        [&] {
            driver.continuePastWarning();
            const auto packages = takePackages(driver);
            return packages.size() == 2 && fs::exists(packages[1] / "screen-2.m4s");
        },
        90s))
        << driver.appOutput();
    const auto liveSince = std::chrono::steady_clock::now();
    ASSERT_TRUE(driver.waitFor([&] { return std::chrono::steady_clock::now() - liveSince >= 2s; }, 10s));
    ASSERT_NO_FATAL_FAILURE(stopTake(driver, 2));
    ASSERT_TRUE(driver.storedKeys().empty());
    ASSERT_TRUE(driver.quit());

    // The first take's second screen segment loses its end, as a failing disk or an interrupted copy leaves
    // it: the cut falls inside its media data.
    const auto packages = takePackages(driver);
    ASSERT_EQ(packages.size(), 2u);
    const fs::path damaged = packages[0] / "screen-2.m4s";
    const auto wholeSize = fs::file_size(damaged);
    fs::resize_file(damaged, wholeSize / 2);
    std::map<std::string, std::uintmax_t> damagedTake;
    for (const auto& entry : fs::directory_iterator(packages[0])) {
        damagedTake[entry.path().filename().string()] = entry.file_size();
    }

    ASSERT_NO_FATAL_FAILURE(checkpointQueue(driver));
    overwriteHeader(queueFile(driver));
    driver.setBackendReachable(true);
    driver.launch();
    ASSERT_TRUE(showsAlert(driver, "damaged-take-named", 60s)) << driver.appOutput();
    const std::string output = driver.appOutput();
    EXPECT_NE(output.find("Your recordings in " + (driver.home() / "Videos" / "Quorvia").string() +
                          " are kept, and 1 of the 2 recordings found there was queued again to upload. The "
                          "recording " +
                          packages[0].filename().string() +
                          " could not be queued again: screen-2.m4s is cut short. Its files are left as they "
                          "are."),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("[RecordingRequeue] " + damaged.string() + " is cut short (" +
                          std::to_string(wholeSize / 2) + " bytes)"),
              std::string::npos)
        << output;
    EXPECT_TRUE(answerAlert(driver)) << driver.appOutput();

    ASSERT_TRUE(driver.waitForCompletedRecordings(1, 180s)) << driver.appOutput();
    driver.screenshot("uploaded");
    const auto recordings = driver.completedRecordings();
    ASSERT_EQ(recordings.size(), 1u);
    // The whole take: every track decodes in full.
    const RecordingCheck check = driver.checkRecording(recordings[0], 0.0, 600.0);
    EXPECT_TRUE(check.passed) << check.report;
    // The damaged take has no recording at the backend, nothing in storage, and its files are as they were.
    const auto created = driver.backendRecordings();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].id, recordings[0].id);
    for (const auto& key : driver.storedKeys()) {
        EXPECT_TRUE(key.starts_with(created[0].keyPrefix)) << key;
    }
    std::map<std::string, std::uintmax_t> afterwards;
    for (const auto& entry : fs::directory_iterator(packages[0])) {
        afterwards[entry.path().filename().string()] = entry.file_size();
    }
    EXPECT_EQ(afterwards, damagedTake);
    ASSERT_TRUE(driver.quit());
}

} // namespace
} // namespace qv::test
