#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

/// Forgetting the privacy permissions the desktop recorded for the program.
///
/// This desktop keeps no per-program permission database: unless a reset program named "tccutil" is found
/// in PATH (absolute folders only), the reset is logged as unavailable and does nothing. When one is found
/// it is run once per service ("All", "ScreenCapture", "Accessibility"), each time with the argument vector
/// {"reset", <service>, <bundle identifier>} (never through a shell, so the identifier reaches it
/// literally); its output is read to the end and dropped before it is waited for, so a program that writes
/// more than a pipe holds cannot stall the reset; each run is bounded in time. Failures are logged, never
/// thrown. Blocks the calling thread while the programs run.
namespace PrivacyPermissions {

inline constexpr std::string_view kResetProgramName = "tccutil";
inline const std::vector<std::string> kResetServices = {"All", "ScreenCapture", "Accessibility"};

/// The reset program in `path` (a PATH value; folders that are not absolute are skipped), if any.
std::optional<std::filesystem::path> findResetProgram(std::string_view path);

/// Resets the permissions of `bundleIdentifier` with the reset program of $PATH.
void reset(const std::string& bundleIdentifier);
/// Resets them with `program`; none: logs that the reset is unavailable here.
void reset(const std::string& bundleIdentifier, const std::optional<std::filesystem::path>& program);

} // namespace PrivacyPermissions
} // namespace qv
