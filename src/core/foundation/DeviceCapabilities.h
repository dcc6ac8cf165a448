#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qv {

// The machine's thermal pressure, with the raw values the rest of the program logs and compares.
// `unknown` is reported when the machine exposes no thermal zone that can be judged; it sorts below
// `nominal`, so a check for "serious or worse" never fires on it.
enum class ThermalState : int {
    unknown = -1,
    nominal = 0,
    fair = 1,
    serious = 2,
    critical = 3,
};

// Facts about the machine that size buffers and feed warnings: memory, CPU architecture, thermal pressure and
// power-saving state, and the depth of bounded frame queues.
//
// Every operation is callable from any thread and takes no lock. The architecture flag is computed once per
// process; every other probe reads the system afresh on each call. Nothing here throws: a probe that cannot
// read its source gives the neutral answer documented with it.
//
// The rooted forms (`readPhysicalMemory`, `readThermalState`, `readLowPowerMode`) read the same files below a
// given root instead of "/proc" or "/sys", so that fixture trees can stand in for the machine.
namespace DeviceCapabilities {

// Total physical memory in bytes ("MemTotal" of /proc/meminfo; the page count times the page size when that
// file cannot be read; 0 when neither is known).
std::uint64_t physicalMemory();

// True on a machine with less than 9 whole GiB of memory.
bool isLowMemory();
bool isLowMemory(std::uint64_t physicalMemory);

// True when the processor is a 64-bit ARM one. Computed once per process; a failed query counts as false.
bool isAppleSilicon();

// The current thermal pressure, judged from the kernel's thermal zones (see `readThermalState`).
ThermalState thermalState();

// "nominal", "fair", "serious", "critical" for raw values 0 to 3; "unknown" for any other value.
std::string thermalStateName(int rawValue);
std::string thermalStateName(ThermalState state);

// True when the firmware's platform profile is set to "low-power"; false when it is anything else or not
// exposed.
bool isLowPowerMode();

// Bytes the frame queues may hold: 64,000,000 on a low-memory machine, else 256,000,000.
std::int64_t frameMemoryBudget();
std::int64_t frameMemoryBudget(std::uint64_t physicalMemory);

// How many frames of `bytesPerFrame` bytes a bounded frame queue may hold: 15 for a size below 1, else the
// memory budget divided by the size, kept within 6...90. Physical memory is read afresh on every call.
std::int64_t bufferedFrameCount(std::int64_t bytesPerFrame);
std::int64_t bufferedFrameCount(std::int64_t bytesPerFrame, std::uint64_t physicalMemory);

// "MemTotal" of <procRoot>/meminfo in bytes; nothing when the file or the line is missing or malformed.
std::optional<std::uint64_t> readPhysicalMemory(const std::filesystem::path& procRoot);

// Judges every <sysRoot>/class/thermal/thermal_zone* that has a readable temperature and at least one trip
// point, and returns the worst: at or above a "critical" or "hot" trip point is `critical`, at or above a
// "passive" one (the kernel throttles there) is `serious`, at or above an "active" one (fans run) is `fair`,
// else `nominal`. No zone that can be judged gives `unknown`.
ThermalState readThermalState(const std::filesystem::path& sysRoot);

// True when <sysRoot>/firmware/acpi/platform_profile holds "low-power".
bool readLowPowerMode(const std::filesystem::path& sysRoot);

} // namespace DeviceCapabilities

} // namespace qv
