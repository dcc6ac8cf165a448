#pragma once

// The user's preferences as the settings pages edit them, and whether the desktop lets the program post
// notifications.

#include "platform/async/Executor.h"
#include "platform/async/Task.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/Observable.h"
#include "platform/base/ObserverToken.h"
#include "platform/base/UserDefaults.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qv {

/// One preference of the model: its current value, observers told only on a real change, and (for a
/// preference kept in the store) every write persisted under its key, an unchanged value included.
template <class T> class Setting {
public:
    /// `store` null: the value is only held (the login-item status, the update channel).
    /// `afterSet` runs after every write (the Center Stage preference applies itself).
    Setting(UserDefaults* store, std::string key, T initial, std::function<void()> afterSet = {})
        : store_(store), key_(std::move(key)), value_(std::move(initial)), afterSet_(std::move(afterSet)) {}

    T get() const { return value_.get(); }
    /// Persists first, so an observer already reads the new value from the store.
    void set(T value) {
        if (store_) {
            store_->set(key_, DefaultsValue(value));
        }
        value_.set(std::move(value));
        if (afterSet_) {
            afterSet_();
        }
    }
    [[nodiscard]] ObserverToken observe(typename Observable<T>::Observer observer) {
        return value_.observe(std::move(observer));
    }
    const std::string& key() const { return key_; }

private:
    UserDefaults* store_;
    std::string key_;
    Observable<T> value_;
    std::function<void()> afterSet_;
};

/// What the model reads besides the store.
struct UserSettingsEnvironment {
    UserDefaults* defaults = nullptr; // null: the standard store
    /// Whether the login item is enabled (default: the XDG autostart entry of the running program exists).
    std::function<bool()> isLoginItemEnabled;
    /// Applies the Center Stage preference after "disableCenterStage" was written (default: to the camera
    /// stack's settings from the same store).
    std::function<void()> applyCenterStage;
};

/// The observable model of the user's preferences behind one settings page. Built from the store: every key
/// is read once; "shareToClipboard", "notifyOnCompletion", "openShareUrl", "recordCameraSeparately" (true),
/// "countIn", "annotationAutoFade" (3) and "cameraBubbleShape" ("circle") are written when absent. A stored
/// value of another kind falls back to the property's default and stays stored until the property is
/// written. Other components read the keys straight from the store when they need them. Main thread.
class UserSettings {
public:
    explicit UserSettings(UserSettingsEnvironment environment = {});

    Setting<bool> hideDesktopIcons;
    Setting<bool> hideDock;
    Setting<bool> includeOwnWindowsInCapture;
    /// True for the beta channel; mirrors "updateChannel" (written only by the updater), stores nothing.
    Setting<bool> updateChannel;
    /// Mirrors the login item's status, stores nothing.
    Setting<bool> startAtLogin;
    Setting<bool> logEvents;
    Setting<bool> systemSound;
    Setting<bool> shareToClipboard;
    Setting<bool> notifyOnCompletion;
    Setting<bool> openShareUrl;
    Setting<std::int64_t> countIn;
    Setting<bool> annotationEnabled;
    Setting<bool> hideCursor;
    /// Writing it applies the Center Stage preference at once.
    Setting<bool> disableCenterStage;
    Setting<std::int64_t> annotationAutoFade;
    Setting<bool> recordCameraSeparately;
    Setting<std::string> cameraBubbleShape;

    UserDefaults& defaults() const { return *defaults_; }

private:
    UserDefaults* defaults_;
};

/// Whether the desktop lets the program post notifications: false until the first answer, asked again at
/// construction, at refreshAuthorization() and whenever the program becomes active.
///
/// The activation observer is a token owned by the object, and answers hold it weakly: a notice or an answer
/// that comes after the object is gone reaches nothing.
class NotificationSettings : public std::enable_shared_from_this<NotificationSettings> {
public:
    /// Asks whether notifications may be posted (the desktop's answer; errors answer false).
    using Authorizer = std::function<Task<bool>()>;
    /// Posted (any object) when the program becomes active.
    static constexpr const char* kAppActivatedNotification = "appActivated";

    static std::shared_ptr<NotificationSettings> make(Authorizer authorizer, Executor& mainExecutor,
                                                      NotificationCenter& center);

    Observable<bool> hasNotificationPermissions{false};

    /// Asks again; the answer is stored on the main executor.
    void refreshAuthorization();

private:
    NotificationSettings(Authorizer authorizer, Executor& mainExecutor);

    Authorizer authorizer_;
    Executor& mainExecutor_;
    ObserverToken activation_;
};

} // namespace qv
