/*
 * Keeps one mutex-guarded count of uploads and hands out move-only tickets for it. increment()
 * adds one and returns a ticket that points at the tracker; releasing, overwriting or destroying
 * that ticket calls decrement(), which posts the queue notification after the lock is gone if few
 * uploads remain.
 */
#include "core/upload/UploadTracker.h"

#include "core/queue/UploadQueueNotifications.h"
#include "platform/base/NotificationCenter.h"

#include <string>
#include <utility>

namespace qv {

UploadTracker::Ticket::Ticket(Ticket&& other) noexcept : tracker_(std::exchange(other.tracker_, nullptr)) {}

UploadTracker::Ticket& UploadTracker::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        release();
        tracker_ = std::exchange(other.tracker_, nullptr);
    }
    return *this;
}

UploadTracker::Ticket::~Ticket() {
    release();
}

void UploadTracker::Ticket::release() {
    // The pointer is cleared before decrement() runs, so an observer that calls release() again
    // during the notification finds null and counts nothing down.
    if (auto* tracker = std::exchange(tracker_, nullptr)) {
        tracker->decrement();
    }
}

UploadTracker& UploadTracker::shared() {
    static auto* instance = new UploadTracker();
    return *instance;
}

UploadTracker::Ticket UploadTracker::increment() {
    std::lock_guard lock(mutex_);
    ++activeUploads_;
    return Ticket(this);
}

void UploadTracker::decrement() {
    bool notify = false;
    {
        // The clamp is applied under the same lock as the decrement, so a concurrent increment can never be
        // swallowed by it.
        std::lock_guard lock(mutex_);
        --activeUploads_;
        // Going from 10 to 9 notifies, from 11 to 10 does not; 0 gives -1, which notifies and is
        // then clamped.
        notify = activeUploads_ <= 9;
        if (activeUploads_ < 0) {
            activeUploads_ = 0;
        }
    }
    if (notify) {
        NotificationCenter::defaultCenter().post(std::string(kUploadQueueChanged));
    }
}

std::int64_t UploadTracker::activeUploads() const {
    std::lock_guard lock(mutex_);
    return activeUploads_;
}

void UploadTracker::reset() {
    std::lock_guard lock(mutex_);
    activeUploads_ = 0;
}

} // namespace qv
