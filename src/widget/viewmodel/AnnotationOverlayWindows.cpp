/*
 * Puts up translucent, click-through Qt windows for annotations and can keep one over a moving
 * target. The factory builds a panel from a screen's frame or a given rectangle, and starts
 * polling only when it gets a frame provider. Each poll runs as a detached task that moves the
 * panel if it still has its window; close() drops the timer and the window together.
 */
#include "widget/viewmodel/AnnotationOverlayWindows.h"

#include "platform/async/RepeatingTimer.h"
#include "platform/async/Spawn.h"
#include "platform/ui/WindowLayer.h"

#include <cmath>
#include <memory>

#include <QWidget>

namespace qv {
namespace {

// Rounds each value by itself, halves away from zero: x 10.5 becomes 11 and -10.5 becomes -11.
QRect toQRect(const Rect& rect) {
    return QRect(static_cast<int>(std::lround(rect.origin.x)), static_cast<int>(std::lround(rect.origin.y)),
                 static_cast<int>(std::lround(rect.size.width)),
                 static_cast<int>(std::lround(rect.size.height)));
}

class OverlayPanel final : public AnnotationOverlay, public std::enable_shared_from_this<OverlayPanel> {
public:
    explicit OverlayPanel(const Rect& frame) : window_(std::make_unique<QWidget>()) {
        // Flags are set before show(), since setWindowFlags() hides a widget that is already
        // visible.
        window_->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
        window_->setWindowTitle(AnnotationOverlayWindows::kTitle);
        window_->setAttribute(Qt::WA_TranslucentBackground);
        window_->setAttribute(Qt::WA_ShowWithoutActivating);
        window_->setGeometry(toQRect(frame));
        setWindowLevel(window_.get(), WindowLevel::status);
        setOnAllWorkspaces(window_.get(), true);
        setClickThrough(window_.get(), true);
        window_->show();
    }

    ~OverlayPanel() override { close(); }

    /// Polls `provider` every interval and moves the panel onto the frame it reports.
    void follow(AnnotationOverlayFactory::FrameProvider provider, Executor& main, Clock& clock) {
        // The panel owns the timer, so a strong pointer in its tick would keep the panel alive
        // until close(). weak_from_this() needs a shared_ptr owner, so follow() can't be called
        // from the constructor.
        std::weak_ptr<OverlayPanel> weak = weak_from_this();
        // Shared with the tasks, as an answer may arrive after the panel is gone. If the poll at
        // 100 ms takes 250 ms, the ticks at 200 and 300 return early and the one at 400 asks
        // again.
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
                // An empty frame leaves the panel where it is; window_ is null if close() ran
                // during the wait.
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
            window_->show();
            window_->raise();
            window_->activateWindow();
        }
    }

    void close() override {
        // A repeated call finds both pointers empty, so the destructor can follow an explicit
        // close().
        follow_.reset();
        if (window_) {
            window_->close();
            window_.reset();
        }
    }

private:
    std::unique_ptr<QWidget> window_;
    std::unique_ptr<RepeatingTimer> follow_;
};

} // namespace

AnnotationOverlayWindows::AnnotationOverlayWindows(ScreenList screens, Executor& main, Clock& clock)
    : screens_(std::move(screens)), main_(main), clock_(clock) {}

std::vector<ScreenDescription> AnnotationOverlayWindows::screens() {
    return screens_ ? screens_() : std::vector<ScreenDescription>{};
}

std::shared_ptr<AnnotationOverlay> AnnotationOverlayWindows::makeOverlay(AnnotationModel&,
                                                                         const ScreenDescription& screen) {
    return std::make_shared<OverlayPanel>(screen.frame);
}

std::shared_ptr<AnnotationOverlay> AnnotationOverlayWindows::makeOverlay(AnnotationModel&, Rect frame,
                                                                         FrameProvider trackingWindowFrame) {
    auto panel = std::make_shared<OverlayPanel>(frame);
    if (trackingWindowFrame) {
        panel->follow(std::move(trackingWindowFrame), main_, clock_);
    }
    return panel;
}

} // namespace qv
