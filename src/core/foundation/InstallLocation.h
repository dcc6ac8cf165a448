#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qv {

// The run-time lookup of the platform's translocation check.
//
// The two functions are never linked: the library at `libraryPath` is opened once (lazy binding) and each
// function is looked up by name once, on its first need; handle and addresses (or their absence) are kept for
// the life of the object and never released. Where the library or a function is missing, the bundle counts as
// not translocated. No translocating loader exists on Linux, so the system lookup finds nothing there.
//
// Expected ABI of the looked-up functions (paths are NUL-terminated UTF-8; the error out-parameter is passed
// as null):
//   bool SecTranslocateIsTranslocatedURL(const char* path, bool* isTranslocated, void** error);
//   char* SecTranslocateCreateOriginalPathForURL(const char* path, void** error); // malloc'd, freed by the
//   caller
//
// Thread-safe: the lookups run under one-time initialisation.
class TranslocationFunctions {
public:
    using IsTranslocatedFunction = bool (*)(const char* path, bool* isTranslocated, void** error);
    using CreateOriginalPathFunction = char* (*)(const char* path, void** error);

    static constexpr const char* kSecurityFrameworkPath =
        "/System/Library/Frameworks/Security.framework/Security";
    static constexpr const char* kIsTranslocatedSymbol = "SecTranslocateIsTranslocatedURL";
    static constexpr const char* kCreateOriginalPathSymbol = "SecTranslocateCreateOriginalPathForURL";

    // Looks the functions up in the library at `libraryPath` when first needed.
    explicit TranslocationFunctions(std::string libraryPath);
    // Uses the given functions as the looked-up ones (either may be null for "missing").
    TranslocationFunctions(IsTranslocatedFunction isTranslocated,
                           CreateOriginalPathFunction createOriginalPath);

    TranslocationFunctions(const TranslocationFunctions&) = delete;
    TranslocationFunctions& operator=(const TranslocationFunctions&) = delete;

    // The process-wide lookup in the platform's Security framework.
    static TranslocationFunctions& system();

    // The looked-up functions, or null when missing.
    IsTranslocatedFunction isTranslocatedFunction();
    CreateOriginalPathFunction createOriginalPathFunction();

    // True only when the check function was found, its call succeeded and it reported the path translocated.
    bool isTranslocated(const std::string& path);
    // The path before translocation, or nothing when the function is missing or returns nothing.
    std::optional<std::string> originalPath(const std::string& path);

private:
    void* handle();

    std::string libraryPath_;
    bool injected_ = false;
    std::once_flag handleOnce_;
    std::once_flag isTranslocatedOnce_;
    std::once_flag createOriginalPathOnce_;
    void* handle_ = nullptr;
    IsTranslocatedFunction isTranslocated_ = nullptr;
    CreateOriginalPathFunction createOriginalPath_ = nullptr;
};

// Where the running bundle lives, as far as the install-location guard cares.
//
// A value type with the cases `applications`, `translocated`, `readOnlyVolume` and `elsewhere` (in that
// order); `InstallLocation::applications` names a case and `InstallLocation::detect(...)` classifies a
// bundle. Values compare and hash by case. Every operation may be called from any thread.
class InstallLocation {
public:
    enum Value : std::uint8_t { applications, translocated, readOnlyVolume, elsewhere };

    constexpr InstallLocation(Value value)
        : value_(value) {}                              // NOLINT: implicit like the enumeration it wraps
    constexpr operator Value() const { return value_; } // NOLINT

    // Classifies the bundle at `bundlePath`: asks the translocation lookup, the volume's read-only flag
    // (statvfs; absent when it cannot be read) and the user's home folder, then applies `classify`.
    static InstallLocation detect(const std::filesystem::path& bundlePath);
    static InstallLocation detect(const std::filesystem::path& bundlePath,
                                  TranslocationFunctions& translocation,
                                  const std::filesystem::path& homeFolder);

    // The classification rule on given facts, first match wins:
    // 1. reported translocated -> translocated; 2. the path contains "/AppTranslocation/" -> translocated;
    // 3. read-only volume known true, or unknown and the path begins with "/Volumes/" -> readOnlyVolume;
    // 4. the bundle's parent folder is "/Applications" or <home>/Applications, or lies below one of them ->
    //    applications; 5. otherwise elsewhere.
    static InstallLocation classify(const std::string& bundlePath, bool reportedTranslocated,
                                    std::optional<bool> volumeIsReadOnly, const std::string& homePath);

    // "applications", "translocated", "read-only-volume" or "elsewhere".
    static std::string logName(InstallLocation location);
    std::string logName() const { return logName(*this); }

    // Where the bundle lay before the platform translocated it: the given path when the bundle is not
    // reported translocated (or the check is missing); the original path when it is translocated and the
    // platform can say; nothing when it is translocated and the original cannot be resolved.
    static std::optional<std::filesystem::path>
    untranslocatedBundleURL(const std::filesystem::path& bundlePath);
    static std::optional<std::filesystem::path>
    untranslocatedBundleURL(const std::filesystem::path& bundlePath, TranslocationFunctions& translocation);

    // Whether the volume holding `path` is mounted read-only; nothing when that cannot be read.
    static std::optional<bool> volumeIsReadOnly(const std::filesystem::path& path);

private:
    Value value_;
};

// One running copy of the app.
struct RunningAppInstance {
    std::int32_t processIdentifier = 0;
    // The copy's bundle folder; the install-location guard shows "unknown" when a copy reports none.
    std::string bundlePath;

    bool operator==(const RunningAppInstance&) const = default;
};

// Decides when the user should be asked to move the app.
namespace InstallLocationAlertPolicy {

// True only for a translocated or read-only-volume copy that either lacks screen-recording access or is not
// the only running copy.
bool shouldShowMoveAlert(InstallLocation location, bool screenRecordingGranted, int otherRunningCopies);

} // namespace InstallLocationAlertPolicy

// Other running copies of the app.
namespace DuplicateInstances {

// The copies whose process identifier is not `currentProcessIdentifier`, in the given order.
std::vector<RunningAppInstance> others(std::int32_t currentProcessIdentifier,
                                       const std::vector<RunningAppInstance>& instances);

// Every running process of the same user that runs the same executable file as the current process, the
// current one included, in ascending process identifier order. The bundle path of each is found as
// Bundle::main() finds the running program's ("bundle/Info.json" beside the executable or one folder up),
// empty when the copy has none. Processes whose executable cannot be read (other users' processes, zombies,
// kernel threads) are not listed.
std::vector<RunningAppInstance> running();

// The same scan below `procRoot` (normally "/proc"), taking <procRoot>/<selfProcessIdentifier>/exe as this
// program's executable and `userId` as its owner. Nothing when the own executable cannot be read.
std::vector<RunningAppInstance> running(const std::filesystem::path& procRoot,
                                        std::int32_t selfProcessIdentifier, uid_t userId);

} // namespace DuplicateInstances

} // namespace qv

template <> struct std::hash<qv::InstallLocation> {
    std::size_t operator()(qv::InstallLocation location) const noexcept {
        return std::hash<int>()(static_cast<int>(static_cast<qv::InstallLocation::Value>(location)));
    }
};
