/*
 * Checks how UserSettings maps typed properties onto a preferences store, and how
 * NotificationSettings follows the permission answer. Each UserSettings is built over a store
 * through the environment that over() makes, and most tests then compare the property's value with
 * the raw stored object, since the two may differ on purpose. The file-backed tests use a
 * temporary folder and the rest keep the store in memory. NotificationSettings is driven by a
 * manual executor and its own notification center.
 */
#include "settings/UserSettings.h"

#include "platform/async/ManualExecutor.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// The environment keeps a plain pointer to the store and to the counter, so both must outlive the
// settings built from it. Without a counter the Center Stage hook does nothing.
UserSettingsEnvironment over(UserDefaults& store, bool loginEnabled = false,
                             int* centerStageApplied = nullptr) {
    UserSettingsEnvironment environment;
    environment.defaults = &store;
    environment.isLoginItemEnabled = [loginEnabled] {
        return loginEnabled;
    };
    environment.applyCenterStage = [centerStageApplied] {
        if (centerStageApplied) {
            ++*centerStageApplied;
        }
    };
    return environment;
}

// The key list is compared whole and in alphabetical order, so an eighth default written by
// mistake fails here. Four keys hold true, two hold 3 and one holds "circle".
TEST(UserSettingsTest, AFirstRunWritesExactlyTheSevenDefaultsWithTheirKinds) {
    TempDir dir;
    auto store = UserDefaults::atPath(dir / "defaults.json");
    UserSettings settings(over(*store));

    EXPECT_EQ(store->keys(), (std::vector<std::string>{"annotationAutoFade", "cameraBubbleShape", "countIn",
                                                       "notifyOnCompletion", "openShareUrl",
                                                       "recordCameraSeparately", "shareToClipboard"}));
    for (const char* key :
         {"shareToClipboard", "notifyOnCompletion", "openShareUrl", "recordCameraSeparately"}) {
        EXPECT_EQ(store->object(key), DefaultsValue(true)) << key;
    }
    EXPECT_EQ(store->object("countIn"), DefaultsValue(3));
    EXPECT_EQ(store->object("annotationAutoFade"), DefaultsValue(3));
    EXPECT_EQ(store->object("cameraBubbleShape"), DefaultsValue("circle"));
    // The number has to be stored as an integer, because a value of another kind is not accepted
    // when it is read back.
    EXPECT_TRUE(store->object("countIn")->isInteger());

    EXPECT_TRUE(settings.disableCenterStage.get());
    EXPECT_FALSE(store->object("disableCenterStage")) << "its default is not written";
    // These nine read false although the store holds none of their keys.
    for (auto* flag : {&settings.hideDesktopIcons, &settings.hideDock, &settings.includeOwnWindowsInCapture,
                       &settings.updateChannel, &settings.startAtLogin, &settings.logEvents,
                       &settings.systemSound, &settings.annotationEnabled, &settings.hideCursor}) {
        EXPECT_FALSE(flag->get()) << flag->key();
    }

    // The file keeps the kinds apart: a new store over it reads the same values of the same kinds.
    store.reset();
    auto reread = UserDefaults::atPath(dir / "defaults.json");
    EXPECT_EQ(reread->object("countIn"), DefaultsValue(3));
    EXPECT_EQ(reread->object("shareToClipboard"), DefaultsValue(true));
}

// A value of the wrong kind is not converted: true under countIn reads as 3, not 1, and the
// integer 1 under hideCursor reads as false. The channel must match "beta" exactly, so a capital
// letter or a trailing space reads as off.
TEST(UserSettingsTest, StoredValuesOfAnotherKindFallBackAndStayStored) {
    struct Case {
        const char* key;
        DefaultsValue stored;
        std::function<bool(UserSettings&)> readsAsFallback;
    };
    const std::vector<Case> cases = {
        {"updateChannel", DefaultsValue("Beta"),
         [](UserSettings& s) {
             return !s.updateChannel.get();
         }},
        {"updateChannel", DefaultsValue("beta "),
         [](UserSettings& s) {
             return !s.updateChannel.get();
         }},
        {"updateChannel", DefaultsValue(7),
         [](UserSettings& s) {
             return !s.updateChannel.get();
         }},
        {"cameraBubbleShape", DefaultsValue(5),
         [](UserSettings& s) {
             return s.cameraBubbleShape.get() == "circle";
         }},
        {"disableCenterStage", DefaultsValue("no"),
         [](UserSettings& s) {
             return s.disableCenterStage.get();
         }},
        {"countIn", DefaultsValue(true),
         [](UserSettings& s) {
             return s.countIn.get() == 3;
         }},
        {"hideCursor", DefaultsValue(1),
         [](UserSettings& s) {
             return !s.hideCursor.get();
         }},
        {"shareToClipboard", DefaultsValue("yes"),
         [](UserSettings& s) {
             return s.shareToClipboard.get();
         }},
    };
    for (const Case& c : cases) {
        auto store = UserDefaults::inMemory();
        store->set(c.key, c.stored);
        UserSettings settings(over(*store));
        EXPECT_TRUE(c.readsAsFallback(settings)) << c.key;
        // Building the settings writes first-run defaults only where a key is absent; a key
        // holding an unusable value counts as present and is left alone.
        EXPECT_EQ(store->object(c.key), c.stored) << c.key << ": kept until the property is written";
    }

    // The counterpart of the cases above: the exact string does switch the property on.
    auto beta = UserDefaults::inMemory();
    beta->set("updateChannel", "beta");
    EXPECT_TRUE(UserSettings(over(*beta)).updateChannel.get());
}

// Neither 9 nor -2 is forced into a range, so code that uses these numbers must cope with values
// its pickers do not offer.
TEST(UserSettingsTest, NumbersAreTakenAsStoredWithoutClamping) {
    auto store = UserDefaults::inMemory();
    store->set("countIn", 9);
    store->set("annotationAutoFade", -2);
    UserSettings settings(over(*store));
    EXPECT_EQ(settings.countIn.get(), 9);
    EXPECT_EQ(settings.annotationAutoFade.get(), -2);
}

TEST(UserSettingsTest, EveryWritePersistsButOnlyARealChangeNotifies) {
    auto store = UserDefaults::inMemory();
    int centerStage = 0;
    UserSettings settings(over(*store, false, &centerStage));
    int notified = 0;
    auto token = settings.hideCursor.observe([&](const bool&) { ++notified; });
    int storeWrites = 0;
    // The default center is shared by the whole process, so the observer is limited to this store.
    // It is added after the settings are built, which keeps the first-run writes out of the count.
    auto writes = NotificationCenter::defaultCenter().addObserver(
        UserDefaults::kDidChangeNotification, [&](const Notification&) { ++storeWrites; }, store.get());

    // The property already reads false by default, so observers hear nothing, yet the key, absent
    // until now, is written.
    settings.hideCursor.set(false);
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(storeWrites, 1) << "an unchanged value is written again";
    EXPECT_EQ(store->object("hideCursor"), DefaultsValue(false));
    settings.hideCursor.set(true);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(store->object("hideCursor"), DefaultsValue(true));

    settings.disableCenterStage.set(false);
    // The count of exactly 1 also shows that building the settings did not call the hook.
    EXPECT_EQ(centerStage, 1) << "the camera side follows at once";
    EXPECT_EQ(store->object("disableCenterStage"), DefaultsValue(false));

    // The two mirrors store nothing.
    settings.updateChannel.set(true);
    settings.startAtLogin.set(true);
    EXPECT_FALSE(store->object("updateChannel"));
    EXPECT_FALSE(store->object("startAtLogin"));
}

// Both objects are built before either one writes. If a write stored an object's whole set of
// values, the second would put back its stale systemSound; each must write only the key that
// changed.
TEST(UserSettingsTest, TwoPagesChangingDifferentKeysKeepBoth) {
    TempDir dir;
    auto store = UserDefaults::atPath(dir / "defaults.json");
    UserSettings recording(over(*store));
    UserSettings advanced(over(*store, true));
    // True comes from the login hook given to over(), since the store has no such key.
    EXPECT_TRUE(advanced.startAtLogin.get()) << "the login item's status, not a preference";
    recording.systemSound.set(true);
    advanced.hideDock.set(true);
    EXPECT_EQ(store->object("systemSound"), DefaultsValue(true));
    EXPECT_EQ(store->object("hideDock"), DefaultsValue(true));
}

// Follows one object through its first answer, a new answer after activation, and its destruction
// with a request still queued.
TEST(NotificationSettingsTest, AnswersAndActivationNoticesReachOnlyALiveObject) {
    ManualExecutor main;
    NotificationCenter center;
    int asked = 0;
    bool answer = true;
    // Captures the counter and the answer by reference, so changing answer below takes effect at
    // the next request.
    auto authorizer = [&]() -> Task<bool> {
        ++asked;
        co_return answer;
    };
    auto settings = NotificationSettings::make(authorizer, main, center);
    EXPECT_FALSE(settings->hasNotificationPermissions.get()) << "false until the answer is stored";
    main.runUntilIdle();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(settings->hasNotificationPermissions.get());

    answer = false;
    // The notice only queues a request; the property changes once the executor has run it.
    center.post(NotificationSettings::kAppActivatedNotification);
    main.runUntilIdle();
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(settings->hasNotificationPermissions.get());

    // Gone: its registration went with it, and a request already queued neither asks nor stores.
    settings->refreshAuthorization();
    EXPECT_EQ(center.observerCount(), 1u);
    // This must be the last owner: if the queued request kept the object alive, the observer count
    // would not fall to 0 here.
    settings.reset();
    EXPECT_EQ(center.observerCount(), 0u);
    center.post(NotificationSettings::kAppActivatedNotification);
    // Runs the request queued before the reset, which has to notice that its object is gone and
    // touch nothing.
    main.runUntilIdle();
    EXPECT_EQ(asked, 2) << "a request still queued when it went asks nothing";
}

} // namespace
} // namespace qv
