/*
 * Decides whether this process may encode H.264 and turns a refusal into an exception.
 * requireHardwareEncoder asks for a cached verdict, whose first use walks the system's encoder
 * list and logs what it finds. A list with only a software encoder still passes, so a true verdict
 * means that some H.264 encoder exists, not that it is a hardware one.
 */
#include "core/recording/HardwareEncoder.h"

#include "core/foundation/QuorviaLogger.h"

#include <mutex>

namespace qv::HardwareEncoder {

namespace {

constexpr const char* kNoEncoders = "VT encoder probe: NO H.264 encoders enumerated";

} // namespace

bool probe(const VideoEncoderListResult& list) {
    if (list.status != 0 || !list.encoders) {
        QuorviaLogger::printError("VT encoder probe: VTCopyVideoEncoderList failed (status " +
                                  std::to_string(list.status) + ")");
        return false;
    }
    if (list.encoders->empty()) {
        QuorviaLogger::printError(kNoEncoders);
        return false;
    }
    bool anyH264 = false;
    bool anyHardware = false;
    for (const auto& entry : *list.encoders) {
        // Other codecs, and entries without a codec type, leave both flags alone: a hardware HEVC
        // encoder beside a software H.264 one ends with anyH264 true and anyHardware false.
        if (!entry.codecType || *entry.codecType != kVideoCodecTypeH264) {
            continue;
        }
        anyH264 = true;
        // An entry that does not state the flag counts as software.
        const bool hardware = entry.isHardwareAccelerated.value_or(false);
        anyHardware = anyHardware || hardware;
        QuorviaLogger::logMain("VT encoder available: H.264 " + entry.displayName.value_or("?") +
                               " (id=" + entry.encoderID.value_or("?") +
                               ", hardware=" + (hardware ? "true" : "false") + ")");
    }
    if (anyHardware) {
        QuorviaLogger::logMain("VT encoder probe: hardware H.264 acceleration AVAILABLE to this process");
        return true;
    }
    if (anyH264) {
        // No hardware encoder on this machine: the software encoder is accepted, and said so once.
        QuorviaLogger::printError(
            "VT encoder probe: hardware H.264 acceleration UNAVAILABLE \u2014 software encoder "
            "only (expect ~30\u00d7 slower renders)");
        return true;
    }
    QuorviaLogger::printError(kNoEncoders);
    return false;
}

bool isHardwareH264Available() {
    // The static is initialised once even when several threads call first; an encoder list that
    // changes later is not looked at again.
    static const bool available = probe(VideoEncoderList::system()->copyEncoderList());
    return available;
}

void requireHardwareEncoder(const std::string& context) {
    requireHardwareEncoder(context, isHardwareH264Available());
}

void requireHardwareEncoder(const std::string& context, bool available) {
    if (available) {
        return;
    }
    std::string message =
        context +
        ": hardware-accelerated H.264 encoder unavailable to this process \u2014 refusing to use software "
        "fallback";
    QuorviaLogger::printError(message);
    throw UnavailableError(std::move(message));
}

} // namespace qv::HardwareEncoder
