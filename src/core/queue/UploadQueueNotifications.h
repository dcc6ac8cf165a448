#pragma once

#include <string_view>

namespace qv {

/// Posted on the default notification centre, on the main executor, with no object and no user information,
/// after operations that change queued parts; the upload engine's processing loop wakes on it.
inline constexpr std::string_view kUploadQueueChanged = "build.tarsel.Quorvia.uploadQueueChanged";

/// Posted by the upload engine after it has released its caches on going idle.
inline constexpr std::string_view kUploadQueueIdle = "build.tarsel.Quorvia.uploadQueueIdle";

} // namespace qv
