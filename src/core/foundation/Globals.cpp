/*
 * Supplies configuration values and bitrates to the rest of the program. Both report destinations
 * pass through one helper, which reads the main bundle and lets a value out only if it passes the
 * format check. Bitrates are read from the traits of the given resolution.
 */
#include "core/foundation/Globals.h"

#include "core/foundation/Env.h"
#include "core/foundation/QuorviaLogger.h"
#include "platform/base/Bundle.h"

#include <cctype>

namespace qv::Globals {
namespace {

std::optional<std::string> configuredEndpoint(std::string_view key) {
    auto value = Bundle::main()->infoString(key);
    if (!value || value->empty())
        return std::nullopt;
    if (!isValidCrashReportEndpoint(*value)) {
        // The message names the key and leaves out the value, which may contain a project key.
        QuorviaLogger("Globals").warning("[Globals] The configured " + std::string(key) +
                                         " is not a report destination; reporting stays off");
        return std::nullopt;
    }
    return value;
}

} // namespace

bool isValidCrashReportEndpoint(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    if (text.substr(0, scheme.size()) != scheme)
        return false;
    text.remove_prefix(scheme.size());
    auto at = text.find('@');
    // Requires the first "@" right after 32 characters; a missing "@" gives npos and fails too.
    if (at != 32)
        return false;
    for (char c : text.substr(0, 32)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    // Drops the 32 digits and the "@", leaving "host/42" or "host:80/42".
    text.remove_prefix(33);
    auto slash = text.find('/');
    if (slash == 0 || slash == std::string_view::npos)
        return false;
    for (char c : text.substr(0, slash)) {
        // The cast matters because isalnum is undefined for negative char values.
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':'))
            return false;
    }
    auto project = text.substr(slash + 1);
    if (project.empty())
        return false;
    // Digits must run to the end, so "42/" or "42?x" is refused.
    for (char c : project) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

std::optional<std::string> crashReportEndpoint() {
    return configuredEndpoint(kCrashReportEndpointKey);
}

std::optional<std::string> crashReportEndpointDev() {
    return configuredEndpoint(kCrashReportEndpointDevKey);
}

const std::string& websiteEndpoint() {
    static const std::string endpoint = Env::value(InfoPlistKey::WebsiteEndpoint);
    return endpoint;
}

std::int64_t standardBitrate(Resolution resolution) {
    return resolutionTraits(resolution).standardBitrate;
}

std::int64_t highBitrate(Resolution resolution) {
    return resolutionTraits(resolution).highBitrate;
}

} // namespace qv::Globals
