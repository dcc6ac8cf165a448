#pragma once

#include "platform/base/UserDefaults.h"

#include <array>
#include <optional>
#include <string_view>

namespace qv {

/// The development build's switch for simulating a capture stream that starts late. The recording controller
/// reads it when a take starts; the debug menu edits it. In any other build the stream always reads `none`.
struct DebugSim {
    enum class SlowStartStream { none, camera, screen, audio, system };

    /// Every case, in menu order.
    static constexpr std::array<SlowStartStream, 5> allStreams = {
        SlowStartStream::none, SlowStartStream::camera, SlowStartStream::screen, SlowStartStream::audio,
        SlowStartStream::system};

    static constexpr std::string_view streamDefaultsKey = "debugSlowStartStream";
    static constexpr std::string_view secondsDefaultsKey = "debugSlowStartSeconds";
    static constexpr double defaultSlowStartSeconds = 15.0;
    /// The seconds the debug menu offers.
    static constexpr std::array<double, 7> slowStartSecondsChoices = {2, 5, 8, 12, 15, 20, 35};

    /// "none", "camera", "screen", "audio", "system".
    static std::string_view rawValue(SlowStartStream stream);
    /// "Off", "Camera", "Screen", "Microphone", "System Audio".
    static std::string_view displayName(SlowStartStream stream);
    /// The case whose raw value is `raw` (exact), or nothing.
    static std::optional<SlowStartStream> streamFromRawValue(std::string_view raw);

    /// Whether the main bundle is the development build.
    static bool isDevelopmentBuild();

    /// In the development build, the case named by "debugSlowStartStream" (none when absent or naming no
    /// case); in any other build always none.
    static SlowStartStream slowStartStream(UserDefaults& store = UserDefaults::standard());
    /// Stores the case's raw value, in any build.
    static void setSlowStartStream(SlowStartStream stream, UserDefaults& store = UserDefaults::standard());
    /// "debugSlowStartSeconds" when it is above zero, else 15.0.
    static double slowStartSeconds(UserDefaults& store = UserDefaults::standard());
    /// Stores `seconds` unchanged.
    static void setSlowStartSeconds(double seconds, UserDefaults& store = UserDefaults::standard());
};

} // namespace qv
