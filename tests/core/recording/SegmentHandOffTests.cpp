/*
 * Drives a SegmentHandOff from delivered segments to the files in the package folder, the rows in
 * the upload queue and the errors shown to the person. The fixture puts I/O, workers and timers on
 * one manual executor and clock, so retries and cached figures move only when a test advances
 * them. A test makes the hand-off, delivers the initialisation data, then media segments, then
 * calls finish and settle before it looks at files and rows. The later tests use up the space,
 * once through a faked capacity and once on a really small disk, to see where a track ends.
 */
#include "RecordingTestSupport.h"

#include "core/recording/SegmentHandOff.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace qv::recording_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::shared_ptr<const Bytes> bytes(const std::string& text) {
    return std::make_shared<const Bytes>(toBytes(text));
}

// Takes the start first, while the track report is filled with the duration first. Times are
// rounded to 1/90000 s, fine enough for the shortest durations used here: 0.0001 s is 9 ticks and
// 0.0002 s is 18.
AssetSegmentReport report(MediaType type, double start, double duration) {
    AssetSegmentReport result;
    result.trackReports.push_back(AssetSegmentTrackReport{type, MediaTime::makeWithSeconds(duration, 90000),
                                                          MediaTime::makeWithSeconds(start, 90000)});
    return result;
}

struct ReportedError {
    Error error;
    std::optional<std::string> title;
};

class SegmentHandOffTest : public RecordingWorld {
protected:
    std::vector<ReportedError> errors;
    // Shared by whatever the test writes, so a figure read once can serve later checks until the
    // manual clock has moved on far enough.
    FreeSpaceCache cache;
    std::atomic<bool> diskFull{false};
    std::shared_ptr<SegmentHandOff> handOff;

    // Its workers and timers end on the manual executor: release it while the executor still runs.
    void TearDown() override {
        handOff.reset();
        settle();
        RecordingWorld::TearDown();
    }

    // Builds the hand-off with everything on the test's own executor. It can be called only after
    // SetUp, because packageFolder() reads the name of the created project.
    std::shared_ptr<SegmentHandOff> make(SegmentHandOff::Configuration configuration) {
        RecorderSharedOptions options;
        options.ioExecutor = &executor;
        options.workerExecutor = &executor;
        options.clock = &clock;
        options.freeSpaceCache = &cache;
        // Stands in for the free-space query: 10 GB, or no figure once `diskFull` is set, which
        // the writer then reports as "Not enough disk space". A test can so run out of room
        // without filling anything.
        options.capacity = [this]() -> std::optional<std::int64_t> {
            if (diskFull) {
                return std::nullopt;
            }
            return 10'000'000'000;
        };
        auto shared = RecorderShared::make({}, project, queue, options);
        // The parameters are taken by value, so they live in the coroutine's frame until it has
        // stored them.
        auto onError = [this](Error error, std::optional<std::string> title) -> Task<void> {
            errors.push_back({std::move(error), std::move(title)});
            co_return;
        };
        return SegmentHandOff::make(std::move(configuration), packageFolder(), shared, onError, clock,
                                    executor, executor);
    }

    // The first segment gets `firstExtension` and later ones are named .m4s, so three segments
    // give screen-1.mp4, screen-2.m4s and screen-3.m4s. No minimum size is set here, which lets
    // the tests use segments of a single byte.
    static SegmentHandOff::Configuration video() {
        SegmentHandOff::Configuration c;
        c.logTag = "[FragmentRecorder]";
        c.prefix = "screen-";
        c.firstExtension = "mp4";
        c.typeWord = "screen";
        c.mediaType = MediaType::video;
        c.workerLabel = "FragmentRecorder.segment";
        c.writeFailureTitle = "We had an issue generating your video files";
        return c;
    }
    static SegmentHandOff::Configuration audio(bool system) {
        SegmentHandOff::Configuration c;
        c.logTag = "[AudioFragmentRecorder]";
        c.prefix = system ? "system-" : "audio-";
        c.firstExtension = "m4a";
        c.typeWord = system ? "system" : "audio";
        c.mediaType = MediaType::audio;
        c.workerLabel = "AudioFragmentRecorder.segment";
        c.writeFailureTitle = "Failed to write audio files";
        // The limit itself is still too small: 100 bytes are dropped and 101 are kept, which is
        // why the audio tests send 101.
        c.minimumSegmentBytes = 100;
        return c;
    }

    void deliver(const std::string& data, std::optional<AssetSegmentReport> segmentReport) {
        handOff->handleSegment(bytes(data), AssetSegmentType::separable, std::move(segmentReport));
    }
    void init(const std::string& data = "INIT") {
        handOff->handleSegment(bytes(data), AssetSegmentType::initialization, std::nullopt);
    }
    std::vector<std::string> files() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(packageFolder())) {
            // Belongs to the project and not to the hand-off, so the expected lists can name
            // segments alone.
            if (entry.path().filename() != "project.json") {
                names.push_back(entry.path().filename().string());
            }
        }
        // Directory iteration has no fixed order. Sorting as text matches the numbering only up to
        // nine segments, since "screen-10" comes before "screen-2".
        std::sort(names.begin(), names.end());
        return names;
    }
    void finish() { run(handOff->finish()); }
};

TEST_F(SegmentHandOffTest, MediaSegmentsAreNumberedNamedWrittenWithTheInitAndRegistered) {
    handOff = make(video());
    init();
    deliver("A", report(MediaType::video, 2, 4));
    deliver("B", report(MediaType::video, 6, 2));
    deliver("C", report(MediaType::video, 8, 2));
    finish();
    settle();
    EXPECT_EQ(files(), (std::vector<std::string>{"screen-1.mp4", "screen-2.m4s", "screen-3.m4s"}));
    // The initialisation data is put in front of a later segment too, so every file checked this
    // way starts with what a player needs.
    EXPECT_EQ(readFile(packageFolder() / "screen-2.m4s"), "INITB");
    const auto parts = rows("screen");
    ASSERT_EQ(parts.size(), 3u);
    const std::vector<double> durations = {4, 2, 2};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(parts[i].sequence, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(parts[i].duration, durations[i]);
    }
    EXPECT_TRUE(handOff->flowSnapshot().lastSegmentWrittenAt.has_value());
    EXPECT_TRUE(errors.empty());
}

// A number is given only to a segment that is taken, so the sequence has no holes. The early one,
// the repeat and the one of 0.0001 s are refused; "A", "tiny", "no report" and "audio track only"
// become 1 to 4.
TEST_F(SegmentHandOffTest, RefusedSegmentsUseNoNumber) {
    handOff = make(video());
    deliver("early", report(MediaType::video, 0, 2)); // before any initialisation segment
    // Runs what the early segment has queued before any initialisation data arrives; otherwise the
    // two could meet.
    executor.runUntilIdle();
    init();
    deliver("A", report(MediaType::video, 2, 4));
    deliver("A again", report(MediaType::video, 2, 4)); // an exact repeat
    deliver("empty", report(MediaType::video, 6, 0.0001));
    deliver("tiny", report(MediaType::video, 6, 0.0002));
    deliver("no report", std::nullopt);
    deliver("audio track only", report(MediaType::audio, 8, 2));
    finish();
    settle();
    EXPECT_EQ(files(),
              (std::vector<std::string>{"screen-1.mp4", "screen-2.m4s", "screen-3.m4s", "screen-4.m4s"}));
    EXPECT_EQ(readFile(packageFolder() / "screen-2.m4s"), "INITtiny");
    const auto parts = rows("screen");
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[2].duration, std::nullopt) << "no track report, no duration";
    EXPECT_EQ(parts[3].duration, 2.0) << "the only track report times the segment";
    // Of the three refusals only the early segment leaves a log line under this name; the repeat
    // and the too short one pass silently.
    EXPECT_EQ(logs.lines("FragmentRecorder").size(), 1u) << logs.dump();
    EXPECT_TRUE(
        logs.contains(LogLevel::error, "FragmentRecorder",
                      "[FragmentRecorder] ERROR: Separable segment received before initialization data! "
                      "Dropping pending segment"));
}

TEST_F(SegmentHandOffTest, AnOversizedFirstSegmentIsReportedAndStillWritten) {
    auto configuration = video();
    std::vector<double> checked;
    // Only records the duration, so the test shows that the hand-off goes on to write the segment
    // after the check has been called.
    configuration.firstSegmentCheck = [&](double seconds, const SegmentHandOff&) {
        checked.push_back(seconds);
    };
    handOff = make(configuration);
    init();
    deliver("A", report(MediaType::video, 2, 5));
    deliver("B", report(MediaType::video, 7, 2));
    // `checked` is a local, while the hand-off is a fixture member that lives until TearDown.
    // Finishing here makes sure the callback is done with it before the test returns.
    finish();
    settle();
    EXPECT_EQ(checked, (std::vector<double>{5.0})) << "only segment number 1 is checked";
    EXPECT_EQ(files(), (std::vector<std::string>{"screen-1.mp4", "screen-2.m4s"}));
    EXPECT_EQ(rows("screen").size(), 2u);
}

// A write that fails for good ends the track there: a later segment, written, would leave a gap that keeps
// the track from ever completing.
TEST_F(SegmentHandOffTest, AWriteFailingThreeTimesIsReportedOnceAndEndsTheTrack) {
    handOff = make(audio(false));
    init();
    deliver(std::string(101, 'a'), report(MediaType::audio, 2, 2));
    executor.runUntilIdle();
    settle();
    clock.advance(31s, executor); // past the free-space figure kept from the first write
    diskFull = true;
    deliver(std::string(101, 'b'), report(MediaType::audio, 4, 2));
    executor.runUntilIdle();
    // Waits between attempts end only when the manual clock moves. These two steps, 100 ms and
    // then 200 ms, let the repeated attempts come due without any real delay.
    clock.advance(100ms, executor);
    clock.advance(200ms, executor);
    settle();
    // There is room again before "c" arrives, so it is the earlier failure that keeps it from
    // being written, not the space.
    diskFull = false;
    deliver(std::string(101, 'c'), report(MediaType::audio, 6, 2));
    finish();
    settle();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].error.description(), "Not enough disk space");
    // A full disk replaces the configured "Failed to write audio files" with a text that names the
    // place.
    EXPECT_TRUE(errors[0].title && errors[0].title->starts_with("The disk that holds ")) << *errors[0].title;
    EXPECT_TRUE(logs.contains(LogLevel::error, "AudioFragmentRecorder",
                              "Error writing segment data: Not enough disk space file://" +
                                  packageFolder().string() + "/"))
        << logs.dump();
    // The name audio-3 shows that the failed segment kept number 2; its number is not handed on to
    // the next one.
    EXPECT_TRUE(
        logs.contains(LogLevel::error, "AudioFragmentRecorder",
                      "[AudioFragmentRecorder] Not writing audio-3.m4s: an earlier segment of this track "
                      "could not be written"));
    EXPECT_EQ(files(), (std::vector<std::string>{"audio-1.m4a"}));
    EXPECT_EQ(rows("audio").size(), 1u);
}

// A tmpfs of `size` bytes mounted over `folder` for the test's life (the machine's tests run as root).
class SmallDisk {
public:
    SmallDisk(const fs::path& folder, const std::string& size) : folder_(folder) {
        const std::string options = "size=" + size + ",mode=0700";
        // The mount hides whatever the folder held, project.json included, until it is taken away
        // again.
        mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
        // Saved at once, because a later library call may overwrite errno before the test prints
        // it.
        error_ = mounted_ ? 0 : errno;
    }
    // Detaching works even while a file on the disk is still open. That matters because a
    // SmallDisk local to the test goes before TearDown releases the hand-off.
    ~SmallDisk() {
        if (mounted_) {
            ::umount2(folder_.c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return mounted_; }
    std::string error() const { return std::strerror(error_); }

private:
    fs::path folder_;
    bool mounted_ = false;
    int error_ = 0;
};

// The recordings folder fills up after three segments: the fourth cannot be written (the free-space check
// passes, the write itself runs out of room), and the short last one, which would fit, is not written
// either. The track ends whole at 3, and the person is told the disk is full, how much is free and where.
TEST_F(SegmentHandOffTest, AFullDiskEndsTheTrackAtItsLastWholeSegmentAndSaysSo) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    // 10 pages: three segments of 3 pages each, and one page to spare.
    SmallDisk disk(packageFolder(), "40k");
    ASSERT_TRUE(disk.mounted()) << disk.error();
    handOff = make(video());
    init();
    for (int i = 0; i < 3; ++i) {
        // Starts of 2, 4 and 6 s with 2 s each: no two are alike, so none is refused as a repeat.
        deliver(std::string(10'000, static_cast<char>('A' + i)), report(MediaType::video, 2.0 + 2 * i, 2));
    }
    executor.runUntilIdle();
    settle();
    deliver(std::string(10'000, 'D'), report(MediaType::video, 8, 2));
    executor.runUntilIdle();
    clock.advance(100ms, executor);
    clock.advance(200ms, executor);
    settle();
    deliver(std::string(100, 'E'), report(MediaType::video, 10, 0.1));
    finish();
    settle();

    EXPECT_EQ(files(), (std::vector<std::string>{"screen-1.mp4", "screen-2.m4s", "screen-3.m4s"}))
        << "no partial file is left, and nothing after the lost segment";
    std::vector<std::int64_t> sequences;
    for (const auto& part : rows("screen")) {
        sequences.push_back(part.sequence);
    }
    EXPECT_EQ(sequences, (std::vector<std::int64_t>{1, 2, 3}));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].error.domain(), kPOSIXErrorDomain);
    // The faked capacity still reports 10 GB, so this error comes from the write itself and not
    // from the check before it.
    EXPECT_EQ(errors[0].error.code(), ENOSPC);
    struct statvfs volume {};
    ASSERT_EQ(::statvfs(packageFolder().c_str(), &volume), 0);
    // Blocks open to ordinary users times the fragment size. It is read after the run, so it
    // matches the title only if the title's figure was taken with the partial file already
    // removed.
    const auto freeBytes = static_cast<std::int64_t>(volume.f_bavail * volume.f_frsize);
    // The message names the folder above the package, though the bytes are those of the disk
    // mounted on the package folder.
    EXPECT_EQ(errors[0].title, diskFullMessage(packageFolder().parent_path(), freeBytes));
    // Spelled out as well, because the comparison above calls the same function that makes the
    // message and would not notice changed wording.
    EXPECT_EQ(*errors[0].title,
              "The disk that holds " + packageFolder().parent_path().string() + " is full (" +
                  byteCountText(freeBytes) +
                  " free), so the recording was stopped. Everything recorded until then is "
                  "kept and will upload. Free up space on this disk before you record again.");
}

// Units go by 1000, with one decimal below ten and none from there on: 4096 is 4.1 KB, 12'288 is
// 12 KB. Rounding can lift a value into the next unit: 999'499 stays 999 KB, but 999'500 would
// round to 1000 KB and so reads 1.0 MB.
TEST(DiskFullTexts, ByteCountsReadAsAPersonWritesThem) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1000, "1.0 KB"},
        {4096, "4.1 KB"},
        {12'288, "12 KB"},
        {999'499, "999 KB"},
        {999'500, "1.0 MB"},
        {3'400'000, "3.4 MB"},
        {1'234'567'890, "1.2 GB"},
        {25'000'000'000'000, "25 TB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(byteCountText(bytes), text) << bytes;
    }
}

TEST_F(SegmentHandOffTest, AudioDropsSuspiciouslySmallSegmentsAndNamesTheSystemTrack) {
    handOff = make(audio(true));
    init();
    deliver(std::string(100, 'x'), report(MediaType::audio, 2, 2));
    deliver(std::string(101, 'y'), report(MediaType::audio, 4, 2));
    deliver(std::string(101, 'z'), report(MediaType::audio, 6, 2));
    finish();
    settle();
    EXPECT_TRUE(logs.contains(LogLevel::error, "AudioFragmentRecorder",
                              "[AudioFragmentRecorder] ERROR: Suspiciously small segment: 100 bytes - likely "
                              "corrupted, dropping"));
    EXPECT_EQ(files(), (std::vector<std::string>{"system-1.m4a", "system-2.m4s"}));
    const auto parts = rows("system");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].type, "system");
}

TEST_F(SegmentHandOffTest, AFinishedHandOffTakesNoMoreJobs) {
    handOff = make(video());
    init();
    deliver("A", report(MediaType::video, 2, 4));
    finish();
    // Comes after finish() has completed; the segment is ignored without a file and without
    // holding up settle().
    deliver("B", report(MediaType::video, 6, 2));
    settle();
    EXPECT_EQ(files(), (std::vector<std::string>{"screen-1.mp4"}));
}

} // namespace
} // namespace qv::recording_test
