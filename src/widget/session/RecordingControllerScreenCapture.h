#pragma once

#include "widget/session/RecordingControllerSeams.h"

#include <memory>

namespace qv {

class CaptureEngine;
class ScreenController;

/// The recording controller's screen side over the screen capture controller and its capture engine.
class ScreenControllerCapture final : public RecordingScreenCapture {
public:
    explicit ScreenControllerCapture(std::shared_ptr<ScreenController> screenController);

    Task<void> prepareCapture(CaptureTarget target, bool burnAnchoredWindowCapture) override;
    /// As learnt by the last prepareCapture (false before any).
    bool isMainDisplayP3() override { return mainDisplayP3_; }
    Task<void> startCapturingScreen(OnStreamTerminated onStreamTerminated, bool supportsP3) override;
    Task<void> stopCapturingScreen() override;
    bool isRunning() const override;
    std::optional<CaptureTarget> captureTarget() const override;
    std::optional<DisplaySpec> displaySpec() const override;
    std::optional<WindowSpec> windowSpec() const override;
    std::optional<AreaSpec> areaSpec() const override;
    bool supportsP3() const override;
    std::optional<std::uint32_t> keyDisplayId() const override;
    /// The frame of the display the target names, when it names one.
    std::optional<Rect> targetDisplayFrame() const override;
    /// The window's frame as the last enumeration reported it (no live window-server query here).
    std::optional<Rect> currentWindowFrame() const override;
    Task<void> refreshContentFilter(Clock::ContinuousTime notBefore) override;
    bool firstFrameDelivered() const override;
    Task<bool> awaitFrameComposited(Clock::HostTime hostTime, Clock::Duration timeout) override;
    void setSyntheticEmissionSuspended(bool suspended) override;
    bool isScreenPermissionLost(std::exception_ptr error) const override;

private:
    std::shared_ptr<ScreenController> screenController_;
    std::shared_ptr<CaptureEngine> engine_;
    bool mainDisplayP3_ = false;
};

} // namespace qv
