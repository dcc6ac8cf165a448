#pragma once

#include "core/foundation/Resolution.h"
#include "core/foundation/UserDefaultsBacked.h"
#include "platform/base/UserDefaults.h"

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// ---- Per-user preferences
// ---------------------------------------------------------------------------------------
//
// Kept under keys that end in the signed-in user's id (the "userId" claim of the session token, asked anew
// from UserInfoProvider::shared() at every call, so a sign-in or sign-out takes effect at once). Without a
// signed-in user every read gives nothing and every write does nothing. Keys of earlier users stay in the
// store, unread.
//
// The values are the domain model's records (Workspace, RecordingDisplayType, RecordArea), stored as JSON
// data; the foundation only stores and reads them, so the functions take the record type as a template
// argument:
//     auto workspace = savedWorkspace<Workspace>();
// A value that does not decode reads as nothing; nothing is reported. The store defaults to the standard one.

inline constexpr std::string_view kWorkspaceKeyPrefix = "workspace-";
inline constexpr std::string_view kRecordingTypeKeyPrefix = "recording-type-";
inline constexpr std::string_view kRecordAreaKeyPrefix = "record-area-";

/// "workspace-" + userId.
std::string workspaceKey(std::string_view userId);
/// "recording-type-" + userId.
std::string recordingTypeKey(std::string_view userId);
/// "record-area-" + userId + "-" + displayId.
std::string recordAreaKey(std::string_view userId, std::string_view displayId);

/// The signed-in user's id, or nothing.
std::optional<std::string> currentUserId();

template <class Workspace>
std::optional<Workspace> savedWorkspace(UserDefaults& store = UserDefaults::standard()) {
    auto user = currentUserId();
    if (!user)
        return std::nullopt;
    return detail::decodeDefaultsJson<Workspace>(store, workspaceKey(*user));
}

template <class Workspace>
void saveWorkspace(const Workspace& workspace, UserDefaults& store = UserDefaults::standard()) {
    auto data = detail::encodeJsonBytes(workspace);
    if (!data)
        return;
    auto user = currentUserId();
    if (!user)
        return;
    store.set(workspaceKey(*user), DefaultsValue(std::move(*data)));
}

/// Removes the signed-in user's saved workspace, when data is stored there.
void clearSavedWorkspace(UserDefaults& store = UserDefaults::standard());

template <class RecordingDisplayType>
std::optional<RecordingDisplayType> savedRecordingType(UserDefaults& store = UserDefaults::standard()) {
    auto user = currentUserId();
    if (!user)
        return std::nullopt;
    return detail::decodeDefaultsJson<RecordingDisplayType>(store, recordingTypeKey(*user));
}

template <class RecordingDisplayType>
void saveRecordingType(const RecordingDisplayType& type, UserDefaults& store = UserDefaults::standard()) {
    auto data = detail::encodeJsonBytes(type);
    if (!data)
        return;
    auto user = currentUserId();
    if (!user)
        return;
    store.set(recordingTypeKey(*user), DefaultsValue(std::move(*data)));
}

/// The area saved for the display `displayId`, or nothing.
template <class RecordArea>
std::optional<RecordArea> savedRecordArea(std::string_view displayId,
                                          UserDefaults& store = UserDefaults::standard()) {
    auto user = currentUserId();
    if (!user)
        return std::nullopt;
    return detail::decodeDefaultsJson<RecordArea>(store, recordAreaKey(*user, displayId));
}

/// Saves `area` under the display id the area itself holds (its `displayId` field).
template <class RecordArea>
void saveRecordArea(const RecordArea& area, UserDefaults& store = UserDefaults::standard()) {
    auto data = detail::encodeJsonBytes(area);
    if (!data)
        return;
    auto user = currentUserId();
    if (!user)
        return;
    store.set(recordAreaKey(*user, area.displayId), DefaultsValue(std::move(*data)));
}

/// Removes the signed-in user's saved area of the display `displayId`.
void removeSavedRecordArea(std::string_view displayId, UserDefaults& store = UserDefaults::standard());

// ---- Global preferences
// -----------------------------------------------------------------------------------------

inline constexpr std::string_view kRecordingQualityKey = "recording-quality";
inline constexpr std::string_view kLogEventsKey = "logEvents";
inline constexpr std::string_view kKeyboardEventsKey = "keyboardEvents";
inline constexpr std::string_view kMouseEventsKey = "mouseEvents";
inline constexpr std::string_view kUpdateChannelKey = "updateChannel";
inline constexpr std::string_view kDefaultUpdateChannel = "release";

/// "recording-quality" (JSON data of the raw value); FHD when absent or not decodable.
Resolution savedRecordingQuality(UserDefaults& store = UserDefaults::standard());
void saveRecordingQuality(Resolution quality, UserDefaults& store = UserDefaults::standard());

/// "logEvents" when it holds a Boolean, else false.
bool isEventLoggingEnabled(UserDefaults& store = UserDefaults::standard());
/// "keyboardEvents" when it holds a Boolean, else true.
bool keyboardEventsEnabled(UserDefaults& store = UserDefaults::standard());
/// "mouseEvents" when it holds a Boolean, else true.
bool mouseEventsEnabled(UserDefaults& store = UserDefaults::standard());

/// "updateChannel" when it holds text, else "release".
std::string savedUpdateChannel(UserDefaults& store = UserDefaults::standard());
void saveUpdateChannel(std::string_view channel, UserDefaults& store = UserDefaults::standard());

} // namespace qv
