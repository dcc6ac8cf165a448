#pragma once

#include "settings/SettingsEnvironment.h"
#include "settings/SettingsPage.h"

#include <memory>
#include <vector>

class QButtonGroup;
class QComboBox;
class QPushButton;

namespace qv {

class SwitchToggle;

/// The address the system-sound row's link opens.
inline constexpr const char* kSystemSoundHelpURL = "https://help.quorvia.app/recording/system-sound";
/// The notification settings of the program, by its identifier (percent-encoded when put in).
std::string notificationSettingsURL(const std::string& bundleIdentifier);

/// The "Recording" page: how a take is recorded and what happens when it ends. Every control is bound to a
/// property of the page's own UserSettings (which writes the key at once); "Notify me" is enabled only while
/// notifications are allowed. Main thread.
class RecordingView final : public SettingsPage {
public:
    explicit RecordingView(SettingsEnvironment env = {}, QWidget* parent = nullptr);
    ~RecordingView() override;

    UserSettings& userSettings() { return *settings_; }
    NotificationSettings& notificationSettings() { return *notifications_; }

    // The controls, for tests and accessibility.
    QComboBox* countInPicker() const { return countIn_; }
    SwitchToggle* toggle(const std::string& key) const;
    QComboBox* autoFadePicker() const { return autoFade_; }
    /// The auto-fade row and the camera shape row, present only while their condition holds.
    RowCard* autoFadeRow() const { return autoFadeRow_; }
    RowCard* cameraShapeRow() const { return shapeRow_; }
    RowCard* cameraSeparatelyRow() const { return separatelyRow_; }
    QButtonGroup* shapePicker() const { return shapes_; }
    QPushButton* managePermissionsButton() const { return manage_; }

    static const std::vector<std::pair<std::string, std::int64_t>>& countInChoices();
    static const std::vector<std::pair<std::string, std::int64_t>>& autoFadeChoices();

protected:
    void showEvent(QShowEvent* event) override;

private:
    SwitchToggle* bindToggle(Setting<bool>& setting);
    void updateConditionalRows();

    SettingsEnvironment environment_;
    std::unique_ptr<UserSettings> settings_;
    std::shared_ptr<NotificationSettings> notifications_;
    std::vector<std::pair<std::string, SwitchToggle*>> toggles_;
    std::vector<ObserverToken> tokens_;
    QComboBox* countIn_ = nullptr;
    QComboBox* autoFade_ = nullptr;
    RowCard* autoFadeRow_ = nullptr;
    RowCard* separatelyRow_ = nullptr;
    RowCard* shapeRow_ = nullptr;
    QButtonGroup* shapes_ = nullptr;
    QPushButton* manage_ = nullptr;
};

} // namespace qv
