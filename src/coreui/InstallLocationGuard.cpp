/*
 * Checks at launch where the program runs from, logs the result and may show an alert about moving
 * it. Everything the check reads or calls comes from an environment of values and functions,
 * filled from the running program unless the caller supplies one. The path stored by the previous
 * launch is compared before the present one replaces it, and the alert comes last, after all
 * logging.
 */
#include "coreui/InstallLocationGuard.h"

#include "core/foundation/QuorviaLogger.h"
#include "platform/base/Bundle.h"
#include "platform/base/UserDefaults.h"
#include "platform/desktop/URLOpener.h"
#include "platform/ui/AlertPresenter.h"

#include <unistd.h>

#include <QGuiApplication>

namespace qv {

InstallLocationGuard::Environment InstallLocationGuard::Environment::current() {
    Environment environment;
    environment.bundlePath = Bundle::main()->bundlePath();
    environment.processIdentifier = static_cast<std::int32_t>(getpid());
    environment.detect = [](const std::filesystem::path& path) {
        return InstallLocation::detect(path);
    };
    environment.runningInstances = [] {
        return DuplicateInstances::running();
    };
    // Screen capture on X needs nothing but the display itself.
    environment.screenCaptureGranted = [] {
        // Any platform plugin other than xcb, such as a Wayland one, counts as not granted.
        return QGuiApplication::platformName() == QLatin1String("xcb");
    };
    environment.originalBundleURL = [](const std::filesystem::path& path) {
        return InstallLocation::untranslocatedBundleURL(path);
    };
    environment.reveal = [](const std::filesystem::path& path) {
        return URLOpener::shared().reveal(path);
    };
    // The shared defaults object is not owned here, so the deleter does nothing; a normal
    // shared_ptr would destroy it with the last copy of the environment.
    environment.defaults = std::shared_ptr<UserDefaults>(&UserDefaults::standard(), [](auto*) {});
    environment.presenter = &AlertPresenter::shared();
    return environment;
}

void InstallLocationGuard::check(bool showAlert) {
    check(showAlert, Environment::current());
}

void InstallLocationGuard::check(bool showAlert, const Environment& environment) {
    const std::string path = environment.bundlePath.string();
    const InstallLocation location = environment.detect(environment.bundlePath);
    const auto others = otherInstances(environment);

    const std::string locationLine = "[InstallLocation] location=" + location.logName() + " path=" + path +
                                     " duplicates=" + std::to_string(others.size());
    QuorviaLogger::logMain(locationLine);
    for (const auto& other : others) {
        QuorviaLogger::logMain("[InstallLocation] other instance pid=" +
                               std::to_string(other.processIdentifier) + " path=" + other.bundlePath);
    }

    // This must run before the new path is stored below, or the two would always match. On a first
    // launch there is no previous value, so no change is logged.
    if (auto previous = environment.defaults->stringValue(kLastObservedBundlePathKey);
        previous && *previous != path) {
        const std::string changed = "[InstallLocation] bundle path changed since last launch: " + *previous +
                                    " -> " + path +
                                    " \u2014 screen-recording permission may need granting again";
        QuorviaLogger::logMain(changed);
        QuorviaLogger::remoteLogCapture(changed);
    }
    environment.defaults->set(kLastObservedBundlePathKey, path);

    // The location line always goes to the main log, but to the remote log only for these two
    // locations or when another copy runs.
    if (location == InstallLocation::translocated || location == InstallLocation::readOnlyVolume ||
        !others.empty()) {
        QuorviaLogger::remoteLogCapture(locationLine);
    }

    const bool granted = environment.screenCaptureGranted();
    // `showAlert` affects nothing but this last step, so a silent check still logs, stores the
    // path and queries the permission.
    if (InstallLocationAlertPolicy::shouldShowMoveAlert(location, granted, static_cast<int>(others.size())) &&
        showAlert) {
        showMoveAlert(location, environment);
    }
}

std::vector<RunningAppInstance> InstallLocationGuard::otherInstances(const Environment& environment) {
    auto instances = environment.runningInstances();
    for (auto& instance : instances) {
        // Empty paths are replaced before the list is filtered, so the log lines never end in a
        // blank path.
        if (instance.bundlePath.empty()) {
            instance.bundlePath = "unknown";
        }
    }
    // Our own process identifier goes along because the list of running copies includes this one.
    return DuplicateInstances::others(environment.processIdentifier, instances);
}

std::string InstallLocationGuard::alertText(InstallLocation location) {
    std::string first;
    // Every location but the translocated one gets the read-only text, so callers have to rule out
    // the rest beforehand.
    if (location == InstallLocation::translocated) {
        first =
            "Quorvia is running from a temporary copy rather than from the folder you installed it in. In "
            "this state an update would change only the copy, not the Quorvia you installed.";
    } else {
        first = "Quorvia is running from a read-only disk. In this state Quorvia can't update itself, and "
                "unmounting the disk will close it.";
    }
    return first +
           "\n\nQuit Quorvia, copy it to a folder on a writable disk, and open it from there.\n\n"
           "Your settings and recordings aren't kept in Quorvia's folder, so they stay as they are after the "
           "move.";
}

void InstallLocationGuard::showMoveAlert(InstallLocation location, const Environment& environment) {
    const auto original = environment.originalBundleURL(environment.bundlePath);
    Alert alert;
    alert.style = Alert::Style::warning;
    alert.messageText = "Move Quorvia to a writable folder";
    alert.informativeText = alertText(location);
    // Button order matters: when the original place is known, its button comes first and answers
    // with the first-button code. Otherwise "Continue Anyway" is first and gives that same code,
    // which is why the handler also tests `original`.
    if (original) {
        alert.buttons.push_back("Show Me the App");
    }
    alert.buttons.push_back("Continue Anyway");
    AlertPresenter& presenter = environment.presenter ? *environment.presenter : AlertPresenter::shared();
    // The handler copies the path and the reveal function instead of referring to the environment,
    // which may be a temporary that is gone by the time the user answers. The null window means
    // that the alert belongs to no particular window.
    presenter.present(alert, nullptr, [original, reveal = environment.reveal](int response) {
        if (original && response == kAlertFirstButtonReturn) {
            reveal(*original);
        }
    });
}

} // namespace qv
