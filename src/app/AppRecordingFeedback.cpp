/*
 * Carries out what a recording asks of the desktop: opening links, copying them, posting
 * completion notices, playing sounds, showing alerts and wording failure messages. The constructor
 * fills the parts left empty with shared defaults, so most methods simply forward to a part.
 * Completion notices take a longer path: notifyCompletion() posts the notice and files its link
 * under the returned id in links_, and the click handler set up by listenForClicks() looks that id
 * up and opens the link. links_ is shared between the two and guarded by its own mutex.
 */
#include "app/AppRecordingFeedback.h"

#include "core/api/APIService.h"
#include "core/foundation/Globals.h"
#include "coreui/WindowID.h"
#include "platform/async/Hop.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/base/Bundle.h"
#include "platform/desktop/NotificationPoster.h"
#include "platform/desktop/Pasteboard.h"
#include "platform/desktop/URLOpener.h"
#include "platform/sound/SoundPlayer.h"
#include "platform/ui/AlertPresenter.h"
#include "widget/views/RecordingMessages.h"

namespace qv {

namespace {

// Without a bundle or a bundle path there is nothing to detect from, so the answer falls back to
// elsewhere.
InstallLocation runningLocation() {
    const auto bundle = Bundle::main();
    if (!bundle || bundle->bundlePath().empty()) {
        return InstallLocation::elsewhere;
    }
    return InstallLocation::detect(bundle->bundlePath());
}

} // namespace

AppRecordingFeedback::AppRecordingFeedback(AppRecordingFeedbackParts parts)
    : parts_(std::move(parts)), location_(parts_.installLocation.value_or(InstallLocation::elsewhere)) {
    // Every part filled from here on is later used without a null check. The notifications part
    // gets no default: left null, it turns completion notices off.
    if (!parts_.mainExecutor) {
        parts_.mainExecutor = &MainExecutor::get();
    }
    if (!parts_.websiteEndpoint) {
        parts_.websiteEndpoint = Globals::websiteEndpoint();
    }
    if (!parts_.currentUserId) {
        parts_.currentUserId = [] {
            return APIService::currentUserId();
        };
    }
    if (!parts_.isTokenValid) {
        parts_.isTokenValid = [] {
            return APIService::TokenState::isValid();
        };
    }
    if (!parts_.urlOpener) {
        parts_.urlOpener = &URLOpener::shared();
    }
    if (!parts_.pasteboard) {
        parts_.pasteboard = &Pasteboard::general();
    }
    if (!parts_.sounds) {
        parts_.sounds = &SoundPlayer::shared();
    }
    if (!parts_.alerts) {
        parts_.alerts = &AlertPresenter::shared();
    }
    if (!parts_.sheetParent) {
        parts_.sheetParent = [] {
            return findWindow(WindowID::main);
        };
    }
    // Detection runs only when no location was passed in; until then location_ holds the
    // placeholder elsewhere.
    if (!parts_.installLocation) {
        location_ = runningLocation();
    }
}

void AppRecordingFeedback::listenForClicks() {
    // Subscribed with the first notice rather than at launch: subscribing waits for the bus's answer, and no
    // notice can be clicked before one is posted.
    std::call_once(clicksSubscribed_, [this] {
        // The exception is caught inside the once-block, so the attempt counts as made and is not
        // repeated with later notices. Notices are still posted; clicking them just opens nothing.
        try {
            // A click on a completion notice opens the recording it announced, through the same checks.
            clicks_ = parts_.notifications->onActivated(
                [links = std::weak_ptr<Links>(links_), opener = parts_.urlOpener](std::uint32_t id) {
                    // The handler holds the links weakly and does not capture this, so a click
                    // arriving after the feedback object is gone ends here.
                    auto held = links.lock();
                    if (!held) {
                        return;
                    }
                    std::optional<std::string> url;
                    {
                        // The link is copied out under the lock and opened after its release, so a
                        // slow opener cannot hold up a task that is storing another link.
                        std::lock_guard lock(held->mutex);
                        if (auto found = held->byNotification.find(id); found != held->byNotification.end()) {
                            url = found->second;
                        }
                    }
                    if (url) {
                        opener->open(*url);
                    }
                });
        } catch (const std::exception& error) {
            logger_.warning(std::string("Notices will not open their recording when clicked: ") +
                            error.what());
        }
    });
}

AppRecordingFeedback::~AppRecordingFeedback() {
    // Gives up the click subscription before the other members are destroyed.
    clicks_.reset();
}

std::string AppRecordingFeedback::websiteEndpoint() {
    return *parts_.websiteEndpoint;
}

std::optional<std::string> AppRecordingFeedback::currentUserId() {
    return parts_.currentUserId();
}

bool AppRecordingFeedback::isTokenValid() {
    return parts_.isTokenValid();
}

bool AppRecordingFeedback::openURL(const std::string& url) {
    return parts_.urlOpener->open(url);
}

void AppRecordingFeedback::copyToClipboard(const std::string& url) {
    // The clipboard belongs to the GUI thread; the controller copies from its own strand.
    parts_.mainExecutor->post([pasteboard = parts_.pasteboard, url] { pasteboard->setString(url); });
}

void AppRecordingFeedback::notifyCompletion(std::string title, std::string subtitle, std::string body,
                                            std::optional<std::string> url) {
    // listenForClicks() uses the poster unchecked, so this test has to come first.
    auto poster = parts_.notifications;
    if (!poster) {
        return;
    }
    listenForClicks();
    // The desktop's notices have no subtitle line: it leads the body.
    std::string text = subtitle;
    // The line break goes in only between two non-empty parts: "Saved" and "Click to open" become
    // two lines, while an empty subtitle or body leaves the other alone with no blank line.
    if (!text.empty() && !body.empty()) {
        text += "\n";
    }
    text += body;
    detach(*parts_.mainExecutor,
           [poster, links = links_, notification = UserNotification{std::move(title), std::move(text)},
            url = std::move(url)]() -> Task<void> {
               // Nothing is posted unless authorization is granted; a refusal gives no id, and so
               // no link is stored. The task works on its own copies and does not need this object
               // to stay alive.
               const auto id = co_await poster->requestAuthorization() ? co_await poster->post(notification)
                                                                       : std::nullopt;
               // A notice without a link is posted all the same, but leaves no entry, so clicking
               // it does nothing.
               if (id && url) {
                   std::lock_guard lock(links->mutex);
                   links->byNotification[*id] = *url;
               }
           });
}

void AppRecordingFeedback::playSound(std::string name, std::string type) {
    parts_.sounds->playSound(name, type);
}

Task<int> AppRecordingFeedback::presentAlert(Alert alert) {
    // Copied before the hop, so that nothing after the suspension reads this object's members.
    AlertPresenter* alerts = parts_.alerts;
    auto sheetParent = parts_.sheetParent;
    co_await hop(*parts_.mainExecutor);
    // The parent window is looked up here, on the main executor and just before asking, rather
    // than at the time of the call.
    co_return co_await alerts->ask(std::move(alert), sheetParent());
}

std::string AppRecordingFeedback::failureMessage(RecordingFailType type) {
    // The qualification is needed: unqualified, the name would find this member function instead
    // of the free one that also takes the location.
    return qv::failureMessage(type, location_);
}

std::string AppRecordingFeedback::missingSourcesMessage(const std::vector<RecordingStartupSource>& sources) {
    return qv::missingSourcesMessage(sources, location_);
}

} // namespace qv
