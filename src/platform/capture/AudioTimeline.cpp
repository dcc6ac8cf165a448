#include "platform/capture/AudioTimeline.h"

#include <algorithm>

namespace qv {

AudioTimeline::AudioTimeline(std::uint32_t sampleRate) : rate_(std::max<std::uint32_t>(1, sampleRate)) {}

Clock::Duration AudioTimeline::length(std::uint64_t frames) const {
    // Whole seconds apart, so a long take cannot overflow the nanoseconds.
    return std::chrono::seconds(frames / rate_) +
           std::chrono::nanoseconds((frames % rate_) * 1'000'000'000 / rate_);
}

void AudioTimeline::restart(Clock::HostTime since) {
    anchored_ = false;
    since_ = since;
}

void AudioTimeline::skip(std::size_t frames) {
    if (anchored_) {
        count_ += frames;
        end_ = line();
    }
}

Clock::HostTime AudioTimeline::stamp(std::size_t frames, Clock::HostTime now,
                                     std::optional<Clock::Duration> latency, std::size_t unread) {
    // Without a latency, the frames were captured just now.
    const Clock::HostTime measured = now - latency.value_or(length(frames));
    // Everything that could be read now was captured by now.
    const Clock::HostTime read = now - length(std::max(frames, unread));
    if (!anchored_) {
        // A latency that puts the sound much earlier than the read shows is the server's estimate still
        // settling (it starts out far too large for a monitor or a virtual source), so it may place the line
        // only a little before that.
        Clock::HostTime start = std::min(std::max({measured, since_, read - kTolerance}), read);
        if (end_) {
            start = std::max(start, *end_);
        }
        anchored_ = true;
        anchor_ = start;
        count_ = 0;
        windowReads_ = 0;
    } else {
        // A read that shows its sound was captured well before the line (the frames that could be read were
        // all captured by now), with a latency that says so too, needs no window: the line is late. This is a
        // source that hands over its sound in blocks, whose first block, made ahead of time when the stream
        // began, placed the line a block too late. A window of such blocks two seconds apart filled only just
        // at the block after, and on a busy machine at the one after that: until then, sound heard as a take
        // began was placed after its start. The line goes back as the window would take it, by the latency
        // (a read may show only the first piece of a block) or as far as the read shows, within kTolerance.
        if (latency && line() - read > kTolerance && line() - measured > kTolerance) {
            const Clock::Duration early = line() - measured;
            anchor_ -= std::clamp(line() - read, early, early + kTolerance);
            windowReads_ = 0;
        }
        // Never later than the read shows: a virtual source hands over sound it made ahead of time.
        const Clock::Duration late = std::min(measured, read) - line();
        if (windowReads_ == 0) {
            windowStart_ = now;
            windowLeast_ = late;
            windowReadLeast_ = read - line();
            earlyReads_ = 0;
        }
        windowLeast_ = std::min(windowLeast_, late);
        windowReadLeast_ = std::min(windowReadLeast_, read - line());
        // Only a latency says how long ago sound was captured: a read without one says nothing about that.
        if (latency) {
            const Clock::Duration early = line() - measured;
            windowEarliest_ = earlyReads_ == 0 ? early : std::min(windowEarliest_, early);
            ++earlyReads_;
        }
        ++windowReads_;
        if (windowReads_ >= kWindowReads && now - windowStart_ >= kWindow) {
            if (windowLeast_ > kTolerance) {
                anchor_ += windowLeast_;
            } else if (earlyReads_ >= kWindowReads && windowEarliest_ > kTolerance) {
                // A source that hands over its sound in blocks: each block was heard before it was read,
                // however far ahead of time the source made its first one. The server's latency is good to a
                // few milliseconds, so the line goes on back as far as the window's reads show, if that is
                // within kTolerance: sound made ahead of time shows further.
                const Clock::Duration byReads = -windowReadLeast_;
                anchor_ -= std::clamp(byReads, windowEarliest_, windowEarliest_ + kTolerance);
            }
            windowReads_ = 0;
        }
    }
    const Clock::HostTime first = line();
    count_ += frames;
    end_ = line();
    return first;
}

} // namespace qv
