#include "widget/targets/RecordingSelectViewModel.h"

#include "widget/capture/AudioLevelsProvider.h"

namespace qv {

RecordingSelectViewModel::RecordingSelectViewModel(std::shared_ptr<NetworkMonitor> networkMonitor,
                                                   NotificationCenter& notifications, Executor& mainExecutor)
    : networkMonitor_(std::move(networkMonitor)) {
    // Written at once when posted on the main executor: the pick has the provider announce its state right
    // after making the model, and the overlays made next must draw that state from their first frame. A post
    // from any other thread is handed to the main executor, where the model lives; a delivery queued for a
    // model that has gone does nothing.
    audioLevelsObserver_ = notifications.addObserver(
        kAudioLevelsStateChanged, [this, &mainExecutor, main = mainExecutor.ref(),
                                   alive = alive_.weak()](const Notification& notification) {
            const auto& info = notification.userInfo;
            if (!info.is_object()) {
                return;
            }
            const auto entry = info.find("hasAudioLevels");
            if (entry == info.end() || !entry->is_boolean()) {
                return;
            }
            const bool value = entry->get<bool>();
            if (mainExecutor.isCurrent()) {
                hasAudioLevels.set(value);
                return;
            }
            main.post([this, alive, value] {
                if (alive) {
                    hasAudioLevels.set(value);
                }
            });
        });
}

RecordingSelectViewModel::~RecordingSelectViewModel() {
    alive_.invalidate();
    audioLevelsObserver_.reset();
}

} // namespace qv
