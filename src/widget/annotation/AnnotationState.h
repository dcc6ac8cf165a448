#pragma once

#include "platform/base/Observable.h"
#include "widget/viewmodel/ViewModelSeams.h"

#include <optional>
#include <vector>

namespace qv {

/// The process's one drawing model: the finished strokes, the stroke being drawn and the drawing-mode
/// switch. The view model owns it; overlays, canvas and toolbar share it. Main thread only.
class AnnotationState final : public AnnotationModel {
public:
    Observable<bool>& isAnnotating() override { return isAnnotating_; }
    std::vector<AnnotationStroke> strokes() const override { return strokes_; }
    std::optional<AnnotationStroke> currentStroke() const override { return currentStroke_; }
    void clear() override;

private:
    Observable<bool> isAnnotating_{false};
    std::vector<AnnotationStroke> strokes_;
    std::optional<AnnotationStroke> currentStroke_;
};

} // namespace qv
