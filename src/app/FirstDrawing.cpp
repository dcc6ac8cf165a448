#include "app/FirstDrawing.h"

#include <memory>

#include <QEvent>
#include <QObject>
#include <QWidget>
#include <QWindow>

namespace qv {
namespace {

// Watches a platform window for its first exposure; it goes after that exposure has been handled, or with the
// window, and tells `gone` on the main executor's next turn, never inside the window's destruction.
class FirstExposure final : public QObject {
public:
    FirstExposure(QObject* window, ExecutorRef main, std::function<void()> gone)
        : QObject(window), main_(std::move(main)), gone_(std::move(gone)) {}
    ~FirstExposure() override { main_.post(gone_); }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Expose) {
            deleteLater(); // after the exposure, and so the drawing, has been handled
        }
        return false;
    }

private:
    ExecutorRef main_;
    std::function<void()> gone_;
};

} // namespace

void afterFirstDrawing(QWidget* window, Clock& clock, Clock::Duration limit, Executor& main,
                       std::function<void()> then) {
    auto pending = std::make_shared<std::function<void()>>(std::move(then));
    auto runOnce = [pending] {
        if (*pending) {
            const auto run = std::move(*pending);
            *pending = nullptr;
            run();
        }
    };
    QWindow* handle = window ? window->windowHandle() : nullptr;
    if (handle == nullptr || handle->isExposed()) {
        runOnce();
        return;
    }
    ExecutorRef mainRef = main.ref();
    handle->installEventFilter(new FirstExposure(handle, mainRef, runOnce));
    clock.scheduleAfter(limit, [mainRef, runOnce] { mainRef.post(runOnce); });
}

} // namespace qv
