#pragma once

#include <string>
#include <string_view>

namespace qv {

/// The keys of the bundle's information dictionary that say where the backend and the website live.
enum class InfoPlistKey {
    ApiEndpoint,     // "api_endpoint"
    WebsiteEndpoint, // "website_endpoint"
};

/// The information-dictionary key of `key`.
std::string_view infoPlistKeyName(InfoPlistKey key);

/// Reads the endpoint configuration of the main bundle.
struct Env {
    /// The text stored under `key` in the main bundle's information dictionary, read anew at every call.
    ///
    /// The program does not run without both endpoints, so this stops the process (after logging a fault)
    /// when the bundle has no information dictionary ("Something went wrong, plist is not found") or when the
    /// key is missing or not text ("Something went wrong, <key> is not found in plist").
    static std::string value(InfoPlistKey key);
};

/// Logs `message` as a fault on the main logger, writes it to standard error, and aborts the process.
[[noreturn]] void fatalError(std::string_view message);

} // namespace qv
