#pragma once

#include "platform/async/Task.h"
#include "platform/base/ObserverToken.h"

#include <memory>

namespace qv {

class WidgetViewModel;

/// The cancel button of the controls beside a burned-in camera bubble. A take that has run more than 29 s is
/// not thrown away on one click: the user is asked first ("Cancel Requested"), also while the take is paused.
/// A running take is paused while the question is open and resumed when the user declines; a paused one stays
/// paused. A shorter take, or one that is not under way, is cancelled at once; nothing happens while the take
/// stops.
///
/// The pause shows no elapsed time, so the seconds the take last showed while recording are kept (forgotten
/// when the session goes back to idle or preparing). Main executor only.
class CameraBurnCancel {
public:
    /// Takes longer than this many seconds are confirmed before they are cancelled.
    static constexpr double kConfirmAfterSeconds = 29;

    explicit CameraBurnCancel(std::shared_ptr<WidgetViewModel> model);

    Task<void> press();
    double lastElapsedSeconds() const { return *lastElapsed_; }

private:
    std::weak_ptr<WidgetViewModel> model_;
    std::shared_ptr<double> lastElapsed_ = std::make_shared<double>(0);
    ObserverToken sessionToken_;
};

} // namespace qv
