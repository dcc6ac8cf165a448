/*
 * Chooses the capture format and channel handling of a microphone. Stored facts live in one
 * dictionary per key: getters go through `entry`, setters through `storeEntry`, which rewrites the
 * whole dictionary under a lock. `channelCount` and `monoSourceChannel` combine these facts for
 * the recorder, the user's explicit choice coming before the detection. `ChannelProbe` is separate
 * from that storage: it collects peak levels and gives a verdict, which its caller has to store.
 */
#include "core/recording/AudioChannelPolicy.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

namespace qv {

namespace {

// Serialises the read-change-store of the three dictionaries.
std::mutex& writeLock() {
    // A function-local static is initialised thread-safely on first use. The one mutex covers all
    // three keys and every `UserDefaults` instance.
    static std::mutex lock;
    return lock;
}

// Gives nullopt alike for an empty id, a missing entry and an unreadable dictionary, so callers
// need a single fallback.
std::optional<std::string> entry(std::string_view key, std::string_view deviceId, UserDefaults& defaults) {
    if (deviceId.empty()) {
        return std::nullopt;
    }
    auto dictionary = AudioChannelPreference::storedDictionary(key, defaults);
    auto it = dictionary.find(std::string(deviceId));
    if (it == dictionary.end()) {
        return std::nullopt;
    }
    return it->second;
}

} // namespace

AudioCaptureFormat AudioCaptureFormatPolicy::resolve(std::optional<double> sampleRate,
                                                     std::optional<int> channels) {
    AudioCaptureFormat format = fallback;
    // NaN fails both comparisons and so keeps the fallback rate. For example, 0 Hz with 1 channel
    // gives 44,100 Hz and 1 channel.
    if (sampleRate && *sampleRate > 0 && *sampleRate <= maxSampleRate) {
        format.sampleRate = *sampleRate;
    }
    // There is no upper bound here: 6 channels stay 6, and limiting them is left to the users of
    // the format.
    if (channels && *channels >= 1) {
        format.channels = *channels;
    }
    return format;
}

AudioCaptureFormat AudioCaptureFormatPolicy::effectiveFormat(const std::optional<AudioCaptureFormat>& locked,
                                                             const AudioCaptureFormat& device) {
    return locked ? *locked : device;
}

// `setMode` stores these texts and `mode` compares against them, so a changed spelling would make
// existing entries read as automatic.
std::string_view rawValue(AudioChannelMode mode) {
    switch (mode) {
    case AudioChannelMode::mono:
        return "mono";
    case AudioChannelMode::stereo:
        return "stereo";
    case AudioChannelMode::automatic:
        break;
    }
    return "automatic";
}

std::string_view rawValue(AudioChannelDetection detection) {
    switch (detection) {
    case AudioChannelDetection::mono:
        return "mono";
    case AudioChannelDetection::stereo:
        return "stereo";
    case AudioChannelDetection::unknown:
        break;
    }
    return "unknown";
}

std::map<std::string, std::string> AudioChannelPreference::storedDictionary(std::string_view key,
                                                                            UserDefaults& defaults) {
    std::map<std::string, std::string> result;
    auto stored = defaults.dictionaryValue(key);
    if (!stored) {
        return result;
    }
    for (const auto& [name, value] : *stored) {
        const auto* text = value.getIf<std::string>();
        if (text == nullptr) {
            // Entries copied so far are discarded too. The next `storeEntry` for this key then
            // starts from an empty dictionary.
            return {};
        }
        result.emplace(name, *text);
    }
    return result;
}

void AudioChannelPreference::storeEntry(std::string_view key, std::string_view deviceId, std::string value,
                                        UserDefaults& defaults) {
    if (deviceId.empty()) {
        return;
    }
    // The lock must span the read and the store, or a concurrent write between them would be
    // overwritten. The mutex is not recursive, so nothing called below may take it again.
    std::lock_guard lock(writeLock());
    DefaultsValue::Dictionary dictionary;
    for (auto& [name, text] : storedDictionary(key, defaults)) {
        dictionary.emplace(name, DefaultsValue(std::move(text)));
    }
    // Unlike `emplace`, this replaces an entry the device already has.
    dictionary.insert_or_assign(std::string(deviceId), DefaultsValue(std::move(value)));
    defaults.set(key, DefaultsValue(std::move(dictionary)));
}

AudioChannelMode AudioChannelPreference::mode(std::string_view deviceId, UserDefaults& defaults) {
    auto text = entry(kModeKey, deviceId, defaults);
    // An empty optional equals no text, so a missing entry falls through to automatic, as does an
    // unknown word.
    if (text == "mono") {
        return AudioChannelMode::mono;
    }
    if (text == "stereo") {
        return AudioChannelMode::stereo;
    }
    return AudioChannelMode::automatic;
}

void AudioChannelPreference::setMode(AudioChannelMode mode, std::string_view deviceId,
                                     UserDefaults& defaults) {
    storeEntry(kModeKey, deviceId, std::string(rawValue(mode)), defaults);
}

AudioChannelDetection AudioChannelPreference::detected(std::string_view deviceId, UserDefaults& defaults) {
    auto text = entry(kDetectedKey, deviceId, defaults);
    if (text == "mono") {
        return AudioChannelDetection::mono;
    }
    if (text == "stereo") {
        return AudioChannelDetection::stereo;
    }
    return AudioChannelDetection::unknown;
}

void AudioChannelPreference::setDetected(AudioChannelDetection detection, std::string_view deviceId,
                                         UserDefaults& defaults) {
    storeEntry(kDetectedKey, deviceId, std::string(rawValue(detection)), defaults);
}

std::optional<int> AudioChannelPreference::liveChannel(std::string_view deviceId, UserDefaults& defaults) {
    auto text = entry(kLiveChannelKey, deviceId, defaults);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    std::string_view digits = *text;
    // `std::from_chars` does not accept a leading plus sign, so it is removed first: "+1" reads as
    // 1.
    if (digits.front() == '+') {
        digits.remove_prefix(1);
    }
    int value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be consumed: "1x" stops after the 1 and is rejected, and a number too
    // large for int reports an error.
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        return std::nullopt;
    }
    return value;
}

void AudioChannelPreference::setLiveChannel(int channel, std::string_view deviceId, UserDefaults& defaults) {
    storeEntry(kLiveChannelKey, deviceId, std::to_string(channel), defaults);
}

void AudioChannelPreference::recordMonoDetection(std::optional<int> liveChannel, std::string_view deviceId,
                                                 UserDefaults& defaults) {
    if (deviceId.empty()) {
        return;
    }
    // The channel is stored before the detection because `monoSourceChannel` looks at it only once
    // the detection is mono. The two stores take the lock separately, so a reader may run between
    // them.
    if (liveChannel) {
        setLiveChannel(*liveChannel, deviceId, defaults);
    }
    setDetected(AudioChannelDetection::mono, deviceId, defaults);
}

int AudioChannelPreference::channelCount(std::string_view deviceId, int deviceChannels,
                                         UserDefaults& defaults) {
    // A device with 8 channels gives 2, one with 1 gives 1, and an unknown count gives 2. The
    // stereo mode returns this base, so it never raises a one-channel device to 2.
    const int base = deviceChannels > 0 ? std::min(deviceChannels, 2) : 2;
    if (!deviceId.empty()) {
        auto text = entry(kModeKey, deviceId, defaults);
        if (text == "stereo") {
            return base;
        }
        if (text == "mono") {
            return 1;
        }
    }
    // Reached for the automatic mode, a missing or unknown one, and an empty id; only here does
    // the detection count.
    return detected(deviceId, defaults) == AudioChannelDetection::mono ? 1 : base;
}

std::optional<int> AudioChannelPreference::monoSourceChannel(std::string_view deviceId,
                                                             UserDefaults& defaults) {
    // The user's mode is not consulted: a microphone set to mono by hand but never detected as
    // mono has no source channel.
    if (detected(deviceId, defaults) != AudioChannelDetection::mono) {
        return std::nullopt;
    }
    return liveChannel(deviceId, defaults);
}

void ChannelProbe::observe(const std::vector<float>& channelLevels) {
    if (channelLevels.size() < 2) {
        return;
    }
    const float first = channelLevels[0];
    const float second = channelLevels[1];
    // Both levels are tested before either maximum changes, so a rejected pair leaves the probe as
    // it was.
    if (!std::isfinite(first) || !std::isfinite(second)) {
        return;
    }
    sawTwoChannels_ = true;
    // Each channel keeps its own peak, so the two maxima may come from different calls.
    channel0MaxDBFS_ = std::max(channel0MaxDBFS_, first);
    channel1MaxDBFS_ = std::max(channel1MaxDBFS_, second);
}

std::optional<AudioChannelDetection> ChannelProbe::verdict() const {
    if (!sawTwoChannels_) {
        return std::nullopt;
    }
    const float louder = std::max(channel0MaxDBFS_, channel1MaxDBFS_);
    if (louder < kActiveFloorDBFS) {
        return std::nullopt;
    }
    const float quieter = std::min(channel0MaxDBFS_, channel1MaxDBFS_);
    // With peaks of -20 and -50 dBFS the limit is -45, and -50 lies below it: mono. With -20 and
    // -40 the result is stereo.
    return quieter <= louder - kMonoGapDB ? AudioChannelDetection::mono : AudioChannelDetection::stereo;
}

void ChannelProbe::reset() {
    // Minus infinity lets the first finite level become the maximum, whatever its value.
    channel0MaxDBFS_ = -std::numeric_limits<float>::infinity();
    channel1MaxDBFS_ = -std::numeric_limits<float>::infinity();
    sawTwoChannels_ = false;
}

} // namespace qv
