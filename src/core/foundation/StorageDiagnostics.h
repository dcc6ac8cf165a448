#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/async/Task.h"

namespace qv {

class Clock;
class Executor;

// One snapshot of the free space of the volume that holds the recordings, with the facts that explain why the
// free figure can overstate what a recording may use.
//
// The figures come from statvfs of the recordings folder, or of the nearest folder above it while it is not
// made yet. A take writes a new segment file every two seconds, so a volume that cannot take a new file has
// nothing usable however much it shows free: mounted read-only, or out of file slots (inodes). Its important
// free bytes are then 0, and all it shows free is the headline excess, the space the checks take as hidden.
// No Linux facility shows local backup snapshots or a storage container's unaccounted space to a user's
// process, so the snapshot count stays 0 and the container's hidden bytes absent.
struct StorageDiagnostics {
    // Where a capture looks and what it runs on. Defaults are the production ones.
    struct Configuration {
        // The folder whose volume is measured; empty means the recordings folder, or the home folder when no
        // videos folder is known.
        std::filesystem::path folder;
        // The clock that times the budget; null means Clock::current().
        Clock* clock = nullptr;
        // Where the volume is read; null means ThreadPool::io().
        Executor* blockingPool = nullptr;
    };

    // Total capacity of the volume; 0 when unavailable.
    std::int64_t totalBytes = 0;
    // The volume's free space available to the user, the figure the desktop shows; 0 when unavailable.
    std::int64_t headlineFreeBytes = 0;
    // What a recording may use of it: the headline figure, or 0 when the volume cannot take a new file; 0
    // when unavailable.
    std::int64_t importantFreeBytes = 0;
    // Blocks available to unprivileged users times the block size; 0 when the statistics call fails.
    std::int64_t realFreeBytes = 0;
    // Local backup snapshots holding space; no Linux probe, so 0.
    int localSnapshotCount = 0;
    // Bytes of the storage container held by none of its volumes; no Linux probe, so absent.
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

    // Takes one snapshot. The volume is read on the blocking pool against a budget of `timeoutSeconds` (a
    // finite, non-negative number; NaN or a negative value counts as 0): a volume that has not answered when
    // the budget ends (a stalled network mount) gives the empty record at once, and its late answer is
    // dropped. A cancelled caller gets the empty record at once too. Never throws; touches no shared state.
    static Task<StorageDiagnostics> capture(double timeoutSeconds);
    static Task<StorageDiagnostics> capture(double timeoutSeconds, Configuration configuration);
};

} // namespace qv
