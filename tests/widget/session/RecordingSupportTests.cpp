/*
 * Checks how processor ticks and free memory are read from a proc directory, by writing small stat
 * and meminfo files into a temporary directory and passing its path in. Absent directories are
 * covered too, and one call without a path reads the running machine's own counters.
 */
#include "widget/session/RecordingSupport.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

void write(const std::filesystem::path& file, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read; an existing file is truncated, so each memory case replaces the one
    // before.
    std::ofstream(file) << text;
}

TEST(RecordingSupportTest, ProcessorTicksAreSummedOverEveryProcessor) {
    TempDir proc("qv-proc");
    // Adding this aggregate line to the per-processor ones would push the totals far past the
    // expected sums.
    std::string stat = "cpu  999 999 999 999 999 0 0 0 0 0\n";
    for (int i = 0; i < 8; ++i) {
        // user nice system idle iowait ...: iowait and the rest are not counted
        stat += "cpu" + std::to_string(i) + " 10 1 5 100 7 0 0 0 0 0\n";
    }
    stat += "intr 12345\nctxt 6789\n";
    write(proc / "stat", stat);
    const CPUTicks ticks = RecordingSupport::cpuTicks(proc.path());
    EXPECT_FALSE(ticks.failed);
    // Each processor gives 10 + 1 + 5 + 100 = 116; with iowait's 7 it would be 123.
    EXPECT_EQ(ticks.total, 8u * 116);
    EXPECT_EQ(ticks.idle, 8u * 100);

    const CPUTicks missing = RecordingSupport::cpuTicks(proc / "nowhere");
    EXPECT_TRUE(missing.failed);
    EXPECT_EQ(missing.total, 0u);

    // The machine's own counters are readable and consistent.
    const CPUTicks real = RecordingSupport::cpuTicks();
    EXPECT_FALSE(real.failed);
    EXPECT_LE(real.idle, real.total);
}

TEST(RecordingSupportTest, FreeMemoryLevelsFollowTheAvailableMemory) {
    TempDir proc("qv-proc");
    struct Case {
        std::int64_t kibibytes;
        MemoryStatus expected;
    };
    // The values sit on both sides of each limit: 41 * 1024 - 1 = 41983 KiB is cut to 40 MiB and
    // stays critical, while one KiB more is 41 MiB and a warning.
    for (const Case& c : std::vector<Case>{{40 * 1024, {40, "critical"}},
                                           {41 * 1024 - 1, {40, "critical"}},
                                           {41 * 1024, {41, "warning"}},
                                           {99 * 1024, {99, "warning"}},
                                           {100 * 1024, {100, "normal"}}}) {
        // MemFree is far lower, as on any machine that caches files: it must not decide.
        write(proc / "meminfo", "MemTotal:       16000000 kB\nMemFree:          1000 kB\nMemAvailable:   " +
                                    std::to_string(c.kibibytes) + " kB\n");
        const MemoryStatus status = RecordingSupport::memoryStatus(proc.path());
        EXPECT_EQ(status.freeMiB, c.expected.freeMiB) << c.kibibytes;
        EXPECT_EQ(status.level, c.expected.level) << c.kibibytes;
    }
    // Without a MemAvailable line the level is unknown, even though the file itself is readable.
    write(proc / "meminfo", "MemTotal: 16000000 kB\n");
    EXPECT_EQ(RecordingSupport::memoryStatus(proc.path()).level, "unknown");
    EXPECT_EQ(RecordingSupport::memoryStatus(proc / "nowhere").freeMiB, 0);
}

} // namespace
} // namespace qv
