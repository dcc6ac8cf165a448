#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/async/Clock.h"

namespace qv {

// Host times of recorded audio, counted along the stream's own samples.
//
// The sound server's latency says when the oldest unread sample was captured, but that figure is an estimate:
// it is far too large for a while after a stream connects (seconds for a monitor or a virtual source), it
// comes out late when the reading thread is held up, and it is only as fine as the blocks a source delivers.
// So the samples are counted from an anchor, and sound delivered in blocks of any size lies on one unbroken
// line; the latency only places the line:
// - A line starts where the latency puts its first sample, but no later than its read shows (the sound that
//   could be read was captured by then), no more than kTolerance before that, no earlier than the moment the
//   line began (the stream's start, a resumption, a move: a sample is not captured before it was asked for),
//   and never before the end of the line before.
// - Samples the server reports lost (a hole) keep their place: the line passes over them.
// - When every read over a window of at least kWindow and kWindowReads reads puts the samples more than
//   kTolerance later than the line (samples lost without notice, or a device clock slower than the host's),
//   the line moves forward by the least of those differences, but never past what the reads show.
// - When instead the latency of every read of such a window that has one (kWindowReads at least) puts the
//   samples more than kTolerance earlier than the line, the line moves back by the least of those
//   differences: a source that hands over its sound in blocks, each read a block after it was heard, whose
//   first block, made ahead of time when the stream began, placed the line a block too late. A latency still
//   settling comes right within the window. Where the window's reads show the sound was captured earlier
//   still, by up to kTolerance, the line goes back that far too: a read that showed a block is not placed
//   after it.
// - When a single read shows that its sound was captured more than kTolerance before the line (the frames
//   that could be read were all captured by then), and its latency puts it more than kTolerance earlier too,
//   the line moves back at once, as such a window would take it: a block source's line comes right at its
//   next block, not a window later (a window of blocks two seconds apart fills only just at the block after,
//   and on a busy machine at the one after that).
class AudioTimeline {
public:
    static constexpr Clock::Duration kTolerance = std::chrono::milliseconds(30);
    static constexpr Clock::Duration kWindow = std::chrono::seconds(2);
    static constexpr int kWindowReads = 4;

    explicit AudioTimeline(std::uint32_t sampleRate);

    // The next read starts a new line, of samples captured no earlier than `since`.
    void restart(Clock::HostTime since);
    // The host time of the first of `frames` frames read at `now`; `latency`: how long ago the server says
    // the first of them was captured (none: not known); `unread`: the frames that could be read at `now`,
    // these included, all captured by then.
    Clock::HostTime stamp(std::size_t frames, Clock::HostTime now, std::optional<Clock::Duration> latency,
                          std::size_t unread = 0);
    // `frames` frames the server lost since the last read.
    void skip(std::size_t frames);

private:
    Clock::Duration length(std::uint64_t frames) const;
    Clock::HostTime line() const { return anchor_ + length(count_); }

    std::uint32_t rate_;
    bool anchored_ = false;
    Clock::HostTime since_{};
    Clock::HostTime anchor_{};
    std::uint64_t count_ = 0;
    std::optional<Clock::HostTime> end_;
    // The window over which the latency may move the line forward.
    int windowReads_ = 0;
    Clock::HostTime windowStart_{};
    Clock::Duration windowLeast_{};
    // The reads of the window whose latency was known, and the least that one put the sound before the line.
    int earlyReads_ = 0;
    Clock::Duration windowEarliest_{};
    // The least that a read of the window, by its frames alone, put the sound after the line (negative: the
    // line is later than that read shows).
    Clock::Duration windowReadLeast_{};
};

} // namespace qv
