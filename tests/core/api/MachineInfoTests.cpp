/*
 * Points MachineInfo::read at files in a temporary directory, so that the tests decide which
 * machine id and product name it finds. The identifier is checked for its form, its stability and
 * its fallback, the model for trimming and its own fallback. Host name, processor count and memory
 * are those of the machine running the tests, so they only get loose bounds.
 */
#include "core/api/MachineInfo.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <sys/utsname.h>

namespace qv::test {
namespace {

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

class MachineInfoTest : public ::testing::Test {
protected:
    TempDir dir_{"qv-machine"};
    // Paths only: a file is absent until a test writes it, which is how the fallbacks are reached.
    // dir_ must be declared first.
    MachineInfo::Sources sources_{dir_ / "machine-id", dir_ / "dbus-machine-id", dir_ / "product_name"};
};

TEST_F(MachineInfoTest, TheIdentifierIsAStableKeyedHashOfTheMachineIdNeverTheIdItself) {
    const std::string machineId = "0123456789abcdef0123456789abcdef";
    writeFile(sources_.machineIdFile, machineId + "\n");
    writeFile(sources_.productNameFile, "  ThinkStation P3 \n");

    const auto info = MachineInfo::read(sources_);
    // The form is that of a version 4 UUID in upper case: a 4 opens the third group and 8, 9, A or
    // B the fourth.
    EXPECT_TRUE(
        std::regex_match(info.uuid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                               "[0-9A-F]{12}")))
        << info.uuid;
    // Hyphens and case are removed first; otherwise the raw id merely reformatted as a UUID would
    // pass as different.
    std::string hexOnly = std::regex_replace(info.uuid, std::regex("-"), "");
    for (auto& c : hexOnly) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_NE(hexOnly, machineId);
    EXPECT_EQ(info.uuid, appSpecificMachineId(machineId)) << "surrounding whitespace is not part of the id";
    EXPECT_EQ(MachineInfo::read(sources_).uuid, info.uuid);
    EXPECT_NE(appSpecificMachineId("fedcba9876543210fedcba9876543210"), info.uuid);
    // The backend knows a machine by it: a machine keeps the identifier earlier builds gave it.
    EXPECT_EQ(info.uuid, "C6853D55-4CF2-47B1-9D35-9D5CF7C20227");

    EXPECT_EQ(info.model, "ThinkStation P3");
    EXPECT_FALSE(info.hostName.empty());
    EXPECT_GE(info.processorCount, 1);
    EXPECT_GT(info.physicalMemory, 0u);
}

TEST_F(MachineInfoTest, FallsBackToTheDBusMachineIdAndTheArchitecture) {
    writeFile(sources_.fallbackMachineIdFile, "0123456789abcdef0123456789abcdef\n");
    const auto info = MachineInfo::read(sources_);
    EXPECT_EQ(info.uuid, appSpecificMachineId("0123456789abcdef0123456789abcdef"));
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_EQ(info.model, names.machine);
}

// A file holding only a newline counts as no id, and the fallback file is absent too. The result
// is an empty string, not a hash of empty text.
TEST_F(MachineInfoTest, AMachineWithoutAMachineIdHasAnEmptyIdentifier) {
    writeFile(sources_.machineIdFile, "\n");
    EXPECT_EQ(MachineInfo::read(sources_).uuid, "");
}

} // namespace
} // namespace qv::test
