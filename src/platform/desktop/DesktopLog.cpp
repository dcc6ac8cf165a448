/*
 * Writes a desktop log entry under the lower-cased bundle identifier, or kReleaseBundleId when the
 * bundle has none.
 */
#include "platform/desktop/DesktopLog.h"

#include "platform/base/Bundle.h"

namespace qv {

void desktopLog(LogLevel level, std::string_view category, std::string_view message) {
    const auto subsystem =
        asciiLowercased(Bundle::main()->bundleIdentifier().value_or(std::string(kReleaseBundleId)));
    writeLog(level, subsystem, category, message);
}

} // namespace qv
