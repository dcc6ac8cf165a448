/*
 * Reads processor ticks and available memory from procfs text, and forwards a display check and a
 * clipboard write to the platform layer. Both readers report unusable input in their result, as a
 * failed flag or the level "unknown", rather than throwing it at the caller.
 */
#include "widget/session/RecordingSupport.h"

#include "platform/capture/X11Desktop.h"
#include "platform/desktop/Pasteboard.h"

#include <fstream>
#include <sstream>

namespace qv::RecordingSupport {

CPUTicks cpuTicks(const std::filesystem::path& procRoot) {
    std::ifstream in(procRoot / "stat");
    if (!in) {
        return {0, 0, true};
    }
    CPUTicks ticks;
    bool any = false;
    std::string line;
    while (std::getline(in, line)) {
        // "cpu " is the machine's total; "cpu0", "cpu1", ... are the processors.
        if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') {
            continue;
        }
        std::istringstream fields(line);
        std::string name;
        std::uint64_t user = 0, nice = 0, system = 0, idle = 0;
        if (!(fields >> name >> user >> nice >> system >> idle)) {
            // One malformed processor line discards the sums so far, since a partial total would
            // pass for a real one.
            return {0, 0, true};
        }
        ticks.total += user + nice + system + idle;
        ticks.idle += idle;
        any = true;
    }
    if (!any) {
        return {0, 0, true};
    }
    return ticks;
}

std::string memoryLevel(std::int64_t freeBytes) {
    if (freeBytes < kCriticalFreeBytes) {
        return "critical";
    }
    if (freeBytes < kWarningFreeBytes) {
        return "warning";
    }
    return "normal";
}

MemoryStatus memoryStatus(const std::filesystem::path& procRoot) {
    std::ifstream in(procRoot / "meminfo");
    std::string line;
    while (in && std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key, unit;
        std::int64_t kibibytes = -1;
        if (!(fields >> key >> kibibytes) || key != "MemAvailable:" || kibibytes < 0) {
            continue;
        }
        fields >> unit;
        // Another unit would make the factor 1024 wrong, so the search ends in "unknown".
        if (unit != "kB") {
            break;
        }
        const std::int64_t bytes = kibibytes * 1024;
        // The level is judged on bytes, not on the rounded figure: 102399 kB is 104856576 bytes,
        // reported as 99 MiB and "warning".
        return {bytes / 1'048'576, memoryLevel(bytes)};
    }
    return {0, "unknown"};
}

bool screenCaptureAccess() {
    return X11Desktop::displayReachable("");
}

void copyShareLinkToPasteboard(const std::string& url) {
    Pasteboard::general().setString(url);
}

} // namespace qv::RecordingSupport
