// Takes whose queue rows were lost with a damaged queue are queued again from the files in their packages,
// and the engine's pass for parts without a recording row takes them from there.

#include "UploadEngineTestSupport.h"

#include "SegmentFileFixture.h"
#include "core/foundation/FileSystemService.h"
#include "core/queue/UploadQueueNotifications.h"
#include "core/upload/RecordingRequeue.h"
#include "platform/base/NotificationCenter.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

namespace qv {
namespace {

namespace fs = std::filesystem;
using upload_test::Durations;
using upload_test::LifecycleTest;
using upload_test::screenTake;
using upload_test::segmentFile;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class RecordingRequeueTests : public LifecycleTest {
protected:
    int queueChanges = 0;
    ObserverToken observer = NotificationCenter::defaultCenter().addObserver(
        std::string(kUploadQueueChanged), [this](const Notification&) { ++queueChanges; });

    std::string packageName(const std::string& stem) { return stem + FileSystemService::packageExtension(); }
    fs::path take(const std::string& stem, const std::string& uuid) {
        const fs::path folder = package(packageName(stem));
        writeFile(folder / "project.json", encodeProjectJson(screenTake(uuid, packageName(stem))));
        return folder;
    }
};

TEST_F(RecordingRequeueTests,
       EverySegmentOfEveryTakeIsQueuedAgainWithItsDurationAndTheEngineTakesItFromThere) {
    const fs::path first = take("2026-12-01_100000", "TAKE-1");
    // Screen: 2 s, 1.5 s, 2.5 s, with durations per sample at 90 kHz.
    writeFile(first / "screen-1.mp4", segmentFile(90'000, 3000, 60, Durations::perSample));
    writeFile(first / "screen-2.m4s", segmentFile(90'000, 3000, 45, Durations::perSample));
    writeFile(first / "screen-3.m4s", segmentFile(90'000, 3000, 75, Durations::perSample));
    // Sound: the fragment's default, the track's default, and a file without the track header (read with
    // the first file's).
    writeFile(first / "audio-1.m4a", segmentFile(48'000, 1024, 94, Durations::fragmentDefault));
    writeFile(first / "audio-2.m4s", segmentFile(48'000, 1024, 47, Durations::trackDefault));
    writeFile(first / "audio-3.m4s", segmentFile(48'000, 1024, 10, Durations::fragmentDefault, false));
    writeFile(first / "mouse_activity.csv", "t,x,y\n");
    writeFile(first / "keyboard_activity.csv", "t,key\n");
    // The engine writes a track's marker anew once its segments are uploaded again; a half-written segment,
    // a file of another kind and a link are no parts of the take.
    writeFile(first / "final-screen.json", R"({"expectedParts":3})");
    writeFile(first / ".screen-4.m4s.partial-77-0", "half");
    writeFile(first / "notes.txt", "notes");
    writeFile(home / "elsewhere" / "screen-9.m4s", segmentFile(90'000, 3000, 60, Durations::perSample));
    fs::create_symlink(home / "elsewhere" / "screen-9.m4s", first / "screen-9.m4s");

    const fs::path second = take("2026-12-02_100000", "TAKE-2");
    writeFile(second / "screen-1.mp4", segmentFile(90'000, 3000, 60, Durations::perSample));
    // Uploaded and cleaned up: only its description is left.
    take("2026-12-03_100000", "TAKE-3");
    // A package whose description names no recording, and the other build's package.
    const fs::path nameless = package(packageName("2026-12-04_100000"));
    writeFile(nameless / "project.json", "{}");
    writeFile(nameless / "screen-1.mp4", segmentFile(90'000, 3000, 60, Durations::perSample));
    const std::string otherExtension =
        FileSystemService::packageExtension() == ".quorvia" ? ".quorviadev" : ".quorvia";
    writeFile(package("2026-12-05_100000" + otherExtension) / "screen-1.mp4",
              segmentFile(90'000, 3000, 60, Durations::perSample));

    const RequeuedRecordings requeued =
        run(requeueRecordingsOnDisk(queue, recordingsFolder(), blockingExecutor()));
    EXPECT_EQ(requeued.recordings, 2u);
    EXPECT_EQ(requeued.files, 9u);
    // The package that could not be queued is named, with why.
    ASSERT_EQ(requeued.notQueued.size(), 1u);
    EXPECT_EQ(requeued.notQueued[0].package, packageName("2026-12-04_100000"));
    EXPECT_EQ(requeued.notQueued[0].reason, "its project.json names no recording");
    settle();
    EXPECT_EQ(queueChanges, 1);

    using Row =
        std::tuple<std::string, std::string, std::int64_t, std::optional<double>, std::optional<double>>;
    std::map<std::string, Row> rows; // by path: uuid, type, sequence, duration, start
    for (const auto& part : allParts()) {
        EXPECT_EQ(part.partStatus(), UploadPartStatus::pending) << part.filepath;
        rows[part.filepath] = {part.uuid, part.type, part.sequence, part.duration, part.startTime};
    }
    const auto at = [](const fs::path& folder, const std::string& name) {
        return (folder / name).string();
    };
    // A part starts where the parts before it in its track end.
    const double audio1 = 94 * 1024 / 48'000.0;
    const double audio2 = 47 * 1024 / 48'000.0;
    const std::map<std::string, Row> expected = {
        {at(first, "screen-1.mp4"), {"TAKE-1", "screen", 1, 2.0, 0.0}},
        {at(first, "screen-2.m4s"), {"TAKE-1", "screen", 2, 1.5, 2.0}},
        {at(first, "screen-3.m4s"), {"TAKE-1", "screen", 3, 2.5, 3.5}},
        {at(first, "audio-1.m4a"), {"TAKE-1", "audio", 1, audio1, 0.0}},
        {at(first, "audio-2.m4s"), {"TAKE-1", "audio", 2, audio2, audio1}},
        {at(first, "audio-3.m4s"), {"TAKE-1", "audio", 3, 10 * 1024 / 48'000.0, audio1 + audio2}},
        {at(first, "mouse_activity.csv"), {"TAKE-1", "metadata", 0, 0.0, 0.0}},
        {at(first, "keyboard_activity.csv"), {"TAKE-1", "metadata", 0, 0.0, 0.0}},
        {at(second, "screen-1.mp4"), {"TAKE-2", "screen", 1, 2.0, 0.0}},
    };
    EXPECT_EQ(rows, expected);
    EXPECT_TRUE(logs.containsSubstring("Skipping " + packageName("2026-12-04_100000") +
                                       ": no recording in its project.json"));

    // The recordings have no queue row yet: the engine's pass for such parts makes each from its package's
    // description, and the recording creation goes on from there.
    run(engine->handleUnassignedParts());
    for (const auto& [uuid, folder] : {std::pair{"TAKE-1", first}, std::pair{"TAKE-2", second}}) {
        const auto row = upload(uuid);
        ASSERT_TRUE(row) << uuid;
        EXPECT_EQ(decodeProjectJson(row->projectJson).packageName, folder.filename().string());
    }
    EXPECT_FALSE(upload("TAKE-3"));
}

TEST_F(RecordingRequeueTests, TakesAreQueuedOldestFirstAndEachTrackInSegmentOrder) {
    // Made on disk newest first, segments last to first.
    const std::vector<std::pair<std::string, std::string>> takes = {
        {"2026-12-03_100000", "TAKE-3"}, {"2026-12-01_100000", "TAKE-1"}, {"2026-12-02_100000", "TAKE-2"}};
    for (const auto& [stem, uuid] : takes) {
        const fs::path folder = take(stem, uuid);
        for (const char* name :
             {"screen-3.m4s", "audio-2.m4s", "screen-2.m4s", "audio-1.m4a", "screen-1.mp4"}) {
            writeFile(folder / name, segmentFile(90'000, 3000, 60, Durations::perSample));
        }
    }
    run(requeueRecordingsOnDisk(queue, recordingsFolder(), blockingExecutor()));

    // The engine sends the parts in the order they were queued.
    auto parts = allParts();
    std::sort(parts.begin(), parts.end(),
              [](const UploadPart& a, const UploadPart& b) { return a.id < b.id; });
    std::vector<std::string> uuids;
    std::map<std::string, std::vector<std::int64_t>> tracks; // by uuid and type: the sequences in order
    for (const auto& part : parts) {
        uuids.push_back(part.uuid);
        tracks[part.uuid + " " + part.type].push_back(part.sequence);
    }
    std::vector<std::string> expectedUuids;
    for (const char* uuid : {"TAKE-1", "TAKE-2", "TAKE-3"}) {
        expectedUuids.insert(expectedUuids.end(), 5, uuid);
        EXPECT_EQ(tracks[std::string(uuid) + " screen"], (std::vector<std::int64_t>{1, 2, 3})) << uuid;
        EXPECT_EQ(tracks[std::string(uuid) + " audio"], (std::vector<std::int64_t>{1, 2})) << uuid;
    }
    EXPECT_EQ(uuids, expectedUuids);
}

// Of a take whose description names its backend recording, the segments of a track whose final marker counts
// exactly the files numbered 1 to N are at the backend already: they are recorded as uploaded. Anything a
// marker does not vouch for is sent.
TEST_F(RecordingRequeueTests, OnlySegmentsTheirTracksMarkerVouchesForAreRecordedAsUploaded) {
    struct Case {
        std::string stem;
        bool created;                      // the description names the backend recording
        std::vector<std::string> screen;   // screen segment files
        std::optional<std::string> marker; // final-screen.json
        UploadPartStatus expected;         // of every screen segment
    };
    const std::string two = R"({ "expectedParts": 2 })";
    const std::vector<Case> cases = {
        {"2026-12-01_100000", true, {"screen-1.mp4", "screen-2.m4s"}, two, UploadPartStatus::uploaded},
        {"2026-12-02_100000", false, {"screen-1.mp4", "screen-2.m4s"}, two, UploadPartStatus::pending},
        {"2026-12-03_100000",
         true,
         {"screen-1.mp4", "screen-2.m4s"},
         std::nullopt,
         UploadPartStatus::pending},
        {"2026-12-04_100000",
         true,
         {"screen-1.mp4", "screen-2.m4s", "screen-3.m4s"},
         two,
         UploadPartStatus::pending},
        {"2026-12-05_100000", true, {"screen-1.mp4", "screen-3.m4s"}, two, UploadPartStatus::pending},
        {"2026-12-06_100000", true, {"screen-2.m4s", "screen-3.m4s"}, two, UploadPartStatus::pending},
        {"2026-12-07_100000",
         true,
         {"screen-1.mp4", "screen-2.m4s"},
         "{ \"expectedParts\": 2",
         UploadPartStatus::pending},
    };
    for (const auto& c : cases) {
        const fs::path folder = package(packageName(c.stem));
        ProjectJson description = screenTake(c.stem, packageName(c.stem));
        if (c.created) {
            description.recordingId = "rec-" + c.stem;
            description.shareId = "share-" + c.stem;
        }
        writeFile(folder / "project.json", encodeProjectJson(description));
        for (const auto& name : c.screen) {
            writeFile(folder / name, segmentFile(90'000, 3000, 60, Durations::perSample));
        }
        if (c.marker) {
            writeFile(folder / "final-screen.json", *c.marker);
        }
        // Another track without a marker, and the activity log: always sent.
        writeFile(folder / "audio-1.m4a", segmentFile(48'000, 1024, 94, Durations::fragmentDefault));
        writeFile(folder / "mouse_activity.csv", "t,x,y\n");
    }
    const RequeuedRecordings requeued =
        run(requeueRecordingsOnDisk(queue, recordingsFolder(), blockingExecutor()));
    EXPECT_EQ(requeued.recordings, cases.size());

    for (const auto& c : cases) {
        const fs::path folder = recordingsFolder() / packageName(c.stem);
        for (const auto& name : c.screen) {
            EXPECT_EQ(statusOf((folder / name).string()), c.expected) << c.stem << " " << name;
        }
        for (const char* name : {"audio-1.m4a", "mouse_activity.csv"}) {
            EXPECT_EQ(statusOf((folder / name).string()), UploadPartStatus::pending) << c.stem << " " << name;
        }
        EXPECT_FALSE(part((folder / "final-screen.json").string())) << c.stem;
    }
    EXPECT_TRUE(logs.containsSubstring("[RecordingRequeue] Queued again 4 of 4 files of " +
                                       packageName("2026-12-01_100000") +
                                       " (2026-12-01_100000), 2 of them "
                                       "already uploaded"));

    // The engine adopts the recording a description names and creates none for it.
    run(engine->handleUnassignedParts());
    const auto adopted = upload("2026-12-01_100000");
    ASSERT_TRUE(adopted);
    EXPECT_EQ(adopted->recordingId, "rec-2026-12-01_100000");
    EXPECT_EQ(adopted->shareId, "share-2026-12-01_100000");
    const auto notCreated = upload("2026-12-02_100000");
    ASSERT_TRUE(notCreated);
    EXPECT_FALSE(notCreated->recordingId && !notCreated->recordingId->empty());
}

// A take with a segment file that cannot be read whole is not queued at all, so no track of it is uploaded
// and counted complete with a file that does not play; its files are left as they are, and it is named with
// why. The other takes are queued as ever.
TEST_F(RecordingRequeueTests, ATakeWithADamagedSegmentIsNotQueuedAndIsNamedWithWhy) {
    const std::string screen = segmentFile(90'000, 3000, 60, Durations::perSample);
    const std::string sound = segmentFile(48'000, 1024, 94, Durations::fragmentDefault);
    struct Take {
        std::string stem;
        std::map<std::string, std::string> files;
        std::string reason; // empty: queued
    };
    const std::vector<Take> takes = {
        {"2026-12-01_100000",
         {{"screen-1.mp4", screen},
          {"screen-2.m4s", screen.substr(0, screen.size() / 2)},
          {"audio-1.m4a", sound}},
         "screen-2.m4s is cut short"},
        {"2026-12-02_100000", {{"screen-1.mp4", screen}, {"audio-1.m4a", sound}}, ""},
        // Its samples would last four billion seconds, moving every later part of its track.
        {"2026-12-03_100000",
         {{"screen-1.mp4", screen}, {"screen-2.m4s", segmentFile(1, 0xFFFFFFFF, 2, Durations::perSample)}},
         "screen-2.m4s claims a length no part of a recording can have"},
        {"2026-12-04_100000",
         {{"camera-1.mp4", "not a movie"}, {"audio-1.m4a", sound.substr(0, 100)}, {"audio-2.m4s", sound}},
         "audio-1.m4a is cut short, and one more of its files is damaged"},
    };
    for (std::size_t i = 0; i < takes.size(); ++i) {
        const fs::path folder = take(takes[i].stem, "TAKE-" + std::to_string(i + 1));
        for (const auto& [name, bytes] : takes[i].files) {
            writeFile(folder / name, bytes);
        }
    }

    const RequeuedRecordings requeued =
        run(requeueRecordingsOnDisk(queue, recordingsFolder(), blockingExecutor()));
    EXPECT_EQ(requeued.recordings, 1u);
    EXPECT_EQ(requeued.files, 2u);
    std::vector<std::pair<std::string, std::string>> notQueued;
    for (const auto& entry : requeued.notQueued) {
        notQueued.emplace_back(entry.package, entry.reason);
    }
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& t : takes) {
        if (!t.reason.empty()) {
            expected.emplace_back(packageName(t.stem), t.reason);
        }
    }
    EXPECT_EQ(notQueued, expected);

    settle();
    std::set<std::string> uuids;
    for (const auto& part : allParts()) {
        uuids.insert(part.uuid);
    }
    EXPECT_EQ(uuids, std::set<std::string>{"TAKE-2"});
    for (const auto& t : takes) {
        for (const auto& [name, bytes] : t.files) {
            EXPECT_EQ(readText(recordingsFolder() / packageName(t.stem) / name), bytes)
                << t.stem << "/" << name;
        }
    }
    EXPECT_TRUE(logs.containsSubstring("[RecordingRequeue] Not queuing " + packageName("2026-12-01_100000") +
                                       " (TAKE-1): 1 of its segment files cannot be read whole"));
    run(engine->handleUnassignedParts());
    EXPECT_TRUE(upload("TAKE-2"));
    for (const char* uuid : {"TAKE-1", "TAKE-3", "TAKE-4"}) {
        EXPECT_FALSE(upload(uuid)) << uuid;
    }
}

TEST_F(RecordingRequeueTests, NoRecordingsFolderQueuesNothing) {
    for (const fs::path& folder : {recordingsFolder() / "missing", fs::path()}) {
        const RequeuedRecordings requeued = run(requeueRecordingsOnDisk(queue, folder, blockingExecutor()));
        EXPECT_EQ(requeued.recordings, 0u);
        EXPECT_EQ(requeued.files, 0u);
    }
    settle();
    EXPECT_TRUE(allParts().empty());
    EXPECT_EQ(queueChanges, 0);
}

} // namespace
} // namespace qv
