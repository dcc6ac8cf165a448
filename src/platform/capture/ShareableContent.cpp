/*
 * Ends a subscription by running its cancel callback once, on destruction or when another
 * subscription is assigned over it.
 */
#include "platform/capture/ShareableContent.h"

#include <utility>

namespace qv {

// std::exchange empties the source explicitly; a merely moved-from std::function might still hold
// a callback and cancel twice.
ShareableContentSubscription::ShareableContentSubscription(ShareableContentSubscription&& other) noexcept
    : cancel_(std::exchange(other.cancel_, nullptr)) {}

ShareableContentSubscription&
ShareableContentSubscription::operator=(ShareableContentSubscription&& other) noexcept {
    if (this != &other) {
        if (cancel_) {
            cancel_();
        }
        cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
}

ShareableContentSubscription::~ShareableContentSubscription() {
    if (cancel_) {
        cancel_();
    }
}

} // namespace qv
