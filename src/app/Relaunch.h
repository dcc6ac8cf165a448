#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qv {

/// Starting the program again for a relaunch, and the new copy's wait for the old one.
namespace Relaunch {

/// The environment variable that tells a relaunched copy which process to wait for.
inline constexpr char kWaitForPidVariable[] = "QV_RELAUNCH_WAIT_PID";

/// This process's own executable (/proc/self/exe), never looked up in PATH or taken from argv[0].
std::filesystem::path ownExecutable();

/// Starts `executable` with `arguments` (argv[1...]; no shell) in a session of its own, so it outlives this
/// process, telling it to wait until this process has gone. Returns the new process id; throws qv::Error
/// (POSIX domain) when it cannot be started.
pid_t launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

/// In a relaunched copy: waits until the process named by kWaitForPidVariable has ended (at most `limit`),
/// then removes the variable. Nothing when it is not set. Returns whether the old process is gone.
bool waitForPredecessor(std::chrono::milliseconds limit = std::chrono::seconds(30));

} // namespace Relaunch

} // namespace qv
