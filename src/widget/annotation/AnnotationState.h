#pragma once

#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/Observable.h"
#include "platform/base/UserDefaults.h"
#include "widget/viewmodel/ViewModelSeams.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QPainter;

namespace qv {

/// The pen colours of the annotation palette, 0xRRGGBBAA.
namespace AnnotationColor {
inline constexpr std::uint32_t red = 0xff3b30ff;
inline constexpr std::uint32_t yellow = 0xffcc00ff;
inline constexpr std::uint32_t green = 0x28c840ff;
inline constexpr std::uint32_t cyan = 0x30c0e0ff;
inline constexpr std::uint32_t blue = 0x0a6cffff;
inline constexpr std::uint32_t white = 0xffffffff;
inline constexpr std::uint32_t black = 0x000000ff;
} // namespace AnnotationColor

/// Draws `stroke` with `painter`: a polyline through its points scaled by (scaleX, scaleY), round caps and
/// joins, `lineWidth` x widthScale wide, in its colour with the alpha replaced by its opacity. A stroke of
/// fewer than 2 points draws nothing. The canvas draws at scale 1; the compositor at the frame's scale.
void drawStroke(QPainter& painter, const AnnotationStroke& stroke, double scaleX, double scaleY,
                double widthScale);

/// The process's one drawing model: the finished strokes, the stroke being drawn, the pen colour and size
/// and the drawing-mode switch. The view model owns it; overlays, canvas and toolbar share it.
///
/// Each finished stroke fades on its own: `autoFadeSeconds` after it was finished (read when it is finished)
/// it is removed and "annotationStrokesChanged" is posted; below 1 s it stays until undo or clear. Fades run
/// on `clock` and land on `main`; a fade whose stroke is already gone does nothing, and none runs once the
/// model is destroyed. Main executor only.
class AnnotationState final : public AnnotationModel {
public:
    static constexpr std::array<std::uint32_t, 7> kColorOptions = {
        AnnotationColor::red,  AnnotationColor::yellow, AnnotationColor::green, AnnotationColor::cyan,
        AnnotationColor::blue, AnnotationColor::white,  AnnotationColor::black};
    /// The pen sizes the toolbar offers; the model itself does not clamp.
    static constexpr double kPenSizeMin = 1.0;
    static constexpr double kPenSizeMax = 20.0;
    static constexpr double kDefaultPenSize = 4.0;
    static constexpr const char* kAutoFadeKey = "annotationAutoFade";
    static constexpr std::int64_t kDefaultAutoFadeSeconds = 3;
    /// Longer delays are cut to this: the fade's deadline on the clock must not overflow (a year never ends
    /// within a take, so the stroke stays as the longer delay meant).
    static constexpr std::int64_t kMaxAutoFadeSeconds = 365LL * 24 * 60 * 60;
    /// Posted (no object, no user info) whenever the strokes change outside a drawing gesture.
    static constexpr const char* kStrokesChanged = "annotationStrokesChanged";

    AnnotationState(Executor& main, Clock& clock, UserDefaults& defaults, NotificationCenter& center);

    /// The executor and clock the model runs on, which the views that show it animate on too.
    Executor& mainExecutor() const { return main_; }
    Clock& clock() const { return clock_; }
    ~AnnotationState() override;
    AnnotationState(const AnnotationState&) = delete;
    AnnotationState& operator=(const AnnotationState&) = delete;

    /// The fade delay in whole seconds: the stored "annotationAutoFade" read as an integer (0 when it cannot
    /// be), or 3 when nothing is stored; at most kMaxAutoFadeSeconds.
    static std::int64_t autoFadeSeconds(const UserDefaults& defaults);

    Observable<bool>& isAnnotating() override { return isAnnotating_; }
    std::vector<AnnotationStroke> strokes() const override { return strokes_.get(); }
    std::optional<AnnotationStroke> currentStroke() const override { return currentStroke_.get(); }
    Observable<std::uint32_t>& selectedColor() override { return selectedColor_; }
    Observable<double>& penSize() override { return penSize_; }
    /// Every change of the finished strokes and of the stroke being drawn notifies, also one that leaves them
    /// equal (clear of an empty model).
    Observable<std::vector<AnnotationStroke>>& strokesObservable() { return strokes_; }
    Observable<std::optional<AnnotationStroke>>& currentStrokeObservable() { return currentStroke_; }

    /// Starts a stroke at `point` (canvas coordinates) with a new id, the selected colour and pen size,
    /// opacity 1 and the current time; a stroke still open is dropped.
    void beginStroke(Point point);
    /// Appends `point` to the open stroke; nothing without one.
    void extendStroke(Point point);
    /// Finishes the open stroke: kept (and its fade scheduled) with 2 or more points, dropped with one.
    void endStroke();
    /// Removes the newest finished stroke; nothing (and no notice) when there is none.
    void undo();
    /// Drops every stroke and the open one.
    void clear() override;
    /// Removes the first finished stroke with `id` and posts "annotationStrokesChanged"; nothing otherwise.
    void removeStroke(const std::string& id);

private:
    void scheduleFade(const AnnotationStroke& stroke);

    Executor& main_;
    Clock& clock_;
    UserDefaults& defaults_;
    NotificationCenter& center_;
    Observable<bool> isAnnotating_{false};
    Observable<std::vector<AnnotationStroke>> strokes_;
    Observable<std::optional<AnnotationStroke>> currentStroke_;
    Observable<std::uint32_t> selectedColor_{AnnotationColor::red};
    Observable<double> penSize_{kDefaultPenSize};
    /// Read by pending fades on the main executor; reset when the model goes.
    std::shared_ptr<AnnotationState*> self_;
    /// Fade timers not yet fired, cancelled with the model.
    std::set<Clock::TimerId> fadeTimers_;
};

} // namespace qv
