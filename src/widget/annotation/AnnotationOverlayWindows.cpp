/*
 * Creates the overlay panels and keeps those over a window in place. A panel over a screen stays
 * where it was put; one given a frame provider runs a chain of timer tick, detached request and
 * setGeometry for as long as it is open. The polling holds the panel only weakly, so it ends with
 * the panel instead of prolonging its life. After close() a panel may still be held by others, so
 * its methods check `window_` before using it.
 */
#include "widget/annotation/AnnotationOverlayWindows.h"

#include "platform/async/RepeatingTimer.h"
#include "platform/async/Spawn.h"
#include "platform/ui/WindowLayer.h"
#include "widget/annotation/AnnotationCanvas.h"
#include "widget/annotation/AnnotationState.h"

#include <cmath>
#include <memory>

#include <QVBoxLayout>
#include <QWidget>

namespace qv {
namespace {

QRect toQRect(const Rect& rect) {
    // Position and size are rounded separately, halves away from zero: x 10.5 becomes 11 and a
    // width of 99.4 becomes 99.
    return QRect(static_cast<int>(std::lround(rect.origin.x)), static_cast<int>(std::lround(rect.origin.y)),
                 static_cast<int>(std::lround(rect.size.width)),
                 static_cast<int>(std::lround(rect.size.height)));
}

class OverlayPanel final : public AnnotationOverlay, public std::enable_shared_from_this<OverlayPanel> {
public:
    OverlayPanel(const Rect& frame, AnnotationModel& model, NotificationCenter& center)
        : window_(std::make_unique<QWidget>()) {
        window_->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
        window_->setWindowTitle(AnnotationOverlayWindows::kTitle);
        window_->setAttribute(Qt::WA_TranslucentBackground);
        makeNonActivatingPanel(window_.get());
        window_->setGeometry(toQRect(frame));
        // The view model's doubles are no drawing model of their own: their panels stay empty.
        if (auto* state = dynamic_cast<AnnotationState*>(&model)) {
            auto* layout = new QVBoxLayout(window_.get());
            layout->setContentsMargins(0, 0, 0, 0);
            canvas_ = new AnnotationCanvas(*state, center, window_.get());
            layout->addWidget(canvas_);
        }
        setWindowLevel(window_.get(), WindowLevel::status);
        setOnAllWorkspaces(window_.get(), true);
        setClickThrough(window_.get(), true);
        orderFront(window_.get());
    }

    ~OverlayPanel() override { close(); }

    /// Polls `provider` every interval and moves the panel onto the frame it reports.
    void follow(AnnotationOverlayFactory::FrameProvider provider, Executor& main, Clock& clock) {
        // weak_from_this needs a shared_ptr that already owns the panel, so this cannot run in the
        // constructor. A strong pointer in the tick would form a cycle, as the panel owns the
        // timer that holds the tick.
        std::weak_ptr<OverlayPanel> weak = weak_from_this();
        // Shared between the ticks and the request, which outlives the tick that started it. If a
        // request begun at 100 ms is answered at 350 ms, the ticks at 200 and 300 return at once
        // and the one at 400 asks again.
        auto busy = std::make_shared<bool>(false);
        Executor* executor = &main;
        auto tick = [weak, provider, busy, executor] {
            if (*busy) {
                return; // the previous answer is still awaited
            }
            *busy = true;
            detach(*executor, [weak, provider, busy]() -> Task<void> {
                const auto frame = co_await provider();
                *busy = false;
                // The panel may have been destroyed or closed while the answer was awaited. An
                // answer without a frame leaves the panel where it is.
                if (auto panel = weak.lock(); panel && frame && panel->window_) {
                    panel->window_->setGeometry(toQRect(*frame));
                }
            });
        };
        follow_ =
            std::make_unique<RepeatingTimer>(main, AnnotationOverlayWindows::kFollowInterval, tick, clock);
    }

    QWidget* window() override { return window_.get(); }

    void setIgnoresMouseEvents(bool ignores) override {
        if (window_) {
            setClickThrough(window_.get(), ignores);
        }
    }

    void makeKeyAndOrderFront() override {
        if (window_) {
            // The qualifier is needed: inside the class the plain name finds this member, not the
            // free function.
            qv::makeKeyAndOrderFront(window_.get());
            if (canvas_) {
                canvas_->setFocus(Qt::OtherFocusReason); // Escape typed here ends the drawing
            }
        }
    }

    void close() override {
        // Stops the polling before the window goes. A request already under way finds `window_`
        // null and does nothing.
        follow_.reset();
        if (window_) {
            // The canvas is a child of the window and is deleted with it, so the pointer is
            // cleared first. A second call, such as the destructor's after an explicit close,
            // skips this block.
            canvas_ = nullptr;
            window_->close();
            window_.reset();
        }
    }

private:
    std::unique_ptr<QWidget> window_;
    AnnotationCanvas* canvas_ = nullptr; // owned by window_
    std::unique_ptr<RepeatingTimer> follow_;
};

} // namespace

AnnotationOverlayWindows::AnnotationOverlayWindows(ScreenList screens, Executor& main, Clock& clock,
                                                   NotificationCenter& center)
    : screens_(std::move(screens)), main_(main), clock_(clock), center_(center) {}

std::vector<ScreenDescription> AnnotationOverlayWindows::screens() {
    return screens_ ? screens_() : std::vector<ScreenDescription>{};
}

std::shared_ptr<AnnotationOverlay> AnnotationOverlayWindows::makeOverlay(AnnotationModel& model,
                                                                         const ScreenDescription& screen) {
    return std::make_shared<OverlayPanel>(screen.frame, model, center_);
}

std::shared_ptr<AnnotationOverlay> AnnotationOverlayWindows::makeOverlay(AnnotationModel& model, Rect frame,
                                                                         FrameProvider trackingWindowFrame) {
    // The panel starts at `frame`; without a provider it stays there.
    auto panel = std::make_shared<OverlayPanel>(frame, model, center_);
    if (trackingWindowFrame) {
        panel->follow(std::move(trackingWindowFrame), main_, clock_);
    }
    return panel;
}

} // namespace qv
