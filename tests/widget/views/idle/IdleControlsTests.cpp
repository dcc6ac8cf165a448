// The widget's idle controls under Qt's offscreen platform over the view model's doubles: the device menus'
// labels and rows, the hover preview and fall-back on the manual clock, the take each control starts, the
// saved type, the window handler, and the controls' look against reference images.

#include "IdleControlsWorld.h"

#include "core/foundation/Preferences.h"
#include "core/hotkeys/QuorviaShortcuts.h"
#include "coreui/WindowID.h"
#include "support/LogCapture.h"
#include "support/ui/ReferenceImage.h"
#include "widget/menus/MenuNavigation.h"
#include "widget/menus/PanelMenu.h"
#include "widget/viewmodel/ShortcutRouter.h"
#include "widget/views/DeviceMenus.h"
#include "widget/views/RecordButton.h"

#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QPushButton>

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using State = DeviceMenuLabel::State;

// sendEvent runs the handler before it returns, so a test can check the hover at once. No real
// pointer moves, so Qt sends no matching leave to the widget entered before; a test must call
// leave() itself or both stay hovered.
void enter(QWidget* widget) {
    QEnterEvent event(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QCoreApplication::sendEvent(widget, &event);
}
void leave(QWidget* widget) {
    QEvent event(QEvent::Leave);
    QCoreApplication::sendEvent(widget, &event);
}

// Returns the stored bytes as they are, so a saved string keeps its JSON quotes: the camera type
// reads as "camera" with the quotation marks included. The two bracketed texts tell a key that was
// never written from one written as something other than Bytes, and neither can be mistaken for a
// JSON string.
std::string savedTypeJson(UserDefaults& defaults, const std::string& key) {
    const auto value = defaults.object(key);
    if (!value) {
        return "<nothing>";
    }
    const auto* data = std::get_if<Bytes>(&value->storage());
    return data ? std::string(data->begin(), data->end()) : "<not data>";
}

TEST(DeviceMenuLabels, FirstStateThatAppliesForBothMenus) {
    const Device mic{"mic-1", "Studio Microphone"};
    const Device cam{"cam-1", "Desk Camera"};
    struct Case {
        DeviceMenuKind kind;
        bool granted;
        std::vector<Device> devices;
        Device current;
        DeviceMenuLabel expected;
    };
    // The rows pin the order of the tests as well as their results. A camera that is present and
    // selected still reads "Permission required" without the grant, and a microphone that is still
    // selected reads "No microphone found" once the list is empty. Only with the grant and a
    // non-empty list does the current device decide between off and on.
    const std::vector<Case> cases{
        // The permission test comes first, even with no devices.
        {DeviceMenuKind::microphone,
         false,
         {},
         Device::none,
         {State::permissionMissing, "mic.slash", 14, "Permission required", false}},
        {DeviceMenuKind::camera,
         false,
         {cam},
         cam,
         {State::permissionMissing, "video.slash", 13, "Permission required", false}},
        {DeviceMenuKind::microphone,
         true,
         {},
         mic,
         {State::noDevices, "mic.slash", 14, "No microphone found", false}},
        {DeviceMenuKind::camera,
         true,
         {},
         Device::none,
         {State::noDevices, "video.slash", 13, "No camera found", false}},
        {DeviceMenuKind::microphone,
         true,
         {mic, Device::none},
         Device::none,
         {State::deviceOff, "mic.slash", 14.3, "Microphone Disabled", true}},
        {DeviceMenuKind::camera,
         true,
         {cam, Device::none},
         Device::none,
         {State::deviceOff, "video.slash", 13, "Camera Disabled", true}},
        {DeviceMenuKind::microphone,
         true,
         {mic},
         mic,
         {State::deviceOn, "mic", 14, "Studio Microphone", true}},
        {DeviceMenuKind::camera, true, {cam}, cam, {State::deviceOn, "video", 13, "Desk Camera", true}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(deviceMenuLabel(c.kind, c.granted, c.devices, c.current), c.expected) << c.expected.text;
    }
    EXPECT_EQ(deviceRowText(DeviceMenuKind::microphone, Device::none), "Disable Microphone");
    // The entry with the id "none" gets the menu's own wording; its name, "No Camera", is not
    // shown.
    EXPECT_EQ(deviceRowText(DeviceMenuKind::camera, {"none", "No Camera"}), "Disable Camera");
    EXPECT_EQ(deviceRowText(DeviceMenuKind::camera, cam), "Desk Camera");
}

TEST(IdleControls, LabelsFollowTheSessionStateAndRowsListEveryDevice) {
    IdleControlsWorld w;
    WidgetIdleControlsView& view = w.show();
    EXPECT_EQ(view.cameraMenu()->shownLabel().text, "Desk Camera");
    EXPECT_EQ(view.microphoneMenu()->shownLabel().text, "Studio Microphone");

    // Nothing is settled between a setter and the check after it: the label has to be right as
    // soon as the setter returns.
    w.world.recordingState->setSelectedCameraDevice(Device::none);
    EXPECT_EQ(view.cameraMenu()->shownLabel().state, State::deviceOff);
    w.world.recordingState->setMicrophoneGranted(false);
    EXPECT_EQ(view.microphoneMenu()->shownLabel().text, "Permission required");
    // The grant must come back before the list is emptied, since a missing permission outranks
    // missing devices and would hide the text checked here.
    w.world.recordingState->setMicrophoneGranted(true);
    w.world.recordingState->setMicrophoneDevices({});
    EXPECT_EQ(view.microphoneMenu()->shownLabel().text, "No microphone found");

    view.cameraMenu()->panelMenu()->toggleMenu();
    w.settle();
    ASSERT_NE(w.manager.currentMenuPanel(), nullptr);
    std::vector<std::string> rows;
    for (MenuRow* row : menuWidgets<MenuRow>(w.manager.currentMenuPanel())) {
        rows.push_back(row->accessibleName().toStdString());
    }
    // Rows keep the order of the device list the world sets: cam-1, cam-2, then Device::none,
    // which appears as the row that turns the camera off.
    EXPECT_EQ(rows, (std::vector<std::string>{"Desk Camera", "Document Camera", "Disable Camera"}));
}

TEST(IdleControls, ChoosingARowClosesThePanelBeforeTheDeviceIsSelected) {
    // Each kind gets a world of its own, so the call log and the open panel of the first round
    // cannot leak into the second.
    for (DeviceMenuKind kind : {DeviceMenuKind::camera, DeviceMenuKind::microphone}) {
        IdleControlsWorld w;
        WidgetIdleControlsView& view = w.show();
        DeviceMenu* menu = kind == DeviceMenuKind::camera ? view.cameraMenu() : view.microphoneMenu();
        std::vector<std::string> seen;
        // Looks at the panel at the very moment the selection changes. Checking after the settle
        // would pass whichever of the two came first.
        auto note = [&](const Device& device) {
            seen.push_back(device.id + (w.manager.currentMenuPanel() ? " panel open" : " panel closed"));
        };
        // The token is declared after the world and the list that the callback refers to, so it is
        // destroyed before them.
        ObserverToken token = kind == DeviceMenuKind::camera
                                  ? w.world.camera->state().selectedDevice.observe(note)
                                  : w.world.microphone->state().selectedDevice.observe(note);
        menu->panelMenu()->toggleMenu();
        w.settle();
        const auto rows = menuWidgets<MenuRow>(w.manager.currentMenuPanel());
        ASSERT_FALSE(rows.empty());
        rows.front()->trigger();
        w.settle();
        const std::string id = kind == DeviceMenuKind::camera ? "cam-1" : "mic-1";
        // One entry exactly: observing does not report the current value, and choosing a row
        // changes the device just once.
        EXPECT_EQ(seen, (std::vector<std::string>{id + " panel closed"}));
        EXPECT_EQ(w.manager.currentMenuPanel(), nullptr);
        const std::string prefix = kind == DeviceMenuKind::camera ? "camera." : "microphone.";
        EXPECT_EQ(w.world.log.startingWith(prefix + "selectDevice"),
                  (std::vector<std::string>{prefix + "selectDevice " + id + " true"}));
    }
}

TEST(IdleControls, HoverPreviewsAfterARestAndFallsBackAfterLeaving) {
    IdleControlsWorld w;
    WidgetIdleControlsView& view = w.show();
    IdleControlsState& state = view.state();
    QWidget* window = view.typePicker()->button(RecordingDisplayType::window);
    QWidget* area = view.typePicker()->button(RecordingDisplayType::area);

    // A rest of 0.34 s previews nothing; the highlight comes and goes with the pointer.
    enter(window);
    // Runs queued work without moving the clock, so the rest time still counts from zero.
    w.settle();
    EXPECT_EQ(state.hoverState.get(), HoverState::window);
    // The selected type in full white, the hovered one at 0.6 on its plate, the others at 0.4.
    std::vector<std::pair<double, double>> looks;
    // Each pair is icon opacity, then plate opacity, in the order display, window, area. Display
    // is still the selected type here because the hover has not lasted long enough to preview.
    for (RecordingDisplayType type :
         {RecordingDisplayType::display, RecordingDisplayType::window, RecordingDisplayType::area}) {
        RecordingTypeButton* button = view.typePicker()->button(type);
        looks.emplace_back(button->iconOpacity(), button->plateOpacity());
    }
    EXPECT_EQ(looks, (std::vector<std::pair<double, double>>{{1.0, 0.0}, {0.6, 0.1}, {0.4, 0.0}}));
    w.advance(340ms);
    leave(window);
    EXPECT_EQ(state.hoverState.get(), HoverState::none);
    // Waits far past the 0.35 s mark, so a preview that leaving had failed to cancel would have
    // run by now and changed the type.
    w.advance(1s);
    EXPECT_EQ(state.selectedRecordingType.get(), RecordingDisplayType::display);

    // 0.35 s previews the type; moving onto the record button keeps it.
    enter(area);
    w.settle();
    // Together with the 340 ms case above, this brackets the delay: 340 ms is too short and 350 ms
    // is enough.
    w.advance(350ms);
    EXPECT_EQ(state.selectedRecordingType.get(), RecordingDisplayType::area);
    EXPECT_EQ(view.recordButton()->title().toStdString(), "Record Area");
    // No time passes between leaving the type and entering the record button, so the fall-back
    // that leaving starts cannot fall due in between. The 2 s that follow are four times its 0.5 s
    // delay.
    leave(area);
    enter(view.recordButton());
    w.advance(2s);
    EXPECT_EQ(state.selectedRecordingType.get(), RecordingDisplayType::area)
        << "the preview stays on the button";
    EXPECT_TRUE(state.hoverRecordState.get());

    // Leaving the record button falls back to the saved type 0.5 s later.
    leave(view.recordButton());
    // 490 ms still shows the preview, and the next 10 ms complete the 500 ms.
    w.advance(490ms);
    EXPECT_EQ(state.selectedRecordingType.get(), RecordingDisplayType::area);
    w.advance(10ms);
    EXPECT_EQ(state.selectedRecordingType.get(), RecordingDisplayType::display);
}

TEST(IdleControls, TheTitleFadesOutThenSpringsBackWhenTheTypeChanges) {
    IdleControlsWorld w;
    WidgetIdleControlsView& view = w.show();
    // Lets the title come to rest at full opacity, so the fade below has a known start.
    w.advance(2s);
    ASSERT_DOUBLE_EQ(view.recordButton()->titleOpacity(), 1.0);
    // The change hides the text at once, before any time passes. The steps below then follow the
    // clock: nearly faded at 40 ms, showText back on at 40 + 10 = 50 ms, and fully opaque again
    // after the further second.
    view.state().selectedRecordingType.set(RecordingDisplayType::window);
    EXPECT_FALSE(view.state().showText.get());
    w.advance(40ms);
    EXPECT_LT(view.recordButton()->titleOpacity(), 0.2);
    w.advance(10ms);
    EXPECT_TRUE(view.state().showText.get());
    w.advance(1s);
    EXPECT_DOUBLE_EQ(view.recordButton()->titleOpacity(), 1.0);
    EXPECT_EQ(view.recordButton()->title().toStdString(), "Record Window");
}

TEST(IdleControls, CameraTypeClickSavesCameraAndStartsOnlyTheCameraTake) {
    IdleControlsWorld w;
    WidgetIdleControlsView& view = w.show();
    // The world's constructor puts the selected camera on recordingState; this sets it on the
    // camera controller's own state as well.
    w.world.camera->state().selectedDevice.set({"cam-1", "Desk Camera"});
    view.typePicker()->button(RecordingDisplayType::camera)->pressable()->click();
    w.settle();
    w.advance(2s);
    // The key ends in the id of the signed-in user that the world installs, "user-1".
    EXPECT_EQ(savedTypeJson(*w.world.defaults, "recording-type-user-1"), "\"camera\"");
    EXPECT_TRUE(w.world.log.has("recording.startCameraRecording"));
    EXPECT_TRUE(w.world.log.startingWith("picker.selectTarget").empty()) << "never a screen take";
}

TEST(IdleControls, RecordButtonStartsTheShownTypeAndOnlyRealFailuresAreLogged) {
    // Declared before the world, so it captures from the world's set-up on and outlives its
    // teardown.
    LogCapture logs;
    IdleControlsWorld w;
    WidgetIdleControlsView& view = w.show();
    // Sets the shown type directly, with no hover, so no fall-back is pending that could change it
    // before the click.
    view.state().selectedRecordingType.set(RecordingDisplayType::area);
    // The picker's cancellation (the user pressed Esc) is no failure.
    view.recordButton()->pressable()->click();
    w.settle();
    EXPECT_EQ(w.world.log.startingWith("picker.selectTarget"),
              (std::vector<std::string>{"picker.selectTarget region"}));
    EXPECT_TRUE(logs.lines("WidgetView").empty());

    // A camera take the recording controller refuses logs one line.
    w.world.camera->state().selectedDevice.set({"cam-1", "Desk Camera"});
    // From here on the recording double fails its start with this exception. startCapture is then
    // called directly, without the button.
    w.world.recording->startFailure = std::make_exception_ptr(std::runtime_error("camera busy"));
    view.selection().startCapture(RecordingDisplayType::camera);
    w.advance(2s);
    const auto lines = logs.lines("WidgetView");
    // The capture has run since the start of the test, so a single line also shows that the
    // cancelled pick added none. It is an assertion because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::error);
    // rfind with position 0 tests for a prefix; the text after the colon is left open.
    EXPECT_EQ(lines[0].text.rfind("[WidgetIdleControlsView] capture start failed: ", 0), 0u) << lines[0].text;
}

TEST(IdleControls, AppearingLoadsTheSavedTypeAndDisappearingCancelsTheFallBack) {
    IdleControlsWorld w;
    // Must be saved before show(), because the view reads the saved type when it appears.
    saveRecordingType(RecordingDisplayType::camera, *w.world.defaults);
    WidgetIdleControlsView& view = w.show();
    EXPECT_EQ(view.state().selectedRecordingType.get(), RecordingDisplayType::camera);
    EXPECT_EQ(view.recordButton()->title().toStdString(), "Record Cam-only");
    EXPECT_EQ(view.recordButton()->shortcutHint().toStdString(), "");

    // A preview when the take starts: the controls go, and the pending fall-back with them.
    QWidget* window = view.typePicker()->button(RecordingDisplayType::window);
    enter(window);
    w.settle();
    w.advance(350ms);
    // Leaving starts the 0.5 s fall-back, and hiding the view at once must drop it while it is
    // still pending.
    leave(window);
    view.hide();
    EXPECT_FALSE(view.state().hoverTask.has_value());
    // Window differs from the saved camera type, so a fall-back that still ran during the next
    // second would be seen as a change back to camera.
    view.state().selectedRecordingType.set(RecordingDisplayType::window);
    w.advance(1s);
    EXPECT_EQ(view.state().selectedRecordingType.get(), RecordingDisplayType::window) << "no fall-back ran";
    // Appearing again reloads the saved type over the one set by hand.
    view.show();
    EXPECT_EQ(view.state().selectedRecordingType.get(), RecordingDisplayType::camera);
}

TEST(IdleControls, WithNobodySignedInTheDisplayTypeShows) {
    // With false the world sets the shared user provider to null, so there is no user whose saved
    // type could be loaded.
    IdleControlsWorld w(false);
    WidgetIdleControlsView& view = w.show();
    EXPECT_EQ(view.recordButton()->title().toStdString(), "Record Screen");
}

TEST(IdleControls, TheShortcutOfTheShownTypeIsHinted) {
    IdleControlsWorld w;
    // Only the window type gets a combination, so the hint is empty while the display type shows
    // and appears once the type changes.
    w.shortcuts.setCombination(QuorviaShortcuts::toggleRecordWindow(),
                               KeyCombination{17, kModifierControl | kModifierShift});
    WidgetIdleControlsView& view = w.show();
    EXPECT_EQ(view.recordButton()->shortcutHint().toStdString(), "");
    view.state().selectedRecordingType.set(RecordingDisplayType::window);
    EXPECT_EQ(view.recordButton()->shortcutHint().toStdString(), "Ctrl+Shift+T");
}

TEST(IdleControls, WindowBecomingActiveBringsItForwardUnlessASelectionWindowIsOpen) {
    IdleControlsWorld w;
    w.show();
    QWidget* window = w.world.widget.get();
    w.fronts.clear(); // the window's own first activation
    QEvent activate(QEvent::WindowActivate);
    {
        // Lives only for this block: its destruction closes the selection window, and the same
        // activation sent afterwards must bring the widget forward.
        QWidget selection;
        setWindowIdentifier(&selection, WindowID::selectionOverlay);
        // winId() makes Qt create the native window without showing it.
        selection.winId(); // made, not shown, as the overlay is while it prepares
        QCoreApplication::sendEvent(window, &activate);
        EXPECT_TRUE(w.fronts.empty());
    }
    QCoreApplication::sendEvent(window, &activate);
    // The order matters: the application is activated first, then the window is raised.
    EXPECT_EQ(w.fronts, (std::vector<std::string>{"activate main-window", "orderFront main-window"}));

    // The handler stays with the window after the controls are gone (a take in progress).
    delete w.view;
    // The world's destructor deletes view, so the pointer must be cleared after the delete above
    // or the controls would be deleted twice.
    w.view = nullptr;
    QCoreApplication::sendEvent(window, &activate);
    // Two entries from the activation before and two from this one.
    EXPECT_EQ(w.fronts.size(), 4u);
}

} // namespace
} // namespace qv::test

namespace qv::test {
namespace {

// The controls at the bottom of the widget on its dark plate, in the pinned fonts.
class IdleControlsLook : public ::testing::Test {
protected:
    IdleControlsWorld w;

    void SetUp() override {
        // Comes before show(), so the controls are laid out and painted in the pinned fonts from
        // the start.
        pinFonts();
        QWidget* window = w.world.widget.get();
        QPalette palette = window->palette();
        palette.setColor(QPalette::Window, QColor(0x1f, 0x1f, 0x22));
        window->setPalette(palette);
        window->setAutoFillBackground(true);
        w.show();
        // Lets the animations of appearing finish, so that the grabbed picture does not depend on
        // their timing.
        w.advance(2s);
    }
};

TEST_F(IdleControlsLook, IdleControlsAtRestAndWhileAPreviewShows) {
    const QImage rest = w.world.widget->grab().toImage();
    EXPECT_TRUE(matchesReference(rest, "widget/views/idle", "idle-controls"));

    // The camera turned off, the pointer on the microphone menu, the area type previewed and hovered.
    w.world.recordingState->setSelectedCameraDevice(Device::none);
    // Neither widget is sent a leave, so the menu and the type button stay hovered together and
    // one image covers both looks.
    enter(w.view->microphoneMenu());
    enter(w.view->typePicker()->button(RecordingDisplayType::area));
    // Well past the 0.35 s rest, so the area type is previewed and its title has settled.
    w.advance(2s);
    ASSERT_TRUE(w.view->state().isMicHovering.get());
    const QImage preview = w.world.widget->grab().toImage();
    EXPECT_TRUE(matchesReference(preview, "widget/views/idle", "idle-controls-preview"));
}

TEST_F(IdleControlsLook, OpenCameraMenu) {
    w.view->cameraMenu()->panelMenu()->toggleMenu();
    // Gives the panel time to finish opening. The panel itself is then grabbed, not the widget
    // window.
    w.advance(1s);
    QWidget* panel = w.manager.currentMenuPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(matchesReference(panel->grab().toImage(), "widget/views/idle", "camera-menu-open"));
}

} // namespace
} // namespace qv::test

namespace qv::test {
namespace {

TEST(IdleControlsShortcuts, ThePickerBindsTheRecordShortcutsToTheViewModel) {
    auto displays = std::make_shared<viewmodel_test::FakeDisplayLocator>();
    Display display;
    display.displayID = 7;
    display.width = 1280;
    display.height = 800;
    display.frame = Rect(0, 0, 1280, 800);
    displays->displays.push_back(display);
    IdleControlsWorld w(true, displays);
    const std::vector<std::pair<const ShortcutName*, int>> keys{
        {&QuorviaShortcuts::toggleRecordDisplay(), 18},
        {&QuorviaShortcuts::toggleRecordWindow(), 19},
        {&QuorviaShortcuts::toggleRecordArea(), 20},
        {&QuorviaShortcuts::toggleRecordInstant(), 21}};
    // Every shortcut gets its own key with the same modifiers, so a key event can match only one
    // of them.
    for (const auto& [name, key] : keys) {
        w.shortcuts.setCombination(*name, KeyCombination{key, kModifierControl | kModifierOption});
    }
    w.show();
    // The router is shared by the whole process, so the model is taken out again below, before the
    // world that owns it goes.
    ShortcutRouter::shared().registerModel(w.world.model);
    std::vector<std::string> started;
    for (const auto& [name, key] : keys) {
        // Cleared for each key, so a call made for an earlier shortcut cannot be taken for this
        // one's.
        w.world.log.clear();
        w.hotKeys.handleEvent(KeyEvent{KeyEvent::Kind::keyDown, key, kModifierControl | kModifierOption});
        w.advance(2s);
        // Stays "nothing" when the shortcut starts no take, so the comparison at the end names the
        // shortcut that failed.
        std::string first = "nothing";
        for (const std::string& call : w.world.log.calls) {
            // Takes whichever of the two calls comes first. For toggleRecordInstant that must be
            // startRecording, which shows that no target was picked before it.
            if (call.rfind("picker.selectTarget", 0) == 0 || call.rfind("recording.startRecording", 0) == 0) {
                first = call;
                break;
            }
        }
        started.push_back(name->rawValue + " -> " + first);
    }
    ShortcutRouter::shared().registerModel(nullptr);
    EXPECT_EQ(started, (std::vector<std::string>{"toggleRecordDisplay -> picker.selectTarget display",
                                                 "toggleRecordWindow -> picker.selectTarget window",
                                                 "toggleRecordArea -> picker.selectTarget region",
                                                 "toggleRecordInstant -> recording.startRecording"}));
}

} // namespace
} // namespace qv::test
