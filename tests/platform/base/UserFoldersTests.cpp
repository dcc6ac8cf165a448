/*
 * Checks how the user's folders are worked out from environment variables, from the user-dirs.dirs
 * file below the home folder, and from a scoped override. The first two tests hand resolve() a
 * made-up environment in place of the process's own; the last one goes through the static
 * accessors, which answer with the paths in force at that moment.
 */
#include "platform/base/AtomicFile.h"
#include "platform/base/UserFolders.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <map>

namespace qv {
namespace {

namespace fs = std::filesystem;

// The lookup owns its map, so it stays usable after the argument is gone. A name that is not in
// the map gives nullopt, which is not the same as a variable set to an empty string.
UserFolders::EnvironmentLookup environment(std::map<std::string, std::string> values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        auto it = values.find(std::string(name));
        return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
}

TEST(UserFoldersTest, DefaultsFollowTheXdgRules) {
    auto paths = UserFolders::resolve(environment({{"HOME", "/home/ann"}}));
    EXPECT_EQ(paths.home, "/home/ann");
    EXPECT_EQ(paths.movies, "/home/ann/Videos");
    EXPECT_EQ(paths.library, "/home/ann/.local/share");
    EXPECT_EQ(paths.config, "/home/ann/.config");
    EXPECT_EQ(paths.temporary, "/tmp");

    auto custom = UserFolders::resolve(environment({{"HOME", "/home/ann"},
                                                    {"XDG_DATA_HOME", "/data"},
                                                    {"XDG_CONFIG_HOME", "/cfg"},
                                                    {"TMPDIR", "/scratch"}}));
    EXPECT_EQ(custom.library, "/data");
    EXPECT_EQ(custom.config, "/cfg");
    EXPECT_EQ(custom.temporary, "/scratch");

    // Relative or empty values are ignored.
    auto relative = UserFolders::resolve(
        environment({{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", ""}}));
    EXPECT_EQ(relative.library, "/home/ann/.local/share");
    EXPECT_EQ(relative.config, "/home/ann/.config");
}

TEST(UserFoldersTest, MoviesIsTheVideosDirOfUserDirs) {
    TempDir dir;
    auto home = dir.path().string();
    struct Case {
        std::string line;
        fs::path movies;
    };
    const Case cases[] = {
        {"XDG_VIDEOS_DIR=\"$HOME/Filme\"", dir / "Filme"},
        {"XDG_VIDEOS_DIR=\"/media/videos\"", "/media/videos"},
        {"  XDG_VIDEOS_DIR=\"$HOME/My \\\"Clips\\\"\"", dir / "My \"Clips\""},
        {"XDG_VIDEOS_DIR=\"$HOME\"", dir.path()},
        {"# XDG_VIDEOS_DIR=\"$HOME/Commented\"", dir / "Videos"},
        {"XDG_VIDEOS_DIR=\"relative/path\"", dir / "Videos"},
        {"XDG_VIDEOS_DIR=\"$HOME/unterminated", dir / "Videos"},
        {"XDG_MUSIC_DIR=\"$HOME/Music\"", dir / "Videos"},
    };
    // The environment below holds HOME alone, so the config folder falls back to .config under it,
    // and that is where the file has to be.
    fs::create_directories(dir / ".config");
    for (const auto& c : cases) {
        // Each case overwrites the file of the one before. The desktop line ahead of the tested
        // one makes the parser look past an entry it is not after.
        writeFileAtomically(dir / ".config" / "user-dirs.dirs",
                            "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n" + c.line + "\n");
        EXPECT_EQ(UserFolders::resolve(environment({{"HOME", home}})).movies, c.movies) << c.line;
    }
}

TEST(UserFoldersTest, AnOverrideReplacesTheEnvironmentForItsScope) {
    UserFolderPaths paths{"/h", "/h/Movies", "/h/Library", "/h/config", "/h/tmp"};
    // Taken before any override, so that the last check can tell that the outer scope put back
    // what was there.
    auto before = UserFolders::current();
    {
        UserFolders::ScopedOverride scoped(paths);
        EXPECT_EQ(UserFolders::movies(), "/h/Movies");
        EXPECT_EQ(UserFolders::library(), "/h/Library");
        {
            // Overrides nest: the end of the inner one brings back /h, not the environment.
            UserFolders::ScopedOverride inner({"/i", "/i/M", "/i/L", "/i/C", "/i/T"});
            EXPECT_EQ(UserFolders::home(), "/i");
        }
        EXPECT_EQ(UserFolders::home(), "/h");
    }
    EXPECT_EQ(UserFolders::home(), before.home);
}

} // namespace
} // namespace qv
