#pragma once

#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/base/NotificationCenter.h"

#include <functional>
#include <memory>
#include <optional>

namespace qv {

/// Lets through at most one notification per interval, keeping the latest: the first one after a quiet
/// interval is delivered at once; later ones within the interval are coalesced, and the latest of them is
/// delivered when the interval ends, which starts the next interval.
///
/// offer() and every delivery run on `executor`; the interval is measured on `clock`'s continuous time. Made
/// with make(); once the throttle is gone, nothing more is delivered.
class NotificationThrottle : public std::enable_shared_from_this<NotificationThrottle> {
public:
    using Deliver = std::function<void(const Notification&)>;

    static std::shared_ptr<NotificationThrottle> make(Executor& executor, Clock& clock,
                                                      Clock::Duration interval, Deliver deliver);
    ~NotificationThrottle();
    NotificationThrottle(const NotificationThrottle&) = delete;
    NotificationThrottle& operator=(const NotificationThrottle&) = delete;

    /// On the executor.
    void offer(Notification notification);

private:
    NotificationThrottle(Executor& executor, Clock& clock, Clock::Duration interval, Deliver deliver);
    void intervalEnded();

    Executor& executor_;
    Clock& clock_;
    const Clock::Duration interval_;
    const Deliver deliver_;
    std::optional<Clock::ContinuousTime> lastDelivery_;
    std::optional<Notification> latest_;
    Clock::TimerId timer_ = 0;
};

} // namespace qv
