#include "platform/capture/AudioTimeline.h"

#include "platform/async/Clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48'000;

Clock::HostTime at(double seconds) {
    return Clock::HostTime(
        std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds)));
}

double secondsOf(Clock::HostTime time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

Clock::Duration lengthOf(std::size_t frames) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(frames) * 1'000'000'000 / kRate);
}

// A source that captures from time 10 s on and hands the stream its sound in blocks of `block` frames, read
// in chunks of at most `chunk` frames as soon as a block is complete. The server's latency for each chunk is
// the age of its first sample plus `error(read)` (its estimate is off, or the reading thread was held up
// between the two clock readings).
struct Delivery {
    std::size_t frames;
    Clock::HostTime stamp;
    double captured; // when the first of them really was captured
};

// `lost(t)`: the seconds of sound the source lost without notice before its sample count reached t, which
// pushes every later sample back by as much.
std::vector<Delivery> record(
    AudioTimeline& timeline, std::size_t block, std::size_t chunk, double seconds,
    const std::function<double(int read, double now)>& error,
    const std::function<double(double)>& lost = [](double) { return 0.0; }) {
    std::vector<Delivery> deliveries;
    const double start = 10.0;
    std::size_t captured = 0;
    int reads = 0;
    while (captured < static_cast<std::size_t>(seconds * kRate)) {
        const double counted = start + static_cast<double>(captured + block) / kRate;
        const double now = counted + lost(counted); // the block is complete
        for (std::size_t done = 0; done < block;) {
            const std::size_t frames = std::min(chunk, block - done);
            const double first = start + static_cast<double>(captured + done) / kRate + lost(counted);
            const double latency = now - first + error(reads++, now);
            deliveries.push_back({frames,
                                  timeline.stamp(frames, at(now),
                                                 std::chrono::duration_cast<Clock::Duration>(
                                                     std::chrono::duration<double>(latency)),
                                                 block - done),
                                  first});
            done += frames;
        }
        captured += block;
    }
    return deliveries;
}

// Each stamp follows on from the one before by exactly its frames: one unbroken line.
void expectUnbroken(const std::vector<Delivery>& deliveries) {
    for (std::size_t i = 1; i < deliveries.size(); ++i) {
        const auto expected = deliveries[i - 1].stamp + lengthOf(deliveries[i - 1].frames);
        ASSERT_LE(std::chrono::abs(deliveries[i].stamp - expected), 1us) << "read " << i;
    }
}

TEST(AudioTimelineTests, BlocksOfAnySizeLieOnOneLineAtTheirCaptureTime) {
    struct Case {
        const char* name;
        std::size_t block;
        std::size_t chunk;
    };
    // Fragments of 10 ms; a source that hands over 2 s at a time, read in the server's 16368-frame pieces;
    // one block of 2 s read whole.
    for (const Case& c : {Case{"10 ms", 480, 480}, Case{"2 s in pieces", 96'000, 16'368},
                          Case{"2 s whole", 96'000, 96'000}}) {
        SCOPED_TRACE(c.name);
        AudioTimeline timeline(kRate);
        timeline.restart(at(10.0));
        // Now and then the reading thread is held up for up to 150 ms between the latency and the clock.
        const auto deliveries = record(timeline, c.block, c.chunk, 20, [](int read, double) {
            return read % 7 == 3 ? -0.15 : read % 5 == 1 ? -0.02 : 0.0;
        });
        expectUnbroken(deliveries);
        for (const auto& delivery : deliveries) {
            ASSERT_NEAR(secondsOf(delivery.stamp), delivery.captured, 0.001);
        }
    }
}

TEST(AudioTimelineTests, ALatencyFarTooLargeAtTheStartDoesNotPlaceTheLineBeforeItsReads) {
    // The server's estimate says 0.7 s for the first second and then comes right, while the sound flows on.
    // The stream began long before its first read.
    AudioTimeline timeline(kRate);
    timeline.restart(at(8.0));
    const auto deliveries = record(timeline, 480, 480, 6, [](int, double now) {
        return now < 11.0 ? 0.7 : now < 11.7 ? 0.7 - (now - 11.0) : 0.0;
    });
    expectUnbroken(deliveries);
    for (const auto& delivery : deliveries) {
        ASSERT_NEAR(secondsOf(delivery.stamp), delivery.captured, 0.031);
    }
}

TEST(AudioTimelineTests, ABlockHandedOverWhenTheStreamStartsBeginsAtTheStart) {
    // Two seconds of sound at once, which the server says were captured in the two seconds before the stream
    // asked for them, and a read no earlier than the stream began.
    AudioTimeline timeline(kRate);
    timeline.restart(at(10.0));
    const auto first = timeline.stamp(2'206, at(10.01), 2s, 2'206);
    EXPECT_NEAR(secondsOf(first), 10.0, 0.05);
    EXPECT_LE(first + lengthOf(2'206), at(10.01));
    // Unless the whole block could already be read: then it was captured before its read.
    AudioTimeline other(kRate);
    other.restart(at(10.0));
    EXPECT_NEAR(secondsOf(other.stamp(96'000, at(13.0), 2s, 96'000)), 11.0, 1e-9);
}

TEST(AudioTimelineTests, LostSamplesKeepTheirPlaceAndTheLineNeverRunsBack) {
    AudioTimeline timeline(kRate);
    timeline.restart(at(10.0));
    const auto first = timeline.stamp(480, at(10.01), 10ms, 480);
    // A hole the server reports: the next sound comes after it.
    timeline.skip(24'000);
    const auto afterHole = timeline.stamp(480, at(10.53), 10ms, 480);
    EXPECT_EQ(afterHole - first, lengthOf(480 + 24'000));

    // Half a second lost without notice: every read says so, and after a window the line has moved on by it.
    AudioTimeline lossy(kRate);
    lossy.restart(at(10.0));
    const auto deliveries = record(
        lossy, 480, 480, 12, [](int, double) { return 0.0; },
        [](double counted) { return counted > 14 ? 0.5 : 0.0; });
    int jumps = 0;
    for (std::size_t i = 1; i < deliveries.size(); ++i) {
        const auto step =
            deliveries[i].stamp - (deliveries[i - 1].stamp + lengthOf(deliveries[i - 1].frames));
        ASSERT_GE(step, -1us) << "read " << i;
        if (step > 1us) {
            ++jumps;
            EXPECT_NEAR(std::chrono::duration<double>(step).count(), 0.5, 0.011);
            EXPECT_LE(deliveries[i].captured, 14 + 2 * 2.0 + 0.1); // within two windows of the loss
        }
    }
    EXPECT_EQ(jumps, 1);
    EXPECT_NEAR(secondsOf(deliveries.back().stamp), deliveries.back().captured, 0.011);
}

// A virtual source can hand over sound it made ahead of time, and a server's latency can say the sound is
// later than it can be: the line never runs past what its reads show, so no sound is stamped after it was
// read (where a take that started meanwhile would miss it).
TEST(AudioTimelineTests, TheLineNeverRunsPastItsReads) {
    struct Case {
        const char* name;
        std::size_t block;
        std::size_t chunk;
    };
    for (const Case& c : {Case{"10 ms", 480, 480}, Case{"2 s in pieces", 96'000, 16'368}}) {
        SCOPED_TRACE(c.name);
        AudioTimeline timeline(kRate);
        timeline.restart(at(10.0));
        // From 12 s on the server says every sample was captured 1.5 s later than it was.
        const auto deliveries =
            record(timeline, c.block, c.chunk, 12, [](int, double now) { return now > 12 ? -1.5 : 0.0; });
        expectUnbroken(deliveries);
        for (const auto& delivery : deliveries) {
            ASSERT_NEAR(secondsOf(delivery.stamp), delivery.captured, 0.001);
        }
    }
}

// A source that hands over two seconds at a time in the server's pieces, each block read as it is complete,
// but whose first block it made ahead of time when the stream began (read at once, with no latency known):
// that block lies where the stream began, a block later than the server's latency puts every later one. Once
// a window of reads has said so, the line moves back by it, once, and each block ends where it was read, also
// when a latency of that window came out a few milliseconds short (the server's timing was stale).
TEST(AudioTimelineTests, ABlockSourceWhoseFirstBlockWasMadeAheadEndsEachLaterBlockWhereItWasRead) {
    constexpr std::size_t kBlock = 96'000;
    constexpr std::size_t kPiece = 16'368;
    for (const double shortBy : {0.0, 0.005}) {
        SCOPED_TRACE(shortBy);
        AudioTimeline timeline(kRate);
        timeline.restart(at(10.0));
        struct Read {
            Clock::HostTime stamp;
            std::size_t frames;
            double captured; // by the server's latency
        };
        std::vector<Read> reads;
        for (int block = 0; block < 6; ++block) {
            const double now = 10.05 + 2.0 * block;
            for (std::size_t done = 0; done < kBlock;) {
                // The first block begins with the 50 ms the source had made when the stream began.
                const std::size_t frames =
                    std::min(block == 0 && done == 0 ? std::size_t{2'400} : kPiece, kBlock - done);
                const double captured = now - 2.0 + static_cast<double>(done) / kRate;
                // The second piece of the second block is read in the window that moves the line.
                const double error = block == 1 && done == kPiece ? -shortBy : 0.0;
                const auto latency =
                    block == 0 ? std::nullopt
                               : std::optional<Clock::Duration>(std::chrono::duration_cast<Clock::Duration>(
                                     std::chrono::duration<double>(now - captured + error)));
                reads.push_back({timeline.stamp(frames, at(now), latency, frames), frames, captured});
                done += frames;
            }
        }
        EXPECT_NEAR(secondsOf(reads.front().stamp), 10.0, 1e-6) << "the first block begins with the stream";
        int moves = 0;
        for (std::size_t i = 1; i < reads.size(); ++i) {
            const auto step = reads[i].stamp - (reads[i - 1].stamp + lengthOf(reads[i - 1].frames));
            ASSERT_LE(step, 1us) << "read " << i << ": the line never moves forward here";
            if (step < -1us) {
                ++moves;
                EXPECT_NEAR(std::chrono::duration<double>(step).count(), -1.95, 1e-3);
                EXPECT_LE(reads[i].captured, 10.05 + 2.0 * 2) << "within the second block after the first";
            }
        }
        EXPECT_EQ(moves, 1);
        // The last blocks: each piece where the server's latency says it was captured, the block ending at
        // its read.
        for (std::size_t i = reads.size() - 12; i < reads.size(); ++i) {
            EXPECT_NEAR(secondsOf(reads[i].stamp), reads[i].captured, 1e-3) << "read " << i;
        }
    }
}

// The same source read on a machine whose reading thread is held up now and then: the line comes right at the
// second block, whenever its reads and the next block's come, and from there on every block lies where it was
// heard and ends no later than it was read, whether a read sees the whole block or only its first piece. A
// take that starts in the stream's first seconds (after a relaunch), or a second after a late decision, has
// its microphone from its start. A window of reads two seconds apart filled only just at the third block's
// reads, and a read of the second block held up by a millisecond put the move off to the fourth block: until
// then the sound lay a block late.
TEST(AudioTimelineTests, ABlockSourceLiesWhereItWasHeardFromItsSecondBlockHoweverLateItsReadsCome) {
    constexpr std::size_t kBlock = 96'000;
    constexpr std::size_t kPiece = 16'368;
    constexpr std::size_t kMadeAtTheStart = 2'400;
    struct Case {
        const char* name;
        // How long the reading thread was held up at the first read of each block (index: block).
        std::vector<double> heldUp;
        bool wholeBlockReadable; // else only the piece being read
    };
    for (const Case& c : {Case{"quiet", {0, 0, 0, 0, 0}, true},
                          Case{"the second block read a millisecond late", {0, 0.001, 0, 0, 0}, true},
                          Case{"busy", {0.004, 0.035, 0.012, 0.050, 0.002}, true},
                          Case{"busy, read piece by piece", {0.004, 0.035, 0.012, 0.050, 0.002}, false}}) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        AudioTimeline timeline(kRate);
        const Clock::HostTime began = clock.hostNow();
        timeline.restart(began);
        for (std::size_t block = 0; block < c.heldUp.size(); ++block) {
            // The block was complete a block after the one before, the first 50 ms after the stream began
            // (when the source had made 50 ms of it, and made the rest ahead of time); its pieces are read
            // one after another once the thread gets to them.
            const Clock::HostTime complete = began + 50ms + lengthOf(kBlock) * block;
            clock.advance(
                complete +
                std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(c.heldUp[block])) -
                clock.hostNow());
            for (std::size_t done = 0; done < kBlock;) {
                const std::size_t frames =
                    std::min(block == 0 && done == 0 ? kMadeAtTheStart : kPiece, kBlock - done);
                const Clock::HostTime now = clock.hostNow();
                const Clock::HostTime heard = complete - lengthOf(kBlock) + lengthOf(done);
                if (block == 0) {
                    timeline.stamp(frames, now, std::nullopt, frames);
                } else {
                    const Clock::HostTime stamp = timeline.stamp(
                        frames, now, now - heard, c.wholeBlockReadable ? kBlock - done : frames);
                    ASSERT_LE(std::chrono::abs(stamp - heard), 1ms)
                        << "block " << block << " at " << done << ": " << secondsOf(stamp) - secondsOf(heard)
                        << " s from where it was heard";
                    ASSERT_LE(stamp + lengthOf(frames), now + 1us) << "block " << block << " at " << done;
                }
                done += frames;
                clock.advance(200us);
            }
        }
    }
}

TEST(AudioTimelineTests, ANewLineStartsAfterAResumptionAndNotBeforeTheOldOneEnded) {
    AudioTimeline timeline(kRate);
    timeline.restart(at(10.0));
    const auto first = timeline.stamp(48'000, at(11.0), 1s, 48'000);
    EXPECT_NEAR(secondsOf(first), 10.0, 1e-9);
    // Resumed at 20 s: the sound read at 20.01 s was captured then, whatever the latency claims.
    timeline.restart(at(20.0));
    EXPECT_NEAR(secondsOf(timeline.stamp(480, at(20.01), 5s, 480)), 20.0, 1e-9);
    // Moved at once to a source whose latency would put the sound before what was already stamped.
    timeline.restart(at(20.0));
    EXPECT_NEAR(secondsOf(timeline.stamp(480, at(20.02), 20ms, 480)), 20.01, 1e-9);
}

} // namespace
} // namespace qv
