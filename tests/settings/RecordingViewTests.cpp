/*
 * Drives a RecordingView through synthetic clicks and picker choices, then checks both what the
 * page shows and what reaches the preferences. Each test builds a SettingsWorld first and the view
 * after it, so the view is destroyed while the store, notification center and executor it was
 * given still exist. Permission answers arrive only when the test runs world.main, whereas
 * switches and pickers write to the store at once. The links the page opens are collected in
 * world.opened and compared as text.
 */
#include "settings/RecordingView.h"

#include "SettingsTestSupport.h"
#include "platform/desktop/URLOpener.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace settings_test;

// Setting the index from code does not emit activated, which Qt reserves for a user's choice, so
// the helper emits it itself. A label the picker lacks fails the assertion and leaves only this
// helper; the calling test carries on.
void choose(QComboBox* picker, const QString& label) {
    const int index = picker->findText(label);
    ASSERT_GE(index, 0) << label.toStdString();
    picker->setCurrentIndex(index);
    emit picker->activated(index);
}

// isVisible is true only when every ancestor is shown too, so the view has to be shown before the
// conditional rows can be judged.
TEST(RecordingViewTest, AFirstLaunchShowsTheDefaultsAndTheConditionalRowsFollowTheirSwitches) {
    SettingsWorld world;
    RecordingView view(world.environment());
    view.resize(700, 480);
    view.show();

    EXPECT_EQ(view.countInPicker()->currentText(), "3");
    EXPECT_FALSE(view.autoFadeRow()->isVisible());
    EXPECT_FALSE(view.cameraShapeRow()->isVisible());
    EXPECT_TRUE(view.toggle("recordCameraSeparately")->isChecked());
    EXPECT_TRUE(
        view.cameraSeparatelyRow()->secondLine()->text().startsWith("On: the camera is its own track"));
    for (const char* key : {"shareToClipboard", "notifyOnCompletion", "openShareUrl"}) {
        EXPECT_TRUE(view.toggle(key)->isChecked()) << key;
    }

    // One click both stores true and reveals the fade row, whose picker already stands at the
    // stored default of 3 seconds.
    click(view.toggle("annotationEnabled"));
    EXPECT_EQ(world.defaults->object("annotationEnabled"), DefaultsValue(true));
    ASSERT_TRUE(view.autoFadeRow()->isVisible());
    EXPECT_EQ(view.autoFadePicker()->currentText(), "3s");
    // "Off" is stored as the number 0 and the key stays present; "None" in the count-in picker
    // works the same way.
    choose(view.autoFadePicker(), "Off");
    EXPECT_EQ(world.defaults->object("annotationAutoFade"), DefaultsValue(0));
    choose(view.countInPicker(), "None");
    EXPECT_EQ(world.defaults->object("countIn"), DefaultsValue(0));

    // The switch starts on, so this click turns it off; only then does the shape row appear.
    click(view.toggle("recordCameraSeparately"));
    EXPECT_TRUE(view.cameraSeparatelyRow()->secondLine()->text().startsWith("Off: the camera is burned"));
    ASSERT_TRUE(view.cameraShapeRow()->isVisible());
    EXPECT_TRUE(view.shapePicker()->button(1)->isChecked()) << "Circle";
    // Button 0 stores "squircle", and the two buttons exclude each other: checking it must release
    // button 1.
    click(view.shapePicker()->button(0));
    EXPECT_EQ(world.defaults->object("cameraBubbleShape"), DefaultsValue("squircle"));
    EXPECT_TRUE(view.shapePicker()->button(0)->isChecked());
    EXPECT_FALSE(view.shapePicker()->button(1)->isChecked());
}

// Linux cameras have no Center Stage, so its switch is not on the page.
TEST(RecordingViewTest, CenterStageIsNotOffered) {
    SettingsWorld world;
    RecordingView view(world.environment());
    EXPECT_EQ(view.toggle("disableCenterStage"), nullptr);
    for (const QLabel* label : view.findChildren<QLabel*>()) {
        EXPECT_FALSE(label->text().contains("Center Stage")) << label->text().toStdString();
    }
}

// The odd values are stored before the view is built, because the page reads them during
// construction. A count-in of 9 gives index -1, and the last check proves that showing no
// selection does not write anything back over the 9.
TEST(RecordingViewTest, StoredValuesThatMatchNoChoiceSelectNone) {
    SettingsWorld world;
    world.defaults->set("countIn", 9);
    world.defaults->set("cameraBubbleShape", "hexagon");
    world.defaults->set("recordCameraSeparately", false);
    RecordingView view(world.environment());
    EXPECT_EQ(view.countInPicker()->currentIndex(), -1);
    EXPECT_FALSE(view.shapePicker()->button(0)->isChecked());
    EXPECT_FALSE(view.shapePicker()->button(1)->isChecked());
    EXPECT_EQ(world.defaults->object("countIn"), DefaultsValue(9));
}

// Walks through refused, allowed, revoked and allowed again. A refusal at the start only disables
// the switch and keeps the stored true, while going from allowed to refused also stores false.
// Allowing again enables the switch but does not bring the preference back.
TEST(RecordingViewTest, NotifyMeFollowsTheNotificationPermission) {
    SettingsWorld world;
    RecordingView view(world.environment());
    view.show();
    settleEvents();
    world.main.runUntilIdle();
    EXPECT_EQ(world.authorizations, 2) << "asked when built and when shown";
    SwitchToggle* notify = view.toggle("notifyOnCompletion");
    EXPECT_FALSE(notify->isEnabled()) << "refused: disabled";
    EXPECT_TRUE(notify->isChecked()) << "and still showing the stored value";

    world.notificationsAllowed = true;
    // Changing the flag alone does nothing; the activation notice makes the page ask again, and
    // the answer is applied once the executor has run.
    world.center.post(NotificationSettings::kAppActivatedNotification);
    world.main.runUntilIdle();
    ASSERT_TRUE(notify->isEnabled());
    EXPECT_TRUE(notify->isChecked());

    // This is the only step that goes from allowed to refused, hence the only one that clears the
    // preference.
    world.notificationsAllowed = false;
    world.center.post(NotificationSettings::kAppActivatedNotification);
    world.main.runUntilIdle();
    ASSERT_TRUE(!notify->isEnabled());
    EXPECT_FALSE(notify->isChecked());
    EXPECT_EQ(world.defaults->object("notifyOnCompletion"), DefaultsValue(false));

    world.notificationsAllowed = true;
    world.center.post(NotificationSettings::kAppActivatedNotification);
    world.main.runUntilIdle();
    ASSERT_TRUE(notify->isEnabled());
    EXPECT_FALSE(notify->isChecked()) << "a revoked preference stays off";
}

TEST(RecordingViewTest, ManagePermissionsOpensTheProgramsNotificationSettingsThroughTheCheckedOpener) {
    struct Case {
        std::string identifier;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"build.tarsel.quorvia",
         "x-apple.systempreferences:com.apple.preference.notifications?id=build.tarsel.quorvia"},
        // An identifier is one query value, whatever it holds.
        {"a b&c=d#e", "x-apple.systempreferences:com.apple.preference.notifications?id=a%20b%26c%3Dd%23e"},
    };
    // A fresh world for each case keeps world.opened down to that case's single link. In the
    // second case the space becomes %20, & becomes %26, = becomes %3D and # becomes %23, so none
    // of them can end the id value early.
    for (const Case& c : cases) {
        SettingsWorld world;
        SettingsEnvironment environment = world.environment();
        environment.bundleIdentifier = c.identifier;
        RecordingView view(environment);
        click(view.managePermissionsButton());
        EXPECT_EQ(world.opened, std::vector<std::string>{c.url});
        // The opener knows the pane is not on this desktop; it would refuse a malformed link outright.
        EXPECT_EQ(URLOpener().check(c.url), URLOpener::Verdict::unavailable) << c.url;
    }

    // With no identifier there is nothing to put in the link, so the click must open nothing at
    // all.
    SettingsWorld world;
    SettingsEnvironment none = world.environment();
    none.bundleIdentifier.reset();
    none.hasBundleIdentifier = false;
    RecordingView view(none);
    click(view.managePermissionsButton());
    EXPECT_TRUE(world.opened.empty());
}

} // namespace
} // namespace qv
