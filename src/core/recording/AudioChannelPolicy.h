#pragma once

#include "platform/base/UserDefaults.h"

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

/// The capture format of a take's microphone.
struct AudioCaptureFormat {
    double sampleRate = 0; // Hz
    int channels = 0;
    friend bool operator==(const AudioCaptureFormat&, const AudioCaptureFormat&) = default;
};

/// Turns what a microphone reports into a usable capture format.
struct AudioCaptureFormatPolicy {
    static constexpr AudioCaptureFormat fallback{44'100, 2};
    static constexpr double maxSampleRate = 192'000;

    /// A rate in (0, 192000] is kept, anything else (absent, 0, negative, too high, NaN) becomes 44,100; a
    /// channel count of at least 1 is kept, anything else becomes 2. The two are decided independently.
    static AudioCaptureFormat resolve(std::optional<double> sampleRate, std::optional<int> channels);
    /// The locked format of a running take when there is one, else the device's.
    static AudioCaptureFormat effectiveFormat(const std::optional<AudioCaptureFormat>& locked,
                                              const AudioCaptureFormat& device);
};

/// The user's channel choice for one microphone.
enum class AudioChannelMode { automatic, mono, stereo };
/// What the recording path found out about one microphone.
enum class AudioChannelDetection { unknown, mono, stereo };

std::string_view rawValue(AudioChannelMode mode);
std::string_view rawValue(AudioChannelDetection detection);

/// The per-microphone channel facts kept in the user defaults, one dictionary per fact from the device's
/// unique id to a text: "audioChannelModeByDevice" ("automatic", "mono", "stereo"),
/// "audioChannelDetectedByDevice" ("unknown", "mono", "stereo") and "audioChannelLiveChannelByDevice" (the
/// decimal index of the live input channel of a mono-wired device).
///
/// Every operation may be called from any thread. A write reads the whole dictionary, changes one entry and
/// stores it back; writes are serialised by one process-wide lock so that two writes for different devices
/// never lose an entry. Empty device ids read as the defaults and make writes no-ops; unreadable stored
/// values read as the defaults.
struct AudioChannelPreference {
    static constexpr std::string_view kModeKey = "audioChannelModeByDevice";
    static constexpr std::string_view kDetectedKey = "audioChannelDetectedByDevice";
    static constexpr std::string_view kLiveChannelKey = "audioChannelLiveChannelByDevice";

    static AudioChannelMode mode(std::string_view deviceId,
                                 UserDefaults& defaults = UserDefaults::standard());
    static void setMode(AudioChannelMode mode, std::string_view deviceId,
                        UserDefaults& defaults = UserDefaults::standard());
    static AudioChannelDetection detected(std::string_view deviceId,
                                          UserDefaults& defaults = UserDefaults::standard());
    static void setDetected(AudioChannelDetection detection, std::string_view deviceId,
                            UserDefaults& defaults = UserDefaults::standard());
    static std::optional<int> liveChannel(std::string_view deviceId,
                                          UserDefaults& defaults = UserDefaults::standard());
    static void setLiveChannel(int channel, std::string_view deviceId,
                               UserDefaults& defaults = UserDefaults::standard());
    /// Stores the live channel when given (an earlier one stays otherwise), then the detection mono.
    static void recordMonoDetection(std::optional<int> liveChannel, std::string_view deviceId,
                                    UserDefaults& defaults = UserDefaults::standard());
    /// The microphone recorder's channel count (1 or 2) for a device reporting `deviceChannels` (0: none).
    static int channelCount(std::string_view deviceId, int deviceChannels,
                            UserDefaults& defaults = UserDefaults::standard());
    /// The stored live channel of a device detected mono, else nothing.
    static std::optional<int> monoSourceChannel(std::string_view deviceId,
                                                UserDefaults& defaults = UserDefaults::standard());
    /// The dictionary of one key as texts; empty when the key holds no dictionary or any value is not a text.
    static std::map<std::string, std::string>
    storedDictionary(std::string_view key, UserDefaults& defaults = UserDefaults::standard());

private:
    static void storeEntry(std::string_view key, std::string_view deviceId, std::string value,
                           UserDefaults& defaults);
};

/// Decides mono or stereo from the per-channel levels (dBFS) observed during a take. Not thread-safe.
class ChannelProbe {
public:
    static constexpr float kActiveFloorDBFS = -40;
    static constexpr float kMonoGapDB = 25;

    /// Takes the first two levels; fewer than two, or an infinite or NaN one, is ignored.
    void observe(const std::vector<float>& channelLevels);
    /// Nothing until the louder channel reached -40 dBFS; mono when the quieter is 25 dB or more below it.
    std::optional<AudioChannelDetection> verdict() const;
    /// 1 when channel 1 was louder, else 0.
    int louderChannel() const { return channel1MaxDBFS_ > channel0MaxDBFS_ ? 1 : 0; }
    void reset();

private:
    float channel0MaxDBFS_ = -std::numeric_limits<float>::infinity();
    float channel1MaxDBFS_ = -std::numeric_limits<float>::infinity();
    bool sawTwoChannels_ = false;
};

} // namespace qv
