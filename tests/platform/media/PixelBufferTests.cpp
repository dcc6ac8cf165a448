/*
 * Checks the memory layout of pixel and PCM buffers, the recycling done by the pixel buffer pool,
 * and what the system lists as video encoders. Creation with a size or format that cannot be
 * served gives an empty result instead of a half-built object. Pool buffers are shared pointers:
 * the last release returns the memory to the pool, or frees it if the pool is gone, and the tests
 * follow this through the free and allocated counts.
 */
#include "platform/media/PcmBuffer.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/VideoEncoderList.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace qv {
namespace {

TEST(PixelBuffer, PlanesAreAlignedWithStridesThatHoldARow) {
    // Both sides are odd so that the chroma size must round up: (1919 + 1) / 2 = 960 and (1081 +
    // 1) / 2 = 541. Rounding down would lose the last column and row.
    auto nv12 = PixelBuffer::create(PixelFormat::nv12VideoRange, 1919, 1081);
    ASSERT_TRUE(nv12);
    EXPECT_EQ(nv12->planeCount(), 2);
    EXPECT_EQ(nv12->planeWidth(1), 960);
    EXPECT_EQ(nv12->planeHeight(1), 541);
    for (int plane = 0; plane < 2; ++plane) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(nv12->baseAddress(plane)) % 64, 0u);
        EXPECT_EQ(nv12->bytesPerRow(plane) % 64, 0u);
    }
    // A chroma row holds 960 pairs of one byte each for Cb and Cr, so 1920 bytes, one more than
    // the luma width.
    EXPECT_GE(nv12->bytesPerRow(1), 1920u);
    // The last chroma row ends inside the buffer (ASan checks the write).
    std::memset(nv12->baseAddress(1) + (nv12->planeHeight(1) - 1) * nv12->bytesPerRow(1), 1, 1920);
    auto bgra = PixelBuffer::create(PixelFormat::bgra, 3, 2);
    EXPECT_EQ(bgra->planeCount(), 1);
    // Three pixels of four bytes need 12 bytes, which the row alignment raises to 64.
    EXPECT_EQ(bgra->bytesPerRow(0), 64u);
    EXPECT_EQ(bgra->baseAddress(1), nullptr);
    EXPECT_FALSE(PixelBuffer::create(PixelFormat::bgra, 0, 2));
    EXPECT_FALSE(PixelBuffer::create(PixelFormat::bgra, 100'000, 2));
}

TEST(PixelBufferPool, ABufferComesBackOnlyWhenItsLastHolderLetsGo) {
    PixelBufferPool pool(PixelFormat::nv12VideoRange, 64, 48, 2);
    auto first = pool.acquire();
    auto second = pool.acquire();
    ASSERT_TRUE(first && second);
    // With both buffers out, acquire gives an empty pointer at once instead of waiting or growing
    // past the limit of 2.
    EXPECT_FALSE(pool.acquire()); // bounded
    EXPECT_EQ(pool.allocatedBufferCount(), 2u);

    // Marks the memory so that the later acquire can be recognised as the same buffer.
    first->baseAddress(0)[0] = 42;
    auto keptForResend = first; // the idle fill keeps the last frame
    first.reset();
    EXPECT_FALSE(pool.acquire());
    keptForResend.reset();
    EXPECT_EQ(pool.freeBufferCount(), 1u);
    auto recycled = pool.acquire();
    ASSERT_TRUE(recycled);
    EXPECT_EQ(recycled->baseAddress(0)[0], 42); // the same memory, handed out again
    EXPECT_EQ(pool.allocatedBufferCount(), 2u);

    recycled.reset();
    pool.flush();
    EXPECT_EQ(pool.freeBufferCount(), 0u);
    // The flush drops the free buffer only; the one still counted is held by second.
    EXPECT_EQ(pool.allocatedBufferCount(), 1u);
}

TEST(PixelBufferPool, BuffersMayOutliveThePoolAndBeReleasedFromAnyThread) {
    std::vector<std::shared_ptr<PixelBuffer>> held;
    {
        PixelBufferPool pool(PixelFormat::bgra, 16, 16, 64);
        std::vector<std::thread> threads;
        std::mutex mutex;
        // Each thread keeps the buffers of i = 0, 50, 100 and 150, so 4 x 4 = 16 end up in held.
        // At most those 16 and one per thread are out at once, 20 of 64, so no acquire fails and
        // the count is exact.
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 200; ++i) {
                    auto buffer = pool.acquire();
                    if (buffer && i % 50 == 0) {
                        // The lock guards held alone; acquiring and releasing run unlocked, which
                        // puts the pool's own locking to the test.
                        std::lock_guard lock(mutex);
                        held.push_back(buffer);
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_LE(pool.allocatedBufferCount(), 64u);
    }
    EXPECT_EQ(held.size(), 16u);
    held.clear(); // freed, not returned to the gone pool (ASan checks)
}

TEST(PcmBuffer, ChannelDataFollowsTheLayoutAndSampleType) {
    auto planar = *PcmBuffer::create(AudioFormat::standard(48'000, 2), 480);
    ASSERT_NE(planar.floatChannelData(), nullptr);
    EXPECT_EQ(planar.int16ChannelData(), nullptr);
    EXPECT_EQ(planar.stride(), 1u);
    // The second channel starts right after the 480 samples of the first, in one block.
    EXPECT_EQ(planar.floatChannelData()[1] - planar.floatChannelData()[0], 480);
    // A length above the capacity is clamped to it, so 1000 becomes 480.
    planar.setFrameLength(1000);
    EXPECT_EQ(planar.frameLength(), 480u);

    auto interleaved = *PcmBuffer::create(AudioFormat(CommonAudioFormat::pcmInt16, 44'100, 2, true), 10);
    ASSERT_NE(interleaved.int16ChannelData(), nullptr);
    EXPECT_EQ(interleaved.stride(), 2u);
    // Ten frames of two channels make 20 samples, so index 19 from the first channel's pointer is
    // the second channel's last sample.
    interleaved.int16ChannelData()[0][19] = 7;
    const PcmBuffer copy = interleaved;
    EXPECT_EQ(copy.int16ChannelData()[0][19], 7);
    EXPECT_NE(copy.int16ChannelData()[0], interleaved.int16ChannelData()[0]);
    EXPECT_FALSE(PcmBuffer::create(AudioFormat::standard(48'000, 2), 0));

    const auto description = AudioFormat(CommonAudioFormat::pcmInt32, 16'000, 1, true).streamDescription();
    EXPECT_EQ(description.bytesPerFrame, 4u);
    EXPECT_TRUE(description.isSignedInteger());
    EXPECT_EQ(AudioFormat::fromStreamDescription(description),
              AudioFormat(CommonAudioFormat::pcmInt32, 16'000, 1, true));
    auto unsupported = description;
    // Packed 24-bit samples are consistent in themselves but match no common format, so the
    // conversion gives nothing.
    unsupported.bitsPerChannel = 24;
    unsupported.bytesPerFrame = 3;
    EXPECT_FALSE(AudioFormat::fromStreamDescription(unsupported));
    EXPECT_FALSE(FormatDescription::makeAudio(AudioStreamBasicDescription::linearPCM(0, 2, 32, true, true)));
    auto mismatched = AudioStreamBasicDescription::linearPCM(48'000, 2, 32, true, true);
    // Two interleaved 32-bit channels take 8 bytes a frame; 4 contradicts the other fields.
    mismatched.bytesPerFrame = 4;
    EXPECT_FALSE(FormatDescription::makeAudio(mismatched));
}

TEST(VideoEncoderList, TheSoftwareEncoderIsListedAndNeverCalledHardware) {
    const auto result = VideoEncoderList::system()->copyEncoderList();
    EXPECT_EQ(result.status, 0);
    ASSERT_TRUE(result.encoders);
    const auto x264 = std::find_if(result.encoders->begin(), result.encoders->end(),
                                   [](const VideoEncoderInfo& info) { return info.encoderID == "libx264"; });
    ASSERT_NE(x264, result.encoders->end());
    EXPECT_EQ(x264->codecType, kVideoCodecTypeH264);
    EXPECT_EQ(x264->isHardwareAccelerated, false);
    EXPECT_THAT(*x264->displayName, ::testing::HasSubstr("H.264"));
    for (const auto& info : *result.encoders) {
        EXPECT_EQ(info.codecType, kVideoCodecTypeH264);
        // No accelerator on this machine: nothing may claim hardware.
        if (access("/dev/dri", F_OK) != 0) {
            EXPECT_EQ(info.isHardwareAccelerated, false) << *info.encoderID;
        }
    }
}

} // namespace
} // namespace qv
