#pragma once

#include "app/AppServices.h"

#include <memory>

namespace qv {

class RecordingLimitAlert;
class WidgetComposition;
struct WidgetPlatform;
struct WidgetServices;

/// The widget's real stack (WidgetComposition) seen as the shell's WidgetSession. Main executor.
class ComposedWidgetSession final : public WidgetSession {
public:
    /// Follows the take's limit for as long as the stack lives (main thread).
    explicit ComposedWidgetSession(std::shared_ptr<WidgetComposition> composition);
    ~ComposedWidgetSession() override;

    /// The container's widget factory over a platform made by `makePlatform` (called once, on the main
    /// thread, when the container builds the stack).
    static std::function<std::shared_ptr<WidgetSession>(const WidgetServices&)>
    factory(std::function<WidgetPlatform()> makePlatform);

    bool isTakeActive() const override;
    bool hasTakeToKeep() const override;
    Task<void> stopTakeKeepingSegments() override;
    std::shared_ptr<WidgetViewModel> viewModel() const override;

    const std::shared_ptr<WidgetComposition>& composition() const { return composition_; }

private:
    std::shared_ptr<WidgetComposition> composition_;
    /// Outlives the recording controls, which come and go with the session state.
    std::unique_ptr<RecordingLimitAlert> limitAlert_;
};

} // namespace qv
