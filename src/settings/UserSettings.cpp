/*
 * Loads the preferences into observable settings and tracks whether notifications are permitted.
 * The model resolves one store from its environment, reads each starting value from it or from the
 * login item, and writes some defaults on a first run. Later writes go through the settings
 * themselves. The notification part is separate: it asks an injected authorizer at creation and on
 * each activation notice, and holds itself weakly in callbacks so that pending work cannot keep it
 * alive.
 */
#include "settings/UserSettings.h"

#include "core/foundation/CameraEffects.h"
#include "platform/async/Spawn.h"
#include "platform/desktop/LoginItem.h"

namespace qv {
namespace {

// The one place a null store is resolved, so reading, writing and the Center Stage hook all use
// the same store.
UserDefaults& storeOf(const UserSettingsEnvironment& environment) {
    return environment.defaults ? *environment.defaults : UserDefaults::standard();
}

// Reads without writing: an absent key gives false and stays absent, unlike the first-run helpers
// below.
bool plainBool(UserDefaults& store, std::string_view key) {
    return store.boolValue(key).value_or(false);
}

/// The stored value when it is of the kind, else `fallback`, which is written when the key is absent.
template <class T, class Read>
T withFirstRunDefault(UserDefaults& store, std::string_view key, T fallback, Read read) {
    // Presence is tested apart from readability, so a value of the wrong kind is never overwritten
    // here. For "countIn" with fallback 3: an absent key is written as 3 and gives 3, a stored 5
    // gives 5, and a stored value that integerValue cannot read gives 3 while the store keeps what
    // it had.
    if (!store.object(key)) {
        store.set(key, DefaultsValue(fallback));
        return fallback;
    }
    return read(store, key).value_or(fallback);
}

bool firstRunBool(UserDefaults& store, std::string_view key, bool fallback) {
    return withFirstRunDefault(store, key, fallback,
                               [](UserDefaults& s, std::string_view k) { return s.boolValue(k); });
}

std::int64_t firstRunInteger(UserDefaults& store, std::string_view key, std::int64_t fallback) {
    return withFirstRunDefault(store, key, fallback,
                               [](UserDefaults& s, std::string_view k) { return s.integerValue(k); });
}

bool isBetaChannel(UserDefaults& store) {
    // Exactly "beta": another spelling, another string or a value of another kind is the release channel.
    return store.stringValue("updateChannel") == std::optional<std::string>("beta");
}

bool loginItemEnabled(const UserSettingsEnvironment& environment) {
    // A supplied hook replaces the desktop query entirely, and its exceptions are not caught here.
    if (environment.isLoginItemEnabled) {
        return environment.isLoginItemEnabled();
    }
    // A status that cannot be read counts as disabled, so a failing query does not stop the
    // settings from being built.
    try {
        return LoginItem::mainApp().status() == LoginItem::Status::enabled;
    } catch (const std::exception&) {
        return false;
    }
}

std::function<void()> centerStageApplier(const UserSettingsEnvironment& environment) {
    if (environment.applyCenterStage) {
        return environment.applyCenterStage;
    }
    // Captures the store's address rather than the environment, which is a constructor parameter
    // and is gone by the time the preference is written. The store must therefore outlive the
    // setting that holds this hook.
    return [store = &storeOf(environment)] {
        CameraEffects::applyCenterStagePreference(*store, CenterStageSettings::system());
    };
}

} // namespace

// Starting values go in through the Setting constructor, so building the model runs no afterSet
// hook and does not apply Center Stage. The two settings given a null store only hold their value:
// set() on them changes what observers see but writes nothing. disableCenterStage starts as true
// when its key is absent, yet leaves the key unwritten, because it does not use a first-run
// helper.
UserSettings::UserSettings(UserSettingsEnvironment environment)
    : hideDesktopIcons(&storeOf(environment), "hideDesktopIcons",
                       plainBool(storeOf(environment), "hideDesktopIcons")),
      hideDock(&storeOf(environment), "hideDock", plainBool(storeOf(environment), "hideDock")),
      includeOwnWindowsInCapture(&storeOf(environment), "includeOwnWindowsInCapture",
                                 plainBool(storeOf(environment), "includeOwnWindowsInCapture")),
      updateChannel(nullptr, "updateChannel", isBetaChannel(storeOf(environment))),
      startAtLogin(nullptr, "startAtLogin", loginItemEnabled(environment)),
      logEvents(&storeOf(environment), "logEvents", plainBool(storeOf(environment), "logEvents")),
      systemSound(&storeOf(environment), "systemSound", plainBool(storeOf(environment), "systemSound")),
      shareToClipboard(&storeOf(environment), "shareToClipboard",
                       firstRunBool(storeOf(environment), "shareToClipboard", true)),
      notifyOnCompletion(&storeOf(environment), "notifyOnCompletion",
                         firstRunBool(storeOf(environment), "notifyOnCompletion", true)),
      openShareUrl(&storeOf(environment), "openShareUrl",
                   firstRunBool(storeOf(environment), "openShareUrl", true)),
      countIn(&storeOf(environment), "countIn", firstRunInteger(storeOf(environment), "countIn", 3)),
      annotationEnabled(&storeOf(environment), "annotationEnabled",
                        plainBool(storeOf(environment), "annotationEnabled")),
      hideCursor(&storeOf(environment), "hideCursor", plainBool(storeOf(environment), "hideCursor")),
      disableCenterStage(&storeOf(environment), std::string(CameraEffects::disableCenterStageKey),
                         storeOf(environment).boolValue(CameraEffects::disableCenterStageKey).value_or(true),
                         centerStageApplier(environment)),
      annotationAutoFade(&storeOf(environment), "annotationAutoFade",
                         firstRunInteger(storeOf(environment), "annotationAutoFade", 3)),
      recordCameraSeparately(&storeOf(environment), "recordCameraSeparately",
                             firstRunBool(storeOf(environment), "recordCameraSeparately", true)),
      cameraBubbleShape(
          &storeOf(environment), "cameraBubbleShape",
          withFirstRunDefault(storeOf(environment), "cameraBubbleShape", std::string("circle"),
                              [](UserDefaults& s, std::string_view k) { return s.stringValue(k); })),
      defaults_(&storeOf(environment)) {}

std::shared_ptr<NotificationSettings>
NotificationSettings::make(Authorizer authorizer, Executor& mainExecutor, NotificationCenter& center) {
    // The constructor is private, so make_shared cannot reach it. The shared pointer must exist
    // before the first refresh, since weak_from_this() yields an empty pointer on an object nobody
    // shares yet; that is why the refresh is started here and not in the constructor.
    std::shared_ptr<NotificationSettings> settings(
        new NotificationSettings(std::move(authorizer), mainExecutor));
    // The object owns the observation token, so a strong capture in the observer would keep the
    // object, and with it the observation, alive indefinitely.
    std::weak_ptr<NotificationSettings> weak = settings;
    settings->activation_ = center.addObserver(kAppActivatedNotification, [weak](const Notification&) {
        if (auto alive = weak.lock()) {
            alive->refreshAuthorization();
        }
    });
    settings->refreshAuthorization();
    return settings;
}

NotificationSettings::NotificationSettings(Authorizer authorizer, Executor& mainExecutor)
    : authorizer_(std::move(authorizer)), mainExecutor_(mainExecutor) {}

void NotificationSettings::refreshAuthorization() {
    // Without an authorizer the permission keeps its present value, which is false from the start.
    if (!authorizer_) {
        return;
    }
    std::weak_ptr<NotificationSettings> weak = weak_from_this();
    detach(mainExecutor_, [weak]() -> Task<void> {
        // Asked only while the object lives: the page that owned it may have gone with what it asks through.
        Authorizer ask;
        // The authorizer is copied into the coroutine and the strong reference ends with this
        // branch. The object can then be destroyed while the answer is pending, and the copied
        // callable still lives until the coroutine ends.
        if (auto alive = weak.lock()) {
            ask = alive->authorizer_;
        } else {
            co_return;
        }
        bool granted = false;
        try {
            Task<bool> answer = ask();
            granted = co_await std::move(answer);
        } catch (const std::exception&) {
            granted = false; // the request's error counts as no permission
        }
        // Locked again because the owner may have let the object go during the wait; the answer is
        // then dropped.
        if (auto alive = weak.lock()) {
            alive->hasNotificationPermissions.set(granted);
        }
    });
}

} // namespace qv
