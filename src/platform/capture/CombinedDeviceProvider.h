#pragma once

#include <memory>
#include <vector>

#include "platform/base/ObserverToken.h"
#include "platform/capture/CaptureDevice.h"

namespace qv {

// The devices of another provider followed by a fixed few of its own, as one list: the development build
// offers a test-pattern camera beside the machine's cameras this way.
//
// - The list is the inner provider's (in its order) and then the extra devices; it follows every change of
//   the inner list. The default device is the inner provider's default, else the first extra one.
// - Access: the extra devices need none, so it is granted whenever there are extra devices, else it is the
//   inner provider's.
class CombinedDeviceProvider final : public CaptureDeviceProvider {
public:
    CombinedDeviceProvider(std::unique_ptr<CaptureDeviceProvider> inner,
                           std::vector<std::shared_ptr<CaptureDevice>> extra,
                           NotificationCenter& center = NotificationCenter::defaultCenter());
    ~CombinedDeviceProvider() override;

    MediaType mediaType() const override { return inner_->mediaType(); }
    std::shared_ptr<CaptureDevice> defaultDevice() const override;
    CaptureAuthorizationStatus authorizationStatus() override;
    Task<bool> requestAccess() override;

private:
    const std::unique_ptr<CaptureDeviceProvider> inner_;
    const std::vector<std::shared_ptr<CaptureDevice>> extra_;
    // Declared last: it stops the inner provider's calls before the rest goes.
    ObserverToken innerChanges_;
};

} // namespace qv
