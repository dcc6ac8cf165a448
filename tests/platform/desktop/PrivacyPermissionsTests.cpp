/*
 * Checks how the reset program is looked up in a colon-separated folder list and how
 * PrivacyPermissions runs it. Small shell scripts in a temporary folder take the program's place:
 * one records the arguments it gets, another only fails. The tests then read the record or the
 * captured log.
 */
#include "platform/desktop/PrivacyPermissions.h"

#include "platform/base/AtomicFile.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace qv {
namespace {

namespace fs = std::filesystem;

/// A stand-in reset program: records its arguments one per line, then writes `outputBytes` to stdout.
fs::path writeResetProgram(const fs::path& folder, const fs::path& record, std::size_t outputBytes) {
    fs::create_directories(folder);
    const fs::path program = folder / "tccutil";
    // The script appends, so several runs on one record add up in order. The record's path sits
    // inside single quotes and must not contain one itself.
    writeFileAtomically(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                     record.string() + "'; done\nhead -c " + std::to_string(outputBytes) +
                                     " /dev/zero\n");
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(PrivacyPermissionsTest, TheResetProgramIsFoundOnlyInAbsoluteFolders) {
    TempDir dir;
    const fs::path program = writeResetProgram(dir / "bin", dir / "args", 0);
    // The first folder does not exist, so the search has to move on to the second.
    EXPECT_EQ(PrivacyPermissions::findResetProgram((dir / "empty").string() + ":" + (dir / "bin").string()),
              program);
    // Relative entries would depend on the working directory, so they are passed over.
    EXPECT_EQ(PrivacyPermissions::findResetProgram("bin:relative"), std::nullopt);
    EXPECT_EQ(PrivacyPermissions::findResetProgram(""), std::nullopt);
}

TEST(PrivacyPermissionsTest, EachServiceIsResetWithAnArgumentVectorAndLongOutputIsDrained) {
    TempDir dir;
    // More than a pipe holds, and an identifier a shell would act on.
    const fs::path program = writeResetProgram(dir / "bin", dir / "args", 256 * 1024);
    const std::string identifier = "build.tarsel.quorvia; touch " + (dir / "pwned").string();
    // Coming back at all is part of the check: each run writes 262144 bytes, and a child whose
    // output nobody reads blocks once the pipe is full.
    PrivacyPermissions::reset(identifier, program);
    // Three runs of three arguments leave nine lines. The identifier stays whole on its line,
    // semicolon included, which shows it was passed as one argument.
    EXPECT_EQ(readText(dir / "args"), "reset\nAll\n" + identifier + "\nreset\nScreenCapture\n" + identifier +
                                          "\nreset\nAccessibility\n" + identifier + "\n");
    EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(PrivacyPermissionsTest, WithoutAResetProgramTheResetIsLoggedAsUnavailable) {
    LogCapture logs;
    PrivacyPermissions::reset("build.tarsel.quorvia", std::nullopt);
    EXPECT_TRUE(logs.containsSubstring("the reset is unavailable")) << logs.texts().size();

    TempDir dir;
    const fs::path failing = dir / "tccutil";
    writeFileAtomically(failing, "#!/bin/sh\nexit 3\n");
    fs::permissions(failing, fs::perms::owner_all);
    // A program that runs but exits with 3 is a different case from a missing one: the status goes
    // into an error line and reset still returns normally.
    PrivacyPermissions::reset("build.tarsel.quorvia", failing);
    EXPECT_TRUE(logs.contains(LogLevel::error, "PrivacyPermissions",
                              "[PrivacyPermissions] reset All: the reset program failed with status 3"));
}

} // namespace
} // namespace qv
