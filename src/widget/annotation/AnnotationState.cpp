#include "widget/annotation/AnnotationState.h"

namespace qv {

void AnnotationState::clear() {
    strokes_.clear();
    currentStroke_.reset();
}

} // namespace qv
