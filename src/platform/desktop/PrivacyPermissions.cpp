#include "platform/desktop/PrivacyPermissions.h"

#include "platform/base/LogSink.h"
#include "platform/base/Subprocess.h"
#include "platform/desktop/DesktopLog.h"

#include <chrono>
#include <cstdlib>

#include <unistd.h>

namespace qv::PrivacyPermissions {
namespace {

constexpr std::string_view kCategory = "PrivacyPermissions";

} // namespace

std::optional<std::filesystem::path> findResetProgram(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::filesystem::path folder(std::string(path.substr(start, end - start)));
        if (folder.is_absolute()) {
            const std::filesystem::path candidate = folder / kResetProgramName;
            std::error_code error;
            if (std::filesystem::is_regular_file(candidate, error) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return std::nullopt;
}

void reset(const std::string& bundleIdentifier) {
    const char* path = std::getenv("PATH");
    reset(bundleIdentifier, findResetProgram(path ? path : ""));
}

void reset(const std::string& bundleIdentifier, const std::optional<std::filesystem::path>& program) {
    if (!program) {
        desktopLog(LogLevel::info, kCategory,
                   "[PrivacyPermissions] reset: this desktop keeps no privacy permissions of " +
                       bundleIdentifier + "; the reset is unavailable");
        return;
    }
    SubprocessOptions options;
    options.timeout = std::chrono::seconds(10);
    options.maxOutputBytes = 0; // read and dropped
    for (const std::string& service : kResetServices) {
        try {
            const SubprocessResult result =
                Subprocess::run(*program, {"reset", service, bundleIdentifier}, options);
            if (!result.status.success()) {
                desktopLog(LogLevel::error, kCategory,
                           "[PrivacyPermissions] reset " + service + ": the reset program " +
                               (result.timedOut
                                    ? std::string("timed out")
                                    : "failed with status " + std::to_string(result.status.exitCode)));
            }
        } catch (const std::exception& error) {
            desktopLog(LogLevel::error, kCategory,
                       "[PrivacyPermissions] reset " + service +
                           ": cannot run the reset program: " + error.what());
        }
    }
}

} // namespace qv::PrivacyPermissions
