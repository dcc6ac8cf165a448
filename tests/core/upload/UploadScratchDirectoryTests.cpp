/*
 * Checks the private folder in which upload bodies are written: the permissions of folder and
 * files, the refusal of a symbolic link in its place, and the sweep of old files. Each test works
 * in its own temporary directory on the real file system and looks at modes and files directly.
 * Only the sweep gets its creation dates from the test, through a callback.
 */
#include "core/upload/UploadScratchDirectory.h"

#include "platform/base/Error.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sys/stat.h>

namespace qv {
namespace {

namespace fs = std::filesystem;

class UploadScratchDirectoryTest : public ::testing::Test {
protected:
    TempDir temp{"qv-scratch"};
    // Nothing below the temporary directory exists yet, so a test that needs the folder or its
    // parents beforehand creates them itself.
    fs::path path = temp / "cache" / "Quorvia" / "quorvia-uploads";
    UploadScratchDirectory directory{path};

    static mode_t modeOf(const fs::path& p) {
        // lstat does not follow links, so a link in place of the file would show its own mode and
        // not its target's.
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0);
        // Drops the file type bits: a folder's 040755 becomes 0755.
        return st.st_mode & 0777;
    }
};

TEST_F(UploadScratchDirectoryTest, CreatesAPrivateFolderAndExclusivePrivateFiles) {
    auto first = directory.createFile();
    auto second = directory.createFile();
    EXPECT_EQ(modeOf(path), 0700u);
    EXPECT_EQ(modeOf(first.path()), 0600u);
    EXPECT_NE(first.path(), second.path());
    first.write("abc");
    first.close();
    EXPECT_EQ(fs::file_size(first.path()), 3u);
}

TEST_F(UploadScratchDirectoryTest, NarrowsAnOwnFolderThatGroupOrOthersCouldReach) {
    fs::create_directories(path);
    // Group bits alone count as much as the others' bits; a private folder is left as it is.
    for (const mode_t mode : {0755, 0750, 0740, 0710, 0705, 0701, 0770, 0700}) {
        // chmod ignores the umask, so the folder has exactly the mode under test before it is
        // opened again.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        directory.open();
        EXPECT_EQ(modeOf(path), 0700u) << std::oct << mode;
    }
}

TEST_F(UploadScratchDirectoryTest, RefusesAFolderReachedThroughALink) {
    fs::create_directories(temp / "elsewhere");
    fs::create_directories(path.parent_path());
    fs::create_directory_symlink(temp / "elsewhere", path);
    EXPECT_THROW(directory.open(), Error);
    EXPECT_THROW(directory.createFile(), Error);
    // The target is still empty, so no file was created through the link before the refusal.
    EXPECT_TRUE(fs::is_empty(temp / "elsewhere"));
}

// The cutoff is strict: a file dated one second before it goes, one dated exactly at it stays.
TEST_F(UploadScratchDirectoryTest, SweepRemovesOnlyOldRegularVisibleFiles) {
    directory.open();
    const Date cutoff = Date::fromUnix(1'700'000'000);
    const Date old = cutoff.addingSeconds(-1);
    const Date young = cutoff.addingSeconds(1);
    std::map<std::string, Date> created;
    const auto make = [&](const std::string& name, Date date) {
        std::ofstream(path / name) << "x";
        // The date is only noted in the map, which lets a file just written count as old.
        created[(path / name).string()] = date;
    };
    make("upload-old.dat", old);
    make("other-old.bin", old);
    make(".hidden-old", old);
    make("upload-young.dat", young);
    make("exactly-cutoff.dat", cutoff);
    fs::create_directory(path / "old-folder");
    created[(path / "old-folder").string()] = old;
    std::ofstream(temp / "outside.dat") << "keep";
    fs::create_symlink(temp / "outside.dat", path / "old-link");
    created[(path / "old-link").string()] = old;
    make("no-date.dat", old);
    // The file exists but its date is unknown, so the callback returns nothing for it and the
    // sweep must keep it.
    created.erase((path / "no-date.dat").string());

    const auto removed = directory.sweep(cutoff, [&](const fs::path& p) -> std::optional<Date> {
        auto it = created.find(p.string());
        return it == created.end() ? std::nullopt : std::optional<Date>(it->second);
    });

    // The two are upload-old.dat and other-old.bin, so the name's prefix makes no difference.
    EXPECT_EQ(removed, 2u);
    EXPECT_FALSE(fs::exists(path / "upload-old.dat"));
    EXPECT_FALSE(fs::exists(path / "other-old.bin"));
    for (const char* kept :
         {".hidden-old", "upload-young.dat", "exactly-cutoff.dat", "old-folder", "no-date.dat"}) {
        EXPECT_TRUE(fs::exists(path / kept)) << kept;
    }
    // Checked apart from the others because fs::exists would follow the link and report on its
    // target.
    EXPECT_TRUE(fs::is_symlink(path / "old-link"));
    EXPECT_TRUE(fs::exists(temp / "outside.dat"));
}

TEST_F(UploadScratchDirectoryTest, CreationDateOfARealFileIsRecent) {
    auto file = directory.createFile();
    const auto created = UploadScratchDirectory::fileCreationDate(file.path());
    ASSERT_TRUE(created.has_value());
    // The difference may have either sign, as file system and clock can differ slightly; a minute
    // leaves room for a slow machine.
    EXPECT_LT(std::abs(created->timeIntervalSince(Date::now())), 60.0);
    EXPECT_FALSE(UploadScratchDirectory::fileCreationDate(path / "missing").has_value());
}

} // namespace
} // namespace qv
