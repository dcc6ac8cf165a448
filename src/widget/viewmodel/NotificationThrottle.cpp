/*
 * Paces notifications with one timer and one slot. offer() delivers directly or overwrites the
 * slot and arms the timer if none is pending; intervalEnded() empties the slot. A nonzero timer_
 * marks a pending delivery.
 */
#include "widget/viewmodel/NotificationThrottle.h"

#include <utility>

namespace qv {

std::shared_ptr<NotificationThrottle> NotificationThrottle::make(Executor& executor, Clock& clock,
                                                                 Clock::Duration interval, Deliver deliver) {
    return std::shared_ptr<NotificationThrottle>(
        new NotificationThrottle(executor, clock, interval, std::move(deliver)));
}

NotificationThrottle::NotificationThrottle(Executor& executor, Clock& clock, Clock::Duration interval,
                                           Deliver deliver)
    : executor_(executor), clock_(clock), interval_(interval), deliver_(std::move(deliver)) {}

NotificationThrottle::~NotificationThrottle() {
    if (timer_ != 0) {
        clock_.cancelTimer(timer_);
    }
}

void NotificationThrottle::offer(Notification notification) {
    const auto now = clock_.continuousNow();
    // While a timer is pending even a late offer goes to the slot, so it can't overtake the
    // delivery due.
    if (timer_ == 0 && (!lastDelivery_ || now - *lastDelivery_ >= interval_)) {
        lastDelivery_ = now;
        deliver_(notification);
        return;
    }
    latest_ = std::move(notification);
    if (timer_ != 0) {
        return;
    }
    std::weak_ptr<NotificationThrottle> weak = weak_from_this();
    // With a 100 ms interval and a delivery at 0, offers at 30 and 60 share the timer for 100,
    // which delivers the second.
    timer_ = clock_.scheduleAt(*lastDelivery_ + interval_, [weak, executor = executor_.ref()] {
        executor.post([weak] {
            if (auto self = weak.lock()) {
                self->intervalEnded();
            }
        });
    });
}

void NotificationThrottle::intervalEnded() {
    timer_ = 0;
    if (!latest_) {
        return;
    }
    lastDelivery_ = clock_.continuousNow();
    auto notification = std::move(*latest_);
    // Cleared before delivering, so an offer() made from within deliver_ keeps its own
    // notification.
    latest_.reset();
    deliver_(notification);
}

} // namespace qv
