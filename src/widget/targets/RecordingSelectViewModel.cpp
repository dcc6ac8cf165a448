#include "widget/targets/RecordingSelectViewModel.h"

#include "widget/capture/AudioLevelsProvider.h"

namespace qv {

RecordingSelectViewModel::RecordingSelectViewModel(std::shared_ptr<NetworkMonitor> networkMonitor,
                                                   NotificationCenter& notifications, Executor& mainExecutor)
    : networkMonitor_(std::move(networkMonitor)) {
    // Delivered on the main executor: the level provider posts from its own queue, and the model is the
    // views' (main thread only). The token is reset before the model's members go, which skips a delivery
    // still queued.
    audioLevelsObserver_ = notifications.addObserver(kAudioLevelsStateChanged, mainExecutor,
                                                     [this](const Notification& notification) {
                                                         const auto& info = notification.userInfo;
                                                         if (!info.is_object()) {
                                                             return;
                                                         }
                                                         const auto entry = info.find("hasAudioLevels");
                                                         if (entry == info.end() || !entry->is_boolean()) {
                                                             return;
                                                         }
                                                         hasAudioLevels.set(entry->get<bool>());
                                                     });
}

} // namespace qv
