#pragma once

#include "core/foundation/InstallLocation.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class AlertPresenter;
class UserDefaults;

/// The launch check of where the program runs from: logs the location, the other running copies and a
/// change of the bundle path since the previous launch, remembers the path ("lastObservedBundlePath"), and
/// asks the user to move the program to a writable folder when it runs from a translocated copy or a
/// read-only volume and either screen recording is not granted or another copy runs. It never quits the
/// program nor moves files.
class InstallLocationGuard {
public:
    /// What the check reads and uses; the defaults are the running program's.
    struct Environment {
        std::filesystem::path bundlePath;
        std::int32_t processIdentifier = 0;
        std::function<InstallLocation(const std::filesystem::path&)> detect;
        /// Every running copy of the program, this one included.
        std::function<std::vector<RunningAppInstance>()> runningInstances;
        std::function<bool()> screenCaptureGranted;
        std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> originalBundleURL;
        std::function<bool(const std::filesystem::path&)> reveal;
        std::shared_ptr<UserDefaults> defaults;
        AlertPresenter* presenter = nullptr;

        static Environment current();
    };

    static constexpr const char* kLastObservedBundlePathKey = "lastObservedBundlePath";

    /// The whole check; with `showAlert` false it logs and stores the same but never shows the alert.
    static void check(bool showAlert);
    static void check(bool showAlert, const Environment& environment);

    /// The other running copies, in the order the system lists them; a copy without a bundle path reads
    /// "unknown".
    static std::vector<RunningAppInstance> otherInstances(const Environment& environment);

    /// The informative text of the move alert (only for the translocated and read-only-volume locations).
    static std::string alertText(InstallLocation location);

    /// Shows the move alert; "Show Me the App" (offered when the original place is known) reveals it.
    static void showMoveAlert(InstallLocation location, const Environment& environment);
};

} // namespace qv
