#include "MediaReadBack.h"
#include "platform/base/AtomicFile.h"
#include "platform/media/AssetWriter.h"
#include "platform/media/FragmentDuration.h"
#include "support/ProcessHelpers.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>

#include <sys/resource.h>
#include <unistd.h>

namespace qv {
namespace {

using test::newThreads;
using test::threadIds;
using ::testing::ElementsAre;

struct Delivery {
    Bytes data;
    AssetSegmentType type;
    std::optional<AssetSegmentReport> report;
};

// Records every delivery; optionally holds the writer's thread inside the first callback until opened.
class RecordingDelegate : public AssetWriterDelegate {
public:
    void assetWriterDidOutputSegmentData(AssetWriter&, Bytes data, AssetSegmentType type,
                                         const std::optional<AssetSegmentReport>& report) override {
        std::unique_lock lock(mutex_);
        deliveries_.push_back({std::move(data), type, report});
        events_.push_back(type == AssetSegmentType::initialization ? "init" : "segment");
        gateChanged_.wait(lock, [&] { return gateOpen_; });
    }
    void closeGate() {
        std::lock_guard lock(mutex_);
        gateOpen_ = false;
    }
    void openGate() {
        {
            std::lock_guard lock(mutex_);
            gateOpen_ = true;
        }
        gateChanged_.notify_all();
    }
    void note(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<Delivery> deliveries() const {
        std::lock_guard lock(mutex_);
        return deliveries_;
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Bytes> segmentBytes() const {
        std::vector<Bytes> parts;
        for (const auto& delivery : deliveries()) {
            parts.push_back(delivery.data);
        }
        return parts;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable gateChanged_;
    bool gateOpen_ = true;
    std::vector<Delivery> deliveries_;
    std::vector<std::string> events_;
};

std::shared_ptr<AssetWriter> makeWriter(const std::shared_ptr<RecordingDelegate>& delegate,
                                        OutputSettings settings, MediaType type) {
    auto writer = AssetWriter::create(AssetContentType::mpeg4);
    writer->setOutputFileTypeProfile(FileTypeProfile::mpeg4AppleHLS);
    writer->setPreferredOutputSegmentInterval(MediaTime::make(1200, 600));
    writer->setInitialSegmentStartTime(MediaTime::make(1200, 600));
    writer->setDelegate(delegate);
    auto input = std::make_shared<AssetWriterInput>(type, std::move(settings));
    input->setExpectsMediaDataInRealTime(true);
    EXPECT_TRUE(writer->canAdd(*input));
    writer->add(input);
    return writer;
}

VideoOutputSettings smallVideo() {
    VideoOutputSettings settings;
    settings.width = 320;
    settings.height = 240;
    settings.averageBitRate = 400'000;
    settings.expectedSourceFrameRate = 30;
    return settings;
}

// A moving gradient, so the encoder has real work and frames differ.
SampleBuffer videoFrame(int index, MediaTime pts, int width = 320, int height = 240,
                        PixelFormat format = PixelFormat::nv12VideoRange) {
    auto image = PixelBuffer::create(format, width, height);
    for (int plane = 0; plane < image->planeCount(); ++plane) {
        for (int y = 0; y < image->planeHeight(plane); ++y) {
            std::uint8_t* row = image->baseAddress(plane) + y * image->bytesPerRow(plane);
            const std::size_t rowBytes =
                std::size_t(image->planeWidth(plane)) * (format == PixelFormat::bgra ? 4 : plane + 1);
            for (std::size_t x = 0; x < rowBytes; ++x) {
                row[x] = static_cast<std::uint8_t>(plane == 0 ? 16 + (x + y + index * 3) % 200 : 128);
            }
        }
    }
    auto sample = SampleBuffer::createReadyWithImageBuffer(
        image, FormatDescription::makeVideo(*image),
        SampleTimingInfo{MediaTime::make(1, 30), pts, MediaTime::invalid()});
    return *sample;
}

// Appends when ready; waits for readiness through the writer's own drain (never by sleeping).
void appendAll(AssetWriterInput& input, const std::vector<SampleBuffer>& samples) {
    for (const auto& sample : samples) {
        while (!input.isReadyForMoreMediaData()) {
            std::this_thread::yield();
        }
        ASSERT_TRUE(input.append(sample));
    }
}

void finishAndWait(AssetWriter& writer, RecordingDelegate* delegate = nullptr) {
    std::promise<void> done;
    writer.finishWriting([&] {
        if (delegate != nullptr) {
            delegate->note("completion");
        }
        done.set_value();
    });
    done.get_future().wait();
}

double seconds(const MediaTime& time) {
    return time.seconds();
}

TEST(SegmentingAssetWriterTests, VideoIsCutAtTheBoundariesIntoSeparableKeyFirstSegments) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto writer = makeWriter(delegate, smallVideo(), MediaType::video);
    ASSERT_TRUE(writer->startWriting());
    EXPECT_EQ(writer->status(), AssetWriterStatus::writing);
    writer->startSession(MediaTime::make(123'456, 1)); // a host time: samples are not trimmed against it
    std::vector<SampleBuffer> frames;
    constexpr int kFrames = 270; // 9 s at 30 fps
    for (int i = 0; i < kFrames; ++i) {
        frames.push_back(videoFrame(i, MediaTime::make(i, 30)));
    }
    appendAll(*writer->inputs().front(), frames);
    finishAndWait(*writer);
    EXPECT_EQ(writer->status(), AssetWriterStatus::completed);

    const auto deliveries = delegate->deliveries();
    ASSERT_EQ(deliveries.size(), 5u);
    EXPECT_EQ(deliveries[0].type, AssetSegmentType::initialization);
    EXPECT_FALSE(deliveries[0].report);
    EXPECT_THAT(topLevelBoxes(deliveries[0].data), ElementsAre("ftyp", "moov"));
    const double expectedStarts[] = {0, 4, 6, 8};
    const double expectedDurations[] = {4, 2, 2, 1};
    std::uint64_t nextDecodeTime = 0;
    for (std::size_t i = 1; i < deliveries.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& segment = deliveries[i];
        EXPECT_EQ(segment.type, AssetSegmentType::separable);
        EXPECT_THAT(topLevelBoxes(segment.data), ElementsAre("moof", "mdat"));
        ASSERT_TRUE(segment.report);
        ASSERT_EQ(segment.report->trackReports.size(), 1u);
        const auto& track = segment.report->trackReports[0];
        EXPECT_EQ(track.mediaType, MediaType::video);
        EXPECT_DOUBLE_EQ(seconds(track.earliestPresentationTimeStamp), expectedStarts[i - 1]);
        EXPECT_NEAR(seconds(track.duration), expectedDurations[i - 1], 1e-9);
        // Each stored file (the init segment and this one) plays on its own and starts with a key frame.
        const ReadBack alone = readBack(concat({deliveries[0].data, segment.data}));
        ASSERT_TRUE(alone.opened);
        EXPECT_EQ(alone.decodeErrors, 0);
        EXPECT_EQ(alone.decodedFrames, static_cast<int>(std::lround(expectedDurations[i - 1] * 30)));
        ASSERT_FALSE(alone.packets.empty());
        EXPECT_TRUE(alone.packets.front().key);
        EXPECT_TRUE(alone.firstFrameIsKey);
        // Fragment decode times continue where the previous fragment ended.
        const auto decodeTimes = baseMediaDecodeTimes(segment.data);
        ASSERT_EQ(decodeTimes.size(), 1u);
        EXPECT_EQ(decodeTimes[0], nextDecodeTime);
        nextDecodeTime += static_cast<std::uint64_t>(track.duration.convertScale(90'000).value);
    }

    const ReadBack all = readBack(concat(delegate->segmentBytes()));
    ASSERT_TRUE(all.opened);
    EXPECT_EQ(all.codecName, "h264");
    EXPECT_EQ(all.profile, 100); // High
    EXPECT_EQ(all.width, 320);
    EXPECT_EQ(all.height, 240);
    EXPECT_EQ(all.hasBFrames, 0);
    EXPECT_EQ(all.colorPrimaries, 1); // BT.709
    EXPECT_EQ(all.colorTransfer, 1);
    EXPECT_EQ(all.colorSpace, 1);
    EXPECT_EQ(all.colorRange, 1); // video range
    EXPECT_EQ(all.decodedFrames, kFrames);
    EXPECT_EQ(all.decodeErrors, 0);
    for (std::size_t i = 1; i < all.packets.size(); ++i) {
        EXPECT_EQ(all.packets[i].pts - all.packets[i - 1].pts, all.timeBaseDen / 30) << i;
    }
}

TEST(SegmentingAssetWriterTests, BadAndRepeatedTimestampsDropThatFrameOnly) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto writer = makeWriter(delegate, smallVideo(), MediaType::video);
    ASSERT_TRUE(writer->startWriting());
    std::vector<SampleBuffer> frames;
    for (int i = 0; i < 30; ++i) {
        frames.push_back(videoFrame(i, MediaTime::make(i, 30)));
        if (i == 10) {
            frames.push_back(videoFrame(i, MediaTime::make(i, 30)));     // repeated
            frames.push_back(videoFrame(i, MediaTime::make(i - 5, 30))); // backwards
            frames.push_back(videoFrame(i, MediaTime::invalid()));       // no time at all
        }
    }
    // Frames just before the session's zero are kept too.
    frames.insert(frames.begin(), videoFrame(99, MediaTime::make(-3, 30)));
    appendAll(*writer->inputs().front(), frames);
    finishAndWait(*writer);
    EXPECT_EQ(writer->status(), AssetWriterStatus::completed);
    const ReadBack all = readBack(concat(delegate->segmentBytes()));
    EXPECT_EQ(all.decodedFrames, 31);
    EXPECT_EQ(all.decodeErrors, 0);
    EXPECT_DOUBLE_EQ(seconds(delegate->deliveries()[1].report->trackReports[0].earliestPresentationTimeStamp),
                     -0.1);
}

TEST(SegmentingAssetWriterTests, ForceKeyFrameAttachmentMakesAKeyFrameWithoutACut) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto writer = makeWriter(delegate, smallVideo(), MediaType::video);
    ASSERT_TRUE(writer->startWriting());
    std::vector<SampleBuffer> frames;
    for (int i = 0; i < 45; ++i) {
        auto frame = videoFrame(i, MediaTime::make(i, 30));
        frames.push_back(i == 20 ? frame.withAttachment(kSampleBufferAttachmentKeyForceKeyFrame, true)
                                 : frame);
    }
    appendAll(*writer->inputs().front(), frames);
    finishAndWait(*writer);
    ASSERT_EQ(delegate->deliveries().size(), 2u); // one segment: 1.5 s is before the first cut
    const ReadBack all = readBack(concat(delegate->segmentBytes()));
    std::vector<int> keys;
    for (std::size_t i = 0; i < all.packets.size(); ++i) {
        if (all.packets[i].key) {
            keys.push_back(static_cast<int>(i));
        }
    }
    EXPECT_THAT(keys, ElementsAre(0, 20));
}

TEST(SegmentingAssetWriterTests, OtherPixelFormatsAndSizesAreConvertedToTheEncodedSize) {
    for (const PixelFormat format : {PixelFormat::bgra, PixelFormat::nv12FullRange}) {
        SCOPED_TRACE(pixelFormatName(format));
        auto delegate = std::make_shared<RecordingDelegate>();
        auto writer = makeWriter(delegate, smallVideo(), MediaType::video);
        ASSERT_TRUE(writer->startWriting());
        std::vector<SampleBuffer> frames;
        for (int i = 0; i < 10; ++i) {
            frames.push_back(videoFrame(i, MediaTime::make(i, 30), 641, 479, format));
        }
        appendAll(*writer->inputs().front(), frames);
        finishAndWait(*writer);
        const ReadBack all = readBack(concat(delegate->segmentBytes()));
        EXPECT_EQ(all.width, 320);
        EXPECT_EQ(all.height, 240);
        EXPECT_EQ(all.decodedFrames, 10);
        EXPECT_EQ(all.decodeErrors, 0);
    }
}

// Slice threads code every picture as one slice per thread, holding one picture in flight; frame threads code
// whole pictures. By default a track's encoder runs two slice threads, four for a picture larger than 1080p,
// never more than the cores. (The encoder gives a slice at least four rows of macroblocks: the pictures are
// tall enough for four slices.)
TEST(SegmentingAssetWriterTests, EncoderThreadingDecidesTheSlicesOfEveryPicture) {
    struct Case {
        VideoEncoderThreading threading;
        int threads;
        int width;
        int height;
        int slices;
    };
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const auto own = VideoOutputSettings{}.encoderThreading;
    for (const Case& c :
         {Case{VideoEncoderThreading::frames, 3, 320, 480, 1},
          Case{VideoEncoderThreading::slices, 3, 320, 480, 3}, Case{own, 0, 320, 480, std::min(cores, 2)},
          Case{own, 0, 2560, 1440, std::min(cores, 4)}}) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads at " + std::to_string(c.width) + "x" +
                     std::to_string(c.height) + ", expecting " + std::to_string(c.slices) + " slices");
        VideoOutputSettings settings = smallVideo();
        settings.width = c.width;
        settings.height = c.height;
        settings.encoderThreading = c.threading;
        settings.encoderThreadCount = c.threads;
        auto delegate = std::make_shared<RecordingDelegate>();
        auto writer = makeWriter(delegate, settings, MediaType::video);
        ASSERT_TRUE(writer->startWriting());
        std::vector<SampleBuffer> frames;
        for (int i = 0; i < 8; ++i) {
            frames.push_back(videoFrame(i, MediaTime::make(i, 30), c.width, c.height));
        }
        appendAll(*writer->inputs().front(), frames);
        finishAndWait(*writer);
        const ReadBack all = readBack(concat(delegate->segmentBytes()));
        ASSERT_EQ(all.packets.size(), 8u);
        for (const auto& packet : all.packets) {
            EXPECT_EQ(packet.slices, c.slices);
        }
        EXPECT_EQ(all.decodeErrors, 0);
    }
}

AudioOutputSettings aac(double rate, int channels) {
    AudioOutputSettings settings;
    settings.sampleRate = rate;
    settings.numberOfChannels = channels;
    settings.channelLayout.channelLayoutTag =
        channels < 2 ? kAudioChannelLayoutTagMono : kAudioChannelLayoutTagStereo;
    settings.encoderBitRate = 64'000 * channels;
    return settings;
}

// A 440 Hz tone in chunks of `chunkSeconds` starting at `start` seconds.
std::vector<SampleBuffer> tone(double rate, int channels, bool int16, double start, double length,
                               double chunkSeconds = 0.01) {
    const auto format = FormatDescription::makeAudio(
        AudioStreamBasicDescription::linearPCM(rate, channels, int16 ? 16 : 32, !int16, true));
    const int chunk = static_cast<int>(rate * chunkSeconds);
    std::vector<SampleBuffer> chunks;
    for (int first = 0; first < static_cast<int>(length * rate); first += chunk) {
        std::vector<std::uint8_t> bytes(std::size_t(chunk) * channels * (int16 ? 2 : 4));
        for (int i = 0; i < chunk; ++i) {
            const double value = 0.5 * std::sin(2 * M_PI * 440 * (first + i) / rate);
            for (int c = 0; c < channels; ++c) {
                const std::size_t at = (std::size_t(i) * channels + c) * (int16 ? 2 : 4);
                if (int16) {
                    const auto sample = static_cast<std::int16_t>(value * 32767);
                    std::memcpy(bytes.data() + at, &sample, 2);
                } else {
                    const auto sample = static_cast<float>(value);
                    std::memcpy(bytes.data() + at, &sample, 4);
                }
            }
        }
        const MediaTime pts = MediaTime::makeWithSeconds(start + first / rate, 1'000'000'000);
        chunks.push_back(*SampleBuffer::createAudio(
            format, std::move(bytes), chunk,
            {MediaTime::make(1, static_cast<std::int32_t>(rate)), pts, MediaTime::invalid()}));
    }
    return chunks;
}

TEST(SegmentingAssetWriterTests, AudioIsEncodedAsAacAndCutNearTheBoundaries) {
    struct Case {
        double inputRate;
        int inputChannels;
        bool int16;
        double outputRate;
        int outputChannels;
    };
    for (const Case& c : {Case{48'000, 2, false, 48'000, 2}, Case{44'100, 1, true, 48'000, 2},
                          Case{96'000, 6, false, 48'000, 2}, Case{48'000, 2, false, 44'100, 1}}) {
        SCOPED_TRACE(testing::Message() << c.inputRate << "/" << c.inputChannels << " -> " << c.outputRate
                                        << "/" << c.outputChannels);
        auto delegate = std::make_shared<RecordingDelegate>();
        auto writer = makeWriter(delegate, aac(c.outputRate, c.outputChannels), MediaType::audio);
        ASSERT_TRUE(writer->startWriting());
        appendAll(*writer->inputs().front(), tone(c.inputRate, c.inputChannels, c.int16, 0, 7));
        finishAndWait(*writer);
        EXPECT_EQ(writer->status(), AssetWriterStatus::completed);
        const auto deliveries = delegate->deliveries();
        ASSERT_EQ(deliveries.size(), 4u); // init, ~4 s, ~2 s, ~1 s
        EXPECT_EQ(deliveries[0].type, AssetSegmentType::initialization);
        EXPECT_THAT(topLevelBoxes(deliveries[0].data), ElementsAre("ftyp", "moov"));
        // The edit list skips the encoder's priming, so the tone starts at the take's time zero.
        EXPECT_THAT(editListMediaTimes(deliveries[0].data), ElementsAre(1024));
        const double expected[] = {4, 2, 1};
        std::uint64_t nextDecodeTime = 0;
        for (std::size_t i = 1; i < deliveries.size(); ++i) {
            EXPECT_THAT(topLevelBoxes(deliveries[i].data), ElementsAre("moof", "mdat"));
            const auto& track = deliveries[i].report->trackReports.at(0);
            EXPECT_EQ(track.mediaType, MediaType::audio);
            EXPECT_NEAR(seconds(track.duration), expected[i - 1], 0.05) << i;
            const auto decodeTimes = baseMediaDecodeTimes(deliveries[i].data);
            ASSERT_EQ(decodeTimes.size(), 1u);
            EXPECT_EQ(decodeTimes[0], nextDecodeTime);
            nextDecodeTime += static_cast<std::uint64_t>(track.duration.value);
            const ReadBack alone = readBack(concat({deliveries[0].data, deliveries[i].data}));
            EXPECT_EQ(alone.decodeErrors, 0);
            EXPECT_GT(alone.decodedFrames, 0);
        }
        const ReadBack all = readBack(concat(delegate->segmentBytes()));
        EXPECT_EQ(all.codecName, "aac");
        EXPECT_EQ(all.profile, 1); // AAC-LC
        EXPECT_EQ(all.sampleRate, static_cast<int>(c.outputRate));
        EXPECT_EQ(all.channels, c.outputChannels);
        EXPECT_EQ(all.decodeErrors, 0);
        // Every input sample is in the stream, after the encoder's priming, padded to a whole last frame.
        EXPECT_NEAR(static_cast<double>(all.decodedSamples), 7 * c.outputRate + 1024 + 512, 512);
    }
}

// A segment file read back from disk tells how long its samples last, as the writer reported it when it cut
// the segment: the files of a take are queued again from the disk after their queue was lost, and each part's
// start within its track is the sum of the durations before it.
TEST(SegmentingAssetWriterTests, EverySegmentFileTellsTheDurationTheWriterReported) {
    struct Case {
        std::string name;
        std::function<std::shared_ptr<AssetWriter>(const std::shared_ptr<RecordingDelegate>&)> write;
        std::uint32_t timescale;
    };
    const std::vector<Case> cases = {
        {"video",
         [](const std::shared_ptr<RecordingDelegate>& delegate) {
             auto writer = makeWriter(delegate, smallVideo(), MediaType::video);
             EXPECT_TRUE(writer->startWriting());
             writer->startSession(MediaTime::make(0, 1));
             std::vector<SampleBuffer> frames;
             for (int i = 0; i < 200; ++i) { // 6.67 s: a short last segment
                 frames.push_back(videoFrame(i, MediaTime::make(i, 30)));
             }
             appendAll(*writer->inputs().front(), frames);
             return writer;
         },
         90'000},
        {"audio",
         [](const std::shared_ptr<RecordingDelegate>& delegate) {
             auto writer = makeWriter(delegate, aac(48'000, 2), MediaType::audio);
             EXPECT_TRUE(writer->startWriting());
             appendAll(*writer->inputs().front(), tone(48'000, 2, false, 0, 7.5));
             return writer;
         },
         48'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto delegate = std::make_shared<RecordingDelegate>();
        auto writer = c.write(delegate);
        finishAndWait(*writer);
        const auto deliveries = delegate->deliveries();
        ASSERT_GE(deliveries.size(), 4u);
        ASSERT_EQ(deliveries[0].type, AssetSegmentType::initialization);

        TempDir folder;
        const auto store = [&](const std::string& name, const std::vector<Bytes>& parts) {
            const Bytes bytes = concat(parts);
            writeFileAtomically(folder / name, std::span<const std::uint8_t>(bytes.data(), bytes.size()));
            return folder / name;
        };
        for (std::size_t i = 1; i < deliveries.size(); ++i) {
            SCOPED_TRACE(i);
            const double reported = seconds(deliveries[i].report->trackReports.at(0).duration);
            // As the recorders store it: the initialization, then the segment.
            const auto file = store("part-" + std::to_string(i), {deliveries[0].data, deliveries[i].data});
            const auto header = readFragmentTrackHeader(file);
            ASSERT_TRUE(header);
            EXPECT_EQ(header->timescale, c.timescale);
            EXPECT_NEAR(readFragmentSeconds(file, *header).value_or(-1), reported, 1e-9);
            // The segment alone, read with the header of another file of its track.
            const auto bare = store("bare-" + std::to_string(i), {deliveries[i].data});
            EXPECT_FALSE(readFragmentTrackHeader(bare));
            EXPECT_NEAR(readFragmentSeconds(bare, *header).value_or(-1), reported, 1e-9);
        }

        // What cannot be read gives no duration rather than a wrong one.
        const auto header = readFragmentTrackHeader(store("first", {deliveries[0].data, deliveries[1].data}));
        ASSERT_TRUE(header);
        const Bytes whole = concat({deliveries[0].data, deliveries[1].data});
        const Bytes cut(whole.begin(),
                        whole.begin() + static_cast<std::ptrdiff_t>(deliveries[0].data.size() + 40));
        EXPECT_FALSE(readFragmentSeconds(store("cut-in-its-fragment", {cut}), *header));
        EXPECT_FALSE(readFragmentSeconds(store("initialization-only", {deliveries[0].data}), *header));
        EXPECT_FALSE(readFragmentSeconds(folder / "missing", *header));
        EXPECT_FALSE(readFragmentTrackHeader(folder / "missing"));
    }
}

// Sound keeps its place on the take's time line: a first chunk after time zero starts the track there (the
// edit list leaves the encoder's priming out), a gap in the input is filled with silence of its length, a
// chunk the stream already covered is dropped, and of one that starts inside what is covered only the rest
// is kept, with no silence before it.
TEST(SegmentingAssetWriterTests, AudioKeepsItsPlaceOnTheTimeLine) {
    struct Case {
        double start;
        double gap;
    };
    for (const Case& c : {Case{0, 0.5}, Case{1.0, 10}}) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << ", gap " << c.gap);
        auto delegate = std::make_shared<RecordingDelegate>();
        auto writer = makeWriter(delegate, aac(48'000, 2), MediaType::audio);
        ASSERT_TRUE(writer->startWriting());
        auto chunks = tone(48'000, 2, false, c.start, 1);
        const auto later = tone(48'000, 2, false, c.start + 1 + c.gap, 1);
        const auto repeat = tone(48'000, 2, false, c.start + 0.5, 0.2); // already covered
        // One chunk of half a second, its first 0.3 s already covered, and the sound after it.
        const auto reachingPast = tone(48'000, 2, false, c.start + 1.7 + c.gap, 0.5, 0.5);
        const auto after = tone(48'000, 2, false, c.start + 2.2 + c.gap, 0.3);
        for (const auto* more : {&later, &repeat, &reachingPast, &after}) {
            chunks.insert(chunks.end(), more->begin(), more->end());
        }
        appendAll(*writer->inputs().front(), chunks);
        finishAndWait(*writer);
        const ReadBack all = readBack(concat(delegate->segmentBytes()));
        EXPECT_EQ(all.decodeErrors, 0);
        ASSERT_FALSE(all.packets.empty());
        // The first packet holds the encoder's priming (one frame) before the first sample.
        EXPECT_NEAR(static_cast<double>(all.packets.front().pts + 1024) / all.timeBaseDen, c.start, 0.002);
        EXPECT_NEAR(static_cast<double>(all.decodedSamples), (2.5 + c.gap) * 48'000 + 1024, 1024);
        ASSERT_EQ(all.silences.size(), 1u);
        EXPECT_NEAR(all.silences[0].start, c.start + 1, 0.03);
        EXPECT_NEAR(all.silences[0].end, c.start + 1 + c.gap, 0.03);
    }
}

// A pure tone keeps its level through the encoder, also where a pause cut it at one phase and it goes on at
// another: the encoder's default search at this rate settles after such a cut into a warble that swells the
// tone by up to half again, 15 times a second, for the rest of the track. Two cuts where it did.
TEST(SegmentingAssetWriterTests, AToneCutByAPauseKeepsItsLevel) {
    struct Case {
        int phase;      // of the first sample, in samples of the 48-sample period
        int cut;        // the sample where the tone goes on at another phase
        int phaseAfter; // that phase
    };
    for (const Case& c : {Case{28, 155'088, 29}, Case{45, 108'768, 37}}) {
        SCOPED_TRACE(testing::Message() << "cut at " << c.cut);
        auto delegate = std::make_shared<RecordingDelegate>();
        auto writer = makeWriter(delegate, aac(48'000, 1), MediaType::audio);
        ASSERT_TRUE(writer->startWriting());
        const auto format =
            FormatDescription::makeAudio(AudioStreamBasicDescription::linearPCM(48'000, 1, 32, true, true));
        constexpr int kChunk = 480;
        std::vector<SampleBuffer> chunks;
        for (int first = 0; first < 8 * 48'000; first += kChunk) {
            std::vector<std::uint8_t> bytes(kChunk * sizeof(float));
            for (int i = 0; i < kChunk; ++i) {
                const int at = first + i;
                const int phase = at < c.cut ? c.phase : c.phaseAfter;
                const auto value =
                    static_cast<float>(0.5 * std::sin(2 * M_PI * 1000 * (at + phase) / 48'000));
                std::memcpy(bytes.data() + i * sizeof(float), &value, sizeof value);
            }
            chunks.push_back(*SampleBuffer::createAudio(
                format, std::move(bytes), kChunk,
                {MediaTime::make(1, 48'000), MediaTime::make(first, 48'000), MediaTime::invalid()}));
        }
        appendAll(*writer->inputs().front(), chunks);
        finishAndWait(*writer);
        const ReadBack all = readBack(concat(delegate->segmentBytes()));
        EXPECT_EQ(all.decodeErrors, 0);
        EXPECT_NEAR(all.audioLevel, 0.5, 0.02);
    }
}

TEST(SegmentingAssetWriterTests, AFullQueueMakesTheInputRefuseUntilTheEncoderCatchesUp) {
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate
        ->closeGate(); // the writer's thread stops in the init callback, so nothing is taken from the queue
    auto writer = makeWriter(delegate, smallVideo(), MediaType::video);
    ASSERT_TRUE(writer->startWriting());
    auto input = writer->inputs().front();
    int accepted = 0;
    for (int i = 0; i < 20; ++i) {
        if (input->isReadyForMoreMediaData()) {
            EXPECT_TRUE(input->append(videoFrame(i, MediaTime::make(i, 30))));
            ++accepted;
        } else {
            EXPECT_FALSE(input->append(videoFrame(i, MediaTime::make(i, 30))));
        }
    }
    EXPECT_EQ(accepted, 8);
    EXPECT_FALSE(input->isReadyForMoreMediaData());
    delegate->openGate();
    finishAndWait(*writer);
    EXPECT_EQ(readBack(concat(delegate->segmentBytes())).decodedFrames, 8);
}

// Sound that arrives in small buffers while the encoder's thread is held up waits for it, seconds of it: a
// queue bounded by a buffer count refused 10 ms buffers after some 0.6 s, and the recorder dropped them.
TEST(SegmentingAssetWriterTests, SoundWaitsSecondsForAHeldUpEncoder) {
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->closeGate(); // the writer's thread stops in its first callback, at the first cut (2 s)
    auto writer = makeWriter(delegate, aac(48'000, 2), MediaType::audio);
    ASSERT_TRUE(writer->startWriting());
    auto input = writer->inputs().front();
    const auto chunks = tone(48'000, 2, false, 0, 12);
    std::size_t appended = 0;
    // Up to the first callback the thread takes what comes; then nothing is taken until the gate opens.
    while (delegate->events().empty()) {
        ASSERT_LT(appended, chunks.size());
        if (input->isReadyForMoreMediaData()) {
            ASSERT_TRUE(input->append(chunks[appended++]));
        } else {
            std::this_thread::yield();
        }
    }
    while (appended < chunks.size() && input->isReadyForMoreMediaData()) {
        ASSERT_TRUE(input->append(chunks[appended++]));
    }
    // The thread took the first 2 s and a little more before it stopped; the rest waits in the queue.
    EXPECT_GE(static_cast<double>(appended) / 100, 2.2 + 3.5) << "seconds of sound the input took";
    delegate->openGate();
    appendAll(*input, std::vector<SampleBuffer>(chunks.begin() + static_cast<std::ptrdiff_t>(appended),
                                                chunks.end()));
    finishAndWait(*writer);
    const ReadBack all = readBack(concat(delegate->segmentBytes()));
    EXPECT_EQ(all.decodeErrors, 0);
    EXPECT_NEAR(static_cast<double>(all.decodedSamples), 12 * 48'000 + 1024, 1024);
    EXPECT_TRUE(all.silences.empty());
}

// The picture's encoding runs at a lower priority than the sound's, in every thread it starts: on a busy
// machine the sound's thread got so little of the cores next to the picture's that the recorder dropped
// sound. The caller's own thread keeps its priority.
TEST(SegmentingAssetWriterTests, PictureEncodingYieldsTheCoresToSound) {
    std::thread([] {}).join(); // a sanitizer's helper thread starts with the first thread
    const auto niceOf = [](const std::string& thread) {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(thread)));
        EXPECT_EQ(errno, 0) << thread;
        return nice;
    };
    const auto startedSince = [](const std::set<std::string>& before) {
        std::set<std::string> started;
        for (const auto& id : threadIds()) {
            if (!before.count(id)) {
                started.insert(id);
            }
        }
        return started;
    };
    const int own = niceOf(std::to_string(gettid()));
    auto delegate = std::make_shared<RecordingDelegate>();

    std::set<std::string> before = threadIds();
    VideoOutputSettings picture = smallVideo();
    picture.encoderThreading = VideoEncoderThreading::frames;
    picture.encoderThreadCount = 3;
    auto video = makeWriter(delegate, picture, MediaType::video);
    ASSERT_TRUE(video->startWriting());
    appendAll(*video->inputs().front(), {videoFrame(0, MediaTime::zero())});
    const std::set<std::string> videoThreads = startedSince(before);
    // The writer's thread, the encoder's frame threads and its look-ahead.
    EXPECT_GE(videoThreads.size(), 4u);
    for (const auto& thread : videoThreads) {
        EXPECT_GE(niceOf(thread), std::min(own + 1, 19)) << "picture thread " << thread;
    }
    EXPECT_EQ(niceOf(std::to_string(gettid())), own);

    before = threadIds();
    auto sound = makeWriter(delegate, aac(48'000, 2), MediaType::audio);
    ASSERT_TRUE(sound->startWriting());
    const std::set<std::string> soundThreads = startedSince(before);
    EXPECT_EQ(soundThreads.size(), 1u);
    for (const auto& thread : soundThreads) {
        EXPECT_EQ(niceOf(thread), own) << "sound thread " << thread;
    }
    finishAndWait(*video);
    finishAndWait(*sound);
}

TEST(SegmentingAssetWriterTests, CompletionComesAfterTheLastSegmentAndNothingFollowsIt) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto writer = makeWriter(delegate, smallVideo(), MediaType::video);
    ASSERT_TRUE(writer->startWriting());
    std::vector<SampleBuffer> frames;
    for (int i = 0; i < 150; ++i) {
        frames.push_back(videoFrame(i, MediaTime::make(i, 30)));
    }
    appendAll(*writer->inputs().front(), frames);
    finishAndWait(*writer, delegate.get());
    EXPECT_THAT(delegate->events(), ElementsAre("init", "segment", "segment", "completion"));
    EXPECT_FALSE(writer->inputs().front()->isReadyForMoreMediaData());
    EXPECT_FALSE(writer->inputs().front()->append(videoFrame(200, MediaTime::make(200, 30))));
    // A second finish has nothing left to deliver and answers at once.
    finishAndWait(*writer, delegate.get());
    EXPECT_EQ(delegate->events().back(), "completion");
    EXPECT_EQ(delegate->deliveries().size(), 3u);
}

TEST(SegmentingAssetWriterTests, ConfigurationErrorsFailWithTheirReason) {
    {
        auto writer = AssetWriter::create(AssetContentType::mpeg4);
        writer->setOutputFileTypeProfile(FileTypeProfile::mpeg4AppleHLS);
        writer->setPreferredOutputSegmentInterval(MediaTime::make(2, 1));
        EXPECT_EQ(writer->status(), AssetWriterStatus::unknown);
        EXPECT_FALSE(writer->startWriting()); // no input
        EXPECT_EQ(writer->status(), AssetWriterStatus::failed);
        ASSERT_TRUE(writer->error());
        EXPECT_EQ(writer->error()->domain(), kAssetWriterErrorDomain);
        EXPECT_EQ(writer->error()->code(), kAssetWriterErrorInvalidConfiguration);
        EXPECT_EQ(writer->error()->failureReason(), "The writer has no input");
    }
    {
        auto delegate = std::make_shared<RecordingDelegate>();
        VideoOutputSettings settings = smallVideo();
        settings.encoderID = "no_such_encoder";
        auto writer = makeWriter(delegate, settings, MediaType::video);
        EXPECT_FALSE(writer->startWriting());
        EXPECT_EQ(static_cast<int>(writer->status()), 3);
        EXPECT_EQ(writer->error()->code(), kAssetWriterErrorEncoderNotFound);
        EXPECT_EQ(writer->error()->failureReason(), "No video encoder named no_such_encoder");
        EXPECT_FALSE(writer->inputs().front()->isReadyForMoreMediaData());
        EXPECT_TRUE(delegate->deliveries().empty());
        bool completed = false;
        writer->finishWriting([&] { completed = true; });
        EXPECT_TRUE(completed);
    }
    {
        auto writer = AssetWriter::create(AssetContentType::mpeg4);
        VideoOutputSettings odd = smallVideo();
        odd.width = 321;
        EXPECT_FALSE(writer->canAdd(AssetWriterInput(MediaType::video, odd)));
        EXPECT_FALSE(writer->canAdd(AssetWriterInput(MediaType::audio, smallVideo())));
        auto first = std::make_shared<AssetWriterInput>(MediaType::audio, aac(48'000, 2));
        writer->add(first);
        EXPECT_FALSE(
            writer->canAdd(AssetWriterInput(MediaType::audio, aac(48'000, 2)))); // one track per writer
    }
}

TEST(SegmentingAssetWriterTests, CancelMidTakeStopsDeliveriesAndLeavesNoThread) {
    // ThreadSanitizer starts a helper thread of its own with the process's first thread: let that happen
    // first.
    std::thread([] {}).join();
    const std::set<std::string> before = threadIds();
    auto delegate = std::make_shared<RecordingDelegate>();
    {
        auto writer = makeWriter(delegate, smallVideo(), MediaType::video);
        ASSERT_TRUE(writer->startWriting());
        std::vector<SampleBuffer> frames;
        for (int i = 0; i < 150; ++i) {
            frames.push_back(videoFrame(i, MediaTime::make(i, 30)));
        }
        appendAll(*writer->inputs().front(), frames);
        writer->cancelWriting();
        EXPECT_EQ(writer->status(), AssetWriterStatus::cancelled);
        const auto delivered = delegate->deliveries().size();
        bool completed = false;
        writer->finishWriting([&] { completed = true; });
        EXPECT_TRUE(completed);
        EXPECT_EQ(delegate->deliveries().size(), delivered);
        EXPECT_FALSE(writer->inputs().front()->append(videoFrame(999, MediaTime::make(999, 30))));
    }
    {
        // Released while writing, without finish or cancel.
        auto writer = makeWriter(delegate, smallVideo(), MediaType::video);
        ASSERT_TRUE(writer->startWriting());
        appendAll(*writer->inputs().front(), {videoFrame(0, MediaTime::zero())});
    }
    EXPECT_THAT(newThreads(before), testing::IsEmpty());
}

// A finish still waiting for the writer's thread when the writer is cancelled hears back exactly once: from
// the cancel, and neither again from a second cancel or the writer's end, nor never.
TEST(SegmentingAssetWriterTests, AFinishPendingAtACancelCompletesExactlyOnce) {
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->closeGate(); // the writer's thread stops in the init callback: the finish stays pending
    auto writer = makeWriter(delegate, smallVideo(), MediaType::video);
    ASSERT_TRUE(writer->startWriting());
    ASSERT_TRUE(writer->inputs().front()->append(videoFrame(0, MediaTime::zero())));
    std::atomic<int> completions{0};
    writer->finishWriting([&completions] { ++completions; });
    EXPECT_EQ(completions.load(), 0);
    std::thread cancelling([&writer] { writer->cancelWriting(); });
    // The cancel has taken hold (it waits for the writer's thread next) before that thread goes on.
    while (writer->status() != AssetWriterStatus::cancelled) {
        std::this_thread::yield();
    }
    delegate->openGate();
    cancelling.join();
    EXPECT_EQ(completions.load(), 1);
    writer->cancelWriting();
    writer.reset();
    EXPECT_EQ(completions.load(), 1);
}

// The delegate may let go of the writer from inside a callback (its owner is released there).
TEST(SegmentingAssetWriterTests, AWriterReleasedInsideItsOwnCallbackWindsDown) {
    struct Releasing : AssetWriterDelegate {
        std::shared_ptr<AssetWriter> writer;
        std::promise<void> go;
        std::promise<void> released;
        void assetWriterDidOutputSegmentData(AssetWriter&, Bytes, AssetSegmentType,
                                             const std::optional<AssetSegmentReport>&) override {
            if (writer) {
                go.get_future().wait();
                writer.reset();
                released.set_value();
            }
        }
    };
    auto delegate = std::make_shared<Releasing>();
    auto released = delegate->released.get_future();
    auto writer = AssetWriter::create(AssetContentType::mpeg4);
    writer->setOutputFileTypeProfile(FileTypeProfile::mpeg4AppleHLS);
    writer->setPreferredOutputSegmentInterval(MediaTime::make(2, 1));
    writer->setDelegate(delegate);
    writer->add(std::make_shared<AssetWriterInput>(MediaType::video, smallVideo()));
    delegate->writer = writer;
    ASSERT_TRUE(writer->startWriting());
    writer.reset();
    // The init segment's callback drops the last reference on the writer's own thread.
    delegate->go.set_value();
    released.wait();
}

} // namespace
} // namespace qv
