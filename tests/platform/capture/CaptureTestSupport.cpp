/*
 * Appends each notice the centre delivers to a list under a mutex and wakes waiters; readers get
 * copies taken under the same mutex.
 */
#include "CaptureTestSupport.h"

#include <algorithm>
#include <chrono>

namespace qv {

// token_ is declared last, so the mutex, condition variable and list exist before a notice can
// arrive.
NoticeRecorder::NoticeRecorder(NotificationCenter& center)
    : token_(center.addObserver("", [this](const Notification& notice) {
          std::lock_guard lock(mutex_);
          notices_.push_back(notice);
          changed_.notify_all();
      })) {}

std::vector<std::string> NoticeRecorder::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& notice : notices_) {
        names.push_back(notice.name);
    }
    return names;
}

std::vector<Notification> NoticeRecorder::notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
}

bool NoticeRecorder::waitFor(const std::string& name) {
    std::unique_lock lock(mutex_);
    // The predicate runs before the first sleep, so a notice recorded earlier ends the wait at
    // once.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
        return std::any_of(notices_.begin(), notices_.end(),
                           [&](const auto& notice) { return notice.name == name; });
    });
}

} // namespace qv
