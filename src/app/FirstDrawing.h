#pragma once
// What a launch does once its first window is on screen: the work a person does not wait for comes after the
// window's first drawing, not before it.

#include "platform/async/Clock.h"
#include "platform/async/Executor.h"

#include <functional>

class QWidget;

namespace qv {

/// Runs `then` on `main` once `window` has been drawn: at once when it has no platform window or is exposed
/// already; else after its first exposure has been handled (the toolkit draws a window as it handles its
/// exposure), once `limit` has passed on `clock` (a window hidden, or on another desktop, may never be
/// exposed), or once its platform window is gone, whichever comes first. Runs it once. Main thread.
void afterFirstDrawing(QWidget* window, Clock& clock, Clock::Duration limit, Executor& main,
                       std::function<void()> then);

} // namespace qv
