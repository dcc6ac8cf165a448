#include "core/foundation/InstallLocation.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_set>

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

// Has to stand outside the namespaces; declared inside one, it would name a different variable.
extern char** environ;

namespace qv {
namespace {

namespace fs = std::filesystem;

// Shared by both sides: the live test sets it to its own process identifier, and the started copy
// reads it.
constexpr const char* kIdleCopyVariable = "QV_FOUNDATION_IDLE_COPY";

// Started again as the "other running copy" of the duplicate-instance test, this program only waits to be
// killed.
[[maybe_unused]] const bool kRunsAsIdleCopy = [] {
    // This runs while globals are initialized, before main, so the copy never reaches the tests.
    // Otherwise it would run them itself and start further copies.
    const char* parent = std::getenv(kIdleCopyVariable); // the process identifier of the starting test
    if (parent == nullptr) {
        return false;
    }
    // Never outlive the test that started this copy, even when it dies before killing it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no signal would ever come. The
    // copy has a different parent in that case, so comparing the identifiers catches it.
    if (std::to_string(getppid()) != parent) {
        // Leaves without running exit handlers or destructors of globals, which are only partly
        // set up at this point.
        _exit(0);
    }
    // pause returns after a handled signal, so it has to be called again.
    for (;;) {
        pause();
    }
}();

// MARK: - Classification

TEST(InstallLocationClassify, FirstMatchingRuleWins) {
    // An empty readOnly means the volume could not be examined, which is not the same as writable.
    struct Case {
        std::string path;
        bool reported;
        std::optional<bool> readOnly;
        InstallLocation expected;
    };
    const std::string home = "/Users/ada";
    // The order is: reported translocation, a translocation folder in the path, a read-only
    // volume, an Applications folder, elsewhere. A path under /Volumes counts as read-only when
    // the volume is unknown, but not when it is known to be writable. Folders are compared by
    // whole names, so ApplicationsOld does not match, while subfolders of Applications do.
    const Case cases[] = {
        {"/Applications/Quorvia.app", true, false, InstallLocation::translocated},
        {"/private/var/folders/x/AppTranslocation/1234/d/Quorvia.app", false, std::nullopt,
         InstallLocation::translocated},
        {"/Volumes/Installer/Quorvia.app", false, std::nullopt, InstallLocation::readOnlyVolume},
        {"/Volumes/Installer/Quorvia.app", false, false, InstallLocation::elsewhere},
        {"/Applications/Quorvia.app", false, true, InstallLocation::readOnlyVolume},
        {"/Applications/Quorvia.app", false, false, InstallLocation::applications},
        {"/Applications/Tools/Quorvia.app", false, false, InstallLocation::applications},
        {"/Applications/Quorvia.app/", false, std::nullopt, InstallLocation::applications},
        {"/ApplicationsOld/Quorvia.app", false, false, InstallLocation::elsewhere},
        {"/Users/ada/Applications/Quorvia.app", false, false, InstallLocation::applications},
        {"/Users/ada/Applications/Tools/Quorvia.app", false, false, InstallLocation::applications},
        {"/Users/ada/ApplicationsOld/Quorvia.app", false, false, InstallLocation::elsewhere},
        {"/Users/ada/Downloads/Quorvia.app", false, false, InstallLocation::elsewhere},
        {"/Applications", false, false, InstallLocation::elsewhere}, // its parent is the root
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InstallLocation::classify(c.path, c.reported, c.readOnly, home), c.expected)
            << c.path << " reported=" << c.reported;
    }
    // A home folder given with a trailing separator names the same Applications folder.
    EXPECT_EQ(InstallLocation::classify("/Users/ada/Applications/Quorvia.app", false, false, "/Users/ada/"),
              InstallLocation::applications);
}

TEST(InstallLocationClassify, LogNamesAndHashing) {
    EXPECT_EQ(InstallLocation::logName(InstallLocation::applications), "applications");
    EXPECT_EQ(InstallLocation::logName(InstallLocation::translocated), "translocated");
    EXPECT_EQ(InstallLocation::logName(InstallLocation::readOnlyVolume), "read-only-volume");
    EXPECT_EQ(InstallLocation(InstallLocation::elsewhere).logName(), "elsewhere");

    // Three entries with one repeated give two, which needs the hash and the equality to agree.
    const std::unordered_set<InstallLocation> seen = {
        InstallLocation::applications, InstallLocation::elsewhere, InstallLocation::applications};
    EXPECT_EQ(seen.size(), 2u);
}

// MARK: - Translocation lookup

bool reportsTranslocated(const char*, bool* translocated, void**) {
    *translocated = true;
    // The return value says whether the check worked; the answer itself goes through the flag.
    return true;
}
bool reportsNotTranslocated(const char*, bool* translocated, void**) {
    *translocated = false;
    return true;
}
bool checkFails(const char*, bool* translocated, void**) {
    *translocated = true; // a failed call's flag must not count
    return false;
}
char* originalInApplications(const char*, void**) {
    // Allocated with malloc, so the receiver can release it with free, which would not be possible
    // with a literal.
    return strdup("/Applications/Quorvia.app");
}
char* originalUnknown(const char*, void**) {
    // Stands for a system call that cannot name the original place.
    return nullptr;
}

TEST(TranslocationLookup, NothingIsFoundOnThisSystem) {
    // Linux has no such functions, so both pointers are null. The check then answers false, and
    // the bundle path comes back unchanged.
    auto& system = TranslocationFunctions::system();
    EXPECT_EQ(system.isTranslocatedFunction(), nullptr);
    EXPECT_EQ(system.createOriginalPathFunction(), nullptr);
    EXPECT_FALSE(system.isTranslocated("/opt/quorvia"));
    EXPECT_EQ(InstallLocation::untranslocatedBundleURL("/opt/quorvia"), fs::path("/opt/quorvia"));
}

TEST(TranslocationLookup, ALibraryWithoutTheFunctionsCountsAsNotTranslocated) {
    TranslocationFunctions libc("libc.so.6"); // opens, but exports neither name
    EXPECT_EQ(libc.isTranslocatedFunction(), nullptr);
    EXPECT_EQ(libc.createOriginalPathFunction(), nullptr);
    // The path contains the folder name that classify looks for, yet the answer is false: this
    // lookup relies on the system function alone.
    EXPECT_FALSE(libc.isTranslocated("/x/AppTranslocation/y/Quorvia.app"));
    EXPECT_EQ(InstallLocation::untranslocatedBundleURL("/tmp/Quorvia.app", libc),
              fs::path("/tmp/Quorvia.app"));
}

TEST(TranslocationLookup, TranslocatedOnlyWhenTheCallSucceedsAndSaysSo) {
    TranslocationFunctions yes(reportsTranslocated, originalInApplications);
    TranslocationFunctions no(reportsNotTranslocated, originalInApplications);
    // Its flag says true but its return value says failure, so taking the flag without the return
    // value would show up here.
    TranslocationFunctions failing(checkFails, originalInApplications);
    EXPECT_TRUE(yes.isTranslocated("/tmp/Quorvia.app"));
    EXPECT_FALSE(no.isTranslocated("/tmp/Quorvia.app"));
    EXPECT_FALSE(failing.isTranslocated("/tmp/Quorvia.app"));

    const fs::path home = "/home/ada";
    EXPECT_EQ(InstallLocation::detect("/tmp/Quorvia.app", yes, home), InstallLocation::translocated);
    // After a failed check the path and the volume decide, and they put /tmp elsewhere.
    EXPECT_EQ(InstallLocation::detect("/tmp/Quorvia.app", failing, home), InstallLocation::elsewhere);
}

TEST(TranslocationLookup, UntranslocatedPath) {
    TranslocationFunctions resolved(reportsTranslocated, originalInApplications);
    TranslocationFunctions unresolved(reportsTranslocated, originalUnknown);
    TranslocationFunctions withoutCreate(reportsTranslocated, nullptr);
    TranslocationFunctions notTranslocated(reportsNotTranslocated, originalInApplications);
    const fs::path bundle = "/private/var/AppTranslocation/1/d/Quorvia.app";

    EXPECT_EQ(InstallLocation::untranslocatedBundleURL(bundle, resolved),
              fs::path("/Applications/Quorvia.app"));
    // No value means translocated with an unknown original, whether the function gives null or
    // does not exist. Returning the bundle path instead would look like a program that was never
    // moved.
    EXPECT_EQ(InstallLocation::untranslocatedBundleURL(bundle, unresolved), std::nullopt);
    EXPECT_EQ(InstallLocation::untranslocatedBundleURL(bundle, withoutCreate), std::nullopt);
    // When the check says no, the path is returned as it is, although it contains a translocation
    // folder and an original could be had.
    EXPECT_EQ(InstallLocation::untranslocatedBundleURL(bundle, notTranslocated), bundle);
}

TEST(InstallLocationDetect, ReadsTheVolumeOfARealFolder) {
    const fs::path temp = fs::temp_directory_path();
    // Needs a temporary folder on a writable volume that is not inside an Applications folder.
    EXPECT_EQ(InstallLocation::volumeIsReadOnly(temp), false);
    // A path that does not exist gives no value, instead of false or an error.
    EXPECT_EQ(InstallLocation::volumeIsReadOnly(temp / "qv-no-such-folder" / "x"), std::nullopt);
    TranslocationFunctions none(nullptr, nullptr);
    EXPECT_EQ(InstallLocation::detect(temp, none, "/home/ada"), InstallLocation::elsewhere);
}

// MARK: - Move alert policy

TEST(InstallLocationAlertPolicyTest, WarnsOnlyForRiskyLocationsThatNeedIt) {
    struct Case {
        InstallLocation location;
        bool granted;
        int others;
        bool alert;
    };
    // Applications and elsewhere give no alert, even with three other copies running. The two
    // risky places give one when granted is false or another copy runs, so a granted, translocated
    // program is silent with 0 others and warns with 1.
    const Case cases[] = {
        {InstallLocation::elsewhere, false, 0, false},     {InstallLocation::applications, false, 3, false},
        {InstallLocation::readOnlyVolume, false, 0, true}, {InstallLocation::readOnlyVolume, true, 0, false},
        {InstallLocation::translocated, true, 0, false},   {InstallLocation::translocated, true, 1, true},
        {InstallLocation::translocated, false, 0, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InstallLocationAlertPolicy::shouldShowMoveAlert(c.location, c.granted, c.others), c.alert)
            << c.location.logName() << " granted=" << c.granted << " others=" << c.others;
    }
}

// MARK: - Duplicate instances

TEST(DuplicateInstancesTest, OthersDropsOnlyTheCurrentProcess) {
    EXPECT_TRUE(DuplicateInstances::others(42, {{42, "/opt/quorvia"}}).empty());
    // Two entries share a path and both must stay, in the given order: the filter goes by process
    // identifier, not by path.
    const std::vector<RunningAppInstance> list = {{7, "/a"}, {42, "/opt/quorvia"}, {3, "/a"}};
    EXPECT_EQ(DuplicateInstances::others(42, list), (std::vector<RunningAppInstance>{{7, "/a"}, {3, "/a"}}));
}

// Builds a small installation and an empty place for a process folder. The program lies in app/bin
// beside app/bundle, which makes app its bundle path; the editor in other has no such neighbour.
class DuplicateInstancesProcTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv-proc-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "app" / "bin");
        fs::create_directories(root_ / "app" / "bundle");
        // The files have to exist because processes are matched by the file their link leads to.
        std::ofstream(root_ / "app" / "bin" / "quorvia") << "program";
        std::ofstream(root_ / "app" / "bundle" / "Info.json") << "{}";
        fs::create_directories(root_ / "other");
        std::ofstream(root_ / "other" / "editor") << "another program";
    }
    void TearDown() override { fs::remove_all(root_); }

    void addProcess(const std::string& pid, const fs::path& executable) {
        fs::create_directories(root_ / "proc" / pid);
        // Mirrors the exe link that Linux keeps for each process. The link can be created even if
        // its target is missing, which one test uses.
        fs::create_symlink(executable, root_ / "proc" / pid / "exe");
    }

    fs::path root_;
};

TEST_F(DuplicateInstancesProcTest, ListsProcessesRunningTheSameExecutable) {
    const fs::path program = root_ / "app" / "bin" / "quorvia";
    fs::create_symlink(program, root_ / "app" / "quorvia-link");
    addProcess("100", program);
    addProcess("2000", program);
    addProcess("30", root_ / "app" / "quorvia-link"); // the same file through another path
    addProcess("400", root_ / "other" / "editor");
    // A link to a missing file cannot be matched and must be skipped without ending the search.
    addProcess("500", root_ / "missing");
    fs::create_directories(root_ / "proc" / "600"); // no executable (a kernel thread)
    // The real folder also holds entries that are not process numbers. "self" leads to the right
    // program, so it would add a false entry if it were not skipped.
    fs::create_directories(root_ / "proc" / "sys");
    addProcess("self", program);

    // Process 100 is the one asking: its executable is what the others are compared with.
    const auto running = DuplicateInstances::running(root_ / "proc", 100, geteuid());
    const std::string bundle = (root_ / "app").string();
    // Sorted by number, which gives 30, 100, 2000; sorted as text, 30 would come last. Process 30
    // has the same bundle path although its link goes another way.
    EXPECT_EQ(running, (std::vector<RunningAppInstance>{{30, bundle}, {100, bundle}, {2000, bundle}}));
    EXPECT_EQ(DuplicateInstances::others(100, running),
              (std::vector<RunningAppInstance>{{30, bundle}, {2000, bundle}}));
}

TEST_F(DuplicateInstancesProcTest, OtherUsersAndAnUnreadableSelfGiveNothing) {
    addProcess("100", root_ / "app" / "bin" / "quorvia");
    addProcess("200", root_ / "app" / "bin" / "quorvia");
    // The made-up entries belong to the user running the test, so none match the next user number.
    EXPECT_TRUE(DuplicateInstances::running(root_ / "proc", 100, geteuid() + 1).empty());
    // There is no process 999 in the folder, so there is no executable to compare the others with.
    EXPECT_TRUE(DuplicateInstances::running(root_ / "proc", 999, geteuid()).empty());
}

TEST_F(DuplicateInstancesProcTest, ACopyWithoutABundleFolderHasAnEmptyBundlePath) {
    addProcess("100", root_ / "other" / "editor");
    addProcess("101", root_ / "other" / "editor");
    const auto running = DuplicateInstances::running(root_ / "proc", 100, geteuid());
    // Missing bundle information does not remove a process from the list; its path is just empty.
    EXPECT_EQ(running, (std::vector<RunningAppInstance>{{100, ""}, {101, ""}}));
}

TEST(DuplicateInstancesLive, FindsASecondCopyOfThisProgram) {
    const pid_t self = getpid();
    const auto before = DuplicateInstances::running();
    ASSERT_FALSE(before.empty());
    EXPECT_TRUE(std::any_of(before.begin(), before.end(),
                            [&](const auto& i) { return i.processIdentifier == self; }));

    // The vector below holds bare pointers, so this string has to stay alive and unchanged until
    // the copy has been started.
    std::string variable = std::string(kIdleCopyVariable) + "=" + std::to_string(self);
    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.push_back(*entry);
    }
    environment.push_back(variable.data());
    // posix_spawn finds the end of the list by a null pointer.
    environment.push_back(nullptr);
    // Copies are matched by executable, so the child has to be started from the very file this
    // process runs.
    std::string program = fs::read_symlink("/proc/self/exe").string();
    char* arguments[] = {program.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, arguments, environment.data()), 0);

    // Taken while the child is still parked; the checks on it wait until the child is gone.
    const auto during = DuplicateInstances::others(self, DuplicateInstances::running());
    // Killed before any further assertion, since a failing ASSERT leaves the test at once and the
    // copy would go on running.
    kill(child, SIGKILL);
    int status = 0;
    // Collects the dead child. Until then it would stay in the process table and keep its entry
    // under /proc.
    waitpid(child, &status, 0);

    // Looks for the child's own identifier instead of counting the whole list, as further copies
    // of the test program may be running at the same time.
    ASSERT_EQ(std::count_if(during.begin(), during.end(),
                            [&](const auto& i) { return i.processIdentifier == child; }),
              1);
    EXPECT_TRUE(std::none_of(during.begin(), during.end(),
                             [&](const auto& i) { return i.processIdentifier == self; }));
    const auto after = DuplicateInstances::running();
    EXPECT_TRUE(std::none_of(after.begin(), after.end(),
                             [&](const auto& i) { return i.processIdentifier == child; }));
}

} // namespace
} // namespace qv
