/*
 * Keeps the simulated late stream and its delay in user defaults, the stream as text and the delay
 * as a number. Reading a stream goes through the build check and then the text lookup, while the
 * setters and the delay getter work alike in any build.
 */
#include "core/foundation/DebugSim.h"

#include "platform/base/Bundle.h"

namespace qv {

std::string_view DebugSim::rawValue(SlowStartStream stream) {
    switch (stream) {
    case SlowStartStream::none:
        return "none";
    case SlowStartStream::camera:
        return "camera";
    case SlowStartStream::screen:
        return "screen";
    case SlowStartStream::audio:
        return "audio";
    case SlowStartStream::system:
        return "system";
    }
    return {};
}

std::string_view DebugSim::displayName(SlowStartStream stream) {
    switch (stream) {
    case SlowStartStream::none:
        return "Off";
    case SlowStartStream::camera:
        return "Camera";
    case SlowStartStream::screen:
        return "Screen";
    case SlowStartStream::audio:
        return "Microphone";
    case SlowStartStream::system:
        return "System Audio";
    }
    return {};
}

std::optional<DebugSim::SlowStartStream> DebugSim::streamFromRawValue(std::string_view raw) {
    // Searching allStreams with rawValue keeps both directions in step, but a case left out of
    // that array could be stored and never read back.
    for (SlowStartStream stream : allStreams) {
        if (rawValue(stream) == raw)
            return stream;
    }
    return std::nullopt;
}

bool DebugSim::isDevelopmentBuild() {
    // The qualifier is needed: without it the name would resolve to this method and recurse
    // forever.
    return qv::isDevelopmentBuild();
}

DebugSim::SlowStartStream DebugSim::slowStartStream(UserDefaults& store) {
    if (!isDevelopmentBuild())
        return SlowStartStream::none;
    auto raw = store.stringValue(streamDefaultsKey);
    if (!raw)
        return SlowStartStream::none;
    return streamFromRawValue(*raw).value_or(SlowStartStream::none);
}

void DebugSim::setSlowStartStream(SlowStartStream stream, UserDefaults& store) {
    store.set(streamDefaultsKey, DefaultsValue(rawValue(stream)));
}

double DebugSim::slowStartSeconds(UserDefaults& store) {
    double seconds = store.doubleValue(secondsDefaultsKey).value_or(0.0);
    // Absent, zero, negative and NaN values all fail the comparison and give the default.
    return seconds > 0 ? seconds : defaultSlowStartSeconds;
}

void DebugSim::setSlowStartSeconds(double seconds, UserDefaults& store) {
    store.set(secondsDefaultsKey, DefaultsValue(seconds));
}

} // namespace qv
