#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/Task.h"
#include "platform/base/Bytes.h"

namespace qv {

class Clock;
class Executor;

// One snapshot of the free space of the volume that holds the user's home folder, with the facts that explain
// why the headline free figure can overstate what a recording may use.
//
// The capacity figures come from statvfs of the home folder. Linux exposes one figure of space available to
// the user, so the headline, important and real free bytes are that same figure there. Two optional external
// tools explain hidden space: a local-snapshot lister, run as <tool> "listlocalsnapshots" "/", and a storage
// container lister, run as <tool> "apfs" "list" "-plist". Neither exists on Linux, so by default no tool is
// configured, nothing is launched, the snapshot count stays 0 and the hidden bytes stay absent.
struct StorageDiagnostics {
    // Where a capture looks and what it may run. Defaults are the production ones.
    struct Configuration {
        // The folder whose volume is measured; empty means the user's home folder.
        std::filesystem::path homeFolder;
        // Absolute paths of the two tools; an empty path skips that probe without launching anything.
        std::filesystem::path snapshotTool;
        std::filesystem::path containerTool;
        // The clock that times the race and the tools' termination; null means Clock::current().
        Clock* clock = nullptr;
        // Where the blocking work runs (statvfs, each tool's launch, output read and exit wait); null means
        // ThreadPool::io().
        Executor* blockingPool = nullptr;
    };

    // A tool still running this long after its launch is sent SIGTERM, and SIGKILL after `kToolKillGrace`
    // more.
    static constexpr std::chrono::seconds kToolTerminationDelay{5};
    static constexpr std::chrono::seconds kToolKillGrace{1};

    // Total capacity of the home folder's volume; 0 when unavailable.
    std::int64_t totalBytes = 0;
    // The volume's available capacity, the figure the desktop shows; 0 when unavailable.
    std::int64_t headlineFreeBytes = 0;
    // The volume's capacity available for important use; 0 when unavailable.
    std::int64_t importantFreeBytes = 0;
    // Blocks available to unprivileged users times the block size; 0 when the statistics call fails.
    std::int64_t realFreeBytes = 0;
    // Local backup snapshots of the root volume; 0 when the probe fails, is not configured or runs out of
    // time.
    int localSnapshotCount = 0;
    // Bytes of the largest storage container held by none of its volumes (never negative); absent when the
    // probe fails, is not configured or runs out of time.
    std::optional<std::int64_t> containerHiddenBytes;

    // Headline minus important free bytes, 0 when negative.
    std::int64_t headlineExcessBytes() const;
    // The container's hidden bytes when known, else the headline excess.
    std::int64_t suspectedHiddenBytes() const;
    // The smaller of the important and the real free bytes.
    std::int64_t usableFreeBytes() const;
    // True when 15,000,000,000 bytes or more are suspected hidden.
    bool overstatesUsable() const;

    bool operator==(const StorageDiagnostics&) const = default;

    // Takes one snapshot. The capacity figures are read first; then both tool probes run concurrently and
    // race a sleep of `timeoutSeconds` (a finite, non-negative number; NaN or a negative value counts as 0):
    // when the sleep ends first, the snapshot count is 0 and the hidden bytes absent, even if the tools
    // succeed later. The tools cannot be interrupted by the time-out, so the capture returns only when both
    // have ended (each gets SIGTERM 5 s after its launch and SIGKILL a second later). Never throws, also not
    // when the calling task is cancelled (that ends the time limit at once); every failed probe leaves its
    // field at 0 or absent. Touches no shared state except its logger.
    static Task<StorageDiagnostics> capture(double timeoutSeconds);
    static Task<StorageDiagnostics> capture(double timeoutSeconds, Configuration configuration);

    // Runs `executable` (an absolute path, no shell) with `arguments` and returns what it wrote to standard
    // output (standard error goes to /dev/null), or nothing when it cannot be launched; a launch failure is
    // logged at error level as "[StorageDiagnostics] failed to launch <path>: <error>". The exit status is
    // not judged. A tool still running 5 s after launch is terminated (SIGTERM, then SIGKILL 1 s later) and
    // what it wrote until then is returned. The blocking work runs on `blockingPool`, never on the caller's
    // executor. Null `clock` and `blockingPool` mean Clock::current() and ThreadPool::io().
    static Task<std::optional<Bytes>> runToolData(std::filesystem::path executable,
                                                  std::vector<std::string> arguments, Clock* clock = nullptr,
                                                  Executor* blockingPool = nullptr);

    // The snapshot tool's output reduced to a count: the non-empty lines that contain
    // "com.apple.TimeMachine"; 0 for no output or output that is not valid UTF-8.
    static int countLocalSnapshots(const std::optional<Bytes>& toolOutput);

    // The container tool's property-list output (XML form) reduced to the hidden bytes of the container with
    // the largest "CapacityCeiling" (the first one on a tie): ceiling minus "CapacityFree" minus the
    // "CapacityInUse" of its "Volumes", raised to 0. Containers lacking one of the three keys, or holding
    // another type, are skipped. Absent when there is no output, it does not parse, has no "Containers" list
    // of dictionaries, or no container qualifies.
    static std::optional<std::int64_t> parseContainerHiddenBytes(const std::optional<Bytes>& toolOutput);
};

} // namespace qv
