#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/NotificationCenter.h"

namespace qv {

// Records the notices posted on a centre, in order, and lets a test wait for one.
class NoticeRecorder {
public:
    explicit NoticeRecorder(NotificationCenter& center);

    std::vector<std::string> names() const;
    std::vector<Notification> notices() const;
    // Waits (up to 10 s) until a notice of that name has been posted; false on time-out.
    bool waitFor(const std::string& name);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Notification> notices_;
    ObserverToken token_;
};

} // namespace qv
