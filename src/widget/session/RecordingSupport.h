#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace qv {

/// The processors' tick counters, summed over every processor.
struct CPUTicks {
    std::uint64_t total = 0; // user + nice + system + idle
    std::uint64_t idle = 0;
    bool failed = false;
};

/// How much memory is free, and what that means for a take.
struct MemoryStatus {
    std::int64_t freeMiB = 0;
    /// "normal", "warning" (under 100 MiB), "critical" (under 41 MiB) or "unknown" (not readable).
    std::string level = "unknown";
};

/// Small routines of the recording controller: the processor-load and free-memory probes, the screen-capture
/// permission probe and the copy of a share link.
namespace RecordingSupport {

inline constexpr std::int64_t kCriticalFreeBytes = 42'991'616; // 41 MiB
inline constexpr std::int64_t kWarningFreeBytes = 104'857'600; // 100 MiB

/// Sums the per-processor lines ("cpuN") of <procRoot>/stat; (0, 0, failed) when the file cannot be read or
/// holds no processor line.
CPUTicks cpuTicks(const std::filesystem::path& procRoot = "/proc");

/// The memory free for a take: "MemAvailable" of <procRoot>/meminfo. Linux keeps most idle memory as page
/// cache that it gives back on demand, so its bare free-page count ("MemFree") is small on any busy machine
/// and would warn without cause; the kernel's own estimate of what can be had without swapping is what the
/// thresholds mean. (0, "unknown") when the figure cannot be read.
MemoryStatus memoryStatus(const std::filesystem::path& procRoot = "/proc");
/// The level of `freeBytes` free.
std::string memoryLevel(std::int64_t freeBytes);

/// Whether the screen may be recorded: the X display ($DISPLAY) can be reached. X has no per-application
/// permission, so this is the one way it can be refused.
bool screenCaptureAccess();

/// Puts the link's text on the clipboard. Main thread.
void copyShareLinkToPasteboard(const std::string& url);

} // namespace RecordingSupport

} // namespace qv
