#pragma once

#include "platform/async/Clock.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/Observable.h"
#include "platform/media/SampleBuffer.h"
#include "widget/capture/PowerMeterOptimized.h"

#include <optional>

namespace qv {

/// Posted when `hasAudioLevels` changes (or is announced); object: the provider, user info "hasAudioLevels".
inline constexpr const char* kAudioLevelsStateChanged = "audioLevelsStateChanged";

/// The one level model of the process: the latest microphone levels and whether the microphone delivers
/// sound. Used on the main executor only.
class AudioLevelsProvider {
public:
    static constexpr Clock::Duration requiredSilentDuration = std::chrono::seconds(5);
    static constexpr Clock::Duration requiredActiveDuration = std::chrono::milliseconds(500);

    explicit AudioLevelsProvider(Clock& clock = Clock::current(),
                                 NotificationCenter& center = NotificationCenter::defaultCenter());

    Observable<AudioLevels> audioLevels;
    Observable<bool> hasAudioLevels{false};
    Observable<bool> isReceivingSignal{false};
    Observable<std::optional<Clock::WallTime>> lastSignalTime;
    Observable<std::optional<Clock::WallTime>> silentStartTime;
    Observable<std::optional<Clock::WallTime>> activeStartTime;

    void update(float level, float peak);
    void reset();
    /// Whether a later update() with the same level could still change hasAudioLevels: sound heard but not
    /// yet for requiredActiveDuration, or silence while levels are on but not yet for requiredSilentDuration.
    bool awaitsSpan() const;
    void postAudioLevelsStateChanged();

private:
    void setHasAudioLevels(bool value);

    Clock& clock_;
    NotificationCenter& center_;
};

/// A quick test whether a microphone buffer (interleaved float stereo) holds audible sound.
class AudioStartDetector {
public:
    static constexpr float silenceThreshold = 0.0002f;

    bool hasAudibleSignal(const SampleBuffer& sampleBuffer) const;
};

} // namespace qv
