/*
 * Exercises the service that creates recording folders, lists the newest packages and makes
 * display names out of folder names. Its static calls depend on two process-wide settings: the
 * main bundle, whose identifier selects the package extension, and the user folders, which the
 * fixture points into a temporary tree. Both are replaced through scoped objects that have to end
 * in reverse order. The folder and listing calls are asynchronous, so the tests wait for each with
 * syncWait, which also passes their errors on as exceptions.
 */
#include "core/foundation/FileSystemService.h"

#include "platform/async/SyncWait.h"
#include "platform/base/Bundle.h"
#include "platform/base/Error.h"
#include "platform/base/UserFolders.h"
#include "support/LogCapture.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

namespace qv {
namespace {

namespace fs = std::filesystem;

// recentRecordings is a template over the caller's record type. The defaulted equality lets a test
// compare whole records, so a mix-up between the three strings shows.
struct TestRecent {
    std::string id;
    std::string filename;
    std::string friendlyFilename;
    friend bool operator==(const TestRecent&, const TestRecent&) = default;
};

// Installs a bundle with the given identifier and puts the former one back at the end of the
// scope. setMain returns the bundle it replaces, so these objects can be nested as long as they
// are destroyed in reverse order.
class ScopedBundleId {
public:
    explicit ScopedBundleId(std::string id)
        : previous_(
              Bundle::setMain(Bundle::fromInfo(nlohmann::json{{"CFBundleIdentifier", std::move(id)}}))) {}
    ~ScopedBundleId() { Bundle::setMain(previous_); }

private:
    std::shared_ptr<const Bundle> previous_;
};

class FileSystemServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv-fss-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // The Videos folder is only named, not created, so tests can check what the service
        // creates by itself and when.
        movies_ = root_ / "home" / "Videos";
        useMovies(movies_);
    }
    void TearDown() override {
        // The override ends before the folders it names are deleted.
        folders_.reset();
        std::error_code ec;
        // Gives the owner access to the root again so that it can be emptied. The error_code forms
        // keep a failed cleanup from throwing out of the teardown.
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }
    void useMovies(const fs::path& movies) {
        // Ends the old override before the new one begins. With the assignment alone, the new one
        // would be built first and the old one destroyed after it.
        folders_.reset();
        folders_ = std::make_unique<UserFolders::ScopedOverride>(
            UserFolderPaths{root_ / "home", movies, root_ / "data", root_ / "config", root_ / "tmp"});
    }
    // Reads the exclusion attribute of a folder, or nothing when getxattr fails, be it for a
    // missing attribute or a file system without support. The value has no terminating null, so
    // the string is built from the returned size.
    static std::optional<std::string> backupMark(const fs::path& folder) {
        char value[32] = {};
        auto size =
            ::getxattr(folder.c_str(), FileSystemService::backupExclusionAttribute, value, sizeof value);
        if (size < 0)
            return std::nullopt;
        return std::string(value, static_cast<std::size_t>(size));
    }
    // Finds out by setting and removing a probe attribute, because some file systems take no user
    // attributes. Tests skip their mark checks there instead of failing.
    static bool userAttributesSupported(const fs::path& folder) {
        if (::setxattr(folder.c_str(), "user.qv-probe", "1", 1, 0) != 0)
            return false;
        ::removexattr(folder.c_str(), "user.qv-probe");
        return true;
    }
    // Packages are folders, so this creates a folder and then sets its access and modification
    // times. Adding an entry to it later would change the modification time again.
    static void touch(const fs::path& file, std::int64_t unixSeconds) {
        fs::create_directories(file);
        timespec times[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }

    // Makes the release build the running one, with packages ending in .quorvia. As a member it is
    // in place before SetUp and is undone after TearDown.
    ScopedBundleId release_{"build.tarsel.quorvia"};
    fs::path root_;
    fs::path movies_;
    std::unique_ptr<UserFolders::ScopedOverride> folders_;
};

TEST_F(FileSystemServiceTest, EmptyNameCreatesThePrivateRecordingsFolderAndMarksIt) {
    const fs::path recordings = movies_ / "Quorvia";
    EXPECT_EQ(FileSystemService::recordingsFolderPath(), recordings.string());
    EXPECT_FALSE(fs::exists(recordings)); // the path alone creates nothing

    EXPECT_EQ(syncWait(FileSystemService::recordingFolder("")), recordings);
    ASSERT_TRUE(fs::is_directory(recordings));
    // The mask drops special bits such as set-group-ID, which a new folder can inherit from its
    // parent; what remains must be 0700.
    EXPECT_EQ(fs::status(recordings).permissions() & fs::perms::all, fs::perms::owner_all);
    if (userAttributesSupported(recordings)) {
        // The mark is the text "false"; a folder without a mark would give no value at all.
        EXPECT_EQ(backupMark(recordings), "false");
    }
}

TEST_F(FileSystemServiceTest, PackageFolderIsCreatedOnceAndTheRecordingsFolderMarkedAtEveryCall) {
    const fs::path package = movies_ / "Quorvia" / "2025-03-04_153012.quorvia";
    EXPECT_EQ(syncWait(FileSystemService::recordingFolder("2025-03-04_153012.quorvia")), package);
    ASSERT_TRUE(fs::is_directory(package));
    EXPECT_EQ(fs::status(package).permissions() & fs::perms::all, fs::perms::owner_all);
    // Content that must survive the second call, which finds the folder already there.
    std::ofstream(package / "project.json") << "{}";

    const bool attributes = userAttributesSupported(movies_ / "Quorvia");
    // Takes the mark off so that the check after the second call proves it was set again, even
    // though no folder had to be created.
    if (attributes) {
        ::removexattr((movies_ / "Quorvia").c_str(), FileSystemService::backupExclusionAttribute);
        EXPECT_FALSE(backupMark(package).has_value()); // only the recordings folder carries the mark
    }
    EXPECT_EQ(syncWait(FileSystemService::recordingFolder("2025-03-04_153012.quorvia")), package);
    EXPECT_TRUE(fs::exists(package / "project.json"));
    if (attributes) {
        EXPECT_EQ(backupMark(movies_ / "Quorvia"), "false");
    }
}

TEST_F(FileSystemServiceTest, ConcurrentCallsForOneNameBothSucceed) {
    std::vector<fs::path> results(2);
    std::vector<std::thread> threads;
    // Both threads may find the folder missing, and the one that creates it second must not fail.
    // Each writes its own element of a vector sized beforehand, so no lock is needed. An error
    // escaping a thread would end the whole test program.
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back(
            [&results, i] { results[i] = syncWait(FileSystemService::recordingFolder("same")); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(results[0], movies_ / "Quorvia" / "same");
    EXPECT_EQ(results[1], results[0]);
}

TEST_F(FileSystemServiceTest, FailsWithoutAMoviesFolder) {
    // An empty path stands for a system without a movies folder. The path query then answers with
    // an empty string, while creating a folder throws.
    useMovies({});
    EXPECT_EQ(FileSystemService::recordingsFolderPath(), "");
    try {
        syncWait(FileSystemService::recordingFolder("x.quorvia"));
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), "FileSystemService");
        EXPECT_EQ(error.code(), 1);
        EXPECT_EQ(error.description(), "Could not locate Movies directory");
    }
}

TEST_F(FileSystemServiceTest, NamesThatLeaveTheRecordingsFolderAreRefused) {
    // Even a/b, which would stay inside the folder, is refused: a name has to be a single path
    // component. The explicit length 5 keeps the null character and the x after it; the bare
    // literal would end after "nul".
    for (const std::string& name :
         std::vector<std::string>{"..", ".", "../escape", "a/b", "/abs", std::string("nul\0x", 5)}) {
        try {
            syncWait(FileSystemService::recordingFolder(name));
            // Records the failure and goes on with the remaining names, where FAIL would leave the
            // test.
            ADD_FAILURE() << "accepted " << name;
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), "FileSystemService") << name;
            EXPECT_EQ(error.code(), 2) << name;
        }
    }
    EXPECT_FALSE(fs::exists(movies_ / "escape"));
    // The refusal comes before any folder is created, even the movies folder.
    EXPECT_FALSE(fs::exists(movies_));
}

TEST_F(FileSystemServiceTest, CreationFailureIsThePlatformError) {
    fs::create_directories(movies_);
    // A plain file occupies the place of the recordings folder, so creating a folder below it
    // fails with ENOTDIR. That error must arrive in the POSIX domain, not under one of the
    // service's own codes.
    std::ofstream(movies_ / "Quorvia") << "a file in the way";
    try {
        syncWait(FileSystemService::recordingFolder("x.quorvia"));
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), kPOSIXErrorDomain);
        EXPECT_EQ(error.code(), ENOTDIR);
    }
}

TEST_F(FileSystemServiceTest, RecentRecordingsAreTheTenNewestPackagesOfTheRunningBuild) {
    const fs::path recordings = movies_ / "Quorvia";
    // Twelve packages, one minute apart, for days 10 to 21. A list of ten leaves out the two
    // oldest, days 10 and 11.
    for (int i = 0; i < 12; ++i) {
        touch(recordings / ("2025-01-" + std::to_string(10 + i) + "_120000.quorvia"), 1'700'000'000 + i * 60);
    }
    // These three are newer than the twelve, so any that slipped through the extension check would
    // head the list. The match must be exact, including case and the end of the name.
    touch(recordings / "2030-01-01_000000.quorviadev", 1'800'000'000); // the other build's package
    touch(recordings / "newest.quorvia.tmp", 1'800'000'000);
    touch(recordings / "newest.QUORVIA", 1'800'000'000);

    auto recent = syncWait(FileSystemService::recentRecordings<TestRecent>());
    ASSERT_EQ(recent.size(), 10u);
    // Newest first: i = 0 is day 21 and i = 9 is day 12.
    for (int i = 0; i < 10; ++i) {
        const std::string name = "2025-01-" + std::to_string(21 - i) + "_120000.quorvia";
        EXPECT_EQ(recent[i], (TestRecent{name, name, "2025-01-" + std::to_string(21 - i) + ":120000"}));
    }

    // The folder is unchanged; switching the bundle alone changes which extension is listed.
    ScopedBundleId development("build.tarsel.quorvia.dev");
    auto devRecent = syncWait(FileSystemService::recentRecordings<TestRecent>());
    ASSERT_EQ(devRecent.size(), 1u);
    EXPECT_EQ(devRecent[0].filename, "2030-01-01_000000.quorviadev");
    EXPECT_EQ(devRecent[0].friendlyFilename, "2030-01-01:000000");
}

TEST_F(FileSystemServiceTest, PercentSignsInFolderNamesAreKeptLiterally) {
    // %41 is the URL escape for A, and the last percent sign starts no valid escape. Decoding the
    // path anywhere would create or search VidAeos instead.
    useMovies(root_ / "home" / "Vid%41eos 100%");
    const fs::path package = root_ / "home" / "Vid%41eos 100%" / "Quorvia" / "2025-01-01_000000.quorvia";
    EXPECT_EQ(syncWait(FileSystemService::recordingFolder("2025-01-01_000000.quorvia")), package);
    EXPECT_TRUE(fs::is_directory(package));
    EXPECT_FALSE(fs::exists(root_ / "home" / "VidAeos 100%"));
    // The listing has to find the package under the same literal path that creation used.
    auto names = syncWait(FileSystemService::recentPackageNames());
    EXPECT_EQ(names, std::vector<std::string>{"2025-01-01_000000.quorvia"});
}

TEST_F(FileSystemServiceTest, MissingOrUnreadableRecordingsFolderGivesAnEmptyListSilently) {
    LogCapture logs;
    // The movies folder was never created here. Unlike recordingFolder, the listing treats this
    // and the unset folder below as having no recordings.
    EXPECT_TRUE(syncWait(FileSystemService::recentPackageNames()).empty());
    useMovies({});
    EXPECT_TRUE(syncWait(FileSystemService::recentPackageNames()).empty());
    EXPECT_EQ(logs.size(), 0u);
}

TEST(FileSystemServiceDisplayName, Table) {
    ScopedBundleId release("build.tarsel.quorvia");
    // A single underscore becomes a colon; of three, the first becomes a space and the others
    // colons. A name without underscores is returned whole, extension included. Removing .quorvia
    // from a_b.quorviadev leaves a_bdev, hence a:bdev.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2025-03-04_15_30_12.quorvia", "2025-03-04 15:30:12"},
        {"2025-03-04_153012.quorvia", "2025-03-04:153012"},
        {"notes.quorvia", "notes.quorvia"},
        {"a_b.quorvia", "a:b"},
        {"a_b_c_d.quorvia", "a b:c:d"},
        {"a_b.quorviadev", "a:bdev"}, // only the running build's extension is removed
        {"x_y.QUORVIA", "x:y.QUORVIA"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(FileSystemService::displayName(name), expected) << name;
    }
    // With the development bundle the longer extension is the one removed, so no "dev" remains.
    ScopedBundleId development("build.tarsel.quorvia.dev");
    EXPECT_EQ(FileSystemService::displayName("a_b.quorviadev"), "a:b");
    EXPECT_EQ(FileSystemService::packageExtension(), ".quorviadev");
}

} // namespace
} // namespace qv
