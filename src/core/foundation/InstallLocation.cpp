/*
 * Works out where the app bundle lies, whether the user should be asked to move it, and which
 * other copies are running. Detection gathers three facts, the translocation report, the volume's
 * read-only flag and the home folder, and hands them to a classification that works on those
 * values alone. The translocation functions are looked up lazily in a shared library, and their
 * absence reads as "not translocated". Running copies are found by scanning a /proc-style tree for
 * processes that share this program's executable file.
 */
#include "core/foundation/InstallLocation.h"

#include "platform/base/UserFolders.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string_view>
#include <system_error>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace qv {

namespace {

// The path without trailing separators, keeping "/" itself.
std::string_view withoutTrailingSlashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    return path;
}

// The path without its last component ("" for a bare name, "/" for a child of the root).
std::string parentFolder(std::string_view path) {
    // Trailing slashes go first, so "/Applications/Q.app/" and "/Applications/Q.app" both give
    // "/Applications".
    path = withoutTrailingSlashes(path);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return {};
    }
    if (slash == 0) {
        return "/";
    }
    return std::string(withoutTrailingSlashes(path.substr(0, slash)));
}

// The character after the prefix must be a separator: "/Applications/Tools" lies below
// "/Applications", "/ApplicationsOld" does not. `folder` is expected without a trailing slash.
bool isFolderOrBelow(std::string_view path, std::string_view folder) {
    return path == folder ||
           (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

std::string appendingComponent(std::string_view folder, std::string_view component) {
    std::string result(withoutTrailingSlashes(folder));
    if (result.empty() || result.back() != '/') {
        result += '/';
    }
    result += component;
    return result;
}

// The bundle folder of a program whose executable lies at `executable`, found the way the bundle of the
// running program is: the folder beside "bundle/Info.json" next to the executable or one level up; empty when
// neither exists.
std::string bundleFolderOf(const std::filesystem::path& executable) {
    const auto folder = executable.parent_path();
    for (const auto& candidate : {folder, folder.parent_path()}) {
        // The error-code overload makes an unreadable candidate count as having no bundle, instead
        // of throwing.
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate / "bundle" / "Info.json", ec)) {
            return candidate.lexically_normal().string();
        }
    }
    return {};
}

} // namespace

// MARK: - TranslocationFunctions

TranslocationFunctions::TranslocationFunctions(std::string libraryPath)
    : libraryPath_(std::move(libraryPath)) {}

// With `injected_` set, the one-time blocks leave the pointers untouched, so a null given here
// stays "missing" and no library is opened.
TranslocationFunctions::TranslocationFunctions(IsTranslocatedFunction isTranslocated,
                                               CreateOriginalPathFunction createOriginalPath)
    : injected_(true), isTranslocated_(isTranslocated), createOriginalPath_(createOriginalPath) {}

TranslocationFunctions& TranslocationFunctions::system() {
    static TranslocationFunctions functions{std::string(kSecurityFrameworkPath)};
    return functions;
}

void* TranslocationFunctions::handle() {
    // A failed open is remembered as null and not retried. The handle has its own flag because
    // both symbol lookups call this from inside their own call_once; sharing a flag would re-enter
    // it.
    std::call_once(handleOnce_, [this] {
        if (!injected_) {
            handle_ = dlopen(libraryPath_.c_str(), RTLD_LAZY | RTLD_LOCAL);
        }
    });
    return handle_;
}

TranslocationFunctions::IsTranslocatedFunction TranslocationFunctions::isTranslocatedFunction() {
    std::call_once(isTranslocatedOnce_, [this] {
        if (injected_) {
            return;
        }
        if (void* library = handle()) {
            isTranslocated_ = reinterpret_cast<IsTranslocatedFunction>(dlsym(library, kIsTranslocatedSymbol));
        }
    });
    return isTranslocated_;
}

TranslocationFunctions::CreateOriginalPathFunction TranslocationFunctions::createOriginalPathFunction() {
    std::call_once(createOriginalPathOnce_, [this] {
        if (injected_) {
            return;
        }
        if (void* library = handle()) {
            createOriginalPath_ =
                reinterpret_cast<CreateOriginalPathFunction>(dlsym(library, kCreateOriginalPathSymbol));
        }
    });
    return createOriginalPath_;
}

bool TranslocationFunctions::isTranslocated(const std::string& path) {
    const auto check = isTranslocatedFunction();
    if (check == nullptr) {
        return false;
    }
    // Starts as false and is read only after the call reports success, so a failed check counts as
    // not translocated.
    bool translocated = false;
    return check(path.c_str(), &translocated, nullptr) && translocated;
}

std::optional<std::string> TranslocationFunctions::originalPath(const std::string& path) {
    const auto create = createOriginalPathFunction();
    if (create == nullptr) {
        return std::nullopt;
    }
    // Takes ownership of the malloc'd buffer, which is freed on each way out, after the text has
    // been copied into the returned string.
    std::unique_ptr<char, decltype(&std::free)> original(create(path.c_str(), nullptr), &std::free);
    if (!original) {
        return std::nullopt;
    }
    return std::string(original.get());
}

// MARK: - InstallLocation

InstallLocation InstallLocation::classify(const std::string& bundlePath, bool reportedTranslocated,
                                          std::optional<bool> volumeIsReadOnly, const std::string& homePath) {
    if (reportedTranslocated) {
        return translocated;
    }
    // Catches a translocated bundle by its path when the lookup is missing or did not report it.
    if (bundlePath.find("/AppTranslocation/") != std::string::npos) {
        return translocated;
    }
    // A known flag overrides the path: a writable volume under "/Volumes/" goes on to the folder
    // checks. The prefix decides only when the flag could not be read.
    if (volumeIsReadOnly ? *volumeIsReadOnly : bundlePath.starts_with("/Volumes/")) {
        return readOnlyVolume;
    }
    // The parent is tested, not the bundle path, so the bundle has to lie inside an Applications
    // folder.
    const std::string parent = parentFolder(bundlePath);
    if (isFolderOrBelow(parent, "/Applications")) {
        return applications;
    }
    if (!homePath.empty() && isFolderOrBelow(parent, appendingComponent(homePath, "Applications"))) {
        return applications;
    }
    return elsewhere;
}

std::optional<bool> InstallLocation::volumeIsReadOnly(const std::filesystem::path& path) {
    struct statvfs stats {};
    // Failure is kept apart from "writable", so that classify can fall back to the path prefix.
    if (statvfs(path.c_str(), &stats) != 0) {
        return std::nullopt;
    }
    return (stats.f_flag & ST_RDONLY) != 0;
}

InstallLocation InstallLocation::detect(const std::filesystem::path& bundlePath,
                                        TranslocationFunctions& translocation,
                                        const std::filesystem::path& homeFolder) {
    const std::string path = bundlePath.string();
    const bool reported = translocation.isTranslocated(path);
    return classify(path, reported, volumeIsReadOnly(bundlePath), homeFolder.string());
}

InstallLocation InstallLocation::detect(const std::filesystem::path& bundlePath) {
    return detect(bundlePath, TranslocationFunctions::system(), UserFolders::home());
}

std::string InstallLocation::logName(InstallLocation location) {
    switch (static_cast<Value>(location)) {
    case applications:
        return "applications";
    case translocated:
        return "translocated";
    case readOnlyVolume:
        return "read-only-volume";
    // Leaves the switch for the final return, which also gives any value outside the named cases a
    // text.
    case elsewhere:
        break;
    }
    return "elsewhere";
}

std::optional<std::filesystem::path>
InstallLocation::untranslocatedBundleURL(const std::filesystem::path& bundlePath,
                                         TranslocationFunctions& translocation) {
    // A missing check also reports false, so the given path comes back unchanged. The original is
    // requested only after a positive report.
    if (!translocation.isTranslocated(bundlePath.string())) {
        return bundlePath;
    }
    if (auto original = translocation.originalPath(bundlePath.string())) {
        return std::filesystem::path(*original);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path>
InstallLocation::untranslocatedBundleURL(const std::filesystem::path& bundlePath) {
    return untranslocatedBundleURL(bundlePath, TranslocationFunctions::system());
}

// MARK: - InstallLocationAlertPolicy

bool InstallLocationAlertPolicy::shouldShowMoveAlert(InstallLocation location, bool screenRecordingGranted,
                                                     int otherRunningCopies) {
    if (location != InstallLocation::translocated && location != InstallLocation::readOnlyVolume) {
        return false;
    }
    // For example, with access granted and no other copy the alert stays away; one other copy is
    // enough to show it.
    return !screenRecordingGranted || otherRunningCopies > 0;
}

// MARK: - DuplicateInstances

std::vector<RunningAppInstance> DuplicateInstances::others(std::int32_t currentProcessIdentifier,
                                                           const std::vector<RunningAppInstance>& instances) {
    std::vector<RunningAppInstance> result;
    std::copy_if(instances.begin(), instances.end(), std::back_inserter(result),
                 [&](const RunningAppInstance& instance) {
                     return instance.processIdentifier != currentProcessIdentifier;
                 });
    return result;
}

std::vector<RunningAppInstance> DuplicateInstances::running(const std::filesystem::path& procRoot,
                                                            std::int32_t selfProcessIdentifier,
                                                            uid_t userId) {
    // The executable is compared by file identity, so a copy started through another path (a symlink, a hard
    // link) is still the same program.
    struct stat own {};
    // stat follows the "exe" link, so this identifies the program file itself. Without it there is
    // nothing to compare against, and the scan ends empty.
    if (stat((procRoot / std::to_string(selfProcessIdentifier) / "exe").c_str(), &own) != 0) {
        return {};
    }
    std::vector<RunningAppInstance> result;
    std::error_code ec;
    // If the folder cannot be opened, the iterator equals the end and the loop body does not run.
    for (const auto& entry : std::filesystem::directory_iterator(procRoot, ec)) {
        const std::string name = entry.path().filename().string();
        std::int32_t pid = 0;
        const auto [end, parseError] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The whole name must be a positive number: "1234" passes, while "self", "12ab" and a
        // number too large for 32 bits are skipped.
        if (parseError != std::errc() || end != name.data() + name.size() || pid <= 0) {
            continue;
        }
        struct stat folder {};
        if (stat(entry.path().c_str(), &folder) != 0 || folder.st_uid != userId) {
            continue;
        }
        const auto exeLink = entry.path() / "exe";
        struct stat exe {};
        // Inode numbers are unique only within one device, so both must match. A process that
        // exits during the scan fails one of these reads and is passed over.
        if (stat(exeLink.c_str(), &exe) != 0 || exe.st_dev != own.st_dev || exe.st_ino != own.st_ino) {
            continue;
        }
        std::error_code linkError;
        // The link's text is needed only to locate the bundle folder; the match itself was made on
        // file identity above.
        const auto executable = std::filesystem::read_symlink(exeLink, linkError);
        if (linkError) {
            continue;
        }
        result.push_back({pid, bundleFolderOf(executable)});
    }
    // Directory iteration has no specified order, so sorting gives callers a repeatable list.
    std::sort(result.begin(), result.end(),
              [](const auto& a, const auto& b) { return a.processIdentifier < b.processIdentifier; });
    return result;
}

std::vector<RunningAppInstance> DuplicateInstances::running() {
    return running("/proc", static_cast<std::int32_t>(getpid()), geteuid());
}

} // namespace qv
