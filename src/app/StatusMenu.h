#pragma once

// The status item's menu: which rows it shows for the flow state, the take and the update state, the key
// combinations beside the record rows, the microphone submenu, and what each row does.

#include "core/model/DeviceSpec.h"
#include "core/recording/AudioChannelPolicy.h"
#include "platform/async/WeakToken.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/ObserverToken.h"
#include "platform/base/UserDefaults.h"
#include "platform/desktop/ShortcutRegistry.h"
#include "platform/ui/StatusItem.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

/// What the status menu shows, read at each build.
struct StatusMenuState {
    /// The flow state is `widget` (false when there is none yet).
    bool inWidgetState = false;
    bool isRecording = false;
    bool isCriticalUpdate = false;
    bool isUpdateAvailable = false;
    /// The last update check as the menu prints it; nothing before the first check.
    std::optional<std::string> lastUpdateCheck;
    /// The bundle's short version; nothing when it has none.
    std::optional<std::string> version;
    bool teleprompterVisible = false;
    /// The combinations set for the record-display, record-window and record-area shortcuts.
    std::optional<KeyCombination> recordDisplayShortcut;
    std::optional<KeyCombination> recordWindowShortcut;
    std::optional<KeyCombination> recordAreaShortcut;
    /// The microphone submenu's rows.
    MenuModel microphoneMenu;
};

/// The action names of the rows (what StatusMenu::perform accepts).
namespace StatusMenuAction {
inline constexpr std::string_view toggleWindow = "toggleWindow";
inline constexpr std::string_view recordDisplay = "recordDisplay";
inline constexpr std::string_view recordWindow = "recordWindow";
inline constexpr std::string_view recordArea = "recordArea";
inline constexpr std::string_view stopRecording = "stopRecording";
inline constexpr std::string_view toggleTeleprompter = "toggleTeleprompter";
inline constexpr std::string_view setAudioModeAutomatic = "setAudioModeAutomatic";
inline constexpr std::string_view setAudioModeMono = "setAudioModeMono";
inline constexpr std::string_view setAudioModeStereo = "setAudioModeStereo";
inline constexpr std::string_view checkForUpdates = "checkForUpdates";
inline constexpr std::string_view openDebugUploads = "openDebugUploads";
inline constexpr std::string_view openSettings = "openSettings";
inline constexpr std::string_view openChangeLog = "openChangeLog";
inline constexpr std::string_view openSupport = "openSupport";
inline constexpr std::string_view terminate = "terminate";
} // namespace StatusMenuAction

/// The product's change-log page and help site.
inline constexpr std::string_view kChangeLogURL = "https://quorvia.app/changelog";
inline constexpr std::string_view kSupportURL = "https://help.quorvia.app";

/// The rows of the menu for `state`: the critical-update form whenever a critical update is reported, else
/// "Quit" alone outside the widget state, else the recording form during a take, else the idle form.
MenuModel buildStatusMenu(const StatusMenuState& state);
/// A row for a record shortcut: its key equivalent and modifiers (Command, Option, Shift and Control only)
/// from `combination`, none without one.
MenuItemModel shortcutMenuItem(std::string title, std::string_view action, std::string image,
                               const std::optional<KeyCombination>& combination);
/// The microphone submenu for the selected device ("none" when no microphone is selected) and its stored
/// channel facts.
MenuModel microphoneMenu(const Device& selected, AudioChannelDetection detected, AudioChannelMode mode);
/// The "Checked:" row's text for a check made at `date` (medium date, short time, local time).
std::string lastUpdateCheckText(std::chrono::system_clock::time_point date);

/// What the menu reads and drives of the rest of the program. Every member may be left empty: an empty
/// reader reads as false or nothing, an empty action does nothing.
struct StatusMenuHost {
    std::function<bool()> inWidgetState;
    /// The update manager's state and actions.
    std::function<bool()> isCriticalUpdate;
    std::function<bool()> isUpdateAvailable;
    std::function<bool()> isReadyToInstall;
    std::function<std::optional<std::chrono::system_clock::time_point>()> lastUpdateCheckDate;
    std::function<void()> installUpdate;
    std::function<void()> downloadAndInstall;
    /// The teleprompter controller: visible, toggle, and the slot for its visibility callback.
    std::function<bool()> teleprompterVisible;
    std::function<void()> toggleTeleprompter;
    std::function<void(std::function<void()>)> setTeleprompterVisibilityChanged;
    /// The widget view model's selected microphone; nothing without a container.
    std::function<std::optional<Device>()> selectedMicrophone;
    /// Shows and activates the widget window ("Open Quorvia").
    std::function<void()> toggleWindow;
    /// Brings the bound widget window forward, visible and opaque, and activates the application.
    std::function<void()> bringWidgetForward;
    /// The quit rule.
    std::function<void()> terminate;
    std::function<void(const std::string& url)> openURL;
};

/// The status item's menu and its actions (the application delegate's part). Rebuilt as a whole on every
/// occasion; only the teleprompter row's state and the microphone submenu change in place. Main thread.
class StatusMenu {
public:
    /// `item` null: the menu is built and kept as a model only (no status area). `sender` is the object the
    /// record notifications carry (the application delegate).
    StatusMenu(StatusMenuHost host, std::shared_ptr<StatusItem> item, NotificationCenter& center,
               UserDefaults& defaults, ShortcutRegistry& shortcuts, const void* sender);
    ~StatusMenu();
    StatusMenu(const StatusMenu&) = delete;
    StatusMenu& operator=(const StatusMenu&) = delete;

    /// Builds the menu for the current state with `isRecording` and shows it in the status item.
    void build(bool isRecording);
    /// Runs the row action `action` (an unknown name does nothing).
    void perform(std::string_view action);
    /// What runs as the menu opens: the teleprompter row takes the controller's visibility.
    void menuWillOpen();

    const MenuModel& model() const { return model_; }
    bool lastMenuIsRecording() const { return lastMenuIsRecording_; }
    /// The microphone submenu as it reads now.
    MenuModel populateMicrophoneMenu() const;
    /// The selected microphone's id; empty when none is selected or there is no container.
    std::string selectedMicrophoneID() const;

private:
    StatusMenuState currentState(bool isRecording) const;
    void setAudioMode(AudioChannelMode mode);
    void checkForUpdates();

    StatusMenuHost host_;
    std::shared_ptr<StatusItem> item_;
    NotificationCenter& center_;
    UserDefaults& defaults_;
    ShortcutRegistry& shortcuts_;
    const void* sender_;
    MenuModel model_;
    bool lastMenuIsRecording_ = false;
    std::vector<ObserverToken> observers_;
    WeakToken alive_;
};

} // namespace qv
