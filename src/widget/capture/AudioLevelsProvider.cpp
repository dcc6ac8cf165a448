/*
 * Turns a stream of microphone level readings into a has-sound flag that resists short bursts and
 * gaps, and offers a separate test of a single buffer. Each update() keeps one start time set, for
 * the loud or the quiet stretch, and flips the flag once that stretch has lasted long enough. No
 * timer runs here, so a stretch is measured only when update() is called. The buffer test shares
 * no state with the flag.
 */
#include "widget/capture/AudioLevelsProvider.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qv {

namespace {

constexpr float kSoundThreshold = 0.0001f;
constexpr std::size_t kAudibleTestBytes = 4096;
constexpr float kActiveFrameThreshold = 0.00004f;
constexpr float kAudiblePeak = 0.0004f;
constexpr double kActiveFrameShare = 0.01;

} // namespace

AudioLevelsProvider::AudioLevelsProvider(Clock& clock, NotificationCenter& center)
    : clock_(clock), center_(center) {}

void AudioLevelsProvider::update(float level, float peak) {
    const Clock::WallTime now = clock_.wallNow();
    audioLevels.setAlways(AudioLevels{level, peak});
    isReceivingSignal.set(true);
    lastSignalTime.set(now);
    if (level > kSoundThreshold || peak > kSoundThreshold) {
        silentStartTime.set(std::nullopt);
        if (!activeStartTime.get()) {
            activeStartTime.set(now);
        }
        // Loud readings at 0 ms and 300 ms leave the flag off, and one at 500 ms turns it on. A
        // quiet reading in between clears activeStartTime, so the count starts over.
        if (now - *activeStartTime.get() >= requiredActiveDuration && !hasAudioLevels.get() &&
            isReceivingSignal.get()) {
            setHasAudioLevels(true);
        }
    } else {
        activeStartTime.set(std::nullopt);
        if (!silentStartTime.get()) {
            silentStartTime.set(now);
        }
        if (now - *silentStartTime.get() >= requiredSilentDuration && hasAudioLevels.get()) {
            setHasAudioLevels(false);
        }
    }
}

void AudioLevelsProvider::reset() {
    silentStartTime.set(std::nullopt);
    activeStartTime.set(std::nullopt);
    setHasAudioLevels(false);
    audioLevels.setAlways(AudioLevels{});
    isReceivingSignal.set(false);
    lastSignalTime.set(std::nullopt);
}

bool AudioLevelsProvider::awaitsSpan() const {
    return (activeStartTime.get() && !hasAudioLevels.get()) ||
           (silentStartTime.get() && hasAudioLevels.get());
}

void AudioLevelsProvider::postAudioLevelsStateChanged() {
    center_.post(kAudioLevelsStateChanged, {{"hasAudioLevels", hasAudioLevels.get()}}, this);
}

void AudioLevelsProvider::setHasAudioLevels(bool value) {
    if (hasAudioLevels.set(value)) {
        postAudioLevelsStateChanged();
    }
}

bool AudioStartDetector::hasAudibleSignal(const SampleBuffer& sampleBuffer) const {
    const std::span<const std::uint8_t> data = sampleBuffer.dataBuffer();
    constexpr std::size_t kFrameBytes = 2 * sizeof(float);
    // Guarantees at least one whole frame, so the divisions by frames below never divide by zero.
    if (data.size() < kFrameBytes) {
        return false;
    }
    // At most 4096 / 8 = 512 stereo frames are examined, and a trailing partial frame is dropped.
    const std::size_t frames = std::min(data.size(), kAudibleTestBytes) / kFrameBytes;
    float peak = 0;
    std::size_t activeFrames = 0;
    double sumOfSquares = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        float pair[2];
        // Copied because the byte buffer need not be aligned for float.
        std::memcpy(pair, data.data() + i * kFrameBytes, kFrameBytes);
        const float magnitude = std::max(std::fabs(pair[0]), std::fabs(pair[1]));
        peak = std::max(peak, magnitude);
        activeFrames += magnitude > kActiveFrameThreshold ? 1 : 0;
        sumOfSquares += static_cast<double>(pair[0]) * pair[0] + static_cast<double>(pair[1]) * pair[1];
    }
    const double rms = std::sqrt(sumOfSquares / (2.0 * static_cast<double>(frames)));
    // Any one test is enough. With 512 frames the share test needs 6 active ones, since 5 / 512 is
    // just under 0.01.
    return rms > silenceThreshold || peak > kAudiblePeak ||
           static_cast<double>(activeFrames) / static_cast<double>(frames) > kActiveFrameShare;
}

} // namespace qv
