/*
 * Probes memory, heat, power profile and architecture, and derives frame queue depths from the
 * memory size. The probes read small kernel text files, trim them and parse them strictly, and
 * pass failure upward as an empty optional until a public function replaces it with a neutral
 * answer. Thermal state is built in two stages, the worst trip point reached within a zone and
 * then the worst zone. Queue depth follows from physical memory through the low-memory test and
 * the byte budget.
 */
#include "core/foundation/DeviceCapabilities.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include <sys/utsname.h>
#include <unistd.h>

namespace qv {

namespace {

constexpr std::int64_t kLowMemoryBudget = 64'000'000;
constexpr std::int64_t kFrameBudget = 256'000'000;
constexpr std::uint64_t kLowMemoryGiB = 9;

// An empty file gives empty text, not nothing: inserting zero characters marks only the output
// stream as failed, and that stream's state is not tested.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return text.str();
}

// The result is a view into the caller's text, so that text must outlive it.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Accepts a number only when it fills the whole trimmed text. Trimming comes first because
// from_chars does not skip white space and a trailing newline would leave `ptr` short of the end.
// Overflow is reported through `ec` and also gives nothing.
template <class Int> std::optional<Int> parseInteger(std::string_view text) {
    text = trimmed(text);
    Int value{};
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::int64_t> readInteger(const std::filesystem::path& path) {
    const auto text = readSmallFile(path);
    if (!text) {
        return std::nullopt;
    }
    return parseInteger<std::int64_t>(*text);
}

// The state one trip point of the given kind stands for once the zone's temperature reaches it.
std::optional<ThermalState> stateForTripType(std::string_view type) {
    if (type == "critical" || type == "hot") {
        return ThermalState::critical;
    }
    if (type == "passive") {
        return ThermalState::serious;
    }
    if (type == "active") {
        return ThermalState::fair;
    }
    return std::nullopt;
}

// The state of one zone, or nothing when the zone cannot be judged (no temperature or no usable trip point).
std::optional<ThermalState> zoneState(const std::filesystem::path& zone) {
    const auto temperature = readInteger(zone / "temp");
    if (!temperature) {
        return std::nullopt;
    }
    // Tells a zone whose trip points are all still above the temperature (nominal) from one with
    // no usable trip point (nothing).
    bool judged = false;
    ThermalState state = ThermalState::nominal;
    std::error_code ec;
    // If the folder cannot be opened, the error code form gives an end iterator, so the loop is
    // skipped and the zone stays unjudged.
    for (const auto& entry : std::filesystem::directory_iterator(zone, ec)) {
        const std::string name = entry.path().filename().string();
        constexpr std::string_view prefix = "trip_point_";
        constexpr std::string_view suffix = "_temp";
        if (!name.starts_with(prefix) || !name.ends_with(suffix)) {
            continue;
        }
        // Cuts out what stands between prefix and suffix: "trip_point_0_temp" has 17 characters,
        // 17 - 11 - 5 leaves "0", and the matching kind is in "trip_point_0_type".
        const std::string index = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        const auto tripTemperature = readInteger(entry.path());
        const auto tripType = readSmallFile(zone / ("trip_point_" + index + "_type"));
        if (!tripTemperature || !tripType || *tripTemperature <= 0) {
            continue; // Firmware often leaves unused trip points at 0 or below.
        }
        const auto tripState = stateForTripType(trimmed(*tripType));
        // A trip point of another kind says nothing about pressure, so it must not mark the zone
        // as judged.
        if (!tripState) {
            continue;
        }
        judged = true;
        // State only ever rises, so the order in which the directory lists its entries does not
        // matter. At 85000, with a passive point at 80000 and a critical one at 100000, the zone
        // is serious.
        if (*temperature >= *tripTemperature && static_cast<int>(*tripState) > static_cast<int>(state)) {
            state = *tripState;
        }
    }
    if (!judged) {
        return std::nullopt;
    }
    return state;
}

} // namespace

namespace DeviceCapabilities {

std::optional<std::uint64_t> readPhysicalMemory(const std::filesystem::path& procRoot) {
    const auto text = readSmallFile(procRoot / "meminfo");
    if (!text) {
        return std::nullopt;
    }
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        constexpr std::string_view key = "MemTotal:";
        if (!std::string_view(line).starts_with(key)) {
            continue;
        }
        // For "MemTotal:   16384000 kB" the unit is stripped, 16384000 is parsed, and the result
        // is 16384000 * 1024 = 16,777,216,000 bytes.
        std::string_view rest = trimmed(std::string_view(line).substr(key.size()));
        std::uint64_t multiplier = 1;
        if (rest.ends_with("kB")) {
            multiplier = 1024;
            rest = trimmed(rest.substr(0, rest.size() - 2));
        }
        const auto value = parseInteger<std::uint64_t>(rest);
        // Dividing the limit tests for overflow before the multiplication, which would otherwise
        // wrap silently to a small size.
        if (!value || *value > UINT64_MAX / multiplier) {
            return std::nullopt;
        }
        return *value * multiplier;
    }
    return std::nullopt;
}

ThermalState readThermalState(const std::filesystem::path& sysRoot) {
    std::optional<ThermalState> worst;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(sysRoot / "class" / "thermal", ec)) {
        if (!entry.path().filename().string().starts_with("thermal_zone")) {
            continue; // cooling_device* entries share the folder.
        }
        const auto state = zoneState(entry.path());
        // The first judged zone is taken whatever its state, so a single nominal zone is enough to
        // keep the answer from being unknown.
        if (state && (!worst || static_cast<int>(*state) > static_cast<int>(*worst))) {
            worst = state;
        }
    }
    return worst.value_or(ThermalState::unknown);
}

bool readLowPowerMode(const std::filesystem::path& sysRoot) {
    const auto profile = readSmallFile(sysRoot / "firmware" / "acpi" / "platform_profile");
    return profile && trimmed(*profile) == "low-power";
}

std::uint64_t physicalMemory() {
    if (const auto total = readPhysicalMemory("/proc")) {
        return *total;
    }
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 when it cannot answer, and the casts below would turn that into a huge
    // unsigned number.
    if (pages <= 0 || pageSize <= 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

bool isLowMemory(std::uint64_t physicalMemory) {
    // The shift rounds down to whole GiB, so 8.9 GiB counts as 8 and is low, while 9.0 is not. An
    // unknown size of 0 counts as low too and so selects the smaller budget.
    return (physicalMemory >> 30) < kLowMemoryGiB;
}

bool isLowMemory() {
    return isLowMemory(physicalMemory());
}

bool isAppleSilicon() {
    // A static local is initialised once even when several threads arrive together, so no lock is
    // needed here.
    static const bool arm64 = [] {
        utsname name{};
        if (uname(&name) != 0) {
            return false;
        }
        const std::string_view machine = name.machine;
        return machine == "aarch64" || machine == "arm64";
    }();
    return arm64;
}

ThermalState thermalState() {
    return readThermalState("/sys");
}

// Takes a raw number so that values outside the enumeration, as well as -1, still get a name.
std::string thermalStateName(int rawValue) {
    switch (rawValue) {
    case 0:
        return "nominal";
    case 1:
        return "fair";
    case 2:
        return "serious";
    case 3:
        return "critical";
    default:
        return "unknown";
    }
}

std::string thermalStateName(ThermalState state) {
    return thermalStateName(static_cast<int>(state));
}

bool isLowPowerMode() {
    return readLowPowerMode("/sys");
}

std::int64_t frameMemoryBudget(std::uint64_t physicalMemory) {
    return isLowMemory(physicalMemory) ? kLowMemoryBudget : kFrameBudget;
}

std::int64_t frameMemoryBudget() {
    return frameMemoryBudget(physicalMemory());
}

// A frame of 8,294,400 bytes gives 30 on the large budget and 7 on the small one. At 33,177,600
// bytes the small budget gives 1, which is raised to 6, so the lower bound takes precedence over
// the budget for large frames.
std::int64_t bufferedFrameCount(std::int64_t bytesPerFrame, std::uint64_t physicalMemory) {
    if (bytesPerFrame < 1) {
        return 15;
    }
    const std::int64_t frames = frameMemoryBudget(physicalMemory) / bytesPerFrame;
    return std::clamp<std::int64_t>(frames, 6, 90);
}

std::int64_t bufferedFrameCount(std::int64_t bytesPerFrame) {
    // Tested here as well as in the overload so that the fixed answer needs no memory probe.
    if (bytesPerFrame < 1) {
        return 15;
    }
    return bufferedFrameCount(bytesPerFrame, physicalMemory());
}

} // namespace DeviceCapabilities

} // namespace qv
