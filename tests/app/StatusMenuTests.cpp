/*
 * Checks the status menu at two levels: free functions that turn a state struct into a list of row
 * models, and a StatusMenu object that performs actions, rebuilds on notifications and fills a Qt
 * menu. Whole menus are flattened to strings, so one comparison covers titles, actions, order and
 * enabled state. In the fixture, host callbacks write to one list and a notification observer to
 * another; a test performs an action and reads both lists straight after. Rebuilds caused by a
 * posted notification are waited for with runUntil instead.
 */
#include "app/StatusMenu.h"

#include "core/hotkeys/QuorviaShortcuts.h"
#include "platform/base/Bundle.h"
#include "support/ui/QtTestApp.h"

#include <string>
#include <vector>

#include <QAction>
#include <QMenu>

#include <gtest/gtest.h>

namespace qv {
namespace {

// "title -> action" per row, "---" for a separator, "(off)" for a row shown disabled.
std::vector<std::string> rows(const MenuModel& model) {
    std::vector<std::string> result;
    for (const MenuItemModel& item : model) {
        if (item.kind == MenuItemModel::Kind::separator) {
            result.push_back("---");
        } else {
            // An enabled row with an empty action keeps its arrow, so the row that opens the
            // submenu reads "Microphone -> " with a trailing space. Check marks, images and keys
            // are left out here and need assertions of their own.
            result.push_back(item.title + (item.isEnabled() ? " -> " + item.action : " (off)"));
        }
    }
    return result;
}

// Returns the first match as a reference into the model, so the model must outlive its use. A
// missing title throws, which fails the test with the title in the message.
const MenuItemModel& rowTitled(const MenuModel& model, const std::string& title) {
    for (const MenuItemModel& item : model) {
        if (item.title == title) {
            return item;
        }
    }
    throw std::runtime_error("no row " + title);
}

const std::vector<std::string> kQuitOnly{"Quit -> terminate"};
// The warning title is a disabled row, so the only things left to choose are the update and
// quitting.
const std::vector<std::string> kCritical{"\u26A0\uFE0F Important Update Required (off)", "---",
                                         "Install Update -> checkForUpdates", "---", "Quit -> terminate"};
const std::vector<std::string> kRecording{"Recording... (off)",
                                          "---",
                                          "Stop Recording -> stopRecording",
                                          "---",
                                          "Teleprompter -> toggleTeleprompter",
                                          "---",
                                          "Quit -> terminate"};
// Tests below address these rows by position: 2 and 4 are recording rows, 6 the microphone, 8 the
// teleprompter, 12 to 14 the update, last check and version. A row added or removed above them
// shifts those indexes.
const std::vector<std::string> kIdle{"Open Quorvia -> toggleWindow",
                                     "---",
                                     "Record Screen -> recordDisplay",
                                     "Record Window -> recordWindow",
                                     "Record Area -> recordArea",
                                     "---",
                                     "Microphone -> ",
                                     "---",
                                     "Teleprompter -> toggleTeleprompter",
                                     "---",
                                     "Upload Management -> openDebugUploads",
                                     "---",
                                     "Check for updates -> checkForUpdates",
                                     "Checked: N/A (off)",
                                     "v1.4.2 (off)",
                                     "Change log -> openChangeLog",
                                     "---",
                                     "Support / Help -> openSupport",
                                     "---",
                                     "Settings -> openSettings",
                                     "Quit -> terminate"};

// Pins the precedence of the forms: a critical update wins over everything, then being outside the
// widget state leaves only Quit, then recording, then idle. For example, false, true, false gives
// the Quit form although a take is running.
TEST(StatusMenuFormsTest, FormByFlowStateTakeAndUpdate) {
    struct Case {
        bool inWidget;
        bool recording;
        bool critical;
        // Refers to one of the lists above, so cases that expect the same form share it without a
        // copy.
        const std::vector<std::string>& expected;
    };
    const Case cases[] = {
        {false, false, false, kQuitOnly}, {false, true, false, kQuitOnly}, {true, true, false, kRecording},
        {true, false, false, kIdle},      {false, false, true, kCritical}, {true, true, true, kCritical},
        {true, false, true, kCritical},
    };
    for (const Case& c : cases) {
        StatusMenuState state;
        state.inWidgetState = c.inWidget;
        state.isRecording = c.recording;
        state.isCriticalUpdate = c.critical;
        state.version = "1.4.2";
        // The flags are streamed into the message because the cases share this one assertion;
        // without them a failure would not say which case broke.
        EXPECT_EQ(rows(buildStatusMenu(state)), c.expected)
            << "widget " << c.inWidget << " recording " << c.recording << " critical " << c.critical;
    }
}

TEST(StatusMenuFormsTest, IdleRowsFollowUpdateStateVersionAndTeleprompter) {
    StatusMenuState state;
    state.inWidgetState = true;
    // An available update changes the title of row 12 but neither its place nor its action.
    state.isUpdateAvailable = true;
    state.lastUpdateCheck = "Dec 14, 2026 at 9:05 AM";
    state.teleprompterVisible = true;
    const MenuModel menu = buildStatusMenu(state);
    EXPECT_EQ(rows(menu)[12], "Get the latest update -> checkForUpdates");
    // The text is shown as it stands, with no "Checked: " put in front of it.
    EXPECT_EQ(rows(menu)[13], "Dec 14, 2026 at 9:05 AM (off)");
    // The state's version was left unset, and the row then says so instead of showing a bare "v".
    EXPECT_EQ(rows(menu)[14], "vUnknown (off)");
    // The rows helper drops the check mark, image and key, so they are read from the row models
    // here.
    EXPECT_TRUE(rowTitled(menu, "Teleprompter").on);
    EXPECT_EQ(rowTitled(menu, "Teleprompter").image, "text.alignleft");
    EXPECT_EQ(rowTitled(menu, "Quit").keyEquivalent, "q");
    EXPECT_EQ(rowTitled(menu, "Quit").modifierMask, kModifierCommand);
}

TEST(StatusMenuFormsTest, ShortcutRowsTakeKeyAndTheFourModifiersOnly) {
    // With no combination assigned, the row still exists but has an empty key and an empty mask.
    EXPECT_EQ(shortcutMenuItem("Record Area", "recordArea", "x", std::nullopt).keyEquivalent, "");
    EXPECT_EQ(shortcutMenuItem("Record Area", "recordArea", "x", std::nullopt).modifierMask, 0u);

    // Key code 23 becomes the character "5". The mask passes through unchanged, while the display
    // text names Command as Super and puts Shift before it.
    const auto commandShift5 = shortcutMenuItem("Record Area", "recordArea", "x",
                                                KeyCombination{23, kModifierCommand | kModifierShift});
    EXPECT_EQ(commandShift5.keyEquivalent, "5");
    EXPECT_EQ(commandShift5.modifierMask, kModifierCommand | kModifierShift);
    EXPECT_EQ(commandShift5.shortcutText, "Shift+Super+5");

    // Of the three flags given, only Control survives; Function and Caps Lock are dropped from
    // both the mask and the text. F5 has no printable character, so the key is the private-use
    // character U+F708 while the text spells the name.
    const auto functionF5 =
        shortcutMenuItem("Record Screen", "recordDisplay", "x",
                         KeyCombination{96, kModifierFunction | kModifierControl | kModifierCapsLock});
    EXPECT_EQ(functionF5.keyEquivalent, "\uF708");
    EXPECT_EQ(functionF5.modifierMask, kModifierControl);
    EXPECT_EQ(functionF5.shortcutText, "Ctrl+F5");
}

// Row positions in this submenu are 0 for the device, 1 for the detected channels, 2 for the
// separator, then Automatic, Mono and Stereo at 3, 4 and 5.
TEST(StatusMenuFormsTest, MicrophoneSubmenu) {
    const MenuModel none =
        microphoneMenu(Device::none, AudioChannelDetection::unknown, AudioChannelMode::automatic);
    EXPECT_EQ(rows(none), (std::vector<std::string>{"No microphone selected (off)", "Detected: \u2014 (off)",
                                                    "---", "Automatic (off)", "Mono (off)", "Stereo (off)"}));
    // Without a device the mode rows are disabled, yet the current mode keeps its check mark.
    EXPECT_TRUE(none[3].on);

    const MenuModel usb =
        microphoneMenu(Device{"usb-1", "USB Mic"}, AudioChannelDetection::stereo, AudioChannelMode::mono);
    EXPECT_EQ(rows(usb),
              (std::vector<std::string>{"USB Mic (off)", "Detected: Stereo (off)", "---",
                                        "Automatic -> setAudioModeAutomatic", "Mono -> setAudioModeMono",
                                        "Stereo -> setAudioModeStereo"}));
    // The check mark follows the chosen mode and not the detected one: stereo is detected here,
    // mono is chosen, and only row 4 is on.
    EXPECT_FALSE(usb[3].on);
    EXPECT_TRUE(usb[4].on);
    EXPECT_FALSE(usb[5].on);
    EXPECT_EQ(
        microphoneMenu(Device{"m", "M"}, AudioChannelDetection::mono, AudioChannelMode::stereo)[1].title,
        "Detected: Mono");
}

// A status menu over in-memory defaults, a private notification centre and a recording host.
class StatusMenuTest : public ::testing::Test {
protected:
    // The state callbacks read the fixture's fields when they are called, so a test changes what
    // the menu sees by assigning a field and then causing a rebuild.
    StatusMenuTest() {
        // The main bundle is shared by the whole process. The previous one is kept so that the
        // destructor can put it back, and later tests do not see version 2.0.1.
        previousBundle_ = Bundle::setMain(Bundle::fromInfo({{"CFBundleShortVersionString", "2.0.1"}}));
        host.inWidgetState = [this] {
            return inWidget;
        };
        host.isCriticalUpdate = [this] {
            return critical;
        };
        host.isReadyToInstall = [this] {
            return readyToInstall;
        };
        host.installUpdate = [this] {
            calls.push_back("installUpdate");
        };
        host.downloadAndInstall = [this] {
            calls.push_back("downloadAndInstall");
        };
        host.bringWidgetForward = [this] {
            calls.push_back("bringWidgetForward");
        };
        host.teleprompterVisible = [this] {
            return teleprompterVisible;
        };
        host.selectedMicrophone = [this] {
            return microphone;
        };
        host.openURL = [this](const std::string& url) {
            calls.push_back("open " + url);
        };
        host.toggleWindow = [this] {
            calls.push_back("toggleWindow");
        };
        host.terminate = [this] {
            calls.push_back("terminate");
        };
        // The empty name lets notifications of different names arrive here. The sender is compared
        // by address, so the suffix tells posts made on the delegate's behalf from those without
        // it.
        token = center.addObserver("", [this](const Notification& n) {
            posted.push_back(n.name + " " + n.userInfo.dump() +
                             (n.object == &sender ? " from delegate" : ""));
        });
    }
    ~StatusMenuTest() override { Bundle::setMain(previousBundle_); }

    // Without an item there is no tray icon, and the model and actions can still be tested. The
    // menu is given the fixture's own members, so keep it local to the test, where it is destroyed
    // first.
    std::unique_ptr<StatusMenu> makeMenu(std::shared_ptr<StatusItem> item = nullptr) {
        return std::make_unique<StatusMenu>(host, item, center, *defaults, shortcuts, &sender);
    }

    bool inWidget = true;
    bool critical = false;
    bool readyToInstall = false;
    bool teleprompterVisible = false;
    // Three cases matter: a real device, Device::none for no microphone chosen, and an empty
    // optional when there is nothing to ask.
    std::optional<Device> microphone = Device{"usb-1", "USB Mic"};
    StatusMenuHost host;
    NotificationCenter center;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    // Must stay below defaults: members are initialised in declaration order, and this one is
    // built from it.
    ShortcutRegistry shortcuts{defaults};
    // Only its address is used, as the identity of the sender.
    int sender = 0;
    std::vector<std::string> calls;
    std::vector<std::string> posted;
    // Declared after center and posted, so it is destroyed before both.
    ObserverToken token;

private:
    std::shared_ptr<const Bundle> previousBundle_;
};

TEST_F(StatusMenuTest, RecordActionsPostTheirNotifications) {
    auto menu = makeMenu();
    // The three record actions carry a flag and the sender; the other three post an empty body
    // without a sender. Action and notification names differ, as in openSettings and OpenSettings.
    for (auto action : {"recordDisplay", "recordWindow", "recordArea", "stopRecording", "openDebugUploads",
                        "openSettings"}) {
        menu->perform(action);
    }
    EXPECT_EQ(posted,
              (std::vector<std::string>{R"(menuRecordDisplay {"menuRecordDisplay":true} from delegate)",
                                        R"(menuRecordWindow {"menuRecordWindow":true} from delegate)",
                                        R"(menuRecordArea {"menuRecordArea":true} from delegate)",
                                        "stopRecording {}", "OpenDebugUploads {}", "OpenSettings {}"}));
    menu->perform("openChangeLog");
    menu->perform("openSupport");
    menu->perform("toggleWindow");
    menu->perform("terminate");
    // An unknown action is ignored: it does not throw and adds nothing to calls.
    menu->perform("noSuchAction");
    EXPECT_EQ(calls,
              (std::vector<std::string>{"open " + std::string(kChangeLogURL),
                                        "open " + std::string(kSupportURL), "toggleWindow", "terminate"}));
}

TEST_F(StatusMenuTest, CheckForUpdatesBringsTheWidgetForwardThenInstallsOrDownloads) {
    auto menu = makeMenu();
    menu->perform("checkForUpdates");
    // The same action now takes the other branch, because readiness is asked for on each run.
    readyToInstall = true;
    menu->perform("checkForUpdates");
    EXPECT_EQ(calls, (std::vector<std::string>{"bringWidgetForward", "downloadAndInstall",
                                               "bringWidgetForward", "installUpdate"}));
    EXPECT_EQ(posted, (std::vector<std::string>{R"(appActivated {"appActivated":true} from delegate)",
                                                R"(appActivated {"appActivated":true} from delegate)"}));
}

TEST_F(StatusMenuTest, RebuildsOnNotificationsKeepingTheRecordingFlag) {
    auto menu = makeMenu();
    menu->build(false);
    EXPECT_EQ(rows(menu->model())[14], "v2.0.1 (off)");

    // The rebuild may come after post returns, hence the wait on the flag.
    center.post("menuStateChanged", {{"isRecording", true}});
    ASSERT_TRUE(runUntil([&] { return menu->lastMenuIsRecording(); }));
    EXPECT_EQ(rows(menu->model()), kRecording);
    EXPECT_EQ(rowTitled(menu->model(), "Stop Recording").keyEquivalent, "");

    // A shortcut changed during the take: the recording form again, now with its key.
    shortcuts.setCombination(QuorviaShortcuts::toggleRecordDisplay(), KeyCombination{15, kModifierCommand});
    // This notification carries no recording flag, so the menu has to remember the one from the
    // last build. Stop Recording takes its key from the record display shortcut, where key code 15
    // gives "r".
    center.post("keyboardShortcutChanged");
    ASSERT_TRUE(runUntil([&] { return rowTitled(menu->model(), "Stop Recording").keyEquivalent == "r"; }));
    EXPECT_EQ(rows(menu->model()), kRecording);

    critical = true;
    center.post("criticalUpdateDetected");
    ASSERT_TRUE(runUntil([&] { return rows(menu->model()) == kCritical; }));
    // Cleared before the next post; otherwise the rebuild would give the critical form again,
    // which has no "Record Screen" row to look up below.
    critical = false;

    // A flag that is missing or not a Boolean reads as not recording.
    center.post("menuStateChanged", {{"isRecording", "yes"}});
    ASSERT_TRUE(runUntil([&] { return !menu->lastMenuIsRecording(); }));
    EXPECT_EQ(rowTitled(menu->model(), "Record Screen").shortcutText, "Super+R");
}

TEST_F(StatusMenuTest, ChannelModeIsStoredForTheSelectedMicrophoneOnly) {
    auto menu = makeMenu();
    // Starts as recording so that a later false flag proves a rebuild took place.
    menu->build(true);
    EXPECT_EQ(menu->populateMicrophoneMenu()[1].title, "Detected: \u2014");
    EXPECT_TRUE(menu->populateMicrophoneMenu()[3].on);

    AudioChannelPreference::setDetected(AudioChannelDetection::stereo, "usb-1", *defaults);
    menu->perform("setAudioModeStereo");
    EXPECT_EQ(AudioChannelPreference::mode("usb-1", *defaults), AudioChannelMode::stereo);
    EXPECT_FALSE(menu->lastMenuIsRecording()); // rebuilt as not recording
    // The submenu is computed from the stored values on each call, so the detection saved above
    // shows up.
    EXPECT_EQ(menu->populateMicrophoneMenu()[1].title, "Detected: Stereo");
    EXPECT_TRUE(menu->populateMicrophoneMenu()[5].on);

    microphone = Device::none;
    menu->build(true);
    menu->perform("setAudioModeMono");
    EXPECT_TRUE(menu->lastMenuIsRecording()); // no rebuild
    // Still one entry: the mono choice neither replaced the value for usb-1 nor added one under an
    // empty identifier.
    EXPECT_EQ(AudioChannelPreference::storedDictionary(AudioChannelPreference::kModeKey, *defaults),
              (std::map<std::string, std::string>{{"usb-1", "stereo"}}));
    EXPECT_EQ(menu->populateMicrophoneMenu()[0].title, "No microphone selected");

    microphone.reset(); // no container
    EXPECT_EQ(menu->selectedMicrophoneID(), "");
}

TEST_F(StatusMenuTest, RendersIntoTheStatusItemMenu) {
    auto item = std::make_shared<StatusItem>(QIcon(), "Quorvia");
    shortcuts.setCombination(QuorviaShortcuts::toggleRecordArea(),
                             KeyCombination{23, kModifierCommand | kModifierShift});
    auto menu = makeMenu(item);
    menu->build(false);
    QMenu* shown = item->menu();
    ASSERT_NE(shown, nullptr);
    // The list descends into the microphone submenu, whose three modes stand between recordArea
    // and toggleTeleprompter. Separators and disabled rows are absent.
    EXPECT_EQ(enabledActions(shown),
              (std::vector<std::string>{"toggleWindow", "recordDisplay", "recordWindow", "recordArea",
                                        "setAudioModeAutomatic", "setAudioModeMono", "setAudioModeStereo",
                                        "toggleTeleprompter", "openDebugUploads", "checkForUpdates",
                                        "openChangeLog", "openSupport", "openSettings", "terminate"}));
    // Qt shows the text after the tab in the menu's shortcut column.
    EXPECT_EQ(shown->actions()[4]->text(), "Record Area\tShift+Super+5");

    // Choosing a row runs its action.
    shown->actions()[2]->trigger();
    EXPECT_EQ(posted.back(), R"(menuRecordDisplay {"menuRecordDisplay":true} from delegate)");

    // The microphone submenu is filled anew as it opens; the teleprompter row follows the controller.
    QMenu* microphoneSubmenu = shown->actions()[6]->menu();
    ASSERT_NE(microphoneSubmenu, nullptr);
    microphone = Device{"usb-2", "Desk Mic"};
    // Emitting the signal by hand stands in for opening the menu; no rebuild is requested in
    // between.
    emit microphoneSubmenu->aboutToShow();
    EXPECT_EQ(microphoneSubmenu->actions()[0]->text(), "Desk Mic");
    teleprompterVisible = true;
    emit shown->aboutToShow();
    EXPECT_TRUE(shown->actions()[8]->isChecked());

    inWidget = false;
    menu->build(false);
    // The menu is fetched from the item again, so the check does not depend on the earlier pointer
    // surviving a rebuild.
    EXPECT_EQ(enabledActions(item->menu()), (std::vector<std::string>{"terminate"}));
}

} // namespace
} // namespace qv
