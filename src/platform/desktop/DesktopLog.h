#pragma once

#include "platform/base/LogSink.h"

#include <string_view>

namespace qv {

/// Writes one entry of a desktop facility (category such as "URLOpener") under the program's subsystem.
void desktopLog(LogLevel level, std::string_view category, std::string_view message);

} // namespace qv
