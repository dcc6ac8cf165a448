/*
 * Builds a settings page and ties its switches to a UserSettings object that the page owns. A
 * flipped switch writes its setting, and the observers registered here carry the new value on to
 * the update manager, the taskbar or the login item. The taskbar and login changes are posted to
 * the main executor rather than made inside the observer. The reset button takes another path: it
 * asks a question, gathers the reset steps once the answer is in, and starts clearAppState as a
 * detached task.
 */
#include "settings/AdvancedView.h"

#include "coreui/Environment.h"
#include "coreui/UpdateState.h"
#include "platform/async/Spawn.h"
#include "platform/base/Error.h"
#include "platform/ui/AlertPresenter.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>

namespace qv {

// The constructor pairs entry i here with row i of its panes table, so both lists must keep the
// same order and this one must not be the shorter.
const std::vector<std::string>& privacyPaneURLs() {
    static const std::vector<std::string> urls = {
        "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture",
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Camera",
    };
    return urls;
}

// environment_ is declared before settings_, so the environment is already resolved when the
// settings are built from it; swapping the two members would break that.
AdvancedView::AdvancedView(SettingsEnvironment env, QWidget* parent)
    : SettingsPage(parent), environment_(env.resolved()),
      settings_(std::make_unique<UserSettings>(environment_.userSettings())) {
    UserSettings& s = *settings_;

    addHeading("Updates");
    beta_ = boundSwitch(s.updateChannel, tokens_);
    addRow("shippingbox.circle", 18, "Get beta updates", beta_)
        ->setSecondLine(
            QStringLiteral("Get early access to new features. May be less stable than the release version."));
    // The manager is looked up at each change; when the environment has none, the setting still
    // changes but is passed on to nobody.
    tokens_.push_back(s.updateChannel.observe([this](const bool& beta) {
        if (auto updates = qv::environment<UpdateManagerKey>(this)) {
            updates->setUpdateChannel(beta ? "beta" : "release");
        }
    }));
    addGap();

    addHeading("System");
    dock_ = boundSwitch(s.hideDock, tokens_);
    addRow("dock.rectangle", 16, "Hide from taskbar and pager", dock_);
    tokens_.push_back(s.hideDock.observe([this](const bool& hidden) {
        // The posted task may run after the page is gone; QPointer then reads as null and the task
        // does nothing.
        QPointer<AdvancedView> self(this);
        environment_.mainExecutor->post([self, hidden] {
            if (self) {
                self->environment_.setTaskbarHidden(hidden);
            }
        });
    }));
    ownWindows_ = boundSwitch(s.includeOwnWindowsInCapture, tokens_);
    addRow("eye", 16, "Show Quorvia in recordings", ownWindows_);
    login_ = boundSwitch(s.startAtLogin, tokens_);
    addRow("power.circle", 18, "Start at Login", login_);
    tokens_.push_back(s.startAtLogin.observe([this](const bool& enabled) {
        QPointer<AdvancedView> self(this);
        environment_.mainExecutor->post([self, enabled] {
            if (!self) {
                return;
            }
            try {
                self->environment_.setLoginItemEnabled(enabled);
            } catch (const std::exception& error) {
                // The switch shows what is true, not what was asked for.
                self->logger_.error(std::string("[SettingsView] login item ") +
                                    (enabled ? "registration" : "unregistration") +
                                    " failed: " + describeError(error));
                // Suppose switching on fails and the item is still off: the setting goes back to
                // false, and the observer in boundSwitch unchecks the control.
                self->settings_->startAtLogin.set(self->environment_.isLoginItemEnabled());
            }
        });
    }));
    addGap();

    addHeading("Permissions");
    const std::vector<std::tuple<std::string, int, std::string>> panes = {
        {"display.trianglebadge.exclamationmark", 16, "Screen permissions"},
        {"accessibility", 18, "Accessibility permissions"},
        {"mic.circle", 18, "Microphone permissions"},
        {"camera.circle", 18, "Camera permissions"},
    };
    for (std::size_t i = 0; i < panes.size(); ++i) {
        auto* button = new QPushButton(QStringLiteral("Manage"));
        QObject::connect(button, &QPushButton::clicked, this,
                         [open = environment_.openURL, url = privacyPaneURLs()[i]] { open(url); });
        manage_.push_back(button);
        addRow(std::get<0>(panes[i]), std::get<1>(panes[i]), std::get<2>(panes[i]), button);
    }
    addGap();

    addHeading("Reset defaults");
    reset_ = new QPushButton(QStringLiteral("Reset"));
    QObject::connect(reset_, &QPushButton::clicked, this, [this] { confirmReset(); });
    addRow("exclamationmark.circle", 18, "Reset your settings & permissions (you will be signed out)",
           reset_);
    finish();
}

// Drops the observers while the members they reach through the page still exist.
AdvancedView::~AdvancedView() {
    tokens_.clear();
}

void AdvancedView::confirmReset() {
    Alert alert;
    alert.messageText = kResetQuestion;
    alert.buttons = {"Confirm", "Cancel"};
    QPointer<AdvancedView> self(this);
    environment_.alerts->present(alert, window(), [self](int response) {
        // Only the first button, Confirm, goes on; Cancel, or a page destroyed while the question
        // was open, ends here with nothing reset.
        if (!self || response != kAlertFirstButtonReturn) {
            return;
        }
        SettingsResetSteps steps = settingsResetSteps(qv::environment<APIServiceKey>(self.data()),
                                                      qv::environment<SQLiteServiceKey>(self.data()));
        steps.defaults = self->environment_.defaults;
        // Copied out so that showFailure does not need the page, which may be gone by the time a
        // step fails.
        AlertPresenter* alerts = self->environment_.alerts;
        steps.showFailure = [alerts](std::string title, std::string detail) -> Task<void> {
            Alert failure;
            failure.messageText = std::move(title);
            failure.informativeText = std::move(detail);
            failure.style = Alert::Style::critical;
            Task<int> answered = alerts->ask(std::move(failure));
            co_await std::move(answered);
        };
        // Runs after defaults and showFailure are filled in and before steps is moved away, so the
        // hook sees both and can still change them.
        if (self->environment_.completeReset) {
            self->environment_.completeReset(steps);
        }
        detach(*self->environment_.mainExecutor, clearAppState(std::move(steps), self->logger_));
    });
}

} // namespace qv
