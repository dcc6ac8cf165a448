/*
 * Keeps the process-wide choice of clipboard in one atomic pointer and falls back to a
 * mutex-guarded text in memory while that pointer is null.
 */
#include "platform/desktop/Pasteboard.h"

#include <atomic>

namespace qv {
namespace {

InMemoryPasteboard& builtIn() {
    static InMemoryPasteboard pasteboard;
    return pasteboard;
}

std::atomic<Pasteboard*> installed{nullptr};

} // namespace

Pasteboard& Pasteboard::general() {
    Pasteboard* pasteboard = installed.load(std::memory_order_acquire);
    return pasteboard ? *pasteboard : builtIn();
}

void Pasteboard::setGeneral(Pasteboard* pasteboard) {
    // Release pairs with the acquire in general(), so a thread that sees the pointer also sees the
    // finished object.
    installed.store(pasteboard, std::memory_order_release);
}

void InMemoryPasteboard::setString(const std::string& text) {
    std::lock_guard lock(mutex_);
    text_ = text;
}

std::optional<std::string> InMemoryPasteboard::string() const {
    std::lock_guard lock(mutex_);
    return text_;
}

} // namespace qv
