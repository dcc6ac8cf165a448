/*
 * Checks how DeviceCapabilities turns byte counts into a frame count and a low-memory verdict, and
 * how it reads memory size, thermal state and power profile from small text files. The arithmetic
 * is tested with tables. The readers take the folder to read as an argument, so the fixture gives
 * each test a fresh temporary tree and the tests write the files a reader looks up. Several tests
 * rewrite one file and read again, which relies on the readers going to disk at each call.
 */
#include "core/foundation/DeviceCapabilities.h"

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace qv {
namespace {

namespace fs = std::filesystem;

// Binary unit for memory sizes (1'073'741'824 bytes); the frame budgets below are decimal.
constexpr std::uint64_t kGiB = 1ull << 30;

// A fixture folder standing in for /proc or /sys.
class DeviceCapabilitiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv-device-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the string's own writable
        // buffer, and the final name is in pattern afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const fs::path& relative, const std::string& contents) {
        // An ofstream does not create missing folders. It does truncate an existing file, so a
        // second write replaces the first, and the temporary stream is closed at the end of its
        // statement, before a reader runs.
        fs::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative) << contents;
    }

    // A thermal zone with its temperature and trip points (type -> millidegrees).
    void writeZone(int index, const std::string& temperature,
                   const std::map<std::string, std::string>& trips) {
        const fs::path zone = fs::path("class/thermal") / ("thermal_zone" + std::to_string(index));
        write(zone / "type", "x86_pkg_temp\n");
        write(zone / "temp", temperature + "\n");
        int trip = 0;
        // The map iterates in alphabetical order, so active, critical, hot and passive become trip
        // points 0 to 3. The numbering therefore does not follow the temperatures, and a reader
        // has to go by each type file.
        for (const auto& [type, value] : trips) {
            write(zone / ("trip_point_" + std::to_string(trip) + "_type"), type + "\n");
            write(zone / ("trip_point_" + std::to_string(trip) + "_temp"), value + "\n");
            ++trip;
        }
    }

    fs::path root_;
};

TEST(DeviceCapabilitiesFrameCount, FollowsTheMemoryBudgetWithinBounds) {
    struct Case {
        std::int64_t bytesPerFrame;
        std::uint64_t memory;
        std::int64_t frames;
    };
    // The count is the budget divided by the frame size, cut to a whole number and held between 6
    // and 90. 256'000'000 / 8'294'400 is 30.8, giving 30; 64'000'000 / 33'177'600 is 1.9, which is
    // raised to 6. A size of zero or less cannot be divided by and gives 15.
    const Case cases[] = {
        {8'294'400, 16 * kGiB, 30},                      // 1920x1080x4 on a large machine
        {8'294'400, 8 * kGiB, 7},                        // ... on a low-memory machine
        {33'177'600, 16 * kGiB, 7},                      // 3840x2160x4
        {33'177'600, 8 * kGiB, 6},                       // raised to the floor
        {0, 16 * kGiB, 15},                              // no size known
        {-5, 8 * kGiB, 15},          {1, 16 * kGiB, 90}, // lowered to the ceiling
        {300'000'000, 16 * kGiB, 6},                     // larger than the budget
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeviceCapabilities::bufferedFrameCount(c.bytesPerFrame, c.memory), c.frames)
            << c.bytesPerFrame << " bytes, " << c.memory << " bytes of memory";
    }
    // The memory argument is left out here, so the expected value must suit whatever machine runs
    // the test; an unknown size gives 15 on large and small machines alike.
    EXPECT_EQ(DeviceCapabilities::bufferedFrameCount(0), 15);
}

TEST(DeviceCapabilitiesMemory, LowMemoryBelowNineWholeGiB) {
    EXPECT_FALSE(DeviceCapabilities::isLowMemory(9 * kGiB));
    // One byte short of 9 GiB leaves eight whole GiB, which already counts as low.
    EXPECT_TRUE(DeviceCapabilities::isLowMemory(9 * kGiB - 1));
    EXPECT_TRUE(DeviceCapabilities::isLowMemory(8 * kGiB));
    EXPECT_EQ(DeviceCapabilities::frameMemoryBudget(8 * kGiB), 64'000'000);
    EXPECT_EQ(DeviceCapabilities::frameMemoryBudget(9 * kGiB), 256'000'000);
}

TEST(DeviceCapabilitiesMemory, ThisMachineReportsItsMemory) {
    EXPECT_GT(DeviceCapabilities::physicalMemory(), 0u);
    // The argument is the proc folder itself, not its parent, so meminfo is looked up directly
    // under it.
    EXPECT_EQ(DeviceCapabilities::readPhysicalMemory("/proc"), DeviceCapabilities::physicalMemory());
}

TEST_F(DeviceCapabilitiesTest, ReadsMemTotalFromMeminfo) {
    // The file's kB are units of 1024 bytes: 8388608 * 1024 is exactly 8 GiB. MemTotal need not be
    // the first line, and a missing or non-numeric value gives no result instead of zero.
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"MemTotal:       16384000 kB\nMemFree:  100 kB\n", 16'384'000ull * 1024},
        {"MemFree:  100 kB\nMemTotal: 8388608 kB\n", 8ull * kGiB},
        {"MemFree:  100 kB\n", std::nullopt},
        {"MemTotal: lots kB\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [contents, expected] : cases) {
        write("meminfo", contents);
        EXPECT_EQ(DeviceCapabilities::readPhysicalMemory(root_), expected) << contents;
    }
    // A missing file is treated like a file without the entry.
    fs::remove(root_ / "meminfo");
    EXPECT_EQ(DeviceCapabilities::readPhysicalMemory(root_), std::nullopt);
}

TEST_F(DeviceCapabilitiesTest, JudgesThermalZonesAgainstTheirTripPoints) {
    const std::map<std::string, std::string> trips = {
        {"active", "60000"}, {"passive", "85000"}, {"hot", "95000"}, {"critical", "105000"}};
    struct Case {
        std::string temperature;
        ThermalState state;
    };
    // A trip point counts as reached when the temperature equals it: 60000 gives fair and 85000
    // serious. 96000 is below the critical point but past the hot one at 95000, and that is enough
    // for critical.
    const Case cases[] = {
        {"45000", ThermalState::nominal},   {"60000", ThermalState::fair},
        {"85000", ThermalState::serious},   {"96000", ThermalState::critical},
        {"110000", ThermalState::critical},
    };
    for (const auto& c : cases) {
        writeZone(0, c.temperature, trips);
        EXPECT_EQ(DeviceCapabilities::readThermalState(root_), c.state) << c.temperature;
    }
}

TEST_F(DeviceCapabilitiesTest, TheWorstZoneDecides) {
    // 90000 is past passive and below critical, so this zone is serious, while zone 1 is far below
    // its single trip point. The cooler zone must not lower the result.
    writeZone(0, "90000", {{"passive", "85000"}, {"critical", "105000"}});
    writeZone(1, "40000", {{"critical", "100000"}});
    // Cooling devices share the folder with the zones but have no temperature, so they must be
    // passed over.
    write("class/thermal/cooling_device0/type", "Processor\n");
    EXPECT_EQ(DeviceCapabilities::readThermalState(root_), ThermalState::serious);
}

TEST_F(DeviceCapabilitiesTest, ThermalStateIsUnknownWithoutAZoneThatCanBeJudged) {
    // At this point the thermal folder does not exist at all.
    EXPECT_EQ(DeviceCapabilities::readThermalState(root_), ThermalState::unknown);

    writeZone(0, "50000", {});                           // no trip points
    writeZone(1, "unreadable", {{"critical", "90000"}}); // no temperature
    // If a trip point of zero counted, 95000 would be past it and the state would be critical.
    writeZone(2, "95000", {{"critical", "0"}});          // unset trip point
    EXPECT_EQ(DeviceCapabilities::readThermalState(root_), ThermalState::unknown);
    EXPECT_EQ(DeviceCapabilities::thermalStateName(DeviceCapabilities::readThermalState(root_)), "unknown");
}

TEST_F(DeviceCapabilitiesTest, LowPowerModeOnlyForTheLowPowerProfile) {
    // Without a profile file the answer is false, not an error.
    EXPECT_FALSE(DeviceCapabilities::readLowPowerMode(root_));
    for (const auto& [profile, lowPower] : std::map<std::string, bool>{
             {"low-power\n", true}, {"balanced\n", false}, {"quiet\n", false}, {"performance", false}}) {
        // Each pass replaces the previous profile. The value is compared without its line end,
        // which may also be absent, as in the last entry.
        write("firmware/acpi/platform_profile", profile);
        EXPECT_EQ(DeviceCapabilities::readLowPowerMode(root_), lowPower) << profile;
    }
}

TEST(DeviceCapabilitiesNames, ThermalStateNames) {
    EXPECT_EQ(DeviceCapabilities::thermalStateName(0), "nominal");
    EXPECT_EQ(DeviceCapabilities::thermalStateName(1), "fair");
    EXPECT_EQ(DeviceCapabilities::thermalStateName(2), "serious");
    EXPECT_EQ(DeviceCapabilities::thermalStateName(ThermalState::critical), "critical");
    // Numbers outside the known states get a name too, so a raw value can be logged without a
    // range check.
    EXPECT_EQ(DeviceCapabilities::thermalStateName(4), "unknown");
    EXPECT_EQ(DeviceCapabilities::thermalStateName(-1), "unknown");
}

} // namespace
} // namespace qv
