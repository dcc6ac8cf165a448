/*
 * Looks up required endpoint texts in the main bundle and ends the process through fatalError when
 * one cannot be found, so callers of Env::value have no error to handle.
 */
#include "core/foundation/Env.h"

#include "core/foundation/QuorviaLogger.h"
#include "platform/base/Bundle.h"

#include <cstdio>
#include <cstdlib>

namespace qv {

std::string_view infoPlistKeyName(InfoPlistKey key) {
    switch (key) {
    case InfoPlistKey::ApiEndpoint:
        return "api_endpoint";
    case InfoPlistKey::WebsiteEndpoint:
        return "website_endpoint";
    }
    return {};
}

void fatalError(std::string_view message) {
    QuorviaLogger::main().fault(message);
    std::string line = "Fatal error: " + std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    // The flush comes before abort, which is not guaranteed to write out buffered output.
    std::fflush(stderr);
    std::abort();
}

std::string Env::value(InfoPlistKey key) {
    auto bundle = Bundle::main();
    if (!bundle->infoDictionary())
        fatalError("Something went wrong, plist is not found");
    auto name = infoPlistKeyName(key);
    auto text = bundle->infoString(name);
    // fatalError never returns, so the dereference below is reached only with a value present.
    if (!text)
        fatalError("Something went wrong, " + std::string(name) + " is not found in plist");
    return *text;
}

} // namespace qv
