#pragma once

// What the recording controller shows the user, done with the desktop's own facilities: the browser through
// the checked URL opener, the clipboard, desktop notifications, the bundle's sounds and modal alerts, with
// the failure texts for the place the program runs from.

#include "core/foundation/InstallLocation.h"
#include "core/foundation/QuorviaLogger.h"
#include "platform/async/Executor.h"
#include "platform/desktop/DBus.h"
#include "widget/session/RecordingControllerSeams.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QWidget;

namespace qv {

class AlertPresenter;
class NotificationPoster;
class Pasteboard;
class SoundPlayer;
class URLOpener;

/// The facilities behind the feedback. Null pointers and empty functions take the program's defaults,
/// except `notifications`: without a poster no notification is shown.
struct AppRecordingFeedbackParts {
    Executor* mainExecutor = nullptr;                          // MainExecutor::get()
    std::optional<std::string> websiteEndpoint;                // Globals::websiteEndpoint()
    std::function<std::optional<std::string>()> currentUserId; // APIService::currentUserId
    std::function<bool()> isTokenValid;                        // APIService::TokenState::isValid
    const URLOpener* urlOpener = nullptr;                      // URLOpener::shared()
    Pasteboard* pasteboard = nullptr; // Pasteboard::general(), used on the main thread
    std::shared_ptr<NotificationPoster> notifications;
    SoundPlayer* sounds = nullptr;    // SoundPlayer::shared()
    AlertPresenter* alerts = nullptr; // AlertPresenter::shared()
    /// The window an alert is a sheet of (default: the widget window when it is open).
    std::function<QWidget*()> sheetParent;
    /// Where the running copy lives, for the screen texts (default: InstallLocation::detect of the bundle).
    std::optional<InstallLocation> installLocation;
};

/// The application's RecordingFeedback. Thread-safe as the interface asks: the clipboard, the alert and
/// the sheet lookup move to the main thread; a clicked notification opens its link.
class AppRecordingFeedback final : public RecordingFeedback {
public:
    explicit AppRecordingFeedback(AppRecordingFeedbackParts parts);
    ~AppRecordingFeedback() override;

    std::string websiteEndpoint() override;
    std::optional<std::string> currentUserId() override;
    bool isTokenValid() override;
    bool openURL(const std::string& url) override;
    void copyToClipboard(const std::string& url) override;
    void notifyCompletion(std::string title, std::string subtitle, std::string body,
                          std::optional<std::string> url) override;
    void playSound(std::string name, std::string type) override;
    Task<int> presentAlert(Alert alert) override;
    std::string failureMessage(RecordingFailType type) override;
    std::string missingSourcesMessage(const std::vector<RecordingStartupSource>& sources) override;

private:
    struct Links {
        std::mutex mutex;
        std::map<std::uint32_t, std::string> byNotification;
    };

    void listenForClicks();

    AppRecordingFeedbackParts parts_;
    InstallLocation location_;
    QuorviaLogger logger_{"AppRecordingFeedback"};
    std::shared_ptr<Links> links_ = std::make_shared<Links>();
    std::once_flag clicksSubscribed_;
    DBusSubscription clicks_;
};

} // namespace qv
