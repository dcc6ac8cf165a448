/*
 * Runs the project state against a temporary folder tree, a hand-moved clock and a hand-driven
 * executor, so file names, dates and delegate calls are predictable. createProject() starts a
 * take, picks a free package folder and writes project.json; setters then fill fields in memory,
 * and save() and load() move the record to and from disk. Disk failures come back as a false
 * result or an empty record plus a log line, not as an exception. Setting a timestamp also queues
 * a delegate call, which happens when the test drains the executor. The last test uses the state
 * from several threads at once.
 */
#include "core/model/ProjectState.h"

#include "core/foundation/FileSystemService.h"
#include "platform/async/ManualExecutor.h"
#include "platform/async/SyncWait.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Bundle.h"
#include "platform/base/UserFolders.h"
#include "platform/base/Uuid.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace qv {
namespace {

namespace fs = std::filesystem;

// 2025-03-04 15:30:12 UTC.
const Clock::WallTime kTakeStart{std::chrono::seconds(1741102212)};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch. Binary mode keeps the bytes as stored, which the exact comparisons rely on.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The parent folder must already exist, because an output stream does not create it. The stream
// closes on return, so the text can be read straight afterwards.
void writeText(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Shared setup for the state tests. It replaces process-wide settings, namely the user folders,
// the main bundle and the atomic-write hook, so each must be put back before the next test runs.
class ProjectStateTests : public ::testing::Test {
protected:
    // setMain() hands back the bundle it replaces, which is kept for the destructor. The new
    // bundle is in place before state_ is created, since members initialise in declaration order.
    ProjectStateTests()
        : folders_(UserFolderPaths{temp_.path(), temp_ / "Videos", temp_ / "data", temp_ / "config",
                                   temp_ / "tmp"}),
          previousBundle_(Bundle::setMain(Bundle::fromInfo(
              {{"CFBundleIdentifier", "build.tarsel.quorvia"}, {"CFBundleShortVersionString", "1.4.2"}}))) {}

    ~ProjectStateTests() override {
        // Let pending delegate calls finish: a task left queued would keep the state alive for ever.
        executor_.runUntilIdle();
        Bundle::setMain(previousBundle_);
        // Cleared here as well as in the test that sets it, because a hook left behind would
        // capture locals that no longer exist.
        setAtomicWriteHookForTesting(nullptr);
    }

    fs::path recordings() const { return temp_ / "Videos" / "Quorvia"; }

    // The order of these members matters. The folder override is built from temp_, and state_ is
    // made from clock_ and executor_, so those must be declared first; destruction in reverse
    // order then drops state_ before them.
    TempDir temp_{"qv-project-state"};
    UserFolders::ScopedOverride folders_;
    std::shared_ptr<const Bundle> previousBundle_;
    // Time stands still until a test calls advance(), so two calls in a row see the same second.
    ManualClock clock_{kTakeStart};
    ManualExecutor executor_;
    std::shared_ptr<ProjectState> state_ = ProjectState::make(clock_, executor_);
};

TEST_F(ProjectStateTests, CreateProjectNamesThePackageInUtcAndWritesFiveKeys) {
    // The name must not depend on the local time zone.
    const char* previousTz = std::getenv("TZ");
    // Copied into a string because the pointer from getenv() may become invalid once setenv()
    // changes the variable.
    const std::string savedTz = previousTz ? previousTz : "";
    // Tokyo is nine hours ahead, so a name built from local time would read 2025-03-05_003012,
    // with a different day as well as a different hour.
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    const std::string name = syncWait(state_->createProject());
    if (previousTz)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    // The C library caches the zone, so restoring the variable alone would leave Tokyo time in
    // force for later tests.
    tzset();

    EXPECT_EQ(name, "2025-03-04_153012.quorvia");
    EXPECT_EQ(state_->packageName(), name);
    EXPECT_TRUE(isUUIDString(state_->uuid().value_or("")));
    const std::string uuid = state_->uuid().value_or("");
    // The uuid must be in upper case, so no character may fall between 'a' and 'z'.
    EXPECT_EQ(std::count_if(uuid.begin(), uuid.end(), [](char c) { return c >= 'a' && c <= 'z'; }), 0);
    EXPECT_EQ(state_->startDate(), Date::fromTimePoint(kTakeStart));
    EXPECT_EQ(state_->client(), "mac");

    const fs::path file = recordings() / name / "project.json";
    // Stops the test here if the file is missing; otherwise the parse below would throw on empty
    // text and hide the real cause.
    ASSERT_TRUE(fs::exists(file));
    const Json written = json::parse(readText(file));
    std::vector<std::string> keys;
    for (const auto& [key, value] : written.items())
        keys.push_back(key);
    // The vectors are compared in order, so this checks the exact set of keys and also that they
    // iterate alphabetically.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"app_version", "client", "package_name", "start_date", "uuid"}));
    EXPECT_EQ(written["app_version"], "1.4.2");
    // The expected value is 1741102212 - 978307200 = 762795012 seconds since 2001.
    EXPECT_EQ(written["start_date"].get<double>(), 1741102212.0 - Date::kReferenceDateUnixSeconds);
    EXPECT_EQ(written["uuid"], *state_->uuid());
    // The mode must be exactly 0700: the owner has full access, and group and others have none.
    EXPECT_EQ((fs::status(recordings() / name).permissions() & fs::perms::all), fs::perms::owner_all);
}

TEST_F(ProjectStateTests, DevelopmentBuildUsesItsExtensionAndAMissingVersionIsLeftOut) {
    // The bundle is swapped after the fixture made state_, so the identifier and version must be
    // read when they are needed and not cached at construction. The mixed case shows that the
    // development suffix is matched without regard to case.
    Bundle::setMain(Bundle::fromInfo({{"CFBundleIdentifier", "Build.Tarsel.Quorvia.Dev"}}));
    const std::string name = syncWait(state_->createProject());
    EXPECT_EQ(name, "2025-03-04_153012.quorviadev");
    EXPECT_FALSE(state_->appVersion().has_value());
    const Json written = json::parse(readText(recordings() / name / "project.json"));
    EXPECT_FALSE(written.contains("app_version"));
    // Four keys remain: client, package_name, start_date and uuid.
    EXPECT_EQ(written.size(), 4u);
}

TEST_F(ProjectStateTests, TwoTakesInOneSecondNeverShareAFolder) {
    const std::string first = syncWait(state_->createProject());
    const std::string firstFile = readText(recordings() / first / "project.json");
    // A leftover folder of the next second is skipped too.
    fs::create_directories(recordings() / "2025-03-04_153013.quorvia");

    // The clock has not moved, so this take also begins at 15:30:12. That name is taken by the
    // first take and :13 by the leftover folder, so the search steps on to :14.
    const std::string second = syncWait(state_->createProject());
    EXPECT_EQ(first, "2025-03-04_153012.quorvia");
    EXPECT_EQ(second, "2025-03-04_153014.quorvia");
    EXPECT_EQ(readText(recordings() / first / "project.json"), firstFile);
    // An existing folder is skipped even when it is empty, and nothing is written into it.
    EXPECT_FALSE(fs::exists(recordings() / "2025-03-04_153013.quorvia" / "project.json"));
    EXPECT_TRUE(fs::exists(recordings() / second / "project.json"));
    // The start date stays the real moment of the take.
    EXPECT_EQ(state_->startDate(), Date::fromTimePoint(kTakeStart));
}

TEST_F(ProjectStateTests, CreateProjectClearsThePreviousTakeButKeepsTheDelegate) {
    auto delegate = std::make_shared<FakeProjectStateDelegate>();
    state_->setDelegate(delegate);
    state_->setRecording("rec", "share");
    state_->setTimestamp(AssetType::screen);
    state_->setDisplay(DisplaySpec{"d", {1, 1}, true, 2});
    state_->setWorkspaceId("ws");
    state_->setRenderSize({1920, 1080});
    state_->markInitialTimestamp();

    syncWait(state_->createProject());
    ProjectJson record = state_->makeProjectJson();
    // Each of these is an optional, so the expression is true as soon as one survived from the
    // previous take.
    EXPECT_FALSE(record.recordingId || record.shareId || record.screenTimestamp || record.display ||
                 record.workspaceId || record.renderSize);
    EXPECT_FALSE(state_->initialTimestamp().has_value());
    EXPECT_EQ(state_->delegate(), delegate);
}

TEST_F(ProjectStateTests, SaveWritesEverythingKnownAndLoadReadsItBack) {
    syncWait(state_->createProject());
    state_->setRecording("rec-1", "share-1");
    state_->setDisplay(DisplaySpec{"Built-in", {3024, 1964}, true, 2});
    state_->setCamera(CameraSpec{"c", "Cam", {1280, 720}, {1920, 1080}, 30, false});
    state_->setMicrophone(MicrophoneSpec{"m", "Mic"});
    state_->setLayoutID("layout");
    state_->setWorkspaceId("ws");
    state_->setResolution("FHD");
    state_->setRenderSize({1920, 1080});
    // Moves the clock so that the screen timestamp differs from the start date by 1.5 seconds; a
    // mix-up of the two, or a loss of the fraction, would then show.
    clock_.advance(std::chrono::milliseconds(1500));
    state_->setTimestamp(AssetType::screen);
    ASSERT_TRUE(syncWait(state_->save()));

    const ProjectJson expected = state_->makeProjectJson();
    EXPECT_EQ(expected.screenTimestamp, Date::fromTimePoint(kTakeStart).addingSeconds(1.5));
    // Without an argument load() uses the current package name; the next line passes the same name
    // explicitly and must reach the same file.
    EXPECT_EQ(syncWait(state_->load()), expected);
    EXPECT_EQ(syncWait(state_->load(*state_->packageName())), expected);
    EXPECT_EQ(readText(recordings() / *state_->packageName() / "project.json"), encodeProjectJson(expected));
}

TEST_F(ProjectStateTests, WithoutAPackageNameSaveAndLoadUseTheRecordingsFolder) {
    state_->setWorkspaceId("ws");
    ASSERT_TRUE(syncWait(state_->save()));
    // No createProject() or resetProject() has run, so client and app_version are still unset and
    // the workspace id is the sole key.
    EXPECT_EQ(readText(recordings() / "project.json"), R"({"workspace_id":"ws"})");
    EXPECT_EQ(syncWait(state_->load()).workspaceId, "ws");
}

TEST_F(ProjectStateTests, LoadFailuresGiveTheEmptyRecordAndOneLogLine) {
    syncWait(state_->createProject());
    const ProjectJson before = state_->makeProjectJson();

    {
        LogCapture logs;
        EXPECT_EQ(syncWait(state_->load("2024-01-01_000000.quorvia")), ProjectJson{});
        ASSERT_EQ(logs.size(), 1u) << logs.dump();
        EXPECT_TRUE(logs.lines()[0].text.starts_with("Load Project State error: ")) << logs.dump();
        EXPECT_EQ(logs.lines()[0].category, "ProjectState");
        // The failed load leaves a folder of that name behind, although the test never created
        // one. A caller cannot take the folder's existence as proof of a recording.
        EXPECT_TRUE(fs::is_directory(recordings() / "2024-01-01_000000.quorvia"));
    }

    fs::create_directories(recordings() / "extra");
    writeText(recordings() / "extra" / "project.json", R"({"uuid":"U","unknown":[1]})");
    EXPECT_EQ(syncWait(state_->load("extra")).uuid, "U");

    fs::create_directories(recordings() / "bad");
    // The uuid is valid but the date is not. The result must be the empty record, not one with the
    // uuid filled in.
    writeText(recordings() / "bad" / "project.json", R"({"uuid":"U","start_date":"yesterday"})");
    {
        LogCapture logs;
        EXPECT_EQ(syncWait(state_->load("bad")), ProjectJson{});
        EXPECT_EQ(logs.size(), 1u);
    }

    // A package name taken from stored data must stay inside the recordings folder.
    writeText(temp_ / "Videos" / "project.json", R"({"uuid":"outside"})");
    // If joined blindly, ".." would reach the file just written in Videos. "../Quorvia" leads back
    // to the recordings folder itself and is still refused, "a/b" holds a separator, and an
    // absolute path would replace the base folder altogether.
    for (const char* name : {"..", "../Quorvia", "a/b", "/etc"}) {
        LogCapture logs;
        EXPECT_EQ(syncWait(state_->load(name)), ProjectJson{}) << name;
        EXPECT_TRUE(logs.containsSubstring("Load Project State error: ")) << name;
    }
    // A refused name must be rejected before any folder is made, unlike the well-formed but
    // missing name above.
    EXPECT_FALSE(fs::exists(recordings() / "a"));

    // load() only returns a record; neither the successful nor the failed loads may change the
    // state's own fields.
    EXPECT_EQ(state_->makeProjectJson(), before);
}

TEST_F(ProjectStateTests, AFailedSaveKeepsThePreviousFileAndIsReported) {
    const std::string name = syncWait(state_->createProject());
    const fs::path file = recordings() / name / "project.json";
    const std::string original = readText(file);

    state_->setWorkspaceId("ws");
    // The hook runs once the temporary file is written and before it replaces the real one.
    // Throwing from it therefore stops the save at the last point where the old file is still
    // intact.
    setAtomicWriteHookForTesting([&](const fs::path& temporary) {
        // The new content is complete beside the file while the file itself is untouched.
        EXPECT_EQ(readText(file), original);
        EXPECT_NE(readText(temporary).find("\"workspace_id\":\"ws\""), std::string::npos);
        throw posixError(EIO, "Simulated crash before the rename");
    });
    LogCapture logs;
    EXPECT_FALSE(syncWait(state_->save()));
    // Cleared before file and original go out of scope, since the lambda holds references to them.
    setAtomicWriteHookForTesting(nullptr);
    EXPECT_EQ(readText(file), original);
    EXPECT_TRUE(logs.contains("Error writing to JSON file: Simulated crash before the rename: " +
                              std::string(std::strerror(EIO))))
        << logs.dump();
    // No temporary file is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(recordings() / name))
        ++entries;
    // The one entry is project.json itself.
    EXPECT_EQ(entries, 1u);
}

TEST_F(ProjectStateTests, WithoutAMoviesFolderTheTakeGoesOnAndSaveReportsIt) {
    // This override sits on top of the fixture's one and ends with the test body, so the fixture's
    // paths are back before its destructor runs. The empty second path stands for the absent
    // Movies folder.
    UserFolders::ScopedOverride noMovies(
        UserFolderPaths{temp_.path(), {}, temp_ / "data", temp_ / "config", {}});
    LogCapture logs;
    const std::string name = syncWait(state_->createProject());
    EXPECT_EQ(name, "2025-03-04_153012.quorvia");
    // The failed write is logged and does not undo the take: the name is still returned and
    // stored, so recording can carry on.
    EXPECT_EQ(state_->packageName(), name);
    EXPECT_TRUE(logs.contains("Error writing to JSON file: Could not locate Movies directory"))
        << logs.dump();
    EXPECT_FALSE(syncWait(state_->save()));
}

TEST_F(ProjectStateTests, ResetProjectClearsTheTakeWithoutTouchingTheDisk) {
    const std::string name = syncWait(state_->createProject());
    state_->setCamera(CameraSpec{"c", "Cam", {1, 1}, {1, 1}, 30, true});
    state_->setTimestamp(AssetType::camera);
    syncWait(state_->resetProject());

    // After a reset the record holds just the version and client. The uuid, start date and package
    // name from createProject() are gone along with the camera and its timestamp.
    ProjectJson expected;
    expected.appVersion = "1.4.2";
    expected.client = "mac";
    EXPECT_EQ(state_->makeProjectJson(), expected);
    EXPECT_TRUE(fs::exists(recordings() / name / "project.json"));
    EXPECT_NE(readText(recordings() / name / "project.json").find(name), std::string::npos);
}

TEST_F(ProjectStateTests, TimestampsTellTheDelegateEachTime) {
    auto delegate = std::make_shared<FakeProjectStateDelegate>();
    state_->setDelegate(delegate);
    state_->setTimestamp(AssetType::audio);
    clock_.advance(std::chrono::seconds(2));
    // Stamping the same asset again replaces its time and queues another call, so two audio stamps
    // and one system sound stamp make three calls, not two.
    state_->setTimestamp(AssetType::audio);
    state_->setTimestamp(AssetType::systemSound);
    // The delegate runs on its own tasks, never inside the setter.
    EXPECT_EQ(delegate->callCount(), 0);
    executor_.runUntilIdle();
    EXPECT_EQ(delegate->callCount(), 3);

    const Date later = Date::fromTimePoint(kTakeStart).addingSeconds(2);
    EXPECT_EQ(state_->timestamp(AssetType::audio), later);
    EXPECT_EQ(state_->audioTimestamp(), later);
    EXPECT_EQ(state_->timestamp(AssetType::systemSound), later);
    EXPECT_FALSE(state_->timestamp(AssetType::screen).has_value());
    EXPECT_FALSE(state_->timestamp(AssetType::camera).has_value());
}

// A delegate that reads the state back from within its own callback and keeps each record it saw.
// It holds the state weakly, because a strong reference here would keep the state alive for as
// long as the test holds the delegate.
class ReadingDelegate final : public ProjectStateDelegate {
public:
    explicit ReadingDelegate(std::weak_ptr<ProjectState> state) : state_(std::move(state)) {}
    Task<void> projectStateDidSetTimestamp() override {
        // The controller builds the record inside the call; that must not deadlock on the state's lock.
        if (auto state = state_.lock())
            seen_.push_back(state->makeProjectJson());
        co_return;
    }
    std::vector<ProjectJson> seen_;

private:
    std::weak_ptr<ProjectState> state_;
};

TEST_F(ProjectStateTests, TheTimestampTaskKeepsTheStateAliveAndMayReadIt) {
    auto delegate = std::make_shared<ReadingDelegate>(state_);
    state_->setDelegate(delegate);
    state_->setTimestamp(AssetType::screen);
    // Watches the state's lifetime without extending it, so the test can tell who still owns it
    // after state_ is reset.
    std::weak_ptr<ProjectState> weak = state_;
    // Only the pending task holds the state now.
    state_.reset();
    EXPECT_FALSE(weak.expired());
    executor_.runUntilIdle();
    ASSERT_EQ(delegate->seen_.size(), 1u);
    EXPECT_TRUE(delegate->seen_[0].screenTimestamp.has_value());
    // Once the task has finished, its reference was the last one and the state is destroyed.
    EXPECT_TRUE(weak.expired());
}

TEST_F(ProjectStateTests, ADelegateGoneMeanwhileIsNotCalled) {
    auto delegate = std::make_shared<FakeProjectStateDelegate>();
    state_->setDelegate(delegate);
    int observed = 0;
    auto token = state_->observeDelegate([&](const std::weak_ptr<ProjectStateDelegate>&) { ++observed; });
    state_->setTimestamp(AssetType::camera);
    std::weak_ptr<FakeProjectStateDelegate> weak = delegate;
    // Drops the last owner while the call is still queued. The state and its pending task must not
    // keep the delegate alive, so the task finds nothing to call.
    delegate.reset();
    executor_.runUntilIdle();
    EXPECT_TRUE(weak.expired());
    state_->setDelegate({});
    // The observer ran for the explicit setDelegate({}) alone; neither registering it nor the
    // delegate's expiry triggered it.
    EXPECT_EQ(observed, 1);
    EXPECT_EQ(state_->delegate(), nullptr);
}

TEST_F(ProjectStateTests, SettersAndSmallOperations) {
    state_->setRecording("r", std::nullopt);
    // Storing the recording ids also fills in the client, although createProject() never ran here.
    EXPECT_EQ(state_->client(), "mac");
    EXPECT_EQ(state_->recordingId(), "r");
    EXPECT_FALSE(state_->shareId().has_value());
    state_->setShareId("s");
    EXPECT_EQ(state_->shareId(), "s");
    state_->setWindow(WindowSpec{"App", {2, 2}, false, 1, Rect(1, 2, 3, 4)});
    state_->setArea(AreaSpec{"Area", {2, 2}, false, 1, Rect(1, 2, 3, 4)});
    EXPECT_EQ(state_->window()->bounds, Rect(1, 2, 3, 4));
    EXPECT_EQ(state_->area()->name, "Area");
    state_->setWindow(std::nullopt);
    EXPECT_FALSE(state_->window().has_value());

    state_->markInitialTimestamp();
    // The clock has not moved since the mark, so the host time read now must equal the stored one.
    EXPECT_EQ(state_->initialTimestamp(), clock_.hostNow());

    LogCapture logs;
    const std::string text = state_->jsonString();
    EXPECT_EQ(json::parse(text)["share_id"], "s");
    EXPECT_TRUE(logs.contains("JSON String: " + text));
}

// Three threads write different fields while the fourth reads whole records. The written values
// are built so that a half-updated pair can be recognised.
TEST_F(ProjectStateTests, ConcurrentWritersAndReadersSeeWholeFields) {
    // Recorders stamp from their own queues while the upload engine reads the record and stores the ids.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                switch (t) {
                case 0:
                    state_->setTimestamp(AssetType::screen);
                    break;
                case 1:
                    state_->setRecording("rec-" + std::to_string(i), "share-" + std::to_string(i));
                    break;
                case 2:
                    state_->setDisplay(DisplaySpec{"display-" + std::to_string(i), {i, i}, true, 2});
                    break;
                default: {
                    const auto record = state_->makeProjectJson();
                    if (record.recordingId && record.shareId) {
                        // Both ids of one call end in the same number: "rec-57" without 4
                        // characters and "share-57" without 6 both leave "57". A mismatch means
                        // the record was copied between the two writes of setRecording().
                        EXPECT_EQ(record.recordingId->substr(4), record.shareId->substr(6));
                    }
                    if (record.display) {
                        // The name carries the same number as the width, so "display-12" next to a
                        // width of 13 would reveal a torn copy.
                        EXPECT_EQ(record.display->name,
                                  "display-" + std::to_string(record.display->size.width));
                    }
                }
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    executor_.runUntilIdle();
    // One thread alone writes the ids, in rising order, so after the joins the value from i = 199
    // must stand.
    EXPECT_EQ(state_->recordingId(), "rec-199");
}

} // namespace
} // namespace qv
