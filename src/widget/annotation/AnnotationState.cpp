/*
 * Holds the strokes and tells observers about each change. A stroke is built up in
 * `currentStroke_`, moves to `strokes_` when it ends, and leaves by undo, clear or its fade.
 * Changes are made on a copy that is then set back, so observers see whole values and not
 * half-edited ones. A fade goes from a clock timer to a task posted on the main executor, and from
 * there to removeStroke.
 */
#include "widget/annotation/AnnotationState.h"

#include "platform/base/Uuid.h"

#include <algorithm>
#include <cmath>

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

namespace qv {

void drawStroke(QPainter& painter, const AnnotationStroke& stroke, double scaleX, double scaleY,
                double widthScale) {
    if (stroke.points.size() < 2) {
        return;
    }
    QPainterPath path(QPointF(stroke.points[0].x * scaleX, stroke.points[0].y * scaleY));
    for (std::size_t i = 1; i < stroke.points.size(); ++i) {
        path.lineTo(stroke.points[i].x * scaleX, stroke.points[i].y * scaleY);
    }
    QColor color((stroke.rgba >> 24) & 0xff, (stroke.rgba >> 16) & 0xff, (stroke.rgba >> 8) & 0xff);
    color.setAlphaF(std::clamp(stroke.opacity, 0.0, 1.0));
    QPen pen(color, stroke.lineWidth * widthScale, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // Stroking the path as a whole blends it once, so a translucent stroke does not darken where
    // its segments meet or cross.
    painter.strokePath(path, pen);
}

AnnotationState::AnnotationState(Executor& main, Clock& clock, UserDefaults& defaults,
                                 NotificationCenter& center)
    : main_(main), clock_(clock), defaults_(defaults), center_(center),
      self_(std::make_shared<AnnotationState*>(this)) {}

AnnotationState::~AnnotationState() {
    *self_ = nullptr;
    // Cancelling covers the timers still waiting. A fade already posted to the main executor is
    // stopped by the cleared `self_` instead.
    for (const auto id : fadeTimers_) {
        clock_.cancelTimer(id);
    }
}

std::int64_t AnnotationState::autoFadeSeconds(const UserDefaults& defaults) {
    if (!defaults.object(kAutoFadeKey)) {
        return kDefaultAutoFadeSeconds;
    }
    if (const auto integer = defaults.integerValue(kAutoFadeKey)) {
        // Only the upper end is limited; zero and negative values pass through, and scheduleFade
        // takes them as no fade.
        return std::min(*integer, kMaxAutoFadeSeconds);
    }
    // Converting a double outside the int64 range is undefined, so the bound lies just below 2^63
    // (about 9.22e18). Fractions are cut off: 2.9 gives 2, and 0.5 gives 0, which means no fade.
    if (const auto real = defaults.doubleValue(kAutoFadeKey);
        real && std::isfinite(*real) && std::abs(*real) < 9.2e18) {
        return std::min(static_cast<std::int64_t>(*real), kMaxAutoFadeSeconds);
    }
    if (const auto flag = defaults.boolValue(kAutoFadeKey)) {
        return *flag ? 1 : 0;
    }
    return 0;
}

void AnnotationState::beginStroke(Point point) {
    AnnotationStroke stroke;
    stroke.id = makeUUIDString();
    stroke.points = {point};
    // Colour and width are copied now, so later changes of the pen do not alter a stroke already
    // begun.
    stroke.rgba = selectedColor_.get();
    stroke.lineWidth = penSize_.get();
    stroke.opacity = 1.0;
    stroke.createdAt = clock_.wallNow();
    currentStroke_.setAlways(std::move(stroke));
}

void AnnotationState::extendStroke(Point point) {
    auto current = currentStroke_.get();
    if (!current) {
        return;
    }
    current->points.push_back(point);
    currentStroke_.setAlways(std::move(current));
}

void AnnotationState::endStroke() {
    auto current = currentStroke_.get();
    if (!current) {
        return;
    }
    // The finished stroke is added before the open one is reset, so an observer running in between
    // finds it in both places rather than in neither.
    if (current->points.size() >= 2) {
        auto strokes = strokes_.get();
        strokes.push_back(*current);
        strokes_.setAlways(std::move(strokes));
        scheduleFade(*current);
    }
    currentStroke_.setAlways(std::nullopt);
}

void AnnotationState::undo() {
    auto strokes = strokes_.get();
    if (strokes.empty()) {
        return;
    }
    // The stroke's fade timer keeps running; when it fires, removeStroke finds no such id and
    // posts nothing.
    strokes.pop_back();
    strokes_.setAlways(std::move(strokes));
}

void AnnotationState::clear() {
    strokes_.setAlways({});
    currentStroke_.setAlways(std::nullopt);
}

void AnnotationState::removeStroke(const std::string& id) {
    auto strokes = strokes_.get();
    const auto found =
        std::find_if(strokes.begin(), strokes.end(), [&](const auto& s) { return s.id == id; });
    if (found == strokes.end()) {
        return;
    }
    strokes.erase(found);
    strokes_.setAlways(std::move(strokes));
    center_.post(kStrokesChanged);
}

void AnnotationState::scheduleFade(const AnnotationStroke& stroke) {
    const std::int64_t seconds = autoFadeSeconds(defaults_);
    if (seconds < 1) {
        return;
    }
    // The fade keeps only the stroke's id and reaches the model through a pointer the model clears when it
    // goes, so a fade never keeps the model or a stroke alive.
    auto timerId = std::make_shared<Clock::TimerId>(0);
    // The id exists only once scheduleAfter returns, after the callback has been built, so the
    // callback captures a shared box that is filled afterwards.
    std::weak_ptr<AnnotationState*> weak = self_;
    auto onFire = [main = main_.ref(), weak, timerId, id = stroke.id] {
        main.post([weak, timerId, id] {
            const auto self = weak.lock();
            if (!self || *self == nullptr) {
                return;
            }
            (*self)->fadeTimers_.erase(*timerId);
            (*self)->removeStroke(id);
        });
    };
    *timerId = clock_.scheduleAfter(std::chrono::seconds(seconds), std::move(onFire));
    fadeTimers_.insert(*timerId);
}

} // namespace qv
