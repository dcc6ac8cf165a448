#include "platform/async/Task.h"

namespace qv::detail {

void resumeInline(std::coroutine_handle<> handle) {
    auto* saved = currentTaskState();
    handle.resume();
    setCurrentTaskState(saved);
}

void resumeOn(Executor* executor, std::coroutine_handle<> handle) {
    if (executor != nullptr) {
        executor->post([handle] { handle.resume(); });
    } else {
        resumeInline(handle);
    }
}

} // namespace qv::detail
