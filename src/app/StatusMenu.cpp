/*
 * Turns the program's present state into the status menu, and clicks on its rows into actions.
 * build() gathers a StatusMenuState through currentState, passes it to buildStatusMenu and gives
 * the model to the status item with callbacks for a click, a fresh microphone submenu and the
 * menu's opening. Notifications trigger rebuilds, but only menuStateChanged says whether a
 * recording runs, so the last answer is kept in lastMenuIsRecording_ for the others. perform
 * reaches the program through host callbacks, which may be unset, or through notifications.
 */
#include "app/StatusMenu.h"

#include "core/hotkeys/QuorviaShortcuts.h"
#include "platform/async/MainExecutor.h"
#include "platform/base/Bundle.h"
#include "platform/desktop/KeyCombinationText.h"

#include <QDateTime>
#include <QLocale>

namespace qv {
namespace {

MenuItemModel row(std::string title, std::string_view action = {}) {
    MenuItemModel item;
    item.title = std::move(title);
    item.action = std::string(action);
    return item;
}

// A row without an action, for text only; the enabled flag keeps its default.
MenuItemModel disabledRow(std::string title) {
    return row(std::move(title));
}

MenuItemModel quitRow() {
    MenuItemModel quit = row("Quit", StatusMenuAction::terminate);
    quit.keyEquivalent = "q";
    quit.modifierMask = kModifierCommand;
    // The program's Quit command is Ctrl+Q on this desktop (the menu's Command equivalent).
    quit.shortcutText = "Ctrl+Q";
    return quit;
}

// The check mark is a snapshot taken at the build; setItemState on the status item corrects it
// later without a rebuild.
MenuItemModel teleprompterRow(bool visible) {
    MenuItemModel item = row("Teleprompter", StatusMenuAction::toggleTeleprompter);
    item.image = "text.alignleft";
    item.on = visible;
    return item;
}

} // namespace

// Modifier bits outside kCombinationModifiers are masked off first, and the displayed text is made
// from the masked value, so that the key equivalent and the text agree. Without a combination
// those fields keep their defaults.
MenuItemModel shortcutMenuItem(std::string title, std::string_view action, std::string image,
                               const std::optional<KeyCombination>& combination) {
    MenuItemModel item = row(std::move(title), action);
    item.image = std::move(image);
    if (combination) {
        item.keyEquivalent = keyEquivalent(combination->keyCode);
        item.modifierMask = combination->modifiers & kCombinationModifiers;
        item.shortcutText = displayString(KeyCombination{combination->keyCode, item.modifierMask});
    }
    return item;
}

// The order of the tests sets the precedence: critical update, then outside the widget state, then
// recording, then the full menu. With isCriticalUpdate and isRecording both true, the result is
// the five-entry update menu, which has no Stop Recording row.
MenuModel buildStatusMenu(const StatusMenuState& state) {
    const MenuItemModel separator = MenuItemModel::separator();
    if (state.isCriticalUpdate) {
        return {disabledRow("\u26A0\uFE0F Important Update Required"), separator,
                row("Install Update", StatusMenuAction::checkForUpdates), separator, quitRow()};
    }
    if (!state.inWidgetState) {
        return {quitRow()};
    }
    if (state.isRecording) {
        return {disabledRow("Recording..."),
                separator,
                shortcutMenuItem("Stop Recording", StatusMenuAction::stopRecording, "stop.circle",
                                 state.recordDisplayShortcut),
                separator,
                teleprompterRow(state.teleprompterVisible),
                separator,
                quitRow()};
    }
    MenuItemModel microphone;
    microphone.title = "Microphone";
    microphone.image = "mic";
    microphone.submenu = state.microphoneMenu;
    microphone.submenuTag = "microphone";
    // The update row changes its title with isUpdateAvailable but keeps one action, since
    // checkForUpdates decides at the click between installing and downloading.
    return {row("Open Quorvia", StatusMenuAction::toggleWindow),
            separator,
            shortcutMenuItem("Record Screen", StatusMenuAction::recordDisplay, "display",
                             state.recordDisplayShortcut),
            shortcutMenuItem("Record Window", StatusMenuAction::recordWindow, "macwindow",
                             state.recordWindowShortcut),
            shortcutMenuItem("Record Area", StatusMenuAction::recordArea, "rectangle.dashed.badge.record",
                             state.recordAreaShortcut),
            separator,
            microphone,
            separator,
            teleprompterRow(state.teleprompterVisible),
            separator,
            row("Upload Management", StatusMenuAction::openDebugUploads),
            separator,
            row(state.isUpdateAvailable ? "Get the latest update" : "Check for updates",
                StatusMenuAction::checkForUpdates),
            disabledRow(state.lastUpdateCheck ? *state.lastUpdateCheck : "Checked: N/A"),
            disabledRow("v" + state.version.value_or("Unknown")),
            row("Change log", StatusMenuAction::openChangeLog),
            separator,
            row("Support / Help", StatusMenuAction::openSupport),
            separator,
            row("Settings", StatusMenuAction::openSettings),
            quitRow()};
}

// Without a microphone the mode rows stay listed but cannot be chosen: for Device::none and the
// automatic mode, the first row reads "No microphone selected" and Automatic is checked, yet all
// three mode rows have enabled set to false.
MenuModel microphoneMenu(const Device& selected, AudioChannelDetection detected, AudioChannelMode mode) {
    const bool hasMicrophone = selected.id != Device::none.id;
    MenuModel menu;
    menu.push_back(disabledRow(hasMicrophone ? selected.name : "No microphone selected"));
    switch (detected) {
    case AudioChannelDetection::unknown:
        menu.push_back(disabledRow("Detected: \u2014"));
        break;
    case AudioChannelDetection::mono:
        menu.push_back(disabledRow("Detected: Mono"));
        break;
    case AudioChannelDetection::stereo:
        menu.push_back(disabledRow("Detected: Stereo"));
        break;
    }
    menu.push_back(MenuItemModel::separator());
    const std::tuple<const char*, std::string_view, AudioChannelMode> modes[] = {
        {"Automatic", StatusMenuAction::setAudioModeAutomatic, AudioChannelMode::automatic},
        {"Mono", StatusMenuAction::setAudioModeMono, AudioChannelMode::mono},
        {"Stereo", StatusMenuAction::setAudioModeStereo, AudioChannelMode::stereo},
    };
    for (const auto& [title, action, value] : modes) {
        MenuItemModel item = row(title, action);
        item.on = value == mode;
        item.enabled = hasMicrophone;
        menu.push_back(item);
    }
    return menu;
}

// The format is US English whatever the user's locale, in local time: h with AP gives a 12-hour
// clock, so 15:05 reads 3:05 PM. The quotes keep the word "at" from being read as format letters.
std::string lastUpdateCheckText(std::chrono::system_clock::time_point date) {
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(milliseconds).toLocalTime();
    return QLocale(QLocale::English, QLocale::UnitedStates)
        .toString(local, QStringLiteral("MMM d, yyyy 'at' h:mm AP"))
        .toStdString();
}

// Only subscribes; there is no menu until the first build(), called directly or through a
// notification.
StatusMenu::StatusMenu(StatusMenuHost host, std::shared_ptr<StatusItem> item, NotificationCenter& center,
                       UserDefaults& defaults, ShortcutRegistry& shortcuts, const void* sender)
    : host_(std::move(host)), item_(std::move(item)), center_(center), defaults_(defaults),
      shortcuts_(shortcuts), sender_(sender) {
    Executor& main = MainExecutor::get();
    const WeakToken::Handle alive = alive_.weak();
    observers_.push_back(center_.addObserver("menuStateChanged", main, [this, alive](const Notification& n) {
        if (alive) {
            // A missing or non-boolean isRecording counts as false; the type is tested before the
            // value is read.
            const auto found = n.userInfo.find("isRecording");
            build(found != n.userInfo.end() && found->is_boolean() && found->get<bool>());
        }
    }));
    // These two say nothing about a recording, so the menu is rebuilt with the last known answer;
    // passing false would drop the Stop Recording row in the middle of one.
    for (const char* name : {"keyboardShortcutChanged", "criticalUpdateDetected"}) {
        observers_.push_back(center_.addObserver(name, main, [this, alive](const Notification&) {
            if (alive) {
                build(lastMenuIsRecording_);
            }
        }));
    }
}

// The closures that build() gave to the status item and the host can outlive this object;
// invalidating the handle makes them do nothing from here on.
StatusMenu::~StatusMenu() {
    alive_.invalidate();
    observers_.clear();
}

// An unset host reader counts as false, and a missing date leaves lastUpdateCheck empty, which the
// menu shows as "Checked: N/A". The shortcuts are read anew each time, so a rebuild after
// keyboardShortcutChanged shows the new combinations.
StatusMenuState StatusMenu::currentState(bool isRecording) const {
    auto read = [](const std::function<bool()>& reader) {
        return reader && reader();
    };
    StatusMenuState state;
    state.inWidgetState = read(host_.inWidgetState);
    state.isRecording = isRecording;
    state.isCriticalUpdate = read(host_.isCriticalUpdate);
    state.isUpdateAvailable = read(host_.isUpdateAvailable);
    if (host_.lastUpdateCheckDate) {
        if (auto date = host_.lastUpdateCheckDate()) {
            state.lastUpdateCheck = lastUpdateCheckText(*date);
        }
    }
    if (auto bundle = Bundle::main()) {
        state.version = bundle->shortVersion();
    }
    state.teleprompterVisible = read(host_.teleprompterVisible);
    state.recordDisplayShortcut = shortcuts_.combination(QuorviaShortcuts::toggleRecordDisplay());
    state.recordWindowShortcut = shortcuts_.combination(QuorviaShortcuts::toggleRecordWindow());
    state.recordAreaShortcut = shortcuts_.combination(QuorviaShortcuts::toggleRecordArea());
    state.microphoneMenu = populateMicrophoneMenu();
    return state;
}

void StatusMenu::build(bool isRecording) {
    model_ = buildStatusMenu(currentState(isRecording));
    lastMenuIsRecording_ = isRecording;
    // Lets the host report a change of the teleprompter's visibility. Only the row's check mark is
    // updated, so no rebuild is needed.
    if (host_.setTeleprompterVisibilityChanged) {
        const WeakToken::Handle alive = alive_.weak();
        host_.setTeleprompterVisibilityChanged([this, alive] {
            if (alive && item_ && host_.teleprompterVisible) {
                item_->setItemState(std::string(StatusMenuAction::toggleTeleprompter),
                                    host_.teleprompterVisible());
            }
        });
    }
    if (item_) {
        const WeakToken::Handle alive = alive_.weak();
        // The submenu callback ignores its argument, as the microphone's is the only submenu in
        // the model, and computes the rows afresh, so a changed selection shows without a rebuild.
        // Once this object has gone it returns an empty menu.
        item_->setMenuModel(
            model_,
            [this, alive](const std::string& action) {
                if (alive) {
                    perform(action);
                }
            },
            [this, alive](const std::string&) { return alive ? populateMicrophoneMenu() : MenuModel{}; },
            [this, alive] {
                if (alive) {
                    menuWillOpen();
                }
            });
    }
}

// Picks up a teleprompter change made since the last build, before the check mark is seen.
void StatusMenu::menuWillOpen() {
    if (item_ && host_.teleprompterVisible) {
        item_->setItemState(std::string(StatusMenuAction::toggleTeleprompter), host_.teleprompterVisible());
    }
}

// Empty when there is no reader, no device or Device::none, so that setAudioMode needs a single
// test.
std::string StatusMenu::selectedMicrophoneID() const {
    const std::optional<Device> device = host_.selectedMicrophone ? host_.selectedMicrophone() : std::nullopt;
    if (!device || device->id == Device::none.id) {
        return {};
    }
    return device->id;
}

MenuModel StatusMenu::populateMicrophoneMenu() const {
    const std::optional<Device> device = host_.selectedMicrophone ? host_.selectedMicrophone() : std::nullopt;
    const Device selected = device.value_or(Device::none);
    return microphoneMenu(selected, AudioChannelPreference::detected(selectedMicrophoneID(), defaults_),
                          AudioChannelPreference::mode(selectedMicrophoneID(), defaults_));
}

// Modes are stored per microphone id, so with none selected there is nothing to store one under.
// The rebuild moves the check mark; the mode rows occur only in the full menu, which is built with
// isRecording false.
void StatusMenu::setAudioMode(AudioChannelMode mode) {
    const std::string id = selectedMicrophoneID();
    if (id.empty()) {
        return;
    }
    AudioChannelPreference::setMode(mode, id, defaults_);
    build(false);
}

// The widget comes forward and appActivated is posted before the update starts. An unset
// isReadyToInstall counts as not ready, which chooses downloadAndInstall.
void StatusMenu::checkForUpdates() {
    if (host_.bringWidgetForward) {
        host_.bringWidgetForward();
    }
    center_.post("appActivated", {{"appActivated", true}}, sender_);
    const bool ready = host_.isReadyToInstall && host_.isReadyToInstall();
    const auto& install = ready ? host_.installUpdate : host_.downloadAndInstall;
    if (install) {
        install();
    }
}

// Matches the action strings that the rows carry. An unknown action matches no branch and does
// nothing, and so does one whose host callback is unset.
void StatusMenu::perform(std::string_view action) {
    namespace A = StatusMenuAction;
    auto run = [](const std::function<void()>& fn) {
        if (fn) {
            fn();
        }
    };
    auto open = [this](std::string_view url) {
        if (host_.openURL) {
            host_.openURL(std::string(url));
        }
    };
    if (action == A::toggleWindow) {
        run(host_.toggleWindow);
    } else if (action == A::recordDisplay || action == A::recordWindow || action == A::recordArea) {
        // The name doubles as the payload's key: recordWindow posts "menuRecordWindow" with
        // "menuRecordWindow" set to true.
        const std::string name = action == A::recordDisplay  ? "menuRecordDisplay"
                                 : action == A::recordWindow ? "menuRecordWindow"
                                                             : "menuRecordArea";
        center_.post(name, {{name, true}}, sender_);
    } else if (action == A::stopRecording) {
        center_.post("stopRecording");
    } else if (action == A::toggleTeleprompter) {
        run(host_.toggleTeleprompter);
    } else if (action == A::setAudioModeAutomatic) {
        setAudioMode(AudioChannelMode::automatic);
    } else if (action == A::setAudioModeMono) {
        setAudioMode(AudioChannelMode::mono);
    } else if (action == A::setAudioModeStereo) {
        setAudioMode(AudioChannelMode::stereo);
    } else if (action == A::checkForUpdates) {
        checkForUpdates();
    } else if (action == A::openDebugUploads) {
        // Scenes observes this name and OpenSettings, and opens the matching window even when the
        // widget window is closed.
        center_.post("OpenDebugUploads");
    } else if (action == A::openSettings) {
        center_.post("OpenSettings");
    } else if (action == A::openChangeLog) {
        open(kChangeLogURL);
    } else if (action == A::openSupport) {
        open(kSupportURL);
    } else if (action == A::terminate) {
        run(host_.terminate);
    }
}

} // namespace qv
