#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/NotificationCenter.h"

namespace qv {

// The names of every notice a centre posts, from any thread, in order.
class NoticeRecorder {
public:
    explicit NoticeRecorder(NotificationCenter& center)
        : token_(center.addObserver("", [this](const Notification& notice) {
              std::lock_guard lock(mutex_);
              names_.push_back(notice.name);
              changed_.notify_all();
          })) {}
    // The names once `count` have come (or after 10 s, whatever has come by then).
    std::vector<std::string> waitForCount(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return names_.size() >= count; });
        return names_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
    ObserverToken token_;
};

} // namespace qv
