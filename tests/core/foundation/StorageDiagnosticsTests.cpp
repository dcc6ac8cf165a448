#include "core/foundation/StorageDiagnostics.h"

#include "platform/async/Clock.h"
#include "platform/async/Spawn.h"
#include "platform/async/SyncWait.h"
#include "platform/async/ThreadPool.h"
#include "support/LogCapture.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <sys/statvfs.h>

#include <gtest/gtest.h>

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// MARK: - Derived figures

TEST(StorageDiagnosticsFigures, DerivedValues) {
    struct Case {
        std::int64_t headline;
        std::int64_t important;
        std::int64_t real;
        std::optional<std::int64_t> hidden;
        std::int64_t excess;
        std::int64_t suspected;
        std::int64_t usable;
        bool overstates;
    };
    const Case cases[] = {
        {50'000'000'000, 30'000'000'000, 40'000'000'000, std::nullopt, 20'000'000'000, 20'000'000'000,
         30'000'000'000, true},
        {50'000'000'000, 36'000'000'000, 20'000'000'000, std::nullopt, 14'000'000'000, 14'000'000'000,
         20'000'000'000, false},
        {50'000'000'000, 35'000'000'000, 35'000'000'000, std::nullopt, 15'000'000'000, 15'000'000'000,
         35'000'000'000, true},
        {30'000'000'000, 50'000'000'000, 40'000'000'000, std::nullopt, 0, 0, 40'000'000'000, false},
        {90'000'000'000, 10'000'000'000, 10'000'000'000, 0, 80'000'000'000, 0, 10'000'000'000, false},
        {10, 10, 10, 16'000'000'000, 0, 16'000'000'000, 10, true},
    };
    for (const auto& c : cases) {
        StorageDiagnostics d;
        d.headlineFreeBytes = c.headline;
        d.importantFreeBytes = c.important;
        d.realFreeBytes = c.real;
        d.containerHiddenBytes = c.hidden;
        EXPECT_EQ(d.headlineExcessBytes(), c.excess) << c.headline << " / " << c.important;
        EXPECT_EQ(d.suspectedHiddenBytes(), c.suspected) << c.headline << " / " << c.important;
        EXPECT_EQ(d.usableFreeBytes(), c.usable) << c.headline << " / " << c.important;
        EXPECT_EQ(d.overstatesUsable(), c.overstates) << c.headline << " / " << c.important;
    }
}

// MARK: - Snapshot tool output

TEST(StorageDiagnosticsParsing, CountsLocalSnapshotLines) {
    const std::pair<std::optional<std::string>, int> cases[] = {
        {"Snapshots for disk /:\ncom.apple.TimeMachine.2024-01-01-100000.local\n"
         "com.apple.TimeMachine.2024-01-02-100000.local\n\n\ncom.apple.TimeMachine.2024-01-03-100000.local",
         3},
        {"com.apple.TimeMachine.a\r\nxcom.apple.TimeMachine.b\r\n", 2},
        {"Snapshots for disk /:\n", 0},
        {"", 0},
        {std::nullopt, 0},
        {std::string("com.apple.TimeMachine.a\n\xff\xfe\n", 27), 0}, // not UTF-8
    };
    for (const auto& [text, count] : cases) {
        const std::optional<Bytes> output = text ? std::optional<Bytes>(toBytes(*text)) : std::nullopt;
        EXPECT_EQ(StorageDiagnostics::countLocalSnapshots(output), count) << text.value_or("<none>");
    }
}

// MARK: - Container tool output

struct Volume {
    std::string inUse; // the <integer> text, or a whole element when it starts with '<', or "" for no key
};

std::string container(const std::string& ceiling, const std::string& free,
                      std::optional<std::vector<Volume>> volumes) {
    std::string xml = "<dict>";
    if (!ceiling.empty()) {
        xml += "<key>CapacityCeiling</key>" +
               (ceiling.starts_with("<") ? ceiling : "<integer>" + ceiling + "</integer>");
    }
    if (!free.empty()) {
        xml += "<key>CapacityFree</key><integer>" + free + "</integer>";
    }
    if (volumes) {
        xml += "<key>Volumes</key><array>";
        for (const auto& volume : *volumes) {
            xml += "<dict><key>Name</key><string>Data &amp; more</string>";
            if (!volume.inUse.empty()) {
                xml += "<key>CapacityInUse</key>" + (volume.inUse.starts_with("<")
                                                         ? volume.inUse
                                                         : "<integer>" + volume.inUse + "</integer>");
            }
            xml += "</dict>";
        }
        xml += "</array>";
    }
    return xml + "</dict>";
}

std::string plist(const std::string& containers) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n<!-- listing -->\n<key>Containers</key>\n<array>\n" +
           containers + "\n</array>\n</dict>\n</plist>\n";
}

TEST(StorageDiagnosticsParsing, HiddenBytesOfTheLargestContainer) {
    struct Case {
        std::string name;
        std::string output;
        std::optional<std::int64_t> hidden;
    };
    const Case cases[] = {
        {"the larger ceiling wins",
         plist(container("500000000000", "100000000000", std::vector<Volume>{{"300000000000"}}) +
               container("1000000000000", "200000000000",
                         std::vector<Volume>{{"500000000000"}, {"50000000000"}})),
         250'000'000'000},
        {"the first wins a tie",
         plist(container("1000", "100", std::vector<Volume>{{"800"}}) +
               container("1000", "100", std::vector<Volume>{{"100"}})),
         100},
        {"never negative", plist(container("1000", "600", std::vector<Volume>{{"600"}})), 0},
        {"a container without volumes is skipped even when largest",
         plist(container("1000", "100", std::vector<Volume>{{"100"}}) +
               container("5000", "100", std::nullopt)),
         800},
        {"a ceiling of another type is skipped",
         plist(container("<string>9000</string>", "100", std::vector<Volume>{}) +
               container("1000", "100", std::vector<Volume>{{"100"}})),
         800},
        {"a real ceiling with an integral value counts",
         plist(container("<real>2000.0</real>", "100", std::vector<Volume>{{"100"}})), 1800},
        {"volumes without or with a non-number in-use count 0",
         plist(container("1000", "100",
                         std::vector<Volume>{{""}, {"<string>5</string>"}, {"<true/>"}, {"200"}})),
         700},
        {"no container qualifies", plist(container("", "100", std::vector<Volume>{})), std::nullopt},
        {"an empty list", plist(""), std::nullopt},
        {"no Containers key", "<plist version=\"1.0\"><dict><key>Other</key><array/></dict></plist>",
         std::nullopt},
        {"Containers holding a non-dictionary",
         "<plist><dict><key>Containers</key><array><string>x</string>" +
             container("1000", "100", std::vector<Volume>{}) + "</array></dict></plist>",
         std::nullopt},
        {"a top level that is not a dictionary", "<plist><array/></plist>", std::nullopt},
        {"not a property list", "diskutil: unknown verb", std::nullopt},
        {"a truncated property list", plist(container("1000", "100", std::vector<Volume>{})).substr(0, 200),
         std::nullopt},
        {"no output", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StorageDiagnostics::parseContainerHiddenBytes(toBytes(c.output)), c.hidden) << c.name;
    }
    EXPECT_EQ(StorageDiagnostics::parseContainerHiddenBytes(std::nullopt), std::nullopt);
}

// MARK: - Capture

// A temporary folder with fake tools: shell scripts that record their arguments, optionally wait for a
// release file, then print fixture output.
class StorageDiagnosticsCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv-storage-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        configuration_.homeFolder = dir_;
        configuration_.clock = &clock_;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A tool script named `name` whose body runs after it has written its arguments to <name>.args.
    fs::path writeTool(const std::string& name, const std::string& body) {
        const fs::path tool = dir_ / name;
        std::ofstream(tool) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_ / (name + ".args")).string()
                            << "'\n"
                            << body << "\n";
        fs::permissions(tool, fs::perms::owner_all);
        return tool;
    }
    std::string waitForRelease() const {
        return "while [ ! -e '" + (dir_ / "release").string() + "' ]; do sleep 0.01; done";
    }
    void release() const { std::ofstream(dir_ / "release") << "go"; }
    std::string markReady(const std::string& tool) const {
        return ": > '" + (dir_ / (tool + ".ready")).string() + "'";
    }
    bool isReady(const std::string& tool) const { return fs::exists(dir_ / (tool + ".ready")); }
    std::string fixture(const std::string& name, const std::string& contents) const {
        std::ofstream(dir_ / name) << contents;
        return "cat '" + (dir_ / name).string() + "'";
    }
    std::string arguments(const std::string& tool) const {
        std::ifstream in(dir_ / (tool + ".args"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TaskHandle<StorageDiagnostics> start(double timeout) {
        return spawn(ThreadPool::shared(), StorageDiagnostics::capture(timeout, configuration_));
    }

    // Waits (in real time, bounded) for something the test cannot drive: a child process or a pool thread.
    static bool eventually(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    fs::path dir_;
    ManualClock clock_;
    StorageDiagnostics::Configuration configuration_;
};

const std::string kSnapshotList = "Snapshots for disk /:\ncom.apple.TimeMachine.2024-05-01-120000.local\n"
                                  "com.apple.TimeMachine.2024-05-01-130000.local\n";

TEST_F(StorageDiagnosticsCaptureTest, ToolsThatAnswerInTimeAreUsed) {
    configuration_.snapshotTool = writeTool("tmutil", fixture("snapshots.txt", kSnapshotList));
    configuration_.containerTool =
        writeTool("diskutil",
                  fixture("containers.plist", plist(container("1000", "100", std::vector<Volume>{{"300"}}))));

    auto capture = start(2.0);
    ASSERT_TRUE(eventually([&] { return capture.isDone(); })); // no clock time needed
    const auto result = capture.get();
    EXPECT_EQ(result.localSnapshotCount, 2);
    EXPECT_EQ(result.containerHiddenBytes, 600);
    EXPECT_EQ(arguments("tmutil"), "listlocalsnapshots\n/\n");
    EXPECT_EQ(arguments("diskutil"), "apfs\nlist\n-plist\n");
    EXPECT_EQ(clock_.pendingTimers(), 0u); // the time limit and the kill timers are gone
}

TEST_F(StorageDiagnosticsCaptureTest, TheTimeLimitDecidesButTheCaptureWaitsForTheTools) {
    configuration_.snapshotTool =
        writeTool("tmutil", waitForRelease() + "\n" + fixture("snapshots.txt", kSnapshotList));
    configuration_.containerTool = writeTool(
        "diskutil", waitForRelease() + "\n" +
                        fixture("containers.plist", plist(container("1000", "100", std::vector<Volume>{}))));

    auto capture = start(2.0);
    // The time limit plus a termination and a kill timer per tool: both tools are running.
    ASSERT_TRUE(eventually([&] { return clock_.pendingTimers() == 5; }));
    clock_.advance(2s);
    EXPECT_EQ(clock_.pendingTimers(), 4u);
    EXPECT_FALSE(capture.isDone()); // the tools are still held

    release(); // the tools now succeed, after the limit
    ASSERT_TRUE(eventually([&] { return capture.isDone(); }));
    const auto result = capture.get();
    EXPECT_EQ(result.localSnapshotCount, 0);
    EXPECT_EQ(result.containerHiddenBytes, std::nullopt);
    EXPECT_GT(result.totalBytes, 0);
    EXPECT_EQ(arguments("tmutil"), "listlocalsnapshots\n/\n");
}

TEST_F(StorageDiagnosticsCaptureTest, ACancelledCallerStillGetsARecordOnceTheToolsEnd) {
    configuration_.snapshotTool =
        writeTool("tmutil", waitForRelease() + "\n" + fixture("snapshots.txt", kSnapshotList));

    auto capture = start(30.0);
    ASSERT_TRUE(eventually([&] { return clock_.pendingTimers() == 3; }));
    capture.cancel(); // ends the time limit at once, without clock time
    ASSERT_TRUE(eventually([&] { return clock_.pendingTimers() == 2; }));
    EXPECT_FALSE(capture.isDone());

    release();
    ASSERT_TRUE(eventually([&] { return capture.isDone(); }));
    const auto result = capture.get(); // no CancellationError
    EXPECT_EQ(result.localSnapshotCount, 0);
    EXPECT_GT(result.totalBytes, 0);
}

TEST_F(StorageDiagnosticsCaptureTest, HangingToolsAreTerminatedAndTheirOutputSoFarCounts) {
    // One tool dies on SIGTERM, the other ignores it (the ignored disposition survives exec) and needs
    // SIGKILL. Each marks when it has written its output and settled into its endless wait.
    configuration_.snapshotTool =
        writeTool("tmutil", "trap '' TERM\nprintf 'com.apple.TimeMachine.2024-05-01-120000.local\\n'\n" +
                                markReady("tmutil") + "\nexec sleep 1000");
    configuration_.containerTool = writeTool(
        "diskutil", fixture("containers.plist", plist(container("1000", "100", std::vector<Volume>{}))) +
                        "\n" + markReady("diskutil") + "\nexec sleep 1000");

    auto capture = start(30.0);
    ASSERT_TRUE(
        eventually([&] { return clock_.pendingTimers() == 5 && isReady("tmutil") && isReady("diskutil"); }));
    clock_.advance(5s);                                                   // SIGTERM to both
    ASSERT_TRUE(eventually([&] { return clock_.pendingTimers() == 2; })); // the obedient one ended
    EXPECT_FALSE(capture.isDone());

    clock_.advance(1s); // SIGKILL
    ASSERT_TRUE(eventually([&] { return capture.isDone(); }));
    const auto result = capture.get();
    EXPECT_EQ(result.localSnapshotCount, 1);
    EXPECT_EQ(result.containerHiddenBytes, 900);
    EXPECT_EQ(clock_.pendingTimers(), 0u);
}

TEST_F(StorageDiagnosticsCaptureTest, AMissingToolIsLoggedOnceAndSpoilsOnlyItsOwnField) {
    LogCapture logs;
    const fs::path missing = dir_ / "no-such-tool";
    configuration_.snapshotTool = missing;
    configuration_.containerTool = writeTool(
        "diskutil", fixture("containers.plist", plist(container("1000", "100", std::vector<Volume>{}))));

    auto capture = start(2.0);
    ASSERT_TRUE(eventually([&] { return capture.isDone(); }));
    const auto result = capture.get();
    EXPECT_EQ(result.localSnapshotCount, 0);
    EXPECT_EQ(result.containerHiddenBytes, 900);

    const auto lines = logs.lines("StorageDiagnostics");
    ASSERT_EQ(lines.size(), 1u) << logs.dump();
    EXPECT_EQ(lines[0].level, LogLevel::error);
    EXPECT_TRUE(lines[0].text.starts_with("[StorageDiagnostics] failed to launch " + missing.string() + ": "))
        << lines[0].text;
    EXPECT_GT(lines[0].text.size(),
              ("[StorageDiagnostics] failed to launch " + missing.string() + ": ").size());
}

TEST_F(StorageDiagnosticsCaptureTest, CapacityFiguresComeFromTheHomeFolderVolume) {
    struct statvfs expected {};
    ASSERT_EQ(statvfs(dir_.c_str(), &expected), 0);
    const auto result = syncWait(StorageDiagnostics::capture(2.0, configuration_));

    const auto unit = static_cast<std::int64_t>(expected.f_frsize);
    EXPECT_EQ(result.totalBytes, static_cast<std::int64_t>(expected.f_blocks) * unit);
    // Free space may move a little between the two reads.
    EXPECT_NEAR(static_cast<double>(result.realFreeBytes), static_cast<double>(expected.f_bavail) * unit,
                1e9);
    EXPECT_GT(result.realFreeBytes, 0);
    EXPECT_EQ(result.headlineFreeBytes, result.importantFreeBytes);
    EXPECT_EQ(result.usableFreeBytes(), std::min(result.importantFreeBytes, result.realFreeBytes));
    EXPECT_EQ(result.localSnapshotCount, 0); // no tool configured
    EXPECT_EQ(result.containerHiddenBytes, std::nullopt);

    configuration_.homeFolder = dir_ / "missing" / "home";
    EXPECT_EQ(syncWait(StorageDiagnostics::capture(2.0, configuration_)), StorageDiagnostics{});
}

TEST(StorageDiagnosticsDefaults, TheProductionCaptureLaunchesNothingAndReturnsAtOnce) {
    LogCapture logs;
    const auto result = syncWait(StorageDiagnostics::capture(2.0));
    EXPECT_GT(result.totalBytes, 0);
    EXPECT_EQ(result.localSnapshotCount, 0);
    EXPECT_EQ(result.containerHiddenBytes, std::nullopt);
    EXPECT_EQ(logs.size(), 0u) << logs.dump();
}

} // namespace
} // namespace qv
