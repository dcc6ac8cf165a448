// The idle controls in a widget window on a private X server with a window manager, clicked by XTest as a
// person would: a device menu opened and a row chosen, a type button, and the record button.

#include "IdleControlsWorld.h"

#include "core/foundation/Preferences.h"
#include "widget/menus/MenuNavigation.h"
#include "widget/menus/PanelMenu.h"
#include "widget/views/DeviceMenus.h"
#include "widget/views/RecordButton.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QWindow>

namespace qv::test {
namespace {

// Each test clicks the middle of a control and then reads the world's log for the command it led
// to. The clicks go through the X server, so a control must really be on screen before it is
// clicked.
class IdleControlsOnX : public ::testing::Test {
protected:
    IdleControlsWorld w;

    void SetUp() override {
        w.world.widget->move(200, 100);
        w.show();
        // A window that is shown is not yet drawn by the server; a click sent before it is exposed
        // could miss it.
        ASSERT_TRUE(runUntil(
            [&] { return w.world.widget->windowHandle() && w.world.widget->windowHandle()->isExposed(); }));
        w.settle();
    }
    /// Runs both loops until `done` holds.
    bool pumpUntil(const std::function<bool()>& done) {
        // The world is settled at every poll, so work a click has started can go on while the Qt
        // loop waits.
        return runUntil([&] {
            w.world.settle();
            return done();
        });
    }
};

TEST_F(IdleControlsOnX, ClickingADeviceMenuAndARowSelectsThatDevice) {
    DeviceMenu* menu = w.view->cameraMenu();
    ASSERT_TRUE(clickOnPrivateX(*menu, menu->rect().center()));
    // The panel is a window of its own and has to be exposed before one of its rows can be
    // clicked.
    ASSERT_TRUE(pumpUntil([&] {
        return w.manager.currentMenuPanel() && w.manager.currentMenuPanel()->windowHandle() &&
               w.manager.currentMenuPanel()->windowHandle()->isExposed();
    })) << "the panel opened";
    const auto rows = menuWidgets<MenuRow>(w.manager.currentMenuPanel());
    ASSERT_EQ(rows.size(), 3u);
    ASSERT_EQ(rows[1]->accessibleName().toStdString(), "Document Camera");
    w.settle();
    ASSERT_TRUE(clickOnPrivateX(*rows[1], rows[1]->rect().center()));
    EXPECT_TRUE(pumpUntil([&] { return w.world.log.has("camera.selectDevice cam-2 true"); }));
    EXPECT_EQ(w.manager.currentMenuPanel(), nullptr);
    // The whole list is compared, so a second selection from the same click would fail here.
    EXPECT_EQ(w.world.log.startingWith("camera.selectDevice"),
              (std::vector<std::string>{"camera.selectDevice cam-2 true"}));
}

TEST_F(IdleControlsOnX, ClickingATypeButtonSavesItAndStartsThatTake) {
    RecordingTypeButton* area = w.view->typePicker()->button(RecordingDisplayType::area);
    ASSERT_TRUE(clickOnPrivateX(*area, area->rect().center()));
    EXPECT_TRUE(pumpUntil([&] { return w.world.log.has("picker.selectTarget region"); }));
    EXPECT_EQ(savedRecordingType<RecordingDisplayType>(*w.world.defaults), RecordingDisplayType::area);
}

TEST_F(IdleControlsOnX, ClickingTheRecordButtonStartsTheTypeItShows) {
    // Set in the view's state, not by a type button, which would save the type and spoil the last
    // check.
    w.view->state().selectedRecordingType.set(RecordingDisplayType::window);
    RecordButton* record = w.view->recordButton();
    ASSERT_TRUE(clickOnPrivateX(*record, record->rect().center()));
    EXPECT_TRUE(pumpUntil([&] { return w.world.log.has("picker.selectTarget window"); }));
    EXPECT_EQ(w.world.log.startingWith("picker.selectTarget"),
              (std::vector<std::string>{"picker.selectTarget window"}));
    EXPECT_FALSE(savedRecordingType<RecordingDisplayType>(*w.world.defaults).has_value())
        << "the record button saves nothing";
}

} // namespace
} // namespace qv::test
