#pragma once

#include <memory>

namespace qv {

/// Tells the callbacks an object hands out (timers, observers, posted work) whether that object still exists.
/// The object keeps a WeakToken as a member and invalidates it first thing in its destructor; each callback
/// captures a Handle from weak() and does nothing once it has expired. It says whether the owner lives, it
/// does not keep it alive: test it, and use the owner, on the owner's thread.
class WeakToken {
public:
    class Handle {
    public:
        /// An empty handle, expired from the start.
        Handle() = default;
        /// True while the owner lives and has not invalidated its token.
        explicit operator bool() const noexcept { return !life_.expired(); }

    private:
        friend class WeakToken;
        explicit Handle(std::weak_ptr<const void> life) noexcept : life_(std::move(life)) {}
        std::weak_ptr<const void> life_;
    };

    WeakToken() = default;
    WeakToken(const WeakToken&) = delete;
    WeakToken& operator=(const WeakToken&) = delete;

    Handle weak() const noexcept { return Handle(life_); }
    /// Expires every handle at once, ahead of the token's own destruction (which does the same).
    void invalidate() noexcept { life_.reset(); }

private:
    struct Life {};
    std::shared_ptr<const void> life_ = std::make_shared<Life>();
};

} // namespace qv
