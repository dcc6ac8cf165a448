/*
 * Builds store keys and reads or writes preferences through the UserDefaults store the caller
 * passes. The per-user functions first ask for the current user id and return early without one,
 * then derive the key from it. The global ones use fixed keys, and their reads fall back to a
 * default.
 */
#include "core/foundation/Preferences.h"

#include "core/foundation/UserInfoProvider.h"

namespace qv {

std::string workspaceKey(std::string_view userId) {
    return std::string(kWorkspaceKeyPrefix) + std::string(userId);
}

std::string recordingTypeKey(std::string_view userId) {
    return std::string(kRecordingTypeKeyPrefix) + std::string(userId);
}

std::string recordAreaKey(std::string_view userId, std::string_view displayId) {
    // User "u1" and display "2" give "record-area-u1-2"; the prefix already ends in a hyphen.
    return std::string(kRecordAreaKeyPrefix) + std::string(userId) + "-" + std::string(displayId);
}

std::optional<std::string> currentUserId() {
    return UserInfoProvider::shared()->userInfo().userId;
}

void clearSavedWorkspace(UserDefaults& store) {
    auto user = currentUserId();
    if (!user)
        return;
    auto key = workspaceKey(*user);
    // The key is removed only when it holds a data value; removeSavedRecordArea() makes no such
    // check.
    if (store.dataValue(key))
        store.remove(key);
}

void removeSavedRecordArea(std::string_view displayId, UserDefaults& store) {
    auto user = currentUserId();
    if (!user)
        return;
    store.remove(recordAreaKey(*user, displayId));
}

Resolution savedRecordingQuality(UserDefaults& store) {
    return detail::decodeDefaultsJson<Resolution>(store, std::string(kRecordingQualityKey))
        .value_or(Resolution::FHD);
}

void saveRecordingQuality(Resolution quality, UserDefaults& store) {
    detail::encodeDefaultsJson(store, std::string(kRecordingQualityKey), quality);
}

bool isEventLoggingEnabled(UserDefaults& store) {
    return store.boolValue(kLogEventsKey).value_or(false);
}

bool keyboardEventsEnabled(UserDefaults& store) {
    // value_or() replaces only a missing result, so a stored false still turns this off.
    return store.boolValue(kKeyboardEventsKey).value_or(true);
}

bool mouseEventsEnabled(UserDefaults& store) {
    return store.boolValue(kMouseEventsKey).value_or(true);
}

std::string savedUpdateChannel(UserDefaults& store) {
    return store.stringValue(kUpdateChannelKey).value_or(std::string(kDefaultUpdateChannel));
}

void saveUpdateChannel(std::string_view channel, UserDefaults& store) {
    store.set(kUpdateChannelKey, DefaultsValue(channel));
}

} // namespace qv
