#pragma once

#include <mutex>

namespace qv {

/// Held around every xcb_connect of the program: the X authority look-up under it (libXau's XauFileName)
/// fills one static buffer shared by all threads, so two connections opened at once (the capture's content
/// listing on the I/O pool, the preflight check, the input listeners) would write and free it together.
inline std::mutex& xDisplayConnectMutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace qv
