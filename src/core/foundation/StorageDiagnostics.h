#pragma once

#include <cstdint>
#include <optional>

#include "platform/base/Bytes.h"

namespace qv {

// One snapshot of the free space of the volume that holds the user's home folder, with the facts that explain why
// the headline free figure can overstate what a recording may use.
struct StorageDiagnostics {
    // Total capacity of the home folder's volume; 0 when unavailable.
    std::int64_t totalBytes = 0;
    // The volume's available capacity, the figure the desktop shows; 0 when unavailable.
    std::int64_t headlineFreeBytes = 0;
    // The volume's capacity available for important use; 0 when unavailable.
    std::int64_t importantFreeBytes = 0;
    // Blocks available to unprivileged users times the block size; 0 when the statistics call fails.
    std::int64_t realFreeBytes = 0;
    // Local backup snapshots of the root volume; 0 when the probe fails, is not configured or runs out of time.
    int localSnapshotCount = 0;
    // Bytes of the largest storage container held by none of its volumes (never negative); absent when the probe
    // fails, is not configured or runs out of time.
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

    // The snapshot tool's output reduced to a count: the non-empty lines that contain "com.apple.TimeMachine";
    // 0 for no output or output that is not valid UTF-8.
    static int countLocalSnapshots(const std::optional<Bytes>& toolOutput);

    // The container tool's property-list output (XML form) reduced to the hidden bytes of the container with the
    // largest "CapacityCeiling" (the first one on a tie): ceiling minus "CapacityFree" minus the "CapacityInUse" of
    // its "Volumes", raised to 0. Containers lacking one of the three keys, or holding another type, are skipped.
    // Absent when there is no output, it does not parse, has no "Containers" list of dictionaries, or no container
    // qualifies.
    static std::optional<std::int64_t> parseContainerHiddenBytes(const std::optional<Bytes>& toolOutput);
};

} // namespace qv
