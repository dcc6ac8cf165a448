/*
 * Checks sample buffers, which tie a payload, image or audio bytes to timing entries, a format
 * description, attachments and flags. Creation validates the counts and sizes and gives an empty
 * result when they disagree. A buffer acts as a value: each copying or marking call returns a new
 * buffer and leaves its source as it was, while the payload or pixels stay shared. The recycling
 * test adds a pixel buffer pool and a recycler, and uses the pool's counts to show that dropped
 * copies let go of their pixels.
 */
#include "platform/media/SampleBuffer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

struct Frame : SamplePayload {
    int id = 0;
    explicit Frame(int i) : id(i) {}
};
// A second payload type, there to show that asking for the wrong type gives null.
struct OtherPayload : SamplePayload {};

// Builds an entry at 48 kHz. A negative dts stands for no decode time, so this helper cannot make
// a negative one; the fields go in as duration, presentation, decode.
SampleTimingInfo timing(std::int64_t pts, std::int64_t dts = -1, std::int64_t duration = 1024) {
    return {MediaTime::make(duration, 48'000), MediaTime::make(pts, 48'000),
            dts < 0 ? MediaTime::invalid() : MediaTime::make(dts, 48'000)};
}

// For three samples, 0, 1 or 3 entries are accepted and 2 are refused, since two entries could not
// be assigned to three samples. A count of zero samples is refused even without timing.
TEST(SampleBuffer, TimingEntriesMustBeNoneOneOrOnePerSample) {
    auto frame = std::make_shared<Frame>(7);
    EXPECT_TRUE(SampleBuffer::create(frame, 3, {}));
    EXPECT_TRUE(SampleBuffer::create(frame, 3, {timing(0)}));
    EXPECT_TRUE(SampleBuffer::create(frame, 3, {timing(0), timing(1), timing(2)}));
    EXPECT_FALSE(SampleBuffer::create(frame, 3, {timing(0), timing(1)}));
    EXPECT_FALSE(SampleBuffer::create(frame, 0, {}));
    EXPECT_TRUE(SampleBuffer::create(nullptr, 1, {timing(0)})); // no payload yet

    const auto buffer = *SampleBuffer::create(frame, 3, {timing(0)});
    // Retiming obeys the same rule against the unchanged sample count of 3.
    EXPECT_FALSE(buffer.copyWithNewTiming({timing(0), timing(1)}));
    const auto perSample = buffer.copyWithNewTiming({timing(10), timing(11), timing(12)});
    ASSERT_TRUE(perSample);
    EXPECT_FALSE(perSample->isSameBuffer(buffer));
    EXPECT_EQ(perSample->payload(), buffer.payload()); // shared, not copied
    EXPECT_EQ(perSample->sampleCount(), 3);
    EXPECT_EQ(perSample->timingInfos().size(), 3u);
    ASSERT_EQ(buffer.timingInfos().size(), 1u); // the source keeps its timing
    EXPECT_TRUE(buffer.timingInfos()[0].presentationTimeStamp.isIdenticalTo(MediaTime::make(0, 48'000)));

    ASSERT_NE(buffer.payloadAs<Frame>(), nullptr);
    EXPECT_EQ(buffer.payloadAs<Frame>()->id, 7);
    EXPECT_EQ(buffer.payloadAs<OtherPayload>(), nullptr);
}

TEST(SampleBuffer, CountThenFillTimingRead) {
    const auto buffer = *SampleBuffer::create(nullptr, 2, {timing(5, 4), timing(6, 5)});
    // Starts at a value the call cannot produce here, so the check proves that the count was
    // written.
    std::size_t needed = 99;
    // An empty array is a request for the count and succeeds, unlike an array that has room for
    // some entries but not all.
    EXPECT_EQ(buffer.getTimingInfoArray({}, &needed), TimingArrayStatus::ok);
    EXPECT_EQ(needed, 2u);

    std::vector<SampleTimingInfo> small(1);
    needed = 0;
    EXPECT_EQ(buffer.getTimingInfoArray(small, &needed), TimingArrayStatus::arrayTooSmall);
    EXPECT_EQ(needed, 2u);
    EXPECT_FALSE(small[0].presentationTimeStamp.isValid()); // nothing copied

    std::vector<SampleTimingInfo> room(3);
    // The count pointer may be null. The array may be larger than needed: entries past the second
    // stay untouched.
    EXPECT_EQ(buffer.getTimingInfoArray(room, nullptr), TimingArrayStatus::ok);
    EXPECT_EQ(room[0], timing(5, 4));
    EXPECT_EQ(room[1], timing(6, 5));
    EXPECT_FALSE(room[2].presentationTimeStamp.isValid());

    const auto untimed = *SampleBuffer::create(nullptr, 1, {});
    needed = 99;
    // No timing has its own status, yet the count is still written, as 0, so a caller does not go
    // on with a stale one.
    EXPECT_EQ(untimed.getTimingInfoArray({}, &needed), TimingArrayStatus::noTimingInfo);
    EXPECT_EQ(needed, 0u);
}

TEST(SampleBuffer, StampAndDurationAccessors) {
    struct Case {
        const char* name;
        std::int64_t samples;
        std::vector<SampleTimingInfo> timing;
        MediaTime pts, dts, duration;
    };
    const auto t = [](std::int64_t v) {
        return MediaTime::make(v, 48'000);
    };
    const MediaTime invalid = MediaTime::invalid();
    // One entry for many samples is multiplied out: 1024 samples of 1/48000 last 1024. With an
    // entry per sample the presentation stamp is the smallest, 10, and the duration is the sum 2 +
    // 3 + 4 = 9, not the span from 10 to 32. An invalid stamp is skipped in favour of 40, with 1 +
    // 1024 = 1025 as the duration, but a single invalid duration makes the whole sum invalid.
    const std::vector<Case> cases = {
        {"untimed", 1, {}, invalid, invalid, invalid},
        {"one frame", 1, {timing(960, 900)}, t(960), t(900), t(1024)},
        {"one entry for 1024 samples", 1024, {timing(48'000, -1, 1)}, t(48'000), invalid, t(1024)},
        {"per sample, out of order",
         3,
         {timing(30, 10, 2), timing(10, 11, 3), timing(20, 12, 4)},
         t(10),
         t(10),
         t(9)},
        {"an invalid stamp loses to a valid one",
         2,
         {SampleTimingInfo{t(1), invalid, invalid}, timing(40)},
         t(40),
         invalid,
         t(1025)},
        {"an invalid duration",
         2,
         {SampleTimingInfo{invalid, t(0), invalid}, timing(40)},
         t(0),
         invalid,
         invalid},
    };
    for (const auto& c : cases) {
        const auto buffer = *SampleBuffer::create(nullptr, c.samples, c.timing);
        EXPECT_TRUE(buffer.presentationTimeStamp().isIdenticalTo(c.pts)) << c.name;
        EXPECT_TRUE(buffer.decodeTimeStamp().isIdenticalTo(c.dts)) << c.name;
        EXPECT_TRUE(buffer.duration().isIdenticalTo(c.duration)) << c.name << " " << buffer.duration();
    }
    // Four times half of the largest 64-bit value does not fit, so the duration saturates to
    // infinity instead of wrapping round to a negative time.
    const auto huge = *SampleBuffer::create(
        nullptr, 4, {SampleTimingInfo{MediaTime::make(INT64_MAX / 2, 1), t(0), invalid}});
    EXPECT_TRUE(huge.duration().isPositiveInfinity());
}

TEST(SampleBuffer, AttachmentsAndFlagsTravelWithTimingCopiesAsTheirModeSays) {
    auto image = PixelBuffer::create(PixelFormat::nv12VideoRange, 64, 48);
    const auto frame =
        *SampleBuffer::createReadyWithImageBuffer(image, FormatDescription::makeVideo(*image), timing(0));
    EXPECT_TRUE(frame.isValid());
    EXPECT_TRUE(frame.dataIsReady());
    // A sample counts as a sync sample unless an attachment says otherwise.
    EXPECT_TRUE(frame.isSync());
    EXPECT_FALSE(frame.forcesKeyFrame());

    // Each call returns a new buffer, so the chain builds up on copies. Only the transient
    // attachment is given a mode that keeps it out of later copies; the second flag clears data
    // readiness.
    const auto marked = frame.withAttachment(kSampleBufferAttachmentKeyForceKeyFrame, true)
                            .withAttachment("transient", std::int64_t{5}, AttachmentMode::shouldNotPropagate)
                            .withSampleAttachment(kSampleAttachmentKeyNotSync, true)
                            .withFlags(true, false);
    EXPECT_FALSE(frame.forcesKeyFrame()); // the source is unchanged
    EXPECT_TRUE(marked.forcesKeyFrame());
    EXPECT_FALSE(marked.isSync());
    EXPECT_FALSE(marked.dataIsReady());

    const auto retimed = marked.copyWithNewTiming({timing(4800)});
    ASSERT_TRUE(retimed);
    EXPECT_EQ(retimed->imageBuffer(), image); // same pixels, no copy
    EXPECT_EQ(retimed->formatDescription(), frame.formatDescription());
    EXPECT_TRUE(retimed->forcesKeyFrame());
    EXPECT_FALSE(retimed->isSync());
    EXPECT_FALSE(retimed->dataIsReady());
    EXPECT_FALSE(retimed->attachment("transient"));
    // The transient value is still on the buffer that was copied, so it was the retiming that left
    // it out.
    EXPECT_EQ(marked.attachment("transient"), AttachmentValue(std::int64_t{5}));
    // A false or non-Boolean value does not force.
    EXPECT_FALSE(
        frame.withAttachment(kSampleBufferAttachmentKeyForceKeyFrame, std::string("true")).forcesKeyFrame());
}

TEST(SampleBuffer, RecycledCopiesCarryEachSourcesOwnTimingAndAttachments) {
    // Each copy reuses a returned copy's storage: nothing of the frame before may show through.
    auto pool = std::make_shared<PixelBufferPool>(PixelFormat::bgra, 16, 16, 2);
    auto format = FormatDescription::makeVideo(PixelFormat::bgra, VideoDimensions{16, 16});
    auto image = PixelBuffer::create(PixelFormat::bgra, 16, 16);
    const auto plain =
        *SampleBuffer::createReadyWithImageBuffer(image, FormatDescription::makeVideo(*image), timing(0));
    // What a copy of the source must show; kept is empty when the attachment must not be there.
    struct Case {
        const char* name;
        SampleBuffer source;
        std::optional<AttachmentValue> kept;
        bool sync;
    };
    // The order matters: each case would expose leftovers of the one before. After the first, a
    // stale value 1 or a stale not-sync mark would show in the second, and the value 2 would show
    // in the last two. The last case also differs in its time stamp and readiness.
    const Case cases[] = {
        {"marked",
         plain.withAttachment("kept", std::int64_t{1})
             .withSampleAttachment(kSampleAttachmentKeyNotSync, true),
         AttachmentValue(std::int64_t{1}), false},
        {"another value", plain.withAttachment("kept", std::int64_t{2}), AttachmentValue(std::int64_t{2}),
         true},
        {"only a transient one",
         plain.withAttachment("kept", std::int64_t{2}, AttachmentMode::shouldNotPropagate), std::nullopt,
         true},
        {"none", plain.copyWithNewTiming({timing(960)}).value().withFlags(true, false), std::nullopt, true},
    };
    // Declared outside the loop so that the last copy survives the recycler of its round.
    std::optional<SampleBuffer> held;
    for (int round = 0; round < 2; ++round) {
        // A fresh recycler each round. In round 0 every copy is dropped before the next is made;
        // in round 1 the previous copy is still held at that moment.
        SampleBufferRecycler recycler(1);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // The pool's limit of 2 just suffices: in round 1 the held copy has one buffer and the
            // new target takes the other.
            auto target = pool->acquire();
            ASSERT_TRUE(target);
            const auto copy = c.source.copyWithImageBuffer(target, format, recycler);
            ASSERT_TRUE(copy);
            EXPECT_EQ(copy->imageBuffer(), target);
            EXPECT_EQ(copy->formatDescription(), format);
            EXPECT_EQ(copy->timingInfos(), c.source.timingInfos());
            EXPECT_EQ(copy->attachment("kept"), c.kept);
            EXPECT_EQ(copy->isSync(), c.sync);
            EXPECT_EQ(copy->dataIsReady(), c.source.dataIsReady());
            if (round == 1) {
                held = copy; // outlives the recycler below
            }
        }
        EXPECT_FALSE(plain.copyWithImageBuffer(nullptr, format, recycler));
    }
    // A dropped copy gives its pixel buffer back to its pool: its recycled storage keeps none.
    EXPECT_EQ(pool->allocatedBufferCount() - pool->freeBufferCount(), 1u) << "only the held copy's";
    // This copy is released after its recycler is gone and must still hand its pixel buffer back
    // to the pool.
    held.reset();
    EXPECT_EQ(pool->freeBufferCount(), pool->allocatedBufferCount());
}

TEST(SampleBuffer, AudioBytesMustMatchTheirDescriptionAndSplitIntoItsBuffers) {
    const auto interleaved =
        FormatDescription::makeAudio(AudioStreamBasicDescription::linearPCM(48'000, 2, 32, true, true));
    const auto planar =
        FormatDescription::makeAudio(AudioStreamBasicDescription::linearPCM(48'000, 2, 16, false, false));
    EXPECT_TRUE(SampleBuffer::createAudio(interleaved, std::vector<std::uint8_t>(80), 10, timing(0)));
    // Ten frames of two 4-byte samples need exactly 80 bytes. 79 cuts a sample short, and 88 is
    // refused too although it is a whole number of frames, 11 instead of 10.
    EXPECT_FALSE(SampleBuffer::createAudio(interleaved, std::vector<std::uint8_t>(79), 10, timing(0)));
    EXPECT_FALSE(SampleBuffer::createAudio(interleaved, std::vector<std::uint8_t>(88), 10, timing(0)));
    EXPECT_FALSE(SampleBuffer::createAudio(nullptr, std::vector<std::uint8_t>(80), 10, timing(0)));
    auto image = PixelBuffer::create(PixelFormat::bgra, 2, 2);
    EXPECT_FALSE(SampleBuffer::createAudio(FormatDescription::makeVideo(*image),
                                           std::vector<std::uint8_t>(80), 10, timing(0)));

    // Planar 16-bit sound has 10 x 2 = 20 bytes per channel, so byte 20 is the first of the second
    // channel and must open the second buffer of the list.
    std::vector<std::uint8_t> bytes(40);
    bytes[0] = 1;
    bytes[20] = 2;
    const auto buffer = *SampleBuffer::createAudio(planar, bytes, 10, timing(0));
    const auto list = buffer.audioBufferList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].size(), 20u);
    EXPECT_EQ(list[0][0], 1);
    EXPECT_EQ(list[1][0], 2);
    EXPECT_EQ(buffer.dataBuffer().size(), 40u);
    EXPECT_EQ(buffer.sampleCount(), 10);
    // Interleaved channels share one buffer, so the list has a single entry despite the two
    // channels.
    EXPECT_EQ(SampleBuffer::createAudio(interleaved, std::vector<std::uint8_t>(80), 10, timing(0))
                  ->audioBufferList()
                  .size(),
              1u);
}

} // namespace
} // namespace qv
