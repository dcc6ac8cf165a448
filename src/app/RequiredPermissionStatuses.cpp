#include "app/RequiredPermissionStatuses.h"

namespace qv {

RequiredPermissionStatuses::RequiredPermissionStatuses(std::shared_ptr<PermissionDataSource> source,
                                                       AfterLaunch afterLaunch)
    : source_(std::move(source)), afterLaunch_(std::move(afterLaunch)),
      granted_(source_->requiredPermissionsGranted()) {
    tokens_ =
        source_->observeRequiredPermissions([this] { granted_.set(source_->requiredPermissionsGranted()); });
}

// The program becomes active as its first window is mapped, a few milliseconds after the statuses were probed
// for that window: probing again (a connection to the display for the screen and another for the input
// extension) would only hold up its first drawing, so that refresh waits until the window is drawn.
void RequiredPermissionStatuses::refreshStatuses() {
    if (*refreshWaiting_) {
        return;
    }
    *refreshWaiting_ = true;
    afterLaunch_([waiting = refreshWaiting_, weak = std::weak_ptr<PermissionDataSource>(source_)] {
        *waiting = false;
        if (const auto source = weak.lock()) {
            source->refreshStatuses();
        }
    });
}

} // namespace qv
