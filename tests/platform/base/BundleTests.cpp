/*
 * Exercises how a bundle gets its info dictionary, either handed in as JSON or read from an
 * Info.json near an executable path, and what is derived from it: the identifier, text values and
 * the development-build answer. The lookup test builds a tree in a temporary directory and repeats
 * the search as files are added or damaged. The last test swaps the process-wide main bundle and
 * puts the old one back.
 */
#include "platform/base/AtomicFile.h"
#include "platform/base/Bundle.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(BundleTest, DevelopmentBuildIsTheLowercasedReleaseIdPlusDev) {
    struct Case {
        nlohmann::json info;
        bool development;
    };
    // Case is ignored, so "Build.Tarsel.Quorvia.DEV" counts, but the whole identifier has to
    // match: a further ".x" does not. The number 7 must give false rather than an error.
    const Case cases[] = {
        {{{"CFBundleIdentifier", "build.tarsel.quorvia.dev"}}, true},
        {{{"CFBundleIdentifier", "Build.Tarsel.Quorvia.DEV"}}, true},
        {{{"CFBundleIdentifier", "build.tarsel.quorvia"}}, false},
        {{{"CFBundleIdentifier", "build.tarsel.other.dev"}}, false}, // merely ending in ".dev" does not count
        {{{"CFBundleIdentifier", "build.tarsel.quorvia.dev.x"}}, false},
        {{{"CFBundleIdentifier", 7}}, false},
        {nlohmann::json::object(), false}, // no identifier counts as ""
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isDevelopmentBuild(*Bundle::fromInfo(c.info)), c.development) << c.info.dump();
    }
}

TEST(BundleTest, ReadsInfoKeysAsText) {
    auto bundle = Bundle::fromInfo({{"CFBundleIdentifier", "Build.Tarsel.Quorvia"},
                                    {"CFBundleShortVersionString", "1.4.2"},
                                    {"api_endpoint", "https://api.example.test"},
                                    {"number", 3}});
    EXPECT_EQ(bundle->bundleIdentifier(), "Build.Tarsel.Quorvia"); // as written
    EXPECT_EQ(bundle->shortVersion(), "1.4.2");
    EXPECT_EQ(bundle->infoString("api_endpoint"), "https://api.example.test");
    // A value that is present but not text reads the same as a missing key: 3 is not turned into
    // "3".
    EXPECT_EQ(bundle->infoString("number"), std::nullopt);
    EXPECT_EQ(bundle->infoString("missing"), std::nullopt);

    // An array is valid JSON but no dictionary; the bundle is still created and its identifier is
    // simply absent.
    auto empty = Bundle::fromInfo(nlohmann::json::array());
    EXPECT_EQ(empty->infoDictionary(), std::nullopt);
    EXPECT_EQ(empty->bundleIdentifier(), std::nullopt);
    EXPECT_EQ(asciiLowercased("Build.TARSEL"), "build.tarsel");
}

TEST(BundleTest, FindsInfoJsonBesideOrAboveTheExecutable) {
    TempDir dir;
    fs::create_directories(dir / "app" / "bin");
    fs::create_directories(dir / "app" / "bundle");
    writeFileAtomically(dir / "app" / "bundle" / "Info.json",
                        R"({"CFBundleIdentifier": "build.tarsel.quorvia"})");

    // <dir>/../bundle/Info.json
    auto above = Bundle::findBeside(dir / "app" / "bin" / "quorvia");
    EXPECT_EQ(above->bundleIdentifier(), "build.tarsel.quorvia");
    // The bundle path is the directory that holds the "bundle" folder, here app, and not the
    // executable's own app/bin.
    EXPECT_EQ(above->bundlePath(), dir / "app");

    // <dir>/bundle/Info.json wins over the one above.
    fs::create_directories(dir / "app" / "bin" / "bundle");
    // The identifier differs from the one above, so the result tells which of the two files was
    // read.
    writeFileAtomically(dir / "app" / "bin" / "bundle" / "Info.json",
                        R"({"CFBundleIdentifier": "build.tarsel.quorvia.dev"})");
    auto beside = Bundle::findBeside(dir / "app" / "bin" / "quorvia");
    EXPECT_EQ(beside->bundleIdentifier(), "build.tarsel.quorvia.dev");
    EXPECT_EQ(beside->infoFilePath(), dir / "app" / "bin" / "bundle" / "Info.json");

    // None found, or malformed: a bundle without a dictionary.
    EXPECT_EQ(Bundle::findBeside(dir / "elsewhere" / "quorvia")->infoDictionary(), std::nullopt);
    // A malformed file does not end the search: it goes on to the file above, whose identifier
    // lacks ".dev".
    writeFileAtomically(dir / "app" / "bin" / "bundle" / "Info.json", "{broken");
    EXPECT_EQ(Bundle::findBeside(dir / "app" / "bin" / "quorvia")->bundleIdentifier(),
              "build.tarsel.quorvia");
}

TEST(BundleTest, TheMainBundleCanBeReplaced) {
    auto replacement = Bundle::fromInfo({{"CFBundleIdentifier", "build.tarsel.quorvia.dev"}});
    // The main bundle is shared by the whole process, so the replaced one is kept and put back for
    // later tests.
    auto previous = Bundle::setMain(replacement);
    EXPECT_EQ(Bundle::main(), replacement);
    EXPECT_TRUE(isDevelopmentBuild());
    Bundle::setMain(Bundle::fromInfo({{"CFBundleIdentifier", "build.tarsel.quorvia"}}));
    EXPECT_FALSE(isDevelopmentBuild());
    Bundle::setMain(previous);
    EXPECT_NE(Bundle::main(), nullptr);
}

} // namespace
} // namespace qv
