#pragma once

#include "settings/SettingsEnvironment.h"
#include "settings/SettingsPage.h"

#include <memory>
#include <vector>

class QPushButton;

namespace qv {

class SwitchToggle;

/// The four privacy panes the "Manage" buttons open, in row order.
const std::vector<std::string>& privacyPaneURLs();

/// The question before the reset.
inline constexpr const char* kResetQuestion = "Are you sure you want to clear your app state?";

/// The "Advanced" page: the update channel, the taskbar entry, the program's windows in recordings, starting
/// at login, the privacy panes and the reset of the whole program. The update manager and the services the
/// reset uses are read from the page's view environment when they are needed. Main thread.
class AdvancedView final : public SettingsPage {
public:
    explicit AdvancedView(SettingsEnvironment env = {}, QWidget* parent = nullptr);
    ~AdvancedView() override;

    UserSettings& userSettings() { return *settings_; }
    SwitchToggle* betaToggle() const { return beta_; }
    SwitchToggle* dockToggle() const { return dock_; }
    SwitchToggle* ownWindowsToggle() const { return ownWindows_; }
    SwitchToggle* loginToggle() const { return login_; }
    QPushButton* manageButton(std::size_t index) const { return manage_.at(index); }
    QPushButton* resetButton() const { return reset_; }

    /// Asks the reset question; "Confirm" starts the reset.
    void confirmReset();

private:
    SettingsEnvironment environment_;
    std::unique_ptr<UserSettings> settings_;
    std::vector<ObserverToken> tokens_;
    SwitchToggle* beta_ = nullptr;
    SwitchToggle* dock_ = nullptr;
    SwitchToggle* ownWindows_ = nullptr;
    SwitchToggle* login_ = nullptr;
    std::vector<QPushButton*> manage_;
    QPushButton* reset_ = nullptr;
    const QuorviaLogger logger_{"SettingsView"};
};

} // namespace qv
