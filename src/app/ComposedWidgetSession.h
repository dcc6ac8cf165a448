#pragma once

#include "app/AppServices.h"

#include <memory>

namespace qv {

class WidgetComposition;
struct WidgetPlatform;
struct WidgetServices;

/// The widget's real stack (WidgetComposition) seen as the shell's WidgetSession. Main executor.
class ComposedWidgetSession final : public WidgetSession {
public:
    explicit ComposedWidgetSession(std::shared_ptr<WidgetComposition> composition);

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
};

} // namespace qv
