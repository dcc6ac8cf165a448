#pragma once

#include "platform/base/Error.h"
#include "platform/media/VideoEncoderList.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv {

/// The H.264 encoder policy of the process: a once-per-process probe of the installed encoders and the
/// refusal to start a video writer without an H.264 encoder.
///
/// A hardware encoder is preferred. On a machine without one the software encoder is accepted, reported once
/// by the probe ("... UNAVAILABLE — software encoder only ..."); only a machine without any H.264 encoder
/// refuses to record video.
namespace HardwareEncoder {

/// The refusal: `description` is the whole message.
class UnavailableError : public Error {
public:
    explicit UnavailableError(std::string description)
        : Error("HardwareEncoder.UnavailableError", 0, std::move(description)) {}
};

/// Walks `list`, logging every H.264 entry on the main logger, and returns whether the process may encode
/// H.264 (see above). Reports failures with QuorviaLogger::printError.
bool probe(const VideoEncoderListResult& list);

/// The cached result of probe() over VideoEncoderList::system(); the first call runs it.
bool isHardwareH264Available();

/// Returns when the process may encode H.264; otherwise reports "<context>: hardware-accelerated H.264
/// encoder unavailable to this process — refusing to use software fallback" and throws UnavailableError.
void requireHardwareEncoder(const std::string& context);
/// The same against a given probe result.
void requireHardwareEncoder(const std::string& context, bool available);

} // namespace HardwareEncoder

} // namespace qv
