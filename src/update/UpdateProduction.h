#pragma once

#include "update/UpdateManager.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace qv {

/// The program's update manager over the feed its bundle names ("update_feed_url", "update_public_key"):
/// the installed folder is the executable's own, the running build is the bundle's "CFBundleVersion", and the
/// installed program is started by `relaunch` (which makes it wait until this process has gone).
/// `requestQuit` quits the way the user would. Without a feed or key in the bundle the updater never checks.
std::shared_ptr<UpdateManager> makeUpdateManager(std::function<void()> requestQuit,
                                                 std::function<void(const std::filesystem::path&)> relaunch);

} // namespace qv
