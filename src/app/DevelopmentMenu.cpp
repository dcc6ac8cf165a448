/*
 * Builds the debug block of the application menu as plain data, turns it into Qt entries and
 * carries out the entry a person picks. The steps are joined only by command strings:
 * developmentMenu puts one in each action, populateDevelopmentMenu hands it to its callback, and
 * DevelopmentCommands::run matches it. Slow-start marks are worked out from the defaults while the
 * block is built, so it has to be built again to show a later choice.
 */
#include "app/DevelopmentMenu.h"

#include "core/api/APIService.h"
#include "core/foundation/DebugSim.h"
#include "core/foundation/Globals.h"
#include "coreui/SignOutAlert.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/desktop/URLOpener.h"
#include "widget/capture/CaptureEngine.h"
#include "widget/viewmodel/ViewModelSeams.h"

#include <QMenu>

#include <cmath>
#include <exception>

namespace qv {

namespace {

constexpr char kCheckMark[] = "\u2713 ";

DevelopmentMenuItem action(std::string title, std::string command) {
    return {DevelopmentMenuItem::Kind::action, std::move(title), std::move(command), {}};
}

DevelopmentMenuItem divider() {
    return {DevelopmentMenuItem::Kind::divider, {}, {}, {}};
}

std::string marked(bool checked, std::string_view title) {
    return (checked ? std::string(kCheckMark) : std::string()) + std::string(title);
}

} // namespace

std::vector<DevelopmentMenuItem> developmentMenu(bool developmentBuild, UserDefaults& defaults) {
    if (!developmentBuild) {
        return {};
    }
    // With nothing stored, the marks go to the stream whose raw value is "none", if there is one,
    // and to the default delay.
    const std::string streamRaw = defaults.stringValue(DebugSim::streamDefaultsKey).value_or("none");
    const double seconds =
        defaults.doubleValue(DebugSim::secondsDefaultsKey).value_or(DebugSim::defaultSlowStartSeconds);

    DevelopmentMenuItem streams{DevelopmentMenuItem::Kind::submenu, "Simulate Slow Start (Debug)", {}, {}};
    for (const auto stream : DebugSim::allStreams) {
        const std::string raw(DebugSim::rawValue(stream));
        streams.items.push_back(action(marked(raw == streamRaw, DebugSim::displayName(stream)),
                                       DevelopmentCommands::kSlowStartStreamPrefix + raw));
    }
    DevelopmentMenuItem delays{DevelopmentMenuItem::Kind::submenu, "Slow Start Delay (Debug)", {}, {}};
    for (const double choice : DebugSim::slowStartSecondsChoices) {
        // One whole number makes both title and command: a choice of 5.0 would give "5s" and
        // "slowStartSeconds:5". DevelopmentCommands::run turns each choice into text again to find
        // the match, so the two conversions must agree.
        const std::string whole = std::to_string(static_cast<long long>(std::floor(choice)));
        delays.items.push_back(action(marked(choice == seconds, whole + "s"),
                                      DevelopmentCommands::kSlowStartSecondsPrefix + whole));
    }
    return {divider(),
            action("Show Widget Auth Warning (Debug)", DevelopmentCommands::kAuthWarning),
            action("Throw to Auth Screen (Debug)", DevelopmentCommands::kThrowToAuthScreen),
            action("Show Pre-Flight Disk Warning (Debug)", DevelopmentCommands::kDiskWarning),
            action("Show Recording Failure Alert (Debug)", DevelopmentCommands::kRecordingFailure),
            divider(),
            std::move(streams),
            std::move(delays)};
}

void populateDevelopmentMenu(QMenu& menu, const std::vector<DevelopmentMenuItem>& items,
                             std::function<void(const std::string& command)> run) {
    for (const auto& item : items) {
        switch (item.kind) {
        case DevelopmentMenuItem::Kind::divider:
            menu.addSeparator();
            break;
        case DevelopmentMenuItem::Kind::action: {
            auto* entry = menu.addAction(QString::fromStdString(item.title));
            // The entry is also the connection's context, so the connection ends with it. The
            // callback and the command are captured by value, since the menu may outlive the items
            // it was filled from.
            QObject::connect(entry, &QAction::triggered, entry,
                             [run, command = item.command] { run(command); });
            break;
        }
        case DevelopmentMenuItem::Kind::submenu:
            populateDevelopmentMenu(*menu.addMenu(QString::fromStdString(item.title)), item.items, run);
            break;
        }
    }
}

// Fills in the members that run and showAlert use without checking. apiService, authDataSource and
// activate get no default and are tested where they are used.
DevelopmentCommands::DevelopmentCommands(Dependencies dependencies) : deps_(std::move(dependencies)) {
    if (!deps_.mainExecutor) {
        deps_.mainExecutor = &MainExecutor::get();
    }
    if (!deps_.defaults) {
        deps_.defaults = &UserDefaults::standard();
    }
    if (!deps_.alerts) {
        deps_.alerts = &AlertPresenter::shared();
    }
    if (!deps_.openURL) {
        deps_.openURL = [](const std::string& url) {
            URLOpener::shared().open(url);
        };
    }
    if (!deps_.storeInvalidToken) {
        deps_.storeInvalidToken = [] {
            APIService::storeInvalidTokenForDebug();
        };
    }
    if (!deps_.signOut) {
        deps_.signOut = [] {
            return APIService::signOut();
        };
    }
}

void DevelopmentCommands::run(const std::string& command) {
    if (command == kAuthWarning) {
        // The task gets copies instead of `this`, so it does not depend on this object still
        // existing, and the shared pointer keeps the service alive across the refresh.
        auto api = deps_.apiService;
        auto storeInvalidToken = deps_.storeInvalidToken;
        detach(*deps_.mainExecutor, [api, storeInvalidToken]() -> Task<void> {
            // The invalid token has to be in place before the refresh uses it; without a service
            // the command ends here.
            storeInvalidToken();
            if (!api) {
                co_return;
            }
            try {
                co_await api->refreshToken();
            } catch (const std::exception&) {
                // The widget shows the outcome; nothing more to say here.
            }
        });
    } else if (command == kThrowToAuthScreen) {
        // The status turns to signed out even when signing out returns an error; the error only
        // adds an alert.
        const std::optional<Error> failure = deps_.signOut();
        if (deps_.authDataSource) {
            deps_.authDataSource->isAuthenticated().set(false);
        }
        if (failure) {
            showAlert(incompleteSignOutAlert(*failure), -1);
        }
    } else if (command == kDiskWarning) {
        // The return code passed along must follow the place of "Learn More" in the button list:
        // third here, second in the recording failure alert.
        showAlert(
            Alert{"Recording Warning",
                  "Another program is writing heavily to the recordings folder's disk. The disk I/O can "
                  "interrupt recording and slow the saving of the take. Pause that program or wait for it to "
                  "finish, then try again.",
                  Alert::Style::critical,
                  {"Continue Anyway", "Cancel", "Learn More"}},
            kAlertThirdButtonReturn);
    } else if (command == kRecordingFailure) {
        showAlert(Alert{"Oh no! Recording Stopped!",
                        CaptureEngineError::systemStoppedByOS().description(),
                        Alert::Style::critical,
                        {"OK", "Learn More"}},
                  kAlertSecondButtonReturn);
    } else if (command.starts_with(kSlowStartStreamPrefix)) {
        // sizeof counts the terminating zero, hence the minus one: "slowStartStream:" has 16
        // characters and sizeof gives 17, so substr(16) leaves the raw value. An unknown raw value
        // changes nothing.
        if (auto stream = DebugSim::streamFromRawValue(command.substr(sizeof kSlowStartStreamPrefix - 1))) {
            DebugSim::setSlowStartStream(*stream, *deps_.defaults);
        }
    } else if (command.starts_with(kSlowStartSecondsPrefix)) {
        const std::string value = command.substr(sizeof kSlowStartSecondsPrefix - 1);
        // Only a number that matches an offered choice is stored, and what is stored is the choice
        // itself, not parsed text.
        for (const double choice : DebugSim::slowStartSecondsChoices) {
            if (std::to_string(static_cast<long long>(choice)) == value) {
                DebugSim::setSlowStartSeconds(choice, *deps_.defaults);
            }
        }
    }
}

// Asks in a detached task, so run does not wait for the answer. The presenter is held by plain
// pointer and must outlive the alert.
void DevelopmentCommands::showAlert(Alert alert, int learnMoreAnswer) {
    if (deps_.activate) {
        deps_.activate();
    }
    AlertPresenter* alerts = deps_.alerts;
    auto openURL = deps_.openURL;
    detach(*deps_.mainExecutor, [alerts, openURL, alert = std::move(alert), learnMoreAnswer]() -> Task<void> {
        if (co_await alerts->ask(alert) == learnMoreAnswer) {
            openURL(std::string(Globals::recordingsStopHelpURL));
        }
    });
}

} // namespace qv
