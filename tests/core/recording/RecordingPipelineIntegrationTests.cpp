// A whole take end to end: synthetic screen, camera, microphone and system-sound buffers at real rates for 10
// s of media time through the real recorders and the FFmpeg writer into a package folder; every segment is
// registered in a real queue file and uploaded by the real upload engine through the fake backend to the
// local S3 server. What storage holds decodes, per track, to the media that went in, and the final markers
// name the part counts.

#include "UploadEngineTestSupport.h"
#include "MediaReadBack.h"

#include "core/model/ProjectState.h"
#include "core/recording/AudioFragmentRecorder.h"
#include "core/recording/FragmentRecorder.h"
#include "core/recording/MasterClock.h"
#include "platform/media/PixelBuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace qv {
namespace {

namespace fs = std::filesystem;
using upload_test::BackendLifecycleTest;
using test::FakeBackend;
using S = UploadPartStatus;

// Sets the length of the take: 1,000 ticks, 300 frames for each video track and 480,000 samples
// for each sound track. The sample check near the end spells out 480,000, so it has to change
// together with this value.
constexpr int kSeconds = 10;
constexpr int kFps = 30;
constexpr int kAudioChunk = 480; // 10 ms at 48 kHz

// Makes an evenly grey picture whose brightness depends on the index: frame 10 has luma 46, frame
// 66 has 214, and frame 67 wraps round to 17. Luma stays within 16 to 215, inside the video range,
// and 128 in the other plane means no colour. The fill covers bytesPerRow, so any row padding is
// set as well.
SampleBuffer videoFrame(int width, int height, int index, const MediaTime& time) {
    auto image = PixelBuffer::create(PixelFormat::nv12VideoRange, width, height);
    for (int plane = 0; plane < image->planeCount(); ++plane) {
        std::memset(image->baseAddress(plane), plane == 0 ? 16 + (index * 3) % 200 : 128,
                    image->bytesPerRow(plane) * static_cast<std::size_t>(image->planeHeight(plane)));
    }
    SampleTimingInfo timing{MediaTime::make(1, kFps), time, MediaTime::invalid()};
    return *SampleBuffer::createReadyWithImageBuffer(image, FormatDescription::makeVideo(*image), timing);
}

// Takes the phase from the absolute frame number, not from the start of the chunk, so that
// neighbouring chunks join without a jump in the wave. The peak of 0.3 stays far from clipping.
// Unlike a video frame's timing, the duration given here is that of one sample, 1/48000 s, not of
// the whole 10 ms buffer.
SampleBuffer toneChunk(std::int64_t firstFrame, double hz, const MediaTime& time) {
    std::vector<float> samples(kAudioChunk * 2);
    for (int i = 0; i < kAudioChunk; ++i) {
        const float value = 0.3f * static_cast<float>(std::sin(2 * M_PI * hz * (firstFrame + i) / 48'000.0));
        // The channels are interleaved and carry the same value: sample i sits at 2i and 2i + 1,
        // so a chunk is 960 floats or 3,840 bytes.
        samples[2 * i] = value;
        samples[2 * i + 1] = value;
    }
    std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    SampleTimingInfo timing{MediaTime::make(1, 48'000), time, MediaTime::invalid()};
    auto format =
        FormatDescription::makeAudio(AudioStreamBasicDescription::linearPCM(48'000, 2, 32, true, true));
    return *SampleBuffer::createAudio(format, std::move(bytes), kAudioChunk, timing);
}

// Every box before the first "moof": the initialization bytes at the head of each stored file.
Bytes initializationOf(const Bytes& file) {
    // Walks the MP4 boxes from the start of the file. Each begins with a four-byte big-endian size
    // that includes the header, followed by a four-letter type. A box of 24 bytes and one of 600
    // before the "moof" give an initialization of 624 bytes.
    std::size_t offset = 0;
    while (offset + 8 <= file.size()) {
        const std::uint32_t size = (std::uint32_t{file[offset]} << 24) |
                                   (std::uint32_t{file[offset + 1]} << 16) |
                                   (std::uint32_t{file[offset + 2]} << 8) | std::uint32_t{file[offset + 3]};
        // A size below 8 cannot even cover the box header. Stopping there also keeps a size of 0
        // from holding the loop at the same offset for ever.
        if (std::string(file.begin() + offset + 4, file.begin() + offset + 8) == "moof" || size < 8) {
            break;
        }
        offset += size;
    }
    return Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Runs two clocks side by side: the recorders work in real time, while the upload engine's time
// moves only when advance() is called. The helpers bridge the two by waiting in real time for work
// to arrive and then moving the engine's clock.
class RecordingPipelineTest : public BackendLifecycleTest {
protected:
    RecordingPipelineTest() : BackendLifecycleTest(true) {}

    void settle() {
        // One idle pass proves little, because writer threads and the network can still post work.
        // Only 25 idle passes in a row, with a millisecond's sleep after each, count as quiet; any
        // task that ran starts the count again.
        int quiet = 0;
        while (quiet < 25) {
            quiet = executor.runUntilIdle() == 0 ? quiet + 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Lets the engine work, moving its clock on by the background pause whenever it goes quiet.
    bool driveUntil(const std::function<bool()>& done) {
        // The condition is tested before the clock moves, so one that already holds costs no
        // engine time. At most 80 rounds of 3 s are spent, which is 240 s on the engine's clock.
        for (int i = 0; i < 80; ++i) {
            settle();
            if (done()) {
                return true;
            }
            advance(3.0);
        }
        return done();
    }
    std::vector<UploadPart> partsOf(const std::string& uuid, const std::string& type) {
        std::vector<UploadPart> result;
        for (auto& row : allParts()) {
            // Sequence 0 is the track's final marker.
            if (row.uuid == uuid && row.type == type && row.sequence > 0) {
                result.push_back(std::move(row));
            }
        }
        // Later checks expect index i to hold sequence i + 1, and downloadTrack joins the pieces
        // in this order, so the order in which the queue lists its rows must not matter.
        std::sort(result.begin(), result.end(), [](auto& a, auto& b) { return a.sequence < b.sequence; });
        return result;
    }
    std::optional<test::S3ObjectInfo> object(const std::string& recordingId, const std::string& name) {
        return s3->getObject(s3->bucket(), FakeBackend::keyPrefixFor(recordingId) + name);
    }
    // The track as storage holds it: the initialization bytes once, then every stored file's media segment.
    Bytes downloadTrack(const std::string& recordingId, const std::vector<UploadPart>& parts) {
        std::vector<Bytes> pieces;
        for (const auto& part : parts) {
            auto stored = object(recordingId, fs::path(part.filepath).filename().string());
            // A missing object is noted and skipped, so one run names every part that did not
            // arrive.
            EXPECT_TRUE(stored.has_value()) << part.filepath;
            if (!stored) {
                continue;
            }
            const Bytes file(stored->body.begin(), stored->body.end());
            // Each stored file repeats the initialization bytes. They are measured per file and
            // cut off, and the copy from the first part found is put at the front, which gives the
            // decoder one continuous fragmented file.
            const Bytes init = initializationOf(file);
            if (pieces.empty()) {
                pieces.push_back(init);
            }
            pieces.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(init.size()), file.end());
        }
        return concat(pieces);
    }
};

TEST_F(RecordingPipelineTest, FourStreamsOfATakeReachStorageAndDecodeToWhatWentIn) {
    run(engine->start());
    auto state = ProjectState::make(clock, executor);
    const std::string package = run(state->createProject());
    const std::string uuid = *state->uuid();
    const fs::path folder = recordingsFolder() / package;
    // The recording has no id yet; createRecording supplies it after the take, so the parts are
    // queued under the uuid alone.
    run(engine->setRecording(true, uuid, std::nullopt));

    auto master = std::make_shared<MasterClock>(Clock::system());
    std::vector<std::string> failures;
    // The recorders may report errors from their own threads, so the list is guarded.
    std::mutex failuresMutex;
    auto onError = [&](Error error, std::optional<std::string> title) -> Task<void> {
        std::lock_guard lock(failuresMutex);
        failures.push_back(error.description() + " / " + title.value_or("-"));
        co_return;
    };
    RecorderOptions options;
    // Buffers are delivered in real time below, so the recorders need a clock that runs by itself;
    // the fixture's clock stands still between calls of advance().
    options.clock = &Clock::system();
    options.shared.clock = &Clock::system();

    auto video = [&](RecordingType type, Size size) {
        FragmentRecorder::Parameters p;
        p.outputDirectory = folder;
        p.type = type;
        p.projectState = state;
        p.projectService = engine;
        p.masterClock = master;
        p.getRecordingState = [] {
            return RecordingStateSnapshot{true, false};
        };
        p.onError = onError;
        p.renderSize = size;
        p.fps = kFps;
        return FragmentRecorder::make(p, options);
    };
    auto audio = [&](RecordingType type) {
        AudioFragmentRecorder::Parameters p;
        p.outputDirectory = folder;
        p.projectState = state;
        p.projectService = engine;
        p.masterClock = master;
        p.recordingType = type;
        p.sampleRate = 48'000;
        p.channels = 2;
        p.onError = onError;
        return AudioFragmentRecorder::make(p, options);
    };
    auto screen = video(RecordingType::screen, Size{320, 180});
    auto camera = video(RecordingType::camera, Size{160, 120});
    auto microphone = audio(RecordingType::microphone);
    auto system = audio(RecordingType::systemSound);
    run(screen->startWriting());
    run(camera->startWriting());
    run(microphone->startWriting());
    run(system->startWriting());
    // The reset comes after all four writers are started, so the time spent opening them is not
    // part of the take. The single start time read here is given to every session, which puts the
    // four tracks on one time line.
    master->reset();
    const MediaTime start = master->startTime();
    for (auto* r : {screen.get(), camera.get()}) {
        r->startSession(start);
    }
    microphone->startSession(start);
    system->startSession(start);

    // Real rates: each buffer is handed over when its time has come, as capture would.
    const auto begin = std::chrono::steady_clock::now();
    const int ticks = kSeconds * 100; // 10 ms steps
    for (int tick = 0; tick < ticks; ++tick) {
        // Waits for an absolute moment counted from begin, so a slow tick is caught up by the next
        // ones and the delays do not add up.
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(10 * tick));
        // Computed from the tick number in units of samples, so no rounding gathers: tick 100 is
        // 48,000/48,000, exactly 1 s.
        const MediaTime audioTime = start + MediaTime::make(tick * kAudioChunk, 48'000);
        microphone->append(toneChunk(tick * kAudioChunk, 440, audioTime), start, MediaTime::zero(),
                           AssetType::audio, MediaTime::zero());
        system->append(toneChunk(tick * kAudioChunk, 660, audioTime), start, MediaTime::zero(),
                       AssetType::systemSound, MediaTime::zero());
        // Integer division spreads 30 frames over 100 ticks. Tick 3 gives the range 0 to 1 and
        // sends frame 0, tick 6 sends frame 1, tick 9 sends frame 2, and the ticks between send
        // none. A frame is handed over at or after its own time, and after 1,000 ticks exactly 300
        // have been offered.
        const int frameStart = tick * kFps / 100;
        const int frameEnd = (tick + 1) * kFps / 100;
        for (int index = frameStart; index < frameEnd; ++index) {
            const MediaTime frameTime = start + MediaTime::make(index, kFps);
            screen->append(videoFrame(320, 180, index, frameTime), start, MediaTime::zero(),
                           AssetType::screen);
            camera->append(videoFrame(160, 120, index, frameTime), start, MediaTime::zero(),
                           AssetType::camera);
        }
        executor.runUntilIdle(); // the queue registers the rows meanwhile
    }
    // All four recorders must be finished before settle(), as the last segments are closed and
    // queued here; the part counts taken below would otherwise be too low.
    run(screen->finishAssetWriter("stop"));
    run(camera->finishAssetWriter("stop"));
    run(microphone->finishAssetWriter("stop"));
    run(system->finishAssetWriter("stop"));
    settle();
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);

    // These are the names used in the rows, the file names and the final markers; the microphone's
    // track is called "audio" there.
    const std::vector<std::string> types = {"screen", "camera", "audio", "system"};
    std::map<std::string, std::size_t> counts;
    for (const auto& type : types) {
        ASSERT_TRUE(driveUntil([&] { return !partsOf(uuid, type).empty(); })) << type;
        // Remembered now and compared later with the number in the track's final marker.
        counts[type] = partsOf(uuid, type).size();
        // Ten seconds split into 4 + 2 + 2 + 2 make four parts.
        EXPECT_GE(counts[type], 4u) << type; // 4 s, then 2 s each
    }

    // The controller's side files: an activity log that exists is queued; a missing one and a name that would
    // leave the package are not.
    auto sideFiles = RecorderShared::make(engine, state);
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the file is offered to the queue.
    std::ofstream(folder / "keyboard_activity.csv") << "t,key\n";
    sideFiles->addSideFile("keyboard_activity.csv", "metadata");
    sideFiles->addSideFile("mouse_activity.csv", "metadata");
    sideFiles->addSideFile("../escape.csv", "metadata");
    // addSideFile returns before the row exists, so the test has to wait for it. The loop further
    // down then shows that neither of the other two names got a row.
    ASSERT_TRUE(driveUntil([&] {
        const auto rows = allParts();
        return std::any_of(rows.begin(), rows.end(),
                           [](const UploadPart& row) { return row.type == "metadata"; });
    }));
    EXPECT_TRUE(logs.contains("[RecorderShared] Skipping CSV mouse_activity.csv - file does not exist at " +
                              (folder / "mouse_activity.csv").string()));
    EXPECT_TRUE(logs.contains(
        "[RecorderShared] Refusing side file ../escape.csv - not a plain file name in the package"));
    for (const auto& row : allParts()) {
        if (row.type == "metadata") {
            EXPECT_EQ(row.filepath, (folder / "keyboard_activity.csv").string());
            // Side files use sequence 0, as a track's final marker does; their type "metadata" is
            // what tells them apart.
            EXPECT_EQ(row.sequence, 0);
            EXPECT_EQ(row.duration, 0.0);
        }
    }

    // Gives the upload its recording id, which the next steps need: it closes the recording in the
    // engine and forms the prefix of the storage keys.
    run(engine->createRecording(state));
    const auto row = upload(uuid);
    ASSERT_TRUE(row && row->recordingId) << logs.dump();
    const std::string recordingId = *row->recordingId;
    run(engine->setRecording(false, uuid, recordingId));
    ASSERT_TRUE(driveUntil([&] {
        for (const auto& type : types) {
            if (!object(recordingId, "final-" + type + ".json")) {
                return false;
            }
        }
        return true;
    })) << logs.dump();

    for (const auto& type : types) {
        const auto parts = partsOf(uuid, type);
        // The marker can be read without a check because the wait above has already found one for
        // each type. The text is compared as a whole, spaces included.
        EXPECT_EQ(object(recordingId, "final-" + type + ".json")->body,
                  "{ \"expectedParts\": " + std::to_string(counts[type]) + " }")
            << type;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].sequence, static_cast<std::int64_t>(i + 1)) << type;
            // Only the first part has a name that opens as a file of its own kind: screen-1.mp4 or
            // audio-1.m4a, then screen-2.m4s or audio-2.m4s.
            const std::string expectedName =
                (type == "system" ? "system-" : type + "-") + std::to_string(i + 1) +
                (i == 0 ? (type == "audio" || type == "system" ? ".m4a" : ".mp4") : ".m4s");
            EXPECT_EQ(fs::path(parts[i].filepath).filename(), expectedName);
        }
        const ReadBack track = readBack(downloadTrack(recordingId, parts));
        ASSERT_TRUE(track.opened) << type;
        EXPECT_EQ(track.decodeErrors, 0) << type;
        if (type == "screen" || type == "camera") {
            EXPECT_EQ(track.hasBFrames, 0) << type;
            // Like capture, the recorder never waits for the encoder: a frame that comes while the writer's
            // queue is full is refused, which a loaded machine (a sanitizer build among parallel tests) can
            // cause. What went in decodes, each frame once and on its own slot of the 30 fps grid.
            EXPECT_EQ(track.decodedFrames, static_cast<int>(track.packets.size())) << type;
            // At least 240 of the 300 frames offered must have been accepted.
            EXPECT_GE(track.decodedFrames, kSeconds * kFps * 8 / 10) << type;
            std::set<std::int64_t> slots;
            for (const auto& packet : track.packets) {
                // Turns the timestamp into a frame number: with 30,000 units to the second, a pts
                // of 2,000 is slot 2. A hundredth of a frame is left for rounding.
                const double slot = static_cast<double>(packet.pts) * kFps / track.timeBaseDen;
                EXPECT_NEAR(slot, std::round(slot), 0.01) << type << " pts " << packet.pts;
                slots.insert(std::llround(slot));
            }
            // Two frames on the same slot would merge in the set and make it smaller than the
            // packet list.
            EXPECT_EQ(slots.size(), track.packets.size()) << type;
            ASSERT_FALSE(slots.empty()) << type;
            EXPECT_GE(*slots.begin(), 0) << type;
            // The last frame offered has index 299, so a slot of 300 or more would mean a shifted
            // time line.
            EXPECT_LT(*slots.rbegin(), kSeconds * kFps) << type;
            EXPECT_TRUE(track.firstFrameIsKey) << type;
            EXPECT_EQ(track.width, type == "screen" ? 320 : 160);
        } else {
            // AAC frames of 1024 samples: the 480,000 samples that went in, within one frame.
            EXPECT_NEAR(static_cast<double>(track.decodedSamples), 480'000.0, 2048.0) << type;
            EXPECT_EQ(track.sampleRate, 48'000);
            EXPECT_EQ(track.channels, 2);
        }
    }
    // A side file is stored byte for byte under its own name, beside the segments of the tracks.
    EXPECT_EQ(object(recordingId, "keyboard_activity.csv")->body, "t,key\n");
}

} // namespace
} // namespace qv
