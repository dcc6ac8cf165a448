#pragma once

#include "app/AppServices.h"
#include "permissions/PermissionDataSource.h"

#include <functional>
#include <memory>
#include <vector>

namespace qv {

/// The permission statuses as the flow state reads them: one flag that follows the three required terms.
class RequiredPermissionStatuses final : public RequiredPermissions {
public:
    /// Runs a step once the launch's first window has been drawn, or at once after that.
    using AfterLaunch = std::function<void(std::function<void()>)>;

    RequiredPermissionStatuses(std::shared_ptr<PermissionDataSource> source, AfterLaunch afterLaunch);

    Observable<bool>& requiredPermissionsGranted() override { return granted_; }
    /// Derives the statuses again once the first window has been drawn; calls before that make one refresh.
    void refreshStatuses() override;

private:
    std::shared_ptr<PermissionDataSource> source_;
    AfterLaunch afterLaunch_;
    std::shared_ptr<bool> refreshWaiting_ = std::make_shared<bool>(false);
    Observable<bool> granted_;
    std::vector<ObserverToken> tokens_;
};

} // namespace qv
