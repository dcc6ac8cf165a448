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
        return QGuiApplication::platformName() == QLatin1String("xcb");
    };
    environment.originalBundleURL = [](const std::filesystem::path& path) {
        return InstallLocation::untranslocatedBundleURL(path);
    };
    environment.reveal = [](const std::filesystem::path& path) {
        return URLOpener::shared().reveal(path);
    };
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

    if (auto previous = environment.defaults->stringValue(kLastObservedBundlePathKey);
        previous && *previous != path) {
        const std::string changed = "[InstallLocation] bundle path changed since last launch: " + *previous +
                                    " -> " + path +
                                    " \u2014 screen-recording permission may need granting again";
        QuorviaLogger::logMain(changed);
        QuorviaLogger::remoteLogCapture(changed);
    }
    environment.defaults->set(kLastObservedBundlePathKey, path);

    if (location == InstallLocation::translocated || location == InstallLocation::readOnlyVolume ||
        !others.empty()) {
        QuorviaLogger::remoteLogCapture(locationLine);
    }

    const bool granted = environment.screenCaptureGranted();
    if (InstallLocationAlertPolicy::shouldShowMoveAlert(location, granted, static_cast<int>(others.size())) &&
        showAlert) {
        showMoveAlert(location, environment);
    }
}

std::vector<RunningAppInstance> InstallLocationGuard::otherInstances(const Environment& environment) {
    auto instances = environment.runningInstances();
    for (auto& instance : instances) {
        if (instance.bundlePath.empty()) {
            instance.bundlePath = "unknown";
        }
    }
    return DuplicateInstances::others(environment.processIdentifier, instances);
}

std::string InstallLocationGuard::alertText(InstallLocation location) {
    std::string first;
    if (location == InstallLocation::translocated) {
        first = "Quorvia is running from a temporary copy macOS made because it was opened from outside your "
                "Applications folder. In this state macOS won't reliably remember your screen-recording "
                "permission, and Quorvia can't update itself.";
    } else {
        first =
            "Quorvia is running from a disk image rather than from your Applications folder. In this state "
            "macOS won't reliably remember your screen-recording permission, Quorvia can't update itself, "
            "and ejecting the disk image will close it.";
    }
    return first +
           "\n\nQuit Quorvia, drag it into your Applications folder, and open it from there.\n\n"
           "macOS will ask you to allow screen recording once more after the move. That's expected, and "
           "it's why the permission keeps being forgotten today.";
}

void InstallLocationGuard::showMoveAlert(InstallLocation location, const Environment& environment) {
    const auto original = environment.originalBundleURL(environment.bundlePath);
    Alert alert;
    alert.style = Alert::Style::warning;
    alert.messageText = "Move Quorvia to your Applications folder";
    alert.informativeText = alertText(location);
    if (original) {
        alert.buttons.push_back("Show Me the App");
    }
    alert.buttons.push_back("Continue Anyway");
    AlertPresenter& presenter = environment.presenter ? *environment.presenter : AlertPresenter::shared();
    presenter.present(alert, nullptr, [original, reveal = environment.reveal](int response) {
        if (original && response == kAlertFirstButtonReturn) {
            reveal(*original);
        }
    });
}

} // namespace qv
